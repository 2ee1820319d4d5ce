// Blind transfer, the side that is transferred, whole on 127.0.0.1: sipp
// calls the product and sends the REFER (the referrer), the product dials
// the referred number through kamailio, which challenges and relays it to a
// second sipp (the target) and stays on its route. The product runs with
// the backend and the core on the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blind_peer_fixture.hpp"

namespace zt::test {
namespace {

// How the core's call stands once the transfer has ended.
enum class After {
	Promoted, // the target is the current call; the test hangs it up
	Ended,	  // the call ended with the transfer
	Restored, // the old call goes on; the referrer hangs up later
};

struct Row {
	const char *referrer;
	const char *target; // nullptr: nothing is dialled
	uint32_t phase;
	uint32_t code;
	After after;
	std::vector<const char *> notes;
	bool no_random = false;
	// The user hangs up once the referrer has gone (its BYE swallowed).
	bool hang_up_after_bye = false;
};

void PrintTo(const Row &r, std::ostream *os)
{
	*os << r.referrer << " / " << (r.target ? r.target : "-");
}

// The shape line of the REFER that names two targets.
constexpr const char *kTwoReferTos =
	"BLIND_REFER shape=URI count=MULTIPLE scheme=SIP host=ALLOWED "
	"user=NUMBER port=ACCOUNT params=NONE headers=N replaces=N by=ONE";

bool failing_random(uint8_t *, size_t)
{
	return false;
}

class Xferee : public BlindPeer, public ::testing::WithParamInterface<Row> {
      protected:
	void TearDown() override
	{
		blind_random_source = kept_random;
		target.stop();
		BlindPeer::TearDown();
	}
	bool has_note_prefix(const std::string &prefix) const
	{
		for (const std::string &l : notes.lines)
			if (l.rfind(prefix, 0) == 0)
				return true;
		return false;
	}
	int start_other_call()
	{
		// A start naming a call that is not current touches no peer.
		const std::string number = "201";
		return sip_core_baresip_blind_start(
			generation_, call_id_ + 1,
			reinterpret_cast<const uint8_t *>(number.data()),
			static_cast<uint32_t>(number.size()));
	}
	std::string all()
	{
		return messages() + slurp(target_trace) + slurp(target_log) +
		       slurp(kam.log());
	}

	ChildProcess target;
	std::string target_trace, target_log;
	bool (*kept_random)(uint8_t *, size_t) = blind_random_source;
};

TEST_P(Xferee, Transfer)
{
	const Row &row = GetParam();
	target_trace = (dir / "target_messages.log").string();
	target_log = (dir / "target.log").string();
	const uint16_t target_port = free_udp_port();
	if (row.target != nullptr)
		ASSERT_TRUE(start_peer(target, row.target, target_port,
				       target_trace, target_log, ""));
	if (row.no_random)
		blind_random_source = failing_random;
	answered(row.referrer, {"FAR_END=\"sip:127.0.0.1:" +
				std::to_string(target_port) + "\""});
	ASSERT_FALSE(HasFatalFailure()) << all();

	if (row.hang_up_after_bye) {
		// While the target rings (a CANCEL needs its provisional
		// answer).
		ASSERT_TRUE(sipp_done()) << all();
		ASSERT_TRUE(step([&] { return u32(btr1().data() + 12) == 2; }))
			<< all();
		EXPECT_EQ(SIP_CORE_CALL_STATE_ACTIVE, call().state);
		ASSERT_EQ(sip_core_call_hangup(core, generation_, call_id_),
			  SIP_CORE_RESULT_OK);
	}
	ASSERT_TRUE(step([&] { return u32(btr1().data() + 12) >= 3; }, 30000))
		<< all();
	const bool restoring = row.after == After::Restored;
	if (restoring) {
		// Until the restore has ended no new transfer may start.
		EXPECT_EQ(-12, start_other_call());
		ASSERT_TRUE(step([&] {
			return has_note_prefix("BLIND_RESTORE stage=READY") ||
			       has_note_prefix("BLIND_RESTORE stage=FAILED");
		})) << all();
	}
	const std::vector<uint8_t> s = btr1();
	EXPECT_EQ(2u, u32(s.data() + 8));
	EXPECT_EQ(row.phase, u32(s.data() + 12)) << all();
	EXPECT_EQ(row.code, u32(s.data() + 16));
	EXPECT_EQ(3u, u32(s.data() + 56)); // target user "200"
	EXPECT_EQ(0, std::memcmp(s.data() + 64, "200", 3));
	if (!row.no_random) {
		EXPECT_EQ(5u, u32(s.data() + 60)); // by: the From user
		EXPECT_EQ(0, std::memcmp(s.data() + 128, "carol", 5));
	}
	for (const char *n : row.notes)
		EXPECT_TRUE(notes.has(n)) << n;
	if (row.no_random) {
		EXPECT_STREQ("", blind.cancel_token);
		EXPECT_FALSE(notes.has(
			"BLIND_TRANSFER direction=2 phase=1 code=100"));
	}
	if (restoring)
		EXPECT_EQ(0, start_other_call());

	if (row.after == After::Promoted) {
		EXPECT_EQ(SIP_CORE_CALL_STATE_ACTIVE, call().state);
		ASSERT_TRUE(sipp_done()) << all();
		// The old leg is gone; the core's call is now the target's.
		EXPECT_EQ(SIP_CORE_CALL_STATE_ACTIVE, call().state);
		ASSERT_EQ(sip_core_call_hangup(core, generation_, call_id_),
			  SIP_CORE_RESULT_OK);
	}
	ASSERT_TRUE(sipp_done()) << all();
	EXPECT_EQ(0, sipp.exit_code()) << all();
	if (row.target != nullptr) {
		ASSERT_TRUE(step([&] { return !target.running(); }, 40000))
			<< all();
		EXPECT_EQ(0, target.exit_code()) << all();
		// The relay stays on the target's route; the referrer is named.
		const std::string wire = slurp(target_trace);
		EXPECT_NE(std::string::npos, wire.find("Record-Route:"));
		EXPECT_NE(std::string::npos,
			  wire.find("Referred-By: <sip:carol@127.0.0.1:"));
		// An attended transfer's INVITE replaces the referrer's call
		// with the target.
		const bool attended =
			std::string(row.referrer).find("attended") !=
			std::string::npos;
		EXPECT_EQ(attended,
			  wire.find("Replaces: abc@h;to-tag=a;from-tag=b\r\n"
				    "Require: replaces") != std::string::npos)
			<< wire;
	}
	EXPECT_TRUE(call_ended()) << call().state;
}

INSTANTIATE_TEST_SUITE_P(
	Peers, Xferee,
	::testing::Values(Row{"xferee_success.xml",
			      "xferee_target_answer.xml",
			      3,
			      200,
			      After::Promoted,
			      {"BLIND_TRANSFER direction=2 phase=1 code=100",
			       "BLIND_TRANSFER direction=2 phase=2 code=180",
			       "BLIND_TRANSFER direction=2 phase=3 code=200"}},
			  Row{"xferee_success_quiet.xml",
			      "xferee_target_late_ringing.xml",
			      3,
			      200,
			      After::Promoted,
			      {"BLIND_TRANSFER direction=2 phase=3 code=200"}},
			  Row{"xferee_busy.xml",
			      "xferee_target_busy.xml",
			      4,
			      486,
			      After::Ended,
			      {"BLIND_TRANSFER direction=2 phase=4 code=486"}},
			  Row{"xferee_referrer_bye.xml",
			      "xferee_target_answer.xml",
			      3,
			      200,
			      After::Promoted,
			      {"BLIND_TRANSFER direction=2 phase=3 code=200"}},
			  Row{"xferee_referrer_bye.xml",
			      "xferee_target_busy.xml",
			      4,
			      486,
			      After::Ended,
			      {"BLIND_TRANSFER direction=2 phase=4 code=486"}},
			  Row{"xferee_refusals.xml",
			      "xferee_target_busy.xml",
			      4,
			      486,
			      After::Ended,
			      {"BLIND_REFER reject=DIALOG_OR_ORIGIN",
			       "BLIND_REFER reject=HOST",
			       "BLIND_REFER reject=HEADERS",
			       "BLIND_REFER reject=STATE", kTwoReferTos}},
			  Row{"xferee_cancel.xml",
			      "xferee_target_ringing.xml",
			      4,
			      487,
			      After::Ended,
			      {"BLIND_CANCEL stage=RECEIVED code=200",
			       "BLIND_TRANSFER direction=2 phase=4 code=487"}},
			  Row{"xferee_referrer_bye.xml",
			      "xferee_target_ringing.xml",
			      4,
			      487,
			      After::Ended,
			      {"BLIND_TRANSFER direction=2 phase=4 code=487"},
			      false,
			      true},
			  Row{"xferee_attended_success.xml",
			      "xferee_target_answer.xml",
			      3,
			      200,
			      After::Promoted,
			      {"BLIND_RESTORE stage=HELD code=200",
			       "BLIND_TRANSFER direction=2 phase=3 code=200"}},
			  Row{"xferee_no_token.xml",
			      nullptr,
			      4,
			      500,
			      After::Ended,
			      {"BLIND_TRANSFER direction=2 phase=4 code=500"},
			      true},
			  Row{"xferee_attended_refused_hold.xml",
			      nullptr,
			      4,
			      488,
			      After::Restored,
			      {"BLIND_RESTORE stage=HOLD_OFFER code=0",
			       "BLIND_RESTORE stage=OFFER code=0",
			       "BLIND_RESTORE stage=READY code=200"}},
			  Row{"xferee_attended_busy.xml",
			      "xferee_target_busy.xml",
			      4,
			      486,
			      After::Restored,
			      {"BLIND_RESTORE stage=HOLD_OFFER code=0",
			       "BLIND_RESTORE stage=HELD code=200",
			       "BLIND_RESTORE stage=SESSION_CLOSED code=0",
			       "BLIND_RESTORE stage=READY code=200"}}),
	[](const auto &info) {
		std::string n = info.param.referrer;
		n = n.substr(7, n.size() - 11);
		if (info.param.hang_up_after_bye)
			n += "_hang_up";
		if (info.param.target != nullptr) {
			const std::string t = info.param.target;
			n += "_to_" + t.substr(14, t.size() - 18);
		}
		return n;
	});

} // namespace
} // namespace zt::test
