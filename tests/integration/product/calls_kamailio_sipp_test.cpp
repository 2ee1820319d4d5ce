// Whole calls through the real core, backend, user-agent layer and SIP
// stack on 127.0.0.1: kamailio as registrar and INVITE relay (one 407 on
// every INVITE of ours) and sipp far ends, each started by the test and
// stopped by its PID. The core runs the desktop audio preset with WAV
// files (a 1 kHz tone as the microphone); the library's timers run on the
// virtual clock. After every row no call object is left, the tracker is
// idle and the dial owner empty.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <re.h>
#include <baresip.h>

#include "child_process.hpp"
#include "desktop_core.hpp"
#include "re_loop.hpp"
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_backend_internal.h"
#include "sip_core_baresip_dial_owner.h"
#include "sip_core_internal.h"

namespace zt::test {
namespace {

constexpr uint8_t kTelephoneEvent = 101;
constexpr uint8_t kPcmu = 0;

// One sipp far end: a caller sent to kamailio, or a called side that
// kamailio relays our INVITE to. Its exit code tells whether the scenario
// ran to its end.
// The far end's number: sipp answers it behind kamailio.
constexpr const char *kFarEnd = "5550100";

class SippEnd {
      public:
	bool call(const std::string &scenario, const std::string &user,
		  uint16_t registrar, uint16_t media, const std::string &log)
	{
		return run(scenario, media, log,
			   {"-s", user,
			    "127.0.0.1:" + std::to_string(registrar)});
	}
	bool answer(const std::string &scenario, uint16_t media,
		    const std::string &log)
	{
		return run(scenario, media, log, {}) &&
		       wait_udp_bound(port_, 10000);
	}
	// Real time: sipp does not see the virtual clock.
	bool finished(ReLoop &loop, unsigned ms = 10000)
	{
		return loop.run_until([&] { return !proc_.running(); }, ms) &&
		       proc_.exit_code() == 0;
	}
	uint16_t port() const
	{
		return port_;
	}

      private:
	bool run(const std::string &scenario, uint16_t media,
		 const std::string &log, const std::vector<std::string> &extra)
	{
		port_ = free_udp_port();
		std::vector<std::string> argv = {
			ZT_SIPP,
			"-sf",
			scenario.front() == '/'
				? scenario
				: std::string(ZT_PRODUCT_SIPP_DIR) + "/" +
					  scenario,
			"-i",
			"127.0.0.1",
			"-p",
			std::to_string(port_),
			"-m",
			"1",
			"-key",
			"mport",
			std::to_string(media),
			"-timeout",
			"30s",
			"-timeout_error",
			"-nostdin",
			"-trace_msg",
			"-message_file",
			log + ".msg"};
		argv.insert(argv.end(), extra.begin(), extra.end());
		return proc_.start(argv, log);
	}

	ChildProcess proc_;
	uint16_t port_ = 0;
};

struct Rtp {
	uint8_t pt;
	bool marker;
	uint32_t ts;
	std::string payload;

	// Telephone event fields (RFC 4733).
	uint8_t event() const
	{
		return static_cast<uint8_t>(payload[0]);
	}
	bool end() const
	{
		return (static_cast<uint8_t>(payload[1]) & 0x80) != 0;
	}
};

// An RTP packet at the far end's media socket (no extensions, no CSRCs
// are sent by the library).
bool parse_rtp(const std::string &d, Rtp *out)
{
	if (d.size() < 12 || (static_cast<uint8_t>(d[0]) >> 6) != 2)
		return false;
	out->pt = static_cast<uint8_t>(d[1]) & 0x7f;
	out->marker = (static_cast<uint8_t>(d[1]) & 0x80) != 0;
	out->ts = 0;
	for (int i = 4; i < 8; i++)
		out->ts = (out->ts << 8) | static_cast<uint8_t>(d[i]);
	out->payload = d.substr(12);
	return true;
}

// µ-law silence: both encodings of zero.
bool silent(const std::string &payload)
{
	return !payload.empty() &&
	       std::all_of(payload.begin(), payload.end(), [](char c) {
		       const auto b = static_cast<uint8_t>(c);
		       return b == 0xff || b == 0x7f;
	       });
}

class WholeCall : public DesktopCoreTest {
      protected:
	void SetUp() override
	{
		ASSERT_EQ(::access(ZT_SIPP, X_OK), 0) << "sipp is required";
		// Long enough that the source never reaches its end in a row.
		tone_hz = 1000;
		tone_seconds = 60;
		DesktopCoreTest::SetUp();
	}
	void TearDown() override
	{
		if (core != nullptr && state() != SIP_CORE_STATE_IDLE) {
			(void)sip_core_stop(core, generation());
			run([&] { return state() == SIP_CORE_STATE_IDLE; },
			    6000);
		}
		DesktopCoreTest::TearDown();
	}

	// kamailio relaying our INVITEs to far_end (0: nowhere), the core
	// created, started as "alice" and running.
	void bring_up(uint16_t far_end = 0)
	{
		std::vector<std::string> defines;
		if (far_end != 0)
			defines.push_back("FAR_END=\"sip:127.0.0.1:" +
					  std::to_string(far_end) + "\"");
		ASSERT_TRUE(kam.start(defines));
		create();
		ASSERT_EQ(start("alice", kam.port()), SIP_CORE_RESULT_OK);
		ASSERT_TRUE(run([&] { return running(); }));
	}
	bool running()
	{
		return state() == SIP_CORE_STATE_RUNNING;
	}
	sip_core_call_snapshot_v1_t call()
	{
		sip_core_call_snapshot_v1_t s{};
		s.struct_size = sizeof(s);
		s.abi_version = 1;
		EXPECT_EQ(sip_core_call_snapshot(core, &s), SIP_CORE_RESULT_OK);
		return s;
	}
	bool call_in(uint32_t call_state)
	{
		return call().state == call_state;
	}
	// Drains the call events as well.
	void drain() override
	{
		DesktopCoreTest::drain();
		sip_core_call_event_v1_t c{};
		c.struct_size = sizeof(c);
		c.abi_version = 1;
		while (sip_core_call_next_event(core, &c) == SIP_CORE_RESULT_OK)
			call_events.push_back(c);
	}
	// Moves the virtual clock on by exactly ms, in steps with loop turns
	// between them so that the registrar's answers keep arriving in time.
	void advance(uint64_t ms, uint64_t step_ms = 250)
	{
		while (ms > 0) {
			const uint64_t s = std::min(ms, step_ms);
			tmr_test_clock_advance(s);
			ms -= s;
			loop.run_for(2);
			drain();
		}
	}
	// Runs the loop in real time with the virtual clock standing still.
	bool hold(const std::function<bool()> &pred, unsigned ms = 5000)
	{
		const bool ok = loop.run_until(
			[&] {
				drain();
				return pred();
			},
			ms);
		drain();
		return ok;
	}
	bool failure_reported() const
	{
		return std::any_of(events.begin(), events.end(), [](auto &e) {
			return e.cause == SIP_CORE_CAUSE_BACKEND_FAILED ||
			       e.new_state == SIP_CORE_STATE_FAILED;
		});
	}

	// The core's events and the call so far, for failure messages.
	std::string history()
	{
		std::string out;
		for (const auto &e : events)
			out += "core " + std::to_string(e.old_state) + "->" +
			       std::to_string(e.new_state) + " result " +
			       std::to_string(e.result) + " cause " +
			       std::to_string(e.cause) + "\n";
		for (const auto &e : call_events)
			out += "call " + std::to_string(e.old_state) + "->" +
			       std::to_string(e.new_state) + " end " +
			       std::to_string(e.end_reason) + " result " +
			       std::to_string(e.result) + "\n";
		return out;
	}

	sip_core_baresip_backend_t *backend() const
	{
		return static_cast<sip_core_baresip_backend_t *>(
			core->backend_context);
	}
	// What every row leaves behind.
	void expect_clean()
	{
		ASSERT_TRUE(run([] { return uag_call_count() == 0; }, 2000));
		const auto *b = backend();
		EXPECT_EQ(b->call_tracker.call_instance_id, 0u);
		EXPECT_EQ(b->call_tracker.call_id, 0u);
		EXPECT_EQ(b->call_tracker.dial_in_flight, 0u);
		EXPECT_FALSE(b->incoming_call.present);
		EXPECT_TRUE(
			sip_core_baresip_dial_owner_is_empty(&b->dial_owner));
	}

	// A sipp caller for user through kamailio; waits until the core has
	// the incoming call (virtual clock standing still) and returns its id.
	uint64_t incoming(SippEnd &caller, const char *scenario,
			  const std::string &user = "alice")
	{
		EXPECT_TRUE(caller.call(scenario, user, kam.port(),
					media.port(), log(scenario)));
		EXPECT_TRUE(hold([&] {
			return call_in(SIP_CORE_CALL_STATE_INCOMING);
		})) << diag(scenario);
		return call().call_id;
	}
	uint64_t accept(SippEnd &caller, const char *scenario = "answered.xml")
	{
		const uint64_t id = incoming(caller, scenario);
		EXPECT_EQ(sip_core_call_accept(core, run_gen, id),
			  SIP_CORE_RESULT_OK);
		EXPECT_TRUE(run([&] {
			return call_in(SIP_CORE_CALL_STATE_ACTIVE);
		})) << "call state "
		    << call().state << " end " << call().end_reason << "\n"
		    << diag(scenario);
		return id;
	}
	bool ended(uint32_t end_reason,
		   uint32_t call_state = SIP_CORE_CALL_STATE_ENDED)
	{
		return run([&] {
			const auto c = call();
			return c.state == call_state &&
			       c.end_reason == end_reason;
		});
	}
	std::string log(const std::string &scenario) const
	{
		return (dir / (scenario + ".log")).string();
	}
	// What sipp and kamailio said, for failure messages.
	std::string diag(const std::string &scenario) const
	{
		return slurp(log(scenario)) + slurp(log(scenario) + ".msg") +
		       slurp(kam.log());
	}
	// RTP at the far end's media socket for a while of real time.
	std::vector<Rtp> rtp(unsigned ms)
	{
		std::vector<Rtp> out;
		hold(
			[&] {
				for (const auto &d : media.drain(0)) {
					Rtp r;
					if (parse_rtp(d.data, &r))
						out.push_back(r);
				}
				return false;
			},
			ms);
		return out;
	}

	// Account 3 registered at kamailio as "s3" on its own user agent.
	void add_account_three()
	{
		ASSERT_EQ(slot_set(3, "s3", kam.port()), SIP_CORE_RESULT_OK);
		ASSERT_TRUE(run([&] {
			return slots_in({3}, SIP_CORE_BARESIP_SLOT_REGISTERED);
		}));
	}

	UdpPeer media;
	std::vector<sip_core_call_event_v1_t> call_events;
};

// --- incoming calls --------------------------------------------------------

TEST_F(WholeCall, IncomingAcceptedStaysActiveThenHungUpHere)
{
	bring_up();
	SippEnd caller;
	const uint64_t id = accept(caller);
	EXPECT_NE(count(slurp(kam.log()), "RELAY-IN to=alice"), 0u);
	run([] { return false; }, 100000, 1000);
	EXPECT_TRUE(call_in(SIP_CORE_CALL_STATE_ACTIVE));
	EXPECT_EQ(call().call_id, id);
	ASSERT_EQ(sip_core_call_hangup(core, run_gen, id), SIP_CORE_RESULT_OK);
	EXPECT_TRUE(ended(SIP_CORE_END_HUNG_UP_HERE));
	EXPECT_TRUE(caller.finished(loop)) << diag("answered.xml");
	expect_clean();
	EXPECT_TRUE(running());
}

// A hang-up after the accept but before the caller's ACK has been handled:
// the call ends here at once, as any local hang-up, and the caller still
// gets its BYE as soon as its ACK is in (it holds the ACK back for 1.5 s
// and fails on a BYE before it). The 200 leaves within the accept and the
// hang-up follows with no loop turn between them, so the stack cannot have
// taken the ACK first, however slow the machine. The virtual clock stands
// still, so the 2xx is not retransmitted meanwhile.
TEST_F(WholeCall, HungUpBeforeTheCallersLateAckStillSendsBye)
{
	bring_up();
	SippEnd caller;
	const char *scenario = "answered_late_ack.xml";
	const uint64_t id = incoming(caller, scenario);
	ASSERT_EQ(sip_core_call_accept(core, run_gen, id), SIP_CORE_RESULT_OK);
	drain();
	ASSERT_EQ(call().state, SIP_CORE_CALL_STATE_ACCEPTING)
		<< "the ACK was taken before the hang-up\n"
		<< history();
	ASSERT_EQ(sip_core_call_hangup(core, run_gen, id), SIP_CORE_RESULT_OK);
	drain();
	EXPECT_EQ(call().state, SIP_CORE_CALL_STATE_ENDED) << history();
	EXPECT_EQ(call().end_reason, SIP_CORE_END_HUNG_UP_HERE) << history();
	EXPECT_TRUE(caller.finished(loop)) << diag(scenario);
	expect_clean();
	EXPECT_TRUE(running());
	EXPECT_FALSE(failure_reported()) << history();
}

// The caller ACKs at once and the hang-up follows the accept within a few
// milliseconds, so the ACK lands before or after it: a BYE either way.
TEST_F(WholeCall, HungUpStraightAfterTheAcceptSendsByeWhereverTheAckLands)
{
	bring_up();
	const unsigned waits_ms[] = {0, 0, 1, 2, 3, 5, 10};
	for (unsigned wait_ms : waits_ms) {
		SCOPED_TRACE("hang-up " + std::to_string(wait_ms) +
			     " ms after the accept");
		SippEnd caller;
		const uint64_t id = incoming(caller, "answered.xml");
		ASSERT_EQ(sip_core_call_accept(core, run_gen, id),
			  SIP_CORE_RESULT_OK);
		if (wait_ms != 0)
			loop.run_for(wait_ms);
		ASSERT_EQ(sip_core_call_hangup(core, run_gen, id),
			  SIP_CORE_RESULT_OK);
		ASSERT_TRUE(hold([&] {
			const auto c = call();
			return c.state == SIP_CORE_CALL_STATE_ENDED &&
			       c.end_reason == SIP_CORE_END_HUNG_UP_HERE;
		})) << history();
		ASSERT_TRUE(caller.finished(loop)) << diag("answered.xml");
		ASSERT_TRUE(hold([] { return uag_call_count() == 0; }, 2000));
	}
	expect_clean();
	EXPECT_TRUE(running());
	EXPECT_FALSE(failure_reported()) << history();
}

TEST_F(WholeCall, RejectedCallerHearsBusy)
{
	bring_up();
	SippEnd caller;
	const uint64_t id = incoming(caller, "busy.xml");
	ASSERT_EQ(sip_core_call_reject(core, run_gen, id), SIP_CORE_RESULT_OK);
	EXPECT_TRUE(ended(SIP_CORE_END_REJECTED_HERE));
	EXPECT_TRUE(caller.finished(loop)) << diag("busy.xml");
	expect_clean();
	EXPECT_TRUE(running());
}

TEST_F(WholeCall, CallerCancels)
{
	bring_up();
	SippEnd caller;
	incoming(caller, "cancel.xml");
	EXPECT_TRUE(hold([&] {
		const auto c = call();
		return c.state == SIP_CORE_CALL_STATE_ENDED &&
		       c.end_reason == SIP_CORE_END_CALLER_CANCELLED;
	}));
	EXPECT_TRUE(caller.finished(loop)) << diag("cancel.xml");
	expect_clean();
	EXPECT_TRUE(running());
}

TEST_F(WholeCall, UnansweredCallIsRefusedBusyAtNinetySeconds)
{
	bring_up();
	SippEnd caller;
	incoming(caller, "busy.xml");
	// The ring timeout was armed when the call came in; the clock has
	// stood still since.
	advance(89999);
	loop.run_for(200);
	drain();
	EXPECT_TRUE(call_in(SIP_CORE_CALL_STATE_INCOMING)) << history();
	tmr_test_clock_advance(1);
	EXPECT_TRUE(hold([&] {
		const auto c = call();
		return c.state == SIP_CORE_CALL_STATE_ENDED &&
		       c.end_reason == SIP_CORE_END_HUNG_UP_HERE;
	}));
	EXPECT_TRUE(caller.finished(loop)) << diag("busy.xml");
	expect_clean();
	EXPECT_TRUE(running());
	EXPECT_FALSE(failure_reported()) << history();
}

// Stop with a call in either state: the call ends for the stop and the
// run reports no failure.
class WholeCallStop : public WholeCall,
		      public ::testing::WithParamInterface<bool> {};

TEST_P(WholeCallStop, EndsTheCallForTheStop)
{
	const bool active = GetParam();
	bring_up();
	SippEnd caller;
	const char *scenario = active ? "answered.xml" : "busy.xml";
	if (active)
		accept(caller);
	else
		incoming(caller, scenario);
	ASSERT_EQ(sip_core_stop(core, generation()), SIP_CORE_RESULT_OK);
	ASSERT_TRUE(run([&] { return state() == SIP_CORE_STATE_IDLE; }, 6000));
	EXPECT_EQ(call().state, SIP_CORE_CALL_STATE_ENDED);
	EXPECT_EQ(call().end_reason, SIP_CORE_END_RUNTIME_STOP);
	EXPECT_FALSE(failure_reported()) << history();
	EXPECT_TRUE(caller.finished(loop)) << diag(scenario);
	expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Call, WholeCallStop, ::testing::Bool(),
			 [](const auto &info) {
				 return std::string(info.param ? "Active"
							       : "Ringing");
			 });

// A stop right after a hang-up whose BYE the peer never answers (it took
// the BYE and vanished): the unregistration is answered, so the run ends
// at once, without waiting for the BYE into the stop's 5 s limit, and
// reports no failure.
TEST_F(WholeCall, StopAfterAHangupToAVanishedPeerEndsAtOnceWithoutFailure)
{
	bring_up();
	SippEnd caller;
	const uint64_t id = accept(caller, "answered_vanishes.xml");
	ASSERT_EQ(sip_core_call_hangup(core, run_gen, id), SIP_CORE_RESULT_OK);
	EXPECT_TRUE(ended(SIP_CORE_END_HUNG_UP_HERE));
	// sipp leaves once it has the BYE: from here on nobody answers it.
	ASSERT_TRUE(caller.finished(loop)) << diag("answered_vanishes.xml");

	ASSERT_EQ(sip_core_stop(core, generation()), SIP_CORE_RESULT_OK);
	ASSERT_TRUE(run([&] { return state() == SIP_CORE_STATE_IDLE; }, 6000))
		<< history();
	EXPECT_LT(elapsed_ms, 5000u)
		<< "the stop waited for the unanswered BYE into its limit\n"
		<< history();
	EXPECT_FALSE(failure_reported()) << history();
	expect_clean();
}

// A stop right after a hang-up that followed the accept before the
// caller's ACK was handled: the ended session still waits for that ACK
// while the stack closes. A caller whose ACK is on its way gets its BYE
// and the stop ends with the virtual clock standing still, also when the
// BYE is never answered; a caller that left without an ACK holds the stop
// only briefly. Either way the run reports no failure.
struct UnacknowledgedHangupCase {
	const char *name;
	const char *scenario;
	bool acks;
};

void PrintTo(const UnacknowledgedHangupCase &c, std::ostream *os)
{
	*os << c.name;
}

class WholeCallStopBeforeAck
    : public WholeCall,
      public ::testing::WithParamInterface<UnacknowledgedHangupCase> {};

TEST_P(WholeCallStopBeforeAck, EndsWithoutFailure)
{
	const auto &c = GetParam();
	bring_up();
	SippEnd caller;
	const uint64_t id = incoming(caller, c.scenario);
	ASSERT_EQ(sip_core_call_accept(core, run_gen, id), SIP_CORE_RESULT_OK);
	ASSERT_EQ(sip_core_call_hangup(core, run_gen, id), SIP_CORE_RESULT_OK);
	ASSERT_EQ(sip_core_stop(core, generation()), SIP_CORE_RESULT_OK);
	auto idle = [&] { return state() == SIP_CORE_STATE_IDLE; };
	if (c.acks) {
		EXPECT_TRUE(hold(idle)) << "the stop waited on the clock\n"
					<< history();
	}
	else {
		ASSERT_TRUE(run(idle, 6000)) << history();
		EXPECT_LT(elapsed_ms, 5000u)
			<< "the stop waited for the missing ACK into its limit\n"
			<< history();
	}
	EXPECT_FALSE(failure_reported()) << history();
	EXPECT_EQ(call().end_reason, SIP_CORE_END_HUNG_UP_HERE);
	EXPECT_TRUE(caller.finished(loop)) << diag(c.scenario);
	expect_clean();
}

INSTANTIATE_TEST_SUITE_P(
	Call, WholeCallStopBeforeAck,
	::testing::Values(
		// The ACK is on its way; the caller answers the BYE.
		UnacknowledgedHangupCase{"AckThenByeAnswered", "answered.xml",
					 true},
		// The ACK is on its way; the caller takes the BYE and leaves.
		UnacknowledgedHangupCase{"AckThenCallerGone",
					 "answered_vanishes.xml", true},
		// The caller takes the 200 and leaves without an ACK.
		UnacknowledgedHangupCase{"CallerGoneBeforeAck",
					 "answered_no_ack.xml", false}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(WholeCall, SecondCallerWhileACallIsHeldHearsBusy)
{
	bring_up();
	// As the INVITE gate does, so that the second INVITE reaches the
	// backend instead of the library's own call limit.
	conf_config()->call.max_calls = 2;
	SippEnd first;
	const uint64_t id = accept(first);
	SippEnd second;
	ASSERT_TRUE(second.call("busy.xml", "alice", kam.port(), media.port(),
				log("busy.xml")));
	EXPECT_TRUE(second.finished(loop)) << diag("busy.xml");
	EXPECT_TRUE(call_in(SIP_CORE_CALL_STATE_ACTIVE));
	EXPECT_EQ(call().call_id, id);
	EXPECT_TRUE(running());
	ASSERT_EQ(sip_core_call_hangup(core, run_gen, id), SIP_CORE_RESULT_OK);
	EXPECT_TRUE(ended(SIP_CORE_END_HUNG_UP_HERE));
	EXPECT_TRUE(first.finished(loop)) << diag("answered.xml");
	expect_clean();
	EXPECT_FALSE(failure_reported()) << history();
}

TEST_F(WholeCall, CallerWhileARerouteIsPendingHearsBusy)
{
	// An outgoing call prepared for a reroute while it dials, then
	// refused by the far end: the reroute stays pending with the tracker
	// idle.
	SippEnd callee;
	ASSERT_TRUE(callee.answer("uas_busy.xml", media.port(),
				  log("uas_busy.xml")));
	bring_up(callee.port());
	conf_config()->call.max_calls = 2;
	const uint64_t out = dial(kFarEnd);
	ASSERT_EQ(sip_core_call_route_prepare(core, run_gen, out, 0),
		  SIP_CORE_RESULT_OK);
	// Reported as dialing while the reroute is pending.
	ASSERT_TRUE(run([&] {
		return core->call.state == SIP_CORE_CALL_STATE_FAILED &&
		       core->call.end_reason == SIP_CORE_END_BUSY;
	})) << history()
	    << diag("uas_busy.xml");
	EXPECT_TRUE(call_in(SIP_CORE_CALL_STATE_DIALING));
	EXPECT_TRUE(callee.finished(loop)) << diag("uas_busy.xml");
	ASSERT_EQ(core->call.route_pending, 1u);

	SippEnd caller;
	ASSERT_TRUE(caller.call("busy.xml", "alice", kam.port(), media.port(),
				log("busy.xml")));
	EXPECT_TRUE(caller.finished(loop)) << diag("busy.xml");
	EXPECT_TRUE(running());
	EXPECT_EQ(call().call_id, out);
	sip_core_call_route_cancel(core, run_gen, out);
	EXPECT_TRUE(ended(SIP_CORE_END_HUNG_UP_HERE));
	expect_clean();
	EXPECT_FALSE(failure_reported()) << history();
}

TEST_F(WholeCall, DigitsLeaveAsTelephoneEvents)
{
	bring_up();
	SippEnd caller;
	const uint64_t id = accept(caller);
	const std::string digits = "0123456789*#";
	// Every telephone event packet, in order of arrival.
	std::vector<Rtp> packets;
	auto collect = [&] {
		for (const auto &d : media.drain(0)) {
			Rtp r;
			if (parse_rtp(d.data, &r) && r.pt == kTelephoneEvent &&
			    r.payload.size() >= 4)
				packets.push_back(r);
		}
	};
	auto ended_event = [&](uint8_t event) {
		return std::any_of(packets.begin(), packets.end(),
				   [&](const Rtp &r) {
					   return r.event() == event && r.end();
				   });
	};
	for (size_t i = 0; i < digits.size(); i++) {
		ASSERT_EQ(sip_core_call_send_dtmf(
				  core, run_gen, id,
				  static_cast<uint8_t>(digits[i])),
			  SIP_CORE_RESULT_OK)
			<< digits[i];
		EXPECT_TRUE(hold([&] {
			collect();
			return ended_event(static_cast<uint8_t>(i));
		})) << digits[i];
	}
	hold(
		[&] {
			collect();
			return false;
		},
		300);
	// One event per digit, in order: each starts with the marker bit,
	// keeps its event code and timestamp, and closes with the end bit.
	std::vector<std::vector<Rtp>> tones;
	for (const auto &r : packets) {
		if (tones.empty() || tones.back().front().ts != r.ts)
			tones.emplace_back();
		tones.back().push_back(r);
	}
	ASSERT_EQ(tones.size(), digits.size());
	for (size_t i = 0; i < tones.size(); i++) {
		EXPECT_TRUE(tones[i].front().marker) << digits[i];
		for (const auto &r : tones[i])
			EXPECT_EQ(r.event(), i) << digits[i];
		EXPECT_TRUE(tones[i].back().end()) << digits[i];
	}
	ASSERT_EQ(sip_core_call_hangup(core, run_gen, id), SIP_CORE_RESULT_OK);
	EXPECT_TRUE(ended(SIP_CORE_END_HUNG_UP_HERE));
	EXPECT_TRUE(caller.finished(loop)) << diag("answered.xml");
	expect_clean();
}

TEST_F(WholeCall, MutedCallSendsEncodedSilence)
{
	bring_up();
	SippEnd caller;
	const uint64_t id = accept(caller);
	auto audio = [](const std::vector<Rtp> &in) {
		std::vector<Rtp> out;
		for (const auto &r : in)
			if (r.pt == kPcmu)
				out.push_back(r);
		return out;
	};
	const auto before = audio(rtp(400));
	ASSERT_FALSE(before.empty());
	EXPECT_TRUE(
		std::none_of(before.begin(), before.end(),
			     [](const Rtp &r) { return silent(r.payload); }));
	ASSERT_EQ(sip_core_call_set_muted(core, run_gen, id, 1),
		  SIP_CORE_RESULT_OK);
	(void)rtp(200); // frames already on their way
	const auto after = audio(rtp(400));
	ASSERT_FALSE(after.empty());
	EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](const Rtp &r) {
		return silent(r.payload);
	}));
	ASSERT_EQ(sip_core_call_hangup(core, run_gen, id), SIP_CORE_RESULT_OK);
	EXPECT_TRUE(ended(SIP_CORE_END_HUNG_UP_HERE));
	EXPECT_TRUE(caller.finished(loop)) << diag("answered.xml");
	expect_clean();
}

TEST_F(WholeCall, IncomingOnAccountThreesAgentIsBookedToIt)
{
	bring_up();
	add_account_three();

	SippEnd caller;
	const uint64_t id = incoming(caller, "answered.xml", "s3");
	EXPECT_EQ(core->call.account_id, 3u);
	EXPECT_EQ(core->call.next_account_id, 0u);
	ASSERT_EQ(sip_core_call_accept(core, run_gen, id), SIP_CORE_RESULT_OK);
	ASSERT_TRUE(run([&] { return call_in(SIP_CORE_CALL_STATE_ACTIVE); }));
	ASSERT_EQ(sip_core_call_hangup(core, run_gen, id), SIP_CORE_RESULT_OK);
	EXPECT_TRUE(ended(SIP_CORE_END_HUNG_UP_HERE));
	EXPECT_TRUE(caller.finished(loop)) << diag("answered.xml");
	expect_clean();
	EXPECT_TRUE(running());
}

// --- outgoing calls --------------------------------------------------------

TEST_F(WholeCall, OwnedDialAnsweredThenHungUpHere)
{
	SippEnd callee;
	ASSERT_TRUE(callee.answer("uas_answered.xml", media.port(),
				  log("uas_answered.xml")));
	bring_up(callee.port());
	const uint64_t id = dial(kFarEnd);
	EXPECT_EQ(backend()->dial_owner.state,
		  SIP_CORE_BARESIP_OWNER_COMMITTED);
	ASSERT_TRUE(run([&] { return call_in(SIP_CORE_CALL_STATE_ACTIVE); }))
		<< history() << diag("uas_answered.xml");
	EXPECT_EQ(call().call_id, id);
	// One challenge, then the call passed on with credentials.
	const std::string relay = slurp(kam.log());
	EXPECT_EQ(count(relay, "CHALLENGE from=alice to=5550100"), 1u);
	EXPECT_EQ(count(relay, "RELAY-OUT from=alice to=5550100"), 1u);
	ASSERT_EQ(sip_core_call_hangup(core, run_gen, id), SIP_CORE_RESULT_OK);
	EXPECT_TRUE(ended(SIP_CORE_END_HUNG_UP_HERE));
	EXPECT_TRUE(callee.finished(loop)) << diag("uas_answered.xml");
	expect_clean();
	EXPECT_TRUE(running());
	EXPECT_FALSE(failure_reported()) << history();
}

TEST_F(WholeCall, OwnedDialEndedByTheFarEnd)
{
	SippEnd callee;
	ASSERT_TRUE(callee.answer("uas_remote_bye.xml", media.port(),
				  log("uas_remote_bye.xml")));
	bring_up(callee.port());
	dial(kFarEnd);
	ASSERT_TRUE(run([&] { return call_in(SIP_CORE_CALL_STATE_ACTIVE); }))
		<< history() << diag("uas_remote_bye.xml");
	// The far end hangs up after two seconds of real time.
	EXPECT_TRUE(run(
		[&] {
			const auto c = call();
			return c.state == SIP_CORE_CALL_STATE_ENDED &&
			       c.end_reason == SIP_CORE_END_REMOTE_HANGUP;
		},
		30000))
		<< history();
	EXPECT_TRUE(callee.finished(loop)) << diag("uas_remote_bye.xml");
	expect_clean();
	EXPECT_TRUE(running());
}

struct Final {
	const char *code;
	const char *reason;
	uint32_t end_reason;
};

void PrintTo(const Final &f, std::ostream *os)
{
	*os << f.code << ' ' << f.reason;
}

class WholeCallRefused : public WholeCall,
			 public ::testing::WithParamInterface<Final> {};

TEST_P(WholeCallRefused, FailsWithTheEndReasonOfTheStatus)
{
	const Final &f = GetParam();
	// The refusing far end with this row's status line (sipp checks
	// status codes when it loads a scenario, so no key can stand in).
	std::string scenario =
		slurp(std::string(ZT_PRODUCT_SIPP_DIR) + "/uas_busy.xml");
	const std::string line = "SIP/2.0 486 Busy Here";
	const size_t at = scenario.find(line);
	ASSERT_NE(at, std::string::npos);
	scenario.replace(at, line.size(),
			 std::string("SIP/2.0 ") + f.code + " " + f.reason);
	const std::string path = (dir / "uas_busy.xml").string();
	std::ofstream(path) << scenario;
	SippEnd callee;
	ASSERT_TRUE(callee.answer(path, media.port(), log("uas_busy.xml")));
	bring_up(callee.port());
	dial(kFarEnd);
	EXPECT_TRUE(ended(f.end_reason, SIP_CORE_CALL_STATE_FAILED))
		<< history() << diag("uas_busy.xml");
	EXPECT_TRUE(callee.finished(loop)) << diag("uas_busy.xml");
	expect_clean();
	EXPECT_TRUE(running());
	EXPECT_FALSE(failure_reported()) << history();
}

INSTANTIATE_TEST_SUITE_P(
	Finals, WholeCallRefused,
	::testing::Values(
		Final{"486", "Busy Here", SIP_CORE_END_BUSY},
		Final{"404", "Not Found", SIP_CORE_END_NOT_FOUND},
		Final{"480", "Temporarily Unavailable",
		      SIP_CORE_END_TEMPORARILY_UNAVAILABLE},
		Final{"408", "Request Timeout", SIP_CORE_END_REQUEST_TIMEOUT},
		Final{"484", "Address Incomplete",
		      SIP_CORE_END_ADDRESS_INCOMPLETE},
		Final{"503", "Service Unavailable", SIP_CORE_END_SERVER_ERROR},
		Final{"603", "Decline", SIP_CORE_END_DECLINED},
		Final{"606", "Not Acceptable", SIP_CORE_END_OTHER_FAILURE}),
	[](const auto &info) { return std::string(info.param.code); });

TEST_F(WholeCall, DialOnAccountThreesAgent)
{
	SippEnd callee;
	ASSERT_TRUE(callee.answer("uas_answered.xml", media.port(),
				  log("uas_answered.xml")));
	bring_up(callee.port());
	add_account_three();
	ASSERT_EQ(sip_core_baresip_backend_dial_account_v1(core, 3),
		  SIP_CORE_RESULT_OK);
	const uint64_t id = dial(kFarEnd);
	ASSERT_TRUE(run([&] { return call_in(SIP_CORE_CALL_STATE_ACTIVE); }))
		<< history() << diag("uas_answered.xml");
	EXPECT_EQ(core->call.account_id, 3u);
	const std::string relay = slurp(kam.log());
	EXPECT_EQ(count(relay, "CHALLENGE from=s3 to=5550100"), 1u);
	EXPECT_EQ(count(relay, "RELAY-OUT from=s3 to=5550100"), 1u);
	EXPECT_EQ(count(relay, "from=alice"), 0u);
	ASSERT_EQ(sip_core_call_hangup(core, run_gen, id), SIP_CORE_RESULT_OK);
	EXPECT_TRUE(ended(SIP_CORE_END_HUNG_UP_HERE));
	EXPECT_TRUE(callee.finished(loop)) << diag("uas_answered.xml");
	expect_clean();
	EXPECT_TRUE(running());
}

} // namespace
} // namespace zt::test
