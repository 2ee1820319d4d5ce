// When the platform's hold entry point and the waiting call's action take
// a request, on whole calls on 127.0.0.1: kamailio as the registrar, sipp as
// the peers, the product layer with the backend and the core on the virtual
// clock. One hold request at a time: while one is queued, or its re-INVITE
// is still unanswered, every further request is refused with -12 whatever
// it names. The waiting action only for the ringing call it names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blind_peer_fixture.hpp"

namespace zt::test {
namespace {

class FeatureRequest : public BlindPeer {
      protected:
	void TearDown() override
	{
		for (uint32_t a = 1; a <= 10; a++)
			(void)sip_core_baresip_waiting_policy(a, 0);
		BlindPeer::TearDown();
	}
	int hold(uint64_t call_id, uint32_t held)
	{
		return sip_core_baresip_system_hold(generation_, call_id, held);
	}
	int state()
	{
		return sip_core_baresip_system_hold_state(generation_,
							  call_id_);
	}
	// Each request the entry point must refuse now.
	void refused_all(const char *when)
	{
		struct Row {
			uint64_t call_id;
			uint32_t held;
		};
		const Row rows[] = {
			{call_id_, 1}, {call_id_, 0}, {call_id_ + 1, 1}};
		for (const Row &r : rows)
			EXPECT_EQ(-12, hold(r.call_id, r.held))
				<< when << " " << r.call_id << "/" << r.held;
	}
};

// The offer went and is not answered yet: nothing is queued any more, the
// state is pending (2), and that alone refuses a new request.
TEST_F(FeatureRequest, RefusedWhileTheOfferIsUnanswered)
{
	answered("hold_unanswered.xml");
	ASSERT_FALSE(HasFatalFailure());
	ASSERT_EQ(0, hold(call_id_, 1));
	ASSERT_TRUE(step([&] {
		return notes.has("SYSTEM_HOLD stage=HOLD_SUBMITTED");
	})) << messages();
	ASSERT_EQ(2, state());
	refused_all("pending");
	EXPECT_EQ(2, state());
	// The 4 s without an answer end the wait: requests are taken again
	// (a hold while failed answers at once, without a new offer).
	ASSERT_TRUE(step([&] { return state() != 2; }));
	EXPECT_EQ(3, state());
	EXPECT_EQ(0, hold(call_id_, 1));
	ASSERT_TRUE(step([&] { return state() != 2; }));
	EXPECT_EQ(3, state());

	ASSERT_EQ(sip_core_call_hangup(core, generation_, call_id_),
		  SIP_CORE_RESULT_OK);
	ASSERT_TRUE(sipp_done()) << messages();
	EXPECT_EQ(0, sipp.exit_code()) << messages();
}

// A queued request is refused further requests even when the state no
// longer reads pending: the held call closed before the tick took it.
TEST_F(FeatureRequest, RefusedWhileARequestIsQueued)
{
	answered("hold_only.xml");
	ASSERT_FALSE(HasFatalFailure());
	ASSERT_EQ(0, hold(call_id_, 1));
	ASSERT_TRUE(step([&] { return state() != 2; })) << messages();
	ASSERT_EQ(1, state()) << messages();

	ASSERT_EQ(0, hold(call_id_, 0)); // queued, no tick yet
	ASSERT_EQ(sip_core_call_hangup(core, generation_, call_id_),
		  SIP_CORE_RESULT_OK);
	ASSERT_EQ(1, state()); // the close published "held"
	refused_all("queued");

	ASSERT_TRUE(sipp_done()) << messages();
	EXPECT_EQ(0, sipp.exit_code()) << messages();
}

// The waiting call's action names the published pair and token, and only
// while the snapshot shows it ringing (state 1) with nothing queued.
TEST_F(FeatureRequest, WaitingActionOnlyForTheRingingCall)
{
	ASSERT_EQ(0, sip_core_baresip_waiting_policy(1, 1));
	answered("answered.xml");
	ASSERT_FALSE(HasFatalFailure());
	ChildProcess second;
	const std::string second_trace = (dir / "second_messages.log").string();
	const std::string second_log = (dir / "second.log").string();
	ASSERT_TRUE(start_peer(second, "busy.xml", free_udp_port(),
			       second_trace, second_log,
			       "127.0.0.1:" + std::to_string(ua_port())));
	auto snapshot = [] {
		std::vector<uint8_t> s(768);
		sip_core_baresip_waiting_snapshot(s.data());
		return s;
	};
	ASSERT_TRUE(step([&] { return u32(snapshot().data() + 20) == 1; }))
		<< slurp(second_log);
	const std::vector<uint8_t> s = snapshot();
	uint64_t g = 0, t = 0;
	std::memcpy(&g, s.data(), 8);
	std::memcpy(&t, s.data() + 8, 8);
	ASSERT_EQ(generation_, g);

	struct Row {
		uint64_t generation, token;
		uint32_t accept;
		int result;
	};
	const Row ringing[] = {
		{g + 1, t, 1, -3}, // another runtime generation
		{g, t + 1, 1, -3}, // another token
		{g, t, 0, 0},	   // reject: queued
		{g, t, 1, -3},	   // one is queued already
	};
	for (const Row &r : ringing)
		EXPECT_EQ(r.result, sip_core_baresip_waiting_action(
					    r.generation, r.token, r.accept))
			<< "ringing " << r.generation << "/" << r.token << "/"
			<< r.accept;
	// The rejection ends it (state 2): its own pair no longer acts.
	ASSERT_TRUE(step([&] { return u32(snapshot().data() + 20) == 2; }));
	EXPECT_EQ(486u, u32(snapshot().data() + 24));
	EXPECT_EQ(-3, sip_core_baresip_waiting_action(g, t, 1));
	EXPECT_EQ(-3, sip_core_baresip_waiting_action(g, t, 0));

	ASSERT_TRUE(step([&] { return !second.running(); }, 20000));
	EXPECT_EQ(0, second.exit_code()) << slurp(second_log);
	ASSERT_EQ(sip_core_call_hangup(core, generation_, call_id_),
		  SIP_CORE_RESULT_OK);
	ASSERT_TRUE(sipp_done()) << messages();
}

} // namespace
} // namespace zt::test
