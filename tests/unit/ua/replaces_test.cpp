// INVITE with Replaces naming an established call's dialog: an empty
// value is an ordinary call; no match, a declined or an unlinked
// preparation refuse with 481 and nothing else; the new call is
// released.
#include "ua_fixture.hpp"

extern "C" {
#include "core.h"
}

namespace {

using zt::test::PeerMsg;
using zt::test::PeerReq;
using zt::test::UaFixture;
namespace hooks = zt::test::uahooks;

class Replaces : public UaFixture {
      protected:
	void SetUp() override
	{
		UaFixture::SetUp();
		hooks::admit_all(true);
	}

	// The call to be replaced: incoming, answered, ACKed.
	struct call *established()
	{
		PeerReq inv;
		send(inv);
		PeerMsg m;
		EXPECT_TRUE(recv_status(m, 180));
		EXPECT_EQ(ua_answer(ua, nullptr, VIDMODE_OFF), 0);
		EXPECT_TRUE(recv_status(m, 200));
		const std::string to = m.header("To");
		to_tag = to.substr(to.find(";tag=") + 5);
		PeerReq ack = inv;
		ack.method = "ACK";
		ack.to_tag = to_tag;
		ack.body.clear();
		ack.branch = "z9hG4bK-ack1";
		send(ack);
		EXPECT_TRUE(wait_event(BEVENT_CALL_ESTABLISHED));
		return static_cast<struct call *>(ua_calls(ua)->head->data);
	}

	PeerReq replacing(const std::string &value)
	{
		PeerReq r;
		r.callid = "ua-call-2";
		r.from_tag = "peer2";
		r.branch = "z9hG4bK-b2";
		r.extra = "Replaces: " + value + "\r\n";
		return r;
	}

	std::string to_tag;
};

TEST_F(Replaces, Table)
{
	enum Match {
		NONE,
		OLD_CALL
	};
	const struct {
		const char *name;
		bool empty_value;
		Match match;
		bool prepare;
	} cases[] = {
		{"empty value", true, NONE, true},
		{"no match", false, NONE, true},
		{"match, prepared", false, OLD_CALL, true},
		{"match, declined", false, OLD_CALL, false},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		start();
		struct call *old = established();
		ASSERT_NE(old, nullptr);
		events.clear();

		hooks::state().match_result = c.match == OLD_CALL ? old
								  : nullptr;
		hooks::state().prepare_result = c.prepare;
		const std::string value =
			c.empty_value ? ""
				      : "ua-call-1;to-tag=" + to_tag +
						";from-tag=peer1";
		send(replacing(value));

		// what the module decides, from the hooks this binary links
		const bool matched = hooks::match_hook_linked() &&
				     c.match == OLD_CALL;
		const bool prepared = hooks::hooks_linked() && c.prepare;
		PeerMsg m;
		if (c.empty_value) {
			ASSERT_TRUE(recv_status(m, 180));
			EXPECT_TRUE(hooks::state().match_values.empty());
			EXPECT_EQ(list_count(ua_calls(ua)), 2u);
		}
		else if (matched && prepared) {
			ASSERT_TRUE(recv_status(m, 180));
			EXPECT_EQ(hooks::state().prepare_calls, 1);
			EXPECT_EQ(list_count(ua_calls(ua)), 2u);
		}
		else {
			// 481 and no second final response; the new call
			// is gone, the old one stays
			if (hooks::hooks_linked()) {
				ASSERT_TRUE(recv_status(m, 481));
				EXPECT_EQ(m.reason,
					  "Call/Transaction Does Not Exist");
			}
			EXPECT_TRUE(quiet(150));
			EXPECT_EQ(list_count(ua_calls(ua)), 1u);
			const auto closed = events_of(BEVENT_CALL_CLOSED);
			if (matched) {
				// declined preparation: no close event
				EXPECT_TRUE(closed.empty());
			}
			else {
				ASSERT_EQ(closed.size(), 1u);
				EXPECT_EQ(closed[0].text,
					  "Replaces header without matching "
					  "dialog.");
			}
		}
		if (!c.empty_value && hooks::match_hook_linked()) {
			ASSERT_EQ(hooks::state().match_values.size(), 1u);
			EXPECT_EQ(hooks::state().match_values[0], value);
		}
		TearDown();
	}
}

} // namespace
