// When the platform's hold entry point takes a request, on whole calls on
// 127.0.0.1: kamailio as the registrar, sipp as the held peer, the product
// layer with the backend and the core on the virtual clock. One request at
// a time: while one is queued, or its re-INVITE is still unanswered, every
// further request is refused with -12 whatever it names.
#include <gtest/gtest.h>

#include <string>

#include "blind_peer_fixture.hpp"

namespace zt::test {
namespace {

class HoldRequest : public BlindPeer {
      protected:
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
TEST_F(HoldRequest, RefusedWhileTheOfferIsUnanswered)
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
TEST_F(HoldRequest, RefusedWhileARequestIsQueued)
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

} // namespace
} // namespace zt::test
