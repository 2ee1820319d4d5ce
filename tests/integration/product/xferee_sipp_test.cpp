// Blind transfer, the side that is transferred, whole on 127.0.0.1: sipp
// calls the product and sends the REFER (the referrer), the product dials
// the referred number through kamailio, which challenges and relays it to a
// second sipp (the target) and stays on its route. The product runs with
// the backend and the core on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "blind_peer_fixture.hpp"

namespace zt::test {
namespace {

// How the core's call stands once the transfer has ended.
enum class After {
	Promoted, // the target is the current call; the test hangs it up
	Ended,	  // the call ended with the transfer
	Restored, // the old call goes on; the test hangs it up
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
	// kamailio relays the target's call without a transaction, so that
	// a provisional answer after the final one reaches us.
	bool stateless_relay = false;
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

// The referrer (sipp) calls in; the referred number is answered behind
// kamailio by a second sipp, the target.
class XfereePeers : public BlindPeer {
      protected:
	void TearDown() override
	{
		blind_random_source = kept_random;
		target.stop();
		BlindPeer::TearDown();
	}
	// The answered call from `referrer`, with `target_scenario` (or
	// nobody) answering for the referred number.
	void begin(const char *referrer, const char *target_scenario,
		   std::vector<std::string> defines = {})
	{
		target_trace = (dir / "target_messages.log").string();
		target_log = (dir / "target.log").string();
		const uint16_t target_port = free_udp_port();
		if (target_scenario != nullptr) {
			ASSERT_TRUE(start_peer(target, target_scenario,
					       target_port, target_trace,
					       target_log, ""));
		}
		defines.push_back("FAR_END=\"sip:127.0.0.1:" +
				  std::to_string(target_port) + "\"");
		answered(referrer, defines);
	}
	bool has_note_prefix(const std::string &prefix) const
	{
		for (const std::string &l : notes.lines)
			if (l.rfind(prefix, 0) == 0)
				return true;
		return false;
	}
	bool phase_reached(uint32_t phase, uint64_t total_ms = 30000)
	{
		return step([&] { return u32(btr1().data() + 12) >= phase; },
			    total_ms);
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
	// A transfer that failed before anything was dialled leaves the old
	// call going: the user hangs it up and the referrer's script ends
	// well; kamailio relayed no call to the target.
	void hang_up_after_undialled_failure()
	{
		EXPECT_EQ(SIP_CORE_CALL_STATE_ACTIVE, call().state);
		ASSERT_EQ(sip_core_call_hangup(core, generation_, call_id_),
			  SIP_CORE_RESULT_OK);
		ASSERT_TRUE(sipp_done()) << all();
		EXPECT_EQ(0, sipp.exit_code()) << all();
		EXPECT_EQ(std::string::npos, slurp(kam.log()).find("RELAY-OUT"))
			<< all();
		EXPECT_TRUE(call_ended()) << call().state;
	}

	ChildProcess target;
	std::string target_trace, target_log;
	bool (*kept_random)(uint8_t *, size_t) = blind_random_source;
};

class Xferee : public XfereePeers, public ::testing::WithParamInterface<Row> {};

TEST_P(Xferee, Transfer)
{
	const Row &row = GetParam();
	if (row.no_random)
		blind_random_source = failing_random;
	begin(row.referrer, row.target,
	      row.stateless_relay ? std::vector<std::string>{"STATELESS_OUT"}
				  : std::vector<std::string>{});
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
	ASSERT_TRUE(phase_reached(3)) << all();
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
	for (const char *n : row.notes) {
		EXPECT_TRUE(notes.has(n)) << n;
	}
	if (row.stateless_relay) { // the 180 came after the target's 200
		EXPECT_FALSE(notes.has(
			"BLIND_TRANSFER direction=2 phase=2 code=180"));
	}
	if (row.no_random) {
		EXPECT_STREQ("", blind.cancel_token);
		EXPECT_FALSE(notes.has(
			"BLIND_TRANSFER direction=2 phase=1 code=100"));
	}
	if (restoring) {
		EXPECT_EQ(0, start_other_call());
		// The restored call is the core's current call again.
		EXPECT_EQ(SIP_CORE_CALL_STATE_ACTIVE, call().state);
		ASSERT_EQ(sip_core_call_hangup(core, generation_, call_id_),
			  SIP_CORE_RESULT_OK);
	}

	if (row.after == After::Promoted) {
		EXPECT_EQ(SIP_CORE_CALL_STATE_ACTIVE, call().state);
		ASSERT_TRUE(sipp_done()) << all();
		if (row.stateless_relay) { // hang up after the late 180
			ASSERT_TRUE(step([&] {
				return slurp(target_trace)
					       .find("SIP/2.0 180 Ringing") !=
				       std::string::npos;
			})) << all();
		}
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
			      {"BLIND_TRANSFER direction=2 phase=3 code=200"},
			      false,
			      false,
			      true},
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
			  Row{"xferee_attended_success_quiet.xml",
			      "xferee_target_late_ringing.xml",
			      3,
			      200,
			      After::Promoted,
			      {"BLIND_RESTORE stage=HELD code=200",
			       "BLIND_TRANSFER direction=2 phase=3 code=200"},
			      false,
			      false,
			      true},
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

// How the target's answer may rename a transfer to a user that is not a
// number: the Refer-To user, the To of the target's 200 and one header line
// of that answer, and whether the referrer's own call withheld its
// identity.
struct AnswerRow {
	const char *name;
	const char *refer_user;
	const char *answer_to;
	const char *answer_header; // "" none
	bool caller_withheld;
	const char *user; // the transfer's user afterwards
};

void PrintTo(const AnswerRow &r, std::ostream *os)
{
	*os << r.name;
}

class XfereeAnswer : public XfereePeers,
		     public ::testing::WithParamInterface<AnswerRow> {
      protected:
	// A copy of one of our scenarios in the test's directory with each
	// `from` replaced by its `to`.
	std::string variant(
		const char *scenario, const char *name,
		const std::vector<std::pair<std::string, std::string>> &edits)
	{
		std::string text = slurp(std::string(ZT_PRODUCT_SIPP_DIR) +
					 "/" + scenario);
		for (const auto &[from, to] : edits) {
			size_t at = text.find(from);
			EXPECT_NE(std::string::npos, at) << from;
			while (at != std::string::npos) {
				text.replace(at, from.size(), to);
				at = text.find(from, at + to.size());
			}
		}
		std::string path = (dir / name).string();
		std::ofstream(path) << text;
		return path;
	}
};

TEST_P(XfereeAnswer, NumberInTheTargetsAnswerNamesTheTransfer)
{
	const AnswerRow &row = GetParam();
	std::vector<std::pair<std::string, std::string>> referrer = {
		{"<sip:200@127.0.0.1:[kam]>",
		 std::string("<sip:") + row.refer_user + "@127.0.0.1:[kam]>"}};
	if (row.caller_withheld)
		referrer.emplace_back(
			"Contact: <sip:carol@[local_ip]:[local_port]>\n"
			"Content-Type:",
			"Contact: <sip:carol@[local_ip]:[local_port]>\n"
			"Privacy: id\nContent-Type:");
	std::string to = std::string("To: ") + row.answer_to +
			 ";tag=[pid]SIPpTag01[call_number]";
	if (*row.answer_header != '\0')
		to += std::string("\n") + row.answer_header;
	begin(variant("xferee_success.xml", "referrer.xml", referrer).c_str(),
	      variant("xferee_target_answer.xml", "target.xml",
		      {{"[last_To:];tag=[pid]SIPpTag01[call_number]", to}})
		      .c_str());
	ASSERT_FALSE(HasFatalFailure()) << all();
	ASSERT_TRUE(phase_reached(3)) << all();
	const std::vector<uint8_t> s = btr1();
	EXPECT_EQ(3u, u32(s.data() + 12)) << all();
	const std::string user(reinterpret_cast<const char *>(s.data() + 64),
			       u32(s.data() + 56));
	EXPECT_EQ(row.user, user);
	EXPECT_TRUE(notes.has(std::string("BLIND_TRANSFER direction=2 "
					  "phase=3 code=200")));

	ASSERT_TRUE(sipp_done()) << all();
	EXPECT_EQ(0, sipp.exit_code()) << all();
	ASSERT_EQ(sip_core_call_hangup(core, generation_, call_id_),
		  SIP_CORE_RESULT_OK);
	ASSERT_TRUE(step([&] { return !target.running(); }, 40000)) << all();
	EXPECT_EQ(0, target.exit_code()) << all();
	EXPECT_TRUE(call_ended()) << call().state;
}

INSTANTIATE_TEST_SUITE_P(
	Peers, XfereeAnswer,
	::testing::Values(
		AnswerRow{"quoted_number", "desk",
			  "\"301\" <sip:desk@127.0.0.1>", "", false, "301"},
		AnswerRow{"name_not_a_number", "desk",
			  "\"Desk\" <sip:desk@127.0.0.1>", "", false, "desk"},
		AnswerRow{"answer_anonymous", "desk",
			  "\"301\" <sip:Anonymous@127.0.0.1>", "", false,
			  "desk"},
		AnswerRow{"answer_withheld", "desk",
			  "\"301\" <sip:desk@127.0.0.1>", "Privacy: id", false,
			  "desk"},
		AnswerRow{"answer_not_withheld", "desk",
			  "\"301\" <sip:desk@127.0.0.1>", "Privacy: none",
			  false, "301"},
		AnswerRow{"target_restricted", "restricted",
			  "\"301\" <sip:desk@127.0.0.1>", "", false,
			  "restricted"},
		AnswerRow{"caller_withheld", "desk",
			  "\"301\" <sip:desk@127.0.0.1>", "", true, "desk"},
		AnswerRow{"target_a_number", "200",
			  "\"301\" <sip:200@127.0.0.1>", "", false, "200"}),
	[](const auto &info) { return std::string(info.param.name); });

size_t count_lines(const std::vector<std::string> &lines,
		   const std::string &line)
{
	return static_cast<size_t>(
		std::count(lines.begin(), lines.end(), line));
}

// The target's early media (183 with SDP) reaches the referrer as one
// progress NOTIFY carrying the cancel token; the 183 the target sends again
// after its answer (passed on by a stateless relay) reports nothing.
TEST_F(XfereePeers, EarlyMediaIsReportedOnceAndNotAfterTheAnswer)
{
	begin("xferee_progress.xml", "xferee_target_progress.xml",
	      {"STATELESS_OUT"});
	ASSERT_FALSE(HasFatalFailure()) << all();
	ASSERT_TRUE(phase_reached(2)) << all();
	std::vector<uint8_t> s = btr1();
	EXPECT_EQ(2u, u32(s.data() + 8));
	EXPECT_EQ(183u, u32(s.data() + 16));
	const std::string token = blind.cancel_token;
	ASSERT_EQ(32u, token.size());

	ASSERT_TRUE(phase_reached(3)) << all();
	s = btr1();
	EXPECT_EQ(3u, u32(s.data() + 12));
	EXPECT_EQ(200u, u32(s.data() + 16));
	ASSERT_TRUE(sipp_done()) << all();
	EXPECT_EQ(0, sipp.exit_code()) << all();
	// The target's second 183 left after our ACK; give it time to
	// arrive before the call ends.
	ASSERT_TRUE(step([&] {
		return count(slurp(target_trace), "SIP/2.0 183 Session") >= 2;
	})) << all();
	(void)step([] { return false; }, 1000);
	EXPECT_EQ(SIP_CORE_CALL_STATE_ACTIVE, call().state);
	ASSERT_EQ(sip_core_call_hangup(core, generation_, call_id_),
		  SIP_CORE_RESULT_OK);
	ASSERT_TRUE(step([&] { return !target.running(); }, 40000)) << all();
	EXPECT_EQ(0, target.exit_code()) << all();

	// One progress report, its body exactly the status line with the
	// token of the first NOTIFY. A report the referrer answered late is
	// sent again with its CSeq: it counts once.
	const std::string body = "\r\n\r\nSIP/2.0 183 quorVanex-"
				 "cancel-subscribe-v2=" +
				 token + "\r\n";
	const std::string log = slurp(trace);
	std::set<std::string> reports;
	for (size_t at = log.find(body); at != std::string::npos;
	     at = log.find(body, at + 1)) {
		const size_t cseq = log.rfind("\nCSeq: ", at);
		ASSERT_NE(std::string::npos, cseq) << log;
		reports.insert(log.substr(cseq, log.find('\r', cseq) - cseq));
	}
	EXPECT_EQ(1u, reports.size()) << all();
	EXPECT_EQ(1u,
		  count_lines(notes.lines,
			      "BLIND_TRANSFER direction=2 phase=2 code=183"));
	EXPECT_EQ(0u,
		  count_lines(notes.lines,
			      "BLIND_TRANSFER direction=2 phase=2 code=180"));
	EXPECT_EQ("BLIND_TRANSFER direction=2 phase=3 code=200", [&] {
		std::string last;
		for (const std::string &l : notes.lines)
			if (l.rfind("BLIND_TRANSFER", 0) == 0)
				last = l;
		return last;
	}());
	EXPECT_TRUE(call_ended()) << call().state;
}

// When the user mutes the transferred call.
struct MuteCase {
	const char *name;
	const char *referrer;
	bool before_refer; // else while the target rings
};

void PrintTo(const MuteCase &c, std::ostream *os)
{
	*os << c.name;
}

class XfereeMute : public XfereePeers,
		   public ::testing::WithParamInterface<MuteCase> {
      protected:
	sip_core_result_t mute(uint32_t on)
	{
		return sip_core_call_set_muted(core, generation_, call_id_, on);
	}
};

// The user's mute of the transferred call reaches the target, whether set
// before the REFER (the target's media start muted) or while it rings (the
// mute follows), and stays on it once it has become the current call.
TEST_P(XfereeMute, MuteReachesTheTargetAndStaysOnceItIsCurrent)
{
	const MuteCase &c = GetParam();
	begin(c.referrer, "xferee_target_progress.xml");
	ASSERT_FALSE(HasFatalFailure()) << all();
	if (c.before_refer) {
		ASSERT_EQ(0u, u32(btr1().data() + 12)) << all();
		ASSERT_EQ(SIP_CORE_RESULT_OK, mute(1));
	}
	ASSERT_TRUE(phase_reached(2)) << all();
	ASSERT_NE(nullptr, blind.target);
	struct audio *const old_audio = call_audio(blind.original);
	struct audio *const new_audio = call_audio(blind.target);
	ASSERT_NE(nullptr, new_audio);
	if (!c.before_refer) {
		EXPECT_FALSE(audio_ismuted(new_audio));
		ASSERT_EQ(SIP_CORE_RESULT_OK, mute(1));
	}
	EXPECT_TRUE(audio_ismuted(old_audio));
	EXPECT_TRUE(audio_ismuted(new_audio));
	ASSERT_EQ(SIP_CORE_RESULT_OK, mute(0));
	EXPECT_FALSE(audio_ismuted(old_audio));
	EXPECT_FALSE(audio_ismuted(new_audio));
	ASSERT_EQ(SIP_CORE_RESULT_OK, mute(1));

	// Still ringing when the mute was applied: the answer must not
	// bring the sound back.
	EXPECT_EQ(2u, u32(btr1().data() + 12)) << all();
	ASSERT_TRUE(phase_reached(3)) << all();
	EXPECT_EQ(3u, u32(btr1().data() + 12)) << all();
	ASSERT_TRUE(sipp_done()) << all();
	EXPECT_EQ(SIP_CORE_CALL_STATE_ACTIVE, call().state);
	EXPECT_TRUE(audio_ismuted(new_audio));
	ASSERT_EQ(SIP_CORE_RESULT_OK, mute(0));
	EXPECT_FALSE(audio_ismuted(new_audio));

	ASSERT_EQ(sip_core_call_hangup(core, generation_, call_id_),
		  SIP_CORE_RESULT_OK);
	ASSERT_TRUE(step([&] { return !target.running(); }, 40000)) << all();
	EXPECT_TRUE(call_ended()) << call().state;
}

INSTANTIATE_TEST_SUITE_P(
	Moments, XfereeMute,
	::testing::Values(
		MuteCase{"while_ringing", "xferee_progress.xml", false},
		MuteCase{"before_refer", "xferee_progress_later.xml", true}),
	[](const auto &info) { return std::string(info.param.name); });

// An attended REFER whose first NOTIFY the referrer refuses (481): the
// report of the outcome can no longer reach it, so the transfer fails with
// 503 at once, the target is never rung and the held call gets its media
// back.
TEST_F(XfereePeers, AttendedTransferEndsWhenTheReferrerRefusesOurReport)
{
	begin("xferee_attended_notify_refused.xml", nullptr);
	ASSERT_FALSE(HasFatalFailure()) << all();
	ASSERT_TRUE(phase_reached(3)) << all();
	const std::vector<uint8_t> s = btr1();
	EXPECT_EQ(2u, u32(s.data() + 8));
	EXPECT_EQ(4u, u32(s.data() + 12)) << all();
	EXPECT_EQ(503u, u32(s.data() + 16)) << all();
	ASSERT_TRUE(step([&] {
		return has_note_prefix("BLIND_RESTORE stage=READY") ||
		       has_note_prefix("BLIND_RESTORE stage=FAILED");
	})) << all();
	for (const char *n : {"BLIND_RESTORE stage=HOLD_OFFER code=0",
			      "BLIND_TRANSFER direction=2 phase=4 code=503",
			      "BLIND_RESTORE stage=READY code=200"}) {
		EXPECT_TRUE(notes.has(n)) << n << all();
	}
	EXPECT_FALSE(notes.has("BLIND_RESTORE stage=HELD code=200")) << all();
	hang_up_after_undialled_failure();
}

// An attended REFER that comes while an offer of ours still waits for its
// answer: no hold offer can go out then, so the transfer fails with 500 at
// once instead of taking that answer (or its absence) for the hold's. The
// call keeps its sound, and the late answer to our offer changes nothing.
TEST_F(XfereePeers, AttendedTransferFailsAtOnceWhileOurOfferIsOpen)
{
	begin("xferee_attended_offer_open.xml", nullptr);
	ASSERT_FALSE(HasFatalFailure()) << all();
	struct call *const c = sip_core_baresip_blind_current(core);
	ASSERT_NE(nullptr, c);
	ASSERT_EQ(0, call_modify(c)); // a plain sendrecv offer
	ASSERT_TRUE(step([&] {
		return slurp(trace).find("CSeq: 2 REFER") != std::string::npos;
	})) << all();
	// Well before the 15 s a hold answer may take.
	ASSERT_TRUE(phase_reached(4, 5000)) << all();
	std::vector<uint8_t> s = btr1();
	EXPECT_EQ(2u, u32(s.data() + 8));
	EXPECT_EQ(500u, u32(s.data() + 16)) << all();
	EXPECT_TRUE(notes.has("BLIND_TRANSFER direction=2 phase=4 code=500"));
	EXPECT_FALSE(has_note_prefix("BLIND_RESTORE")) << all();
	EXPECT_TRUE(audio_started(call_audio(c)));

	// sipp answers our offer once it has the failure.
	ASSERT_TRUE(step([&] { return call_sdp_neg_state(c) == SDP_NEG_DONE; }))
		<< all();
	(void)step([] { return false; }, 1000);
	s = btr1();
	EXPECT_EQ(4u, u32(s.data() + 12));
	EXPECT_EQ(500u, u32(s.data() + 16));
	EXPECT_FALSE(has_note_prefix("BLIND_RESTORE")) << all();
	EXPECT_TRUE(audio_started(call_audio(c)));
	hang_up_after_undialled_failure();
}

} // namespace
} // namespace zt::test
