// Whole consultations on 127.0.0.1: kamailio as registrar and record-routing
// relay, sipp B calling us and being held (it checks our "a=sendonly"),
// sipp C behind the relay as the consulted party, the product layer with
// the backend and the core on the virtual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "le_bytes.hpp"
#include "peer_process.hpp"
#include "product_core_fixture.hpp"
#include "sip_core_baresip_product.hpp"
#include "sip_core_internal.h"

namespace zt::test {
namespace {

uint32_t u32(const uint8_t *p)
{
	return le32(p);
}
uint64_t u64(const uint8_t *p)
{
	return le64(p);
}

// Real seconds sipp waits: the platform's 60 virtual seconds included.
constexpr const char *kSippTimeout = "150s";

enum class Flow {
	Platform,	// transfer, the held party reports it done tokenless
	Return,		// the user returns while talking to C
	HoldRefused,	// B answers the hold 488
	TargetBusy,	// C answers 486
	ReferForbidden, // B answers the REFER 403
	TargetHangsUp,	// C hangs up after answering
	NotifyFailed,	// B reports the transfer failed (503)
	Silent,		// B accepts the REFER and never reports
	ByeAfterAccept, // B hangs up right after its 202
	RetryReturn,	// the first resume is refused, the retry succeeds
	LateRinging,	// C's 180 arrives after its 200
	Token,		// B reports with a cancel token: the legs end at once
	Cancel,		// the user cancels through B's token
};

bool talks(Flow f)
{
	return f != Flow::HoldRefused && f != Flow::TargetBusy;
}
bool transfers(Flow f)
{
	return f == Flow::Platform || f == Flow::ReferForbidden ||
	       f == Flow::NotifyFailed || f == Flow::Silent ||
	       f == Flow::ByeAfterAccept || f == Flow::Token ||
	       f == Flow::Cancel;
}
bool returns(Flow f)
{
	return f == Flow::Return || f == Flow::RetryReturn ||
	       f == Flow::LateRinging;
}

struct Case {
	const char *name;
	const char *b, *c;
	Flow flow;
	unsigned phase, outcome, reason, code;
};

void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

// sipp peers beside kamailio and the core; the held party B and the
// consulted party C (behind the relay) are started by answered().
class ConsultPeers : public ProductKamailio {
      protected:
	void SetUp() override
	{
		ASSERT_EQ(::access(ZT_SIPP, X_OK), 0) << "sipp is required";
		ProductKamailio::SetUp();
		sip_core_baresip_registration_failure_handler(NoteLines::on,
							      &notes);
	}
	void TearDown() override
	{
		b.stop();
		c.stop();
		conf_config()->sip.reg_filt = 0;
		sip_core_baresip_internal_attach(nullptr, nullptr, nullptr);
		sip_core_baresip_registration_failure_handler(nullptr, &notes);
		ProductKamailio::TearDown();
	}
	// The consulted party answers behind the relay: the fixture's sipp
	// command without our address, and the port it listens on.
	std::vector<std::string> sipp_answering(const std::string &scenario,
						const std::string &trace,
						uint16_t *port)
	{
		std::vector<std::string> argv =
			sipp_command(scenario, trace, kSippTimeout);
		argv.pop_back();
		for (size_t i = 0; i + 1 < argv.size(); ++i)
			if (argv[i] == "-p")
				*port = static_cast<uint16_t>(
					std::stoi(argv[i + 1]));
		return argv;
	}
	std::vector<uint8_t> ctr1()
	{
		std::vector<uint8_t> s(256);
		sip_core_baresip_consult_snapshot(s.data());
		return s;
	}
	unsigned phase()
	{
		return u32(ctr1().data() + 8);
	}
	int action(uint32_t a)
	{
		const std::vector<uint8_t> s = ctr1();
		return sip_core_baresip_consult_action(u64(s.data() + 40),
						       u64(s.data() + 48),
						       u64(s.data() + 32), a);
	}
	bool ended()
	{
		const uint32_t st = call().state;
		return st == SIP_CORE_CALL_STATE_ENDED ||
		       st == SIP_CORE_CALL_STATE_FAILED ||
		       st == SIP_CORE_CALL_STATE_NONE;
	}
	int blind_start_now()
	{
		const std::string n = "300";
		return sip_core_baresip_blind_start(
			generation_, call_id_,
			reinterpret_cast<const uint8_t *>(n.data()), 3);
	}
	int consult_start_now(const std::string &n)
	{
		return sip_core_baresip_consult_start(
			generation_, call_id_,
			reinterpret_cast<const uint8_t *>(n.data()),
			static_cast<uint32_t>(n.size()));
	}
	std::string messages()
	{
		return slurp(b_trace) + slurp(c_trace) + slurp(b_log) +
		       slurp(c_log) + slurp(kam.log());
	}
	// C waiting behind the relay, kamailio, the core registered with the
	// feature layer attached, and B's call answered.
	void answered(const char *b_scenario, const char *c_scenario)
	{
		b_trace = (dir / "b_messages.log").string();
		c_trace = (dir / "c_messages.log").string();
		b_log = (dir / "b.log").string();
		c_log = (dir / "c.log").string();
		std::vector<std::string> defines;
		if (c_scenario != nullptr) {
			uint16_t c_port = 0;
			ASSERT_TRUE(c.start(sipp_answering(c_scenario, c_trace,
							   &c_port),
					    c_log));
			ASSERT_TRUE(wait_udp_bound(c_port, 10000));
			defines.push_back("FAR_END=\"sip:127.0.0.1:" +
					  std::to_string(c_port) + "\"");
		}
		ASSERT_TRUE(kam.start(defines));
		create();
		sip_core_baresip_internal_attach(core, owner_event, nullptr);
		ASSERT_EQ(start("alice", kam.port()), SIP_CORE_RESULT_OK);
		ASSERT_TRUE(
			run([&] { return state() == SIP_CORE_STATE_RUNNING; }));
		std::vector<std::string> b_argv =
			sipp_command(b_scenario, b_trace, kSippTimeout);
		// B's SDP names the test's own socket when it counts RTP.
		for (size_t i = 0; b_media_port != 0 && i + 1 < b_argv.size();
		     ++i)
			if (b_argv[i] == "mport")
				b_argv[i + 1] = std::to_string(b_media_port);
		ASSERT_TRUE(b.start(b_argv, b_log));
		ASSERT_TRUE(step([&] {
			return call().state == SIP_CORE_CALL_STATE_INCOMING;
		}));
		const auto s = call();
		ASSERT_EQ(sip_core_call_accept(core, s.runtime_generation,
					       s.call_id),
			  SIP_CORE_RESULT_OK);
		ASSERT_TRUE(step([&] {
			return call().state == SIP_CORE_CALL_STATE_ACTIVE;
		}));
		generation_ = s.runtime_generation;
		call_id_ = s.call_id;
	}
	bool sipp_done(ChildProcess &p)
	{
		return step([&] { return !p.running(); }, 60000) &&
		       p.exit_code() == 0;
	}

	// A note line beginning with this text was written.
	bool noted(const std::string &prefix) const
	{
		for (const std::string &l : notes.lines)
			if (l.compare(0, prefix.size(), prefix) == 0)
				return true;
		return false;
	}

	ChildProcess b, c;
	NoteLines notes;
	std::string b_trace, c_trace, b_log, c_log;
	uint64_t generation_ = 0, call_id_ = 0;
	// The port B's SDP announces (0: a free port nobody listens on).
	uint16_t b_media_port = 0;
};

class ConsultSipp : public ConsultPeers,
		    public ::testing::WithParamInterface<Case> {};

TEST_P(ConsultSipp, Consultation)
{
	const Case &k = GetParam();
	answered(k.b, k.c);
	ASSERT_FALSE(HasFatalFailure());
	ASSERT_EQ(0, consult_start_now("200"));
	EXPECT_EQ(-12, consult_start_now("200"));

	if (talks(k.flow)) {
		ASSERT_TRUE(step([&] { return phase() == 5; })) << messages();
		EXPECT_TRUE(noted("CONSULT_TRANSFER phase=1 outcome=1 "
				  "reason=1 code=0"));
		EXPECT_TRUE(noted("CONSULT_TRANSFER phase=2 outcome=1 "
				  "reason=1 code=200 flags=9"));
		// Ringing counts only before the answer.
		EXPECT_EQ(k.flow != Flow::LateRinging,
			  noted("CONSULT_TRANSFER phase=3 outcome=1 "
				"reason=1 code=180"));
		EXPECT_TRUE(noted("CONSULT_SDP phase=1 code=200 local=2 "
				  "remote=2"));
		const std::vector<uint8_t> s = ctr1();
		EXPECT_EQ(0x3bu, u32(s.data() + 20));
		EXPECT_EQ(call_product_instance_id_v1(consult.target),
			  u64(s.data() + 128));
		EXPECT_EQ(-12, blind_start_now());
	}

	if (returns(k.flow)) {
		ASSERT_EQ(0, action(2));
		EXPECT_EQ(-3, action(2));
	}
	if (k.flow == Flow::RetryReturn) {
		ASSERT_TRUE(step([&] { return phase() == 10; })) << messages();
		const std::vector<uint8_t> s = ctr1();
		EXPECT_EQ(3u, u32(s.data() + 12));
		EXPECT_EQ(8u, u32(s.data() + 16));
		EXPECT_EQ(488u, u32(s.data() + 56));
		// held, established, return possible
		EXPECT_EQ(0x0bu, u32(s.data() + 20));
		EXPECT_EQ(-3, action(2));
		ASSERT_EQ(0, action(4));
	}
	std::string replaces;
	if (transfers(k.flow)) {
		struct sip_dialog *dlg = call_product_dialog_v1(consult.target);
		ASSERT_NE(nullptr, dlg);
		// The to-tag is C's own (sipp's answer tag).
		EXPECT_NE(nullptr,
			  std::strstr(sip_dialog_rtag(dlg), "SIPpTag01"));
		char value[512], escaped[768];
		std::snprintf(value, sizeof(value), "%s;to-tag=%s;from-tag=%s",
			      sip_dialog_callid(dlg), sip_dialog_rtag(dlg),
			      sip_dialog_ltag(dlg));
		size_t n = 0;
		ASSERT_TRUE(
			replaces_escape(value, escaped, sizeof(escaped), &n));
		replaces = "?Replaces=" + std::string(escaped, n) + ">";
		ASSERT_EQ(0, action(3));
	}

	if (k.flow == Flow::Cancel) {
		std::vector<uint8_t> btr1(256);
		ASSERT_TRUE(step([&] {
			sip_core_baresip_blind_snapshot(btr1.data());
			return u32(btr1.data() + 20) == 1;
		})) << messages();
		ASSERT_EQ(0,
			  sip_core_baresip_blind_cancel(generation_, call_id_,
							u64(btr1.data() + 32)));
	}
	if (k.flow == Flow::Token) {
		ASSERT_TRUE(step([&] { return phase() == 13; })) << messages();
		const uint64_t completed = tmr_jiffies();
		const std::vector<uint8_t> s = ctr1();
		EXPECT_EQ(200u, u32(s.data() + 56));
		EXPECT_EQ(0u, u32(s.data() + 20) & 0x40);
		// Without platform completion both legs end at once.
		ASSERT_TRUE(step([&] { return ended(); })) << messages();
		EXPECT_LE(tmr_jiffies() - completed, 2000u);
		EXPECT_FALSE(noted("CONSULT_PLATFORM"));
	}
	else if (k.flow == Flow::Platform) {
		ASSERT_TRUE(step([&] {
			if (phase() == 7) {
				// Starts stay refused while transferring.
				EXPECT_EQ(-12, blind_start_now());
			}
			return phase() == 13;
		})) << messages();
		const uint64_t completed = tmr_jiffies();
		std::vector<uint8_t> s = ctr1();
		EXPECT_EQ(4u, u32(s.data() + 12));
		EXPECT_EQ(1u, u32(s.data() + 16));
		EXPECT_EQ(200u, u32(s.data() + 56));
		EXPECT_NE(0u, u32(s.data() + 20) & 0x40);
		EXPECT_TRUE(noted("CONSULT_PLATFORM stage=LOCAL_AUDIO_"
				  "STOPPED timeout_s=60"));
		// Both legs stay up, muted, and starts stay refused, until
		// the platform's 60 s have passed.
		ASSERT_TRUE(step(
			[&] {
				if (!ended()) {
					EXPECT_EQ(-12, blind_start_now());
					EXPECT_EQ(-12,
						  consult_start_now("201"));
				}
				return ended();
			},
			70000))
			<< messages();
		const uint64_t waited = tmr_jiffies() - completed;
		// Counted from the final report, one tick before phase 13.
		EXPECT_GE(waited, 59900u);
		EXPECT_LE(waited, 60300u);
		EXPECT_TRUE(noted("CONSULT_PLATFORM stage=TIMEOUT_BYE "
				  "leg=CONSULT timeout_s=60"));
		EXPECT_TRUE(noted("CONSULT_PLATFORM stage=TIMEOUT_BYE "
				  "leg=ORIGINAL timeout_s=60"));
		// Once both legs are released, starts are taken again.
		ASSERT_TRUE(step([&] {
			std::lock_guard<std::mutex> g(blind_lock);
			return !blind_shared.media_busy;
		}));
		EXPECT_EQ(0, consult_start_now("201"));
		ASSERT_TRUE(step([&] { return phase() == 14; }));
		EXPECT_EQ(0, blind_start_now());
		const std::string wire = slurp(b_trace);
		EXPECT_NE(std::string::npos,
			  wire.find("Refer-To: \"200\" <sip:200@127.0.0.1:" +
				    std::to_string(kam.port()) + replaces))
			<< wire << "\n"
			<< replaces;
	}
	else {
		ASSERT_TRUE(step([&] { return phase() == k.phase; }, 70000))
			<< messages();
		const std::vector<uint8_t> s = ctr1();
		EXPECT_EQ(k.outcome, u32(s.data() + 12));
		EXPECT_EQ(k.reason, u32(s.data() + 16));
		EXPECT_EQ(k.code, u32(s.data() + 56));
		EXPECT_FALSE(consult_active());
		if (k.flow == Flow::ByeAfterAccept) {
			// B left: the consultation leg went with it.
			EXPECT_TRUE(ended());
			EXPECT_EQ(0u, u32(s.data() + 20) & 0x20);
		}
		else {
			EXPECT_TRUE(noted("CONSULT_MODIFY stage=CALL_RETURN "
					  "phase=9 err=0"));
			// The call goes on with B; the user hangs up.
			EXPECT_EQ(SIP_CORE_CALL_STATE_ACTIVE, call().state);
			ASSERT_EQ(sip_core_call_hangup(core, generation_,
						       call_id_),
				  SIP_CORE_RESULT_OK);
			ASSERT_TRUE(step([&] { return ended(); }));
		}
	}
	if (k.flow == Flow::Return) {
		// The resume waited for the consultation session's end.
		EXPECT_TRUE(noted("CONSULT_CLEANUP stage=WAIT_SESSION"));
		EXPECT_TRUE(noted("CONSULT_CLEANUP stage=SESSION_CLOSED"));
		EXPECT_TRUE(noted("CONSULT_SDP phase=9 code=200 local=3 "
				  "remote=3"));
		// A later call of the user's is the core's, not the ended
		// consultation's: its end reaches the core.
		uint64_t id = 0;
		const std::string n = "201";
		ASSERT_EQ(sip_core_call_dial(
				  core, generation(),
				  reinterpret_cast<const uint8_t *>(n.data()),
				  static_cast<uint32_t>(n.size()),
				  SIP_CORE_DIAL_POLICY_REQUIRED, &id),
			  SIP_CORE_RESULT_OK);
		ASSERT_TRUE(step([&] { return call().call_id == id; }));
		step([&] { return false; }, 300);
		EXPECT_EQ(nullptr, consult.target);
		ASSERT_EQ(sip_core_call_hangup(core, call().runtime_generation,
					       id),
			  SIP_CORE_RESULT_OK);
		EXPECT_TRUE(step([&] { return ended(); })) << call().state;
	}
	if (k.flow == Flow::HoldRefused) {
		EXPECT_TRUE(noted("CONSULT_MODIFY stage=CALLBACK phase=1 "
				  "source=SIP_RESPONSE err=0 code=488"));
	}
	EXPECT_TRUE(sipp_done(b)) << messages();
	if (k.flow != Flow::HoldRefused) {
		EXPECT_TRUE(sipp_done(c)) << messages();
	}
}

INSTANTIATE_TEST_SUITE_P(
	Peers, ConsultSipp,
	::testing::Values(
		Case{"platform_completion", "consult_b_platform.xml",
		     "consult_c_answer.xml", Flow::Platform, 13, 4, 1, 200},
		Case{"return", "consult_b_return.xml", "consult_c_answer.xml",
		     Flow::Return, 11, 2, 2, 0},
		Case{"hold_refused", "consult_b_hold_refused.xml",
		     "consult_c_busy.xml", Flow::HoldRefused, 14, 3, 6, 488},
		Case{"target_busy", "consult_b_return.xml",
		     "consult_c_busy.xml", Flow::TargetBusy, 14, 3, 5, 486},
		Case{"refer_forbidden", "consult_b_refer_forbidden.xml",
		     "consult_c_answer.xml", Flow::ReferForbidden, 14, 3, 9,
		     403},
		Case{"target_hangs_up", "consult_b_return.xml",
		     "consult_c_hangs_up.xml", Flow::TargetHangsUp, 14, 3, 4,
		     487},
		Case{"notify_failed", "consult_b_notify_failed.xml",
		     "consult_c_answer.xml", Flow::NotifyFailed, 14, 3, 10,
		     503},
		Case{"no_notify", "consult_b_silent.xml",
		     "consult_c_answer.xml", Flow::Silent, 14, 3, 11, 408},
		Case{"bye_after_accept", "consult_b_bye_after_accept.xml",
		     "consult_c_answer.xml", Flow::ByeAfterAccept, 15, 5, 12,
		     0},
		Case{"retry_return", "consult_b_resume_refused.xml",
		     "consult_c_answer.xml", Flow::RetryReturn, 11, 2, 2, 0},
		Case{"late_ringing", "consult_b_return.xml",
		     "consult_c_late_ringing.xml", Flow::LateRinging, 11, 2, 2,
		     0},
		Case{"transferred_with_token", "consult_b_token.xml",
		     "consult_c_answer.xml", Flow::Token, 13, 4, 1, 200},
		Case{"cancelled_through_token", "consult_b_cancelled.xml",
		     "consult_c_answer.xml", Flow::Cancel, 14, 3, 10, 487}),
	[](const auto &info) { return std::string(info.param.name); });

// An INVITE with Replaces naming our answered call, sent by sipp D.
struct ReplacementCase {
	const char *name;
	const char *b, *d;
	bool consulting;
	bool wrong_tag;
	bool promoted;
	// The replaced caller hangs up between our answer to D and the tick
	// that would promote D's call.
	bool leaves_first = false;
	// Only the registrar may reach the account (the registrar filter
	// on); D sends through the registrar or straight to us.
	bool filtered = false;
	bool via_registrar = false;
};

void PrintTo(const ReplacementCase &c, std::ostream *os)
{
	*os << c.name;
}

class ReplacementSipp : public ConsultPeers,
			public ::testing::WithParamInterface<ReplacementCase> {
};

TEST_P(ReplacementSipp, IncomingReplaces)
{
	const ReplacementCase &r = GetParam();
	answered(r.b, nullptr);
	ASSERT_FALSE(HasFatalFailure());
	if (r.consulting) {
		ASSERT_EQ(0, consult_start_now(""));
		ASSERT_TRUE(step([&] { return phase() == 2; })) << messages();
	}
	struct call *ours = sip_core_baresip_blind_current(core);
	ASSERT_NE(nullptr, ours);
	struct sip_dialog *dlg = call_product_dialog_v1(ours);
	ASSERT_NE(nullptr, dlg);
	// Our local tag is the to-tag, the caller's tag the from-tag.
	const std::string value = std::string(sip_dialog_callid(dlg)) +
				  ";to-tag=" + sip_dialog_ltag(dlg) +
				  (r.wrong_tag ? "x" : "") +
				  ";from-tag=" + sip_dialog_rtag(dlg);
	const std::string d_trace = (dir / "d_messages.log").string();
	std::vector<std::string> argv =
		sipp_command(r.d, d_trace, kSippTimeout);
	argv.insert(argv.end() - 1, {"-key", "replaces", value});
	if (r.via_registrar)
		argv.back() = "127.0.0.1:" + std::to_string(kam.port());
	if (r.filtered)
		conf_config()->sip.reg_filt = 1u << SIP_TRANSP_UDP;
	ChildProcess d;
	ASSERT_TRUE(d.start(argv, (dir / "d.log").string()));
	if (!r.promoted) {
		ASSERT_TRUE(sipp_done(d)) << messages() << slurp(d_trace);
		EXPECT_TRUE(noted("CONSULT_REPLACES result=REJECTED"));
		EXPECT_FALSE(noted("CONSULT_REPLACES result=SUCCEEDED"));
		EXPECT_EQ(SIP_CORE_CALL_STATE_ACTIVE, call().state);
		ASSERT_EQ(sip_core_call_hangup(core, generation_, call_id_),
			  SIP_CORE_RESULT_OK);
		EXPECT_TRUE(sipp_done(b)) << messages();
		return;
	}
	if (r.leaves_first) {
		ASSERT_TRUE(step([&] { return replacement.established; }))
			<< messages() << slurp(d_trace);
		// No tick runs while the virtual clock stands still.
		for (int i = 0; i < 2000 && !replacement.old_closed; ++i) {
			loop.run_for(5);
			drain();
			drain_calls();
		}
		ASSERT_TRUE(replacement.old_closed) << messages();
		EXPECT_TRUE(noted("CONSULT_REPLACES result=SUCCEEDED"));
	}
	ASSERT_TRUE(step([&] {
		return noted("CONSULT_REPLACES result=SUCCEEDED");
	})) << messages()
	    << slurp(d_trace);
	std::vector<uint8_t> btr1(256);
	sip_core_baresip_blind_snapshot(btr1.data());
	EXPECT_EQ(2u, u32(btr1.data() + 8));
	EXPECT_EQ(3u, u32(btr1.data() + 12));
	EXPECT_EQ(200u, u32(btr1.data() + 16));
	EXPECT_EQ(8u, u32(btr1.data() + 20));
	EXPECT_EQ(4u, u32(btr1.data() + 56));
	EXPECT_EQ("dave", std::string(btr1.begin() + 64, btr1.begin() + 68));
	// The replaced caller's dialog ended (our BYE, or its own); the
	// core's call goes on with D.
	EXPECT_TRUE(sipp_done(b)) << messages();
	const auto now = call();
	EXPECT_EQ(SIP_CORE_CALL_STATE_ACTIVE, now.state);
	EXPECT_EQ(now.runtime_generation, u64(btr1.data() + 40));
	EXPECT_EQ(now.call_id, u64(btr1.data() + 48));
	EXPECT_NE(ours, sip_core_baresip_blind_current(core));
	ASSERT_EQ(sip_core_call_hangup(core, now.runtime_generation,
				       now.call_id),
		  SIP_CORE_RESULT_OK);
	EXPECT_TRUE(sipp_done(d)) << messages() << slurp(d_trace);
}

INSTANTIATE_TEST_SUITE_P(
	Peers, ReplacementSipp,
	::testing::Values(
		ReplacementCase{"promoted", "consult_b_replaced.xml",
				"consult_d_replaces.xml", false, false, true},
		ReplacementCase{"mismatching_tag", "consult_b_replaced.xml",
				"consult_d_refused.xml", false, true, false},
		ReplacementCase{"during_consultation", "consult_b_held.xml",
				"consult_d_refused.xml", true, false, false},
		ReplacementCase{"replaced_caller_leaves_first",
				"consult_b_replaced_leaves.xml",
				"consult_d_replaces.xml", false, false, true,
				true},
		ReplacementCase{"foreign_origin", "consult_b_replaced.xml",
				"consult_d_refused.xml", false, false, false,
				false, true, false},
		ReplacementCase{"registrar_origin", "consult_b_replaced.xml",
				"consult_d_replaces.xml", false, false, true,
				false, true, true}),
	[](const auto &info) { return std::string(info.param.name); });

// Re-INVITEs of ours that reached sipp B (its Contact user is carol).
size_t our_invites(const std::string &wire)
{
	return count(wire, "INVITE sip:carol@");
}

// A return asked for while the platform holds the call waits: no resume
// goes out and the 15 s deadline keeps moving, for as long as the hold
// lasts; once it ends the resume goes out and the return completes.
TEST_F(ConsultPeers, ReturnWaitsForTheSystemHold)
{
	answered("consult_b_return.xml", nullptr);
	ASSERT_FALSE(HasFatalFailure());
	ASSERT_EQ(0, consult_start_now(""));
	ASSERT_TRUE(step([&] { return phase() == 2; })) << messages();
	// The held original is borrowed: no offer of the system hold's own.
	ASSERT_EQ(0, sip_core_baresip_system_hold(generation_, call_id_, 1));
	ASSERT_TRUE(step([&] {
		return sip_core_baresip_system_hold_state(generation_,
							  call_id_) != 2;
	}));
	EXPECT_EQ(1, sip_core_baresip_system_hold_state(generation_, call_id_));

	ASSERT_EQ(0, action(2));
	ASSERT_TRUE(step([&] { return phase() == 9; })) << messages();
	// Well past the 15 s a return attempt may take.
	step([] { return false; }, 20000);
	EXPECT_EQ(9u, phase()) << messages();
	EXPECT_GE(consult.deadline, tmr_jiffies() + 14000);
	EXPECT_FALSE(noted("CONSULT_MODIFY stage=CALL_RETURN phase=9"));
	EXPECT_FALSE(noted("CONSULT_MODIFY stage=SDP_WAIT_TIMEOUT"));
	EXPECT_EQ(1u, our_invites(slurp(b_trace))) << messages();

	ASSERT_EQ(0, sip_core_baresip_system_hold(generation_, call_id_, 0));
	ASSERT_TRUE(step([&] { return phase() == 11; })) << messages();
	EXPECT_EQ(0, sip_core_baresip_system_hold_state(generation_, call_id_));
	EXPECT_TRUE(noted("CONSULT_MODIFY stage=CALL_RETURN phase=9 err=0"));
	EXPECT_TRUE(noted("CONSULT_SDP phase=9 code=200 local=3 remote=3"));
	EXPECT_EQ(SIP_CORE_CALL_STATE_ACTIVE, call().state);
	ASSERT_EQ(sip_core_call_hangup(core, generation_, call_id_),
		  SIP_CORE_RESULT_OK);
	EXPECT_TRUE(sipp_done(b)) << messages();
	EXPECT_EQ(2u, our_invites(slurp(b_trace))) << messages();
}

// B announces a socket of the test's own: the microphone reaches it while
// talking, nothing does while the user consults C, and it flows again
// after the return.
class ConsultMedia : public ConsultPeers {
      protected:
	// A microphone file that outlasts the call, also when a loaded
	// machine stretches it.
	ConsultMedia()
	{
		tone_seconds = 60;
	}
};

TEST_F(ConsultMedia, NoAudioToTheHeldPartyWhileConsulting)
{
	UdpPeer media("127.0.0.1", 0);
	ASSERT_GE(media.fd(), 0);
	b_media_port = media.port();
	answered("consult_b_return.xml", "consult_c_answer.xml");
	ASSERT_FALSE(HasFatalFailure());
	EXPECT_TRUE(hears(media, 10)) << "talking to B";

	ASSERT_EQ(0, consult_start_now("200"));
	ASSERT_TRUE(step([&] { return phase() == 5; })) << messages();
	(void)pcmu_heard(media);
	step([] { return false; }, 2000);
	EXPECT_EQ(0u, pcmu_heard(media)) << "talking to C";
	ASSERT_EQ(0, action(2));
	ASSERT_TRUE(step([&] { return phase() == 11; })) << messages();
	// What B got before the resume is not "back".
	(void)pcmu_heard(media, 0);
	EXPECT_TRUE(hears(media, 10)) << "back with B";

	ASSERT_EQ(sip_core_call_hangup(core, generation_, call_id_),
		  SIP_CORE_RESULT_OK);
	EXPECT_TRUE(sipp_done(b)) << messages();
	EXPECT_TRUE(sipp_done(c)) << messages();
}

// The Replaces value of a dialog as a peer would name our side of it.
std::string replaces_of(const struct call *call, bool swapped = false)
{
	const struct sip_dialog *dlg = call_product_dialog_v1(call);
	if (dlg == nullptr)
		return "";
	const char *to = swapped ? sip_dialog_rtag(dlg) : sip_dialog_ltag(dlg);
	const char *from = swapped ? sip_dialog_ltag(dlg)
				   : sip_dialog_rtag(dlg);
	return std::string(sip_dialog_callid(dlg)) + ";to-tag=" + to +
	       ";from-tag=" + from;
}

// With two established calls on the agent (B held, C talking) a value
// picks the one call whose dialog it names, and nothing else.
TEST_F(ConsultPeers, ReplacesMatchWithTwoEstablishedCalls)
{
	answered("consult_b_return.xml", "consult_c_answer.xml");
	ASSERT_FALSE(HasFatalFailure());
	ASSERT_EQ(0, consult_start_now("200"));
	ASSERT_TRUE(step([&] { return phase() == 5; })) << messages();
	struct call *held = consult.original;
	struct call *talking = consult.target;
	ASSERT_NE(nullptr, held);
	ASSERT_NE(nullptr, talking);
	struct list *calls = ua_calls(call_get_ua(held));
	ASSERT_EQ(2u, list_count(calls));
	ASSERT_EQ(calls, ua_calls(call_get_ua(talking)));

	// The same dialog listed twice stands for two calls that both match.
	struct list twice;
	list_init(&twice);
	struct le first = LE_INIT, second = LE_INIT;
	list_append(&twice, &first, held);
	list_append(&twice, &second, held);

	const struct sip_dialog *h = call_product_dialog_v1(held);
	const struct sip_dialog *t = call_product_dialog_v1(talking);
	ASSERT_NE(nullptr, h);
	ASSERT_NE(nullptr, t);
	const std::string mixed = std::string(sip_dialog_callid(h)) +
				  ";to-tag=" + sip_dialog_ltag(t) +
				  ";from-tag=" + sip_dialog_rtag(t);
	struct Row {
		const char *name;
		const struct list *calls;
		std::string value;
		const struct call *found;
	};
	const Row rows[] = {
		{"held_dialog", calls, replaces_of(held), held},
		{"talking_dialog", calls, replaces_of(talking), talking},
		{"call_id_of_one_tags_of_other", calls, mixed, nullptr},
		{"tags_swapped", calls, replaces_of(held, true), nullptr},
		{"early_only", calls, replaces_of(held) + ";early-only",
		 nullptr},
		{"two_matching_calls", &twice, replaces_of(held), nullptr},
	};
	for (const Row &r : rows) {
		struct pl value;
		pl_set_str(&value, r.value.c_str());
		EXPECT_EQ(r.found,
			  sip_product_replaces_match_v1(r.calls, &value))
			<< r.name << ": " << r.value;
	}
	list_unlink(&first);
	list_unlink(&second);

	ASSERT_EQ(0, action(2));
	ASSERT_TRUE(step([&] { return phase() == 11; })) << messages();
	ASSERT_EQ(sip_core_call_hangup(core, generation_, call_id_),
		  SIP_CORE_RESULT_OK);
	EXPECT_TRUE(sipp_done(b)) << messages();
	EXPECT_TRUE(sipp_done(c)) << messages();
}

// B and C as product instances in processes of their own, all three
// registered with kamailio: A (here) calls B, holds it, consults C and
// transfers; B's INVITE with Replaces takes the place of C's leg to A,
// and B and C end up talking to each other.
class ConsultProductPeers : public ConsultPeers {
      protected:
	void TearDown() override
	{
		pb.stop();
		pc.stop();
		ConsultPeers::TearDown();
	}
	// A peer process registered as login; A's loop keeps running while
	// the test waits for it.
	void start_peer(PeerProcess &p, const char *name, const char *login)
	{
		std::filesystem::create_directories(dir / name);
		ASSERT_TRUE(p.start(
			{ZT_PRODUCT_PEER, "--dir", (dir / name).string()}));
		ASSERT_TRUE(step([&] { return p.count("READY") != 0; }))
			<< lines(p);
		p.cmd(std::string("register ") + login + " " +
		      std::to_string(kam.port()));
		ASSERT_TRUE(step([&] {
			return p.count("STATE " +
				       std::to_string(
					       SIP_CORE_STATE_RUNNING)) != 0;
		})) << lines(p);
	}
	bool seen(PeerProcess &p, const std::string &prefix)
	{
		return step([&] { return p.count(prefix) != 0; });
	}
	static std::string lines(PeerProcess &p)
	{
		p.poll_lines();
		std::string all;
		for (const std::string &l : p.lines)
			all += l + "\n";
		return all;
	}
	std::string all()
	{
		return "B:\n" + lines(pb) + "C:\n" + lines(pc) +
		       slurp(kam.log());
	}

	PeerProcess pb, pc;
};

TEST_F(ConsultProductPeers, ReplacesJoinsTheHeldAndTheConsultedParty)
{
	ASSERT_TRUE(kam.start());
	create();
	sip_core_baresip_internal_attach(core, owner_event, nullptr);
	ASSERT_EQ(start("101", kam.port()), SIP_CORE_RESULT_OK);
	ASSERT_TRUE(run([&] { return state() == SIP_CORE_STATE_RUNNING; }));
	start_peer(pb, "b", "102");
	start_peer(pc, "c", "103");
	ASSERT_FALSE(HasFatalFailure());
	ASSERT_TRUE(step([&] {
		const std::string log = slurp(kam.log());
		return log.find("user=102") != std::string::npos &&
		       log.find("user=103") != std::string::npos;
	})) << all();

	const std::string n = "102";
	uint64_t id = 0;
	ASSERT_EQ(
		sip_core_call_dial(core, generation(),
				   reinterpret_cast<const uint8_t *>(n.data()),
				   3, SIP_CORE_DIAL_POLICY_REQUIRED, &id),
		SIP_CORE_RESULT_OK);
	ASSERT_TRUE(seen(pb, "CALL state=1 ")) << all();
	pb.cmd("accept");
	ASSERT_TRUE(step([&] {
		return call().state == SIP_CORE_CALL_STATE_ACTIVE;
	})) << all();
	generation_ = call().runtime_generation;
	call_id_ = call().call_id;

	ASSERT_EQ(0, consult_start_now("103"));
	ASSERT_TRUE(seen(pc, "CALL state=1 ")) << all();
	EXPECT_TRUE(noted("CONSULT_TRANSFER phase=2 outcome=1 reason=1 "
			  "code=200"));
	EXPECT_EQ(3u, phase());
	pc.cmd("accept");
	ASSERT_TRUE(step([&] { return phase() == 5; })) << all();
	ASSERT_TRUE(seen(pc, "CALL state=6 ")) << all();

	ASSERT_EQ(0, action(3));
	ASSERT_TRUE(step([&] { return phase() == 13; }, 30000)) << all();
	const std::vector<uint8_t> s = ctr1();
	EXPECT_EQ(4u, u32(s.data() + 12));
	EXPECT_EQ(1u, u32(s.data() + 16));
	EXPECT_EQ(200u, u32(s.data() + 56));
	// B reported with a cancel token: both of A's legs end at once.
	EXPECT_EQ(0u, u32(s.data() + 20) & 0x40);
	ASSERT_TRUE(step([&] { return ended(); })) << all();

	// C took B's INVITE in place of its leg to A, B's call moved over;
	// neither call ended in between.
	ASSERT_TRUE(seen(pc, "NOTE CONSULT_REPLACES result=SUCCEEDED"))
		<< all();
	EXPECT_TRUE(seen(pc, "BTR1 direction=2 phase=3 code=200 user=102"))
		<< all();
	EXPECT_TRUE(seen(pb, "BTR1 direction=2 phase=3 code=200 user=103 "
			     "by=101"))
		<< all();
	EXPECT_EQ(0u, pb.count("CALL state=8 ")) << all();
	EXPECT_EQ(0u, pc.count("CALL state=8 ")) << all();
	EXPECT_EQ(0u, pc.count("NOTE CONSULT_REPLACES result=REJECTED"));

	// B and C talk until B hangs up.
	pb.cmd("hangup");
	ASSERT_TRUE(seen(pc, "CALL state=8 ")) << all();
	ASSERT_TRUE(seen(pb, "CALL state=8 ")) << all();
}

} // namespace
} // namespace zt::test
