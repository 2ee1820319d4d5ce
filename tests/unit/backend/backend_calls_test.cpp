// Backend calls over the scripted call table: incoming calls and their
// ring timeout, the owned dial and its outcomes, the busy defer, and
// events raised from inside call_dial and call_hangup as the library does.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "backend_fixture.hpp"

namespace zt::test {
namespace {

// Instance ids as the library would number its calls. By convention here kFirst goes with call 0,
// the incoming call, and kSecond with a second caller or with the outgoing call 1.
constexpr uint64_t kFirst = 501;
constexpr uint64_t kSecond = 502;

// Fixture for calls on a core that is already running. Tests act through the core's functions, or
// through call_ops to see the backend's own result, and play the library's side with raise() and
// the hooks in lib.inside, which run while the named library call is in progress.
class Calls : public BackendTest {
      public:
	// Generation of the running core. Operations that name another one are refused.
	uint64_t g = 0;

	void SetUp() override
	{
		BackendTest::SetUp();
		// Start-up makes library calls and core steps of its own. Both are dropped here, so that
		// the counts and steps a test sees are those it caused.
		g = start_running();
		drain_core();
		lib.calls.clear();
	}
	void TearDown() override
	{
		// The base class winds down first, so pairs given back during that also count as returned.
		BackendTest::TearDown();
		// Whatever the row, every pair the library lent is back.
		EXPECT_EQ(0, lib.live_dial_pairs);
		EXPECT_EQ(0, lib.live_busy_pairs);
	}

	struct ua *primary() const
	{
		return backend()->ua_handle;
	}
	// The defaults describe the usual incoming call: call 0 with kFirst and status 0. The event
	// goes to the primary agent; tests that need another agent use lib.raise_call directly.
	void raise(uint32_t event, unsigned call = 0,
		   uint64_t instance = kFirst, uint32_t status = 0)
	{
		lib.raise_call(event, primary(), lib.call(call), instance,
			       status);
	}
	// The id returned is the core's own call id, which has nothing to do with the library's
	// instance id 501. The call is left ringing with its timeout armed.
	uint64_t incoming()
	{
		raise(kCallIncoming);
		EXPECT_EQ(SIP_CORE_CALL_STATE_INCOMING, core->call.state);
		return core->call.call_id;
	}
	// The 8 is the length of "+4912345" with its plus sign. The id stays 0 if the core does not
	// fill it in, so a dial that is expected to fail can use this helper too.
	uint64_t dial(sip_core_result_t expected = 0)
	{
		uint64_t id = 0;
		EXPECT_EQ(expected,
			  sip_core_call_dial(core, g, bytes("+4912345"), 8, 3,
					     &id));
		return id;
	}
	// call_dial raises the outgoing event of call 1 and hands it back.
	void dial_binds()
	{
		lib.dial_returns = lib.call(1);
		// The event must name the same call that call_dial returns. Without it the dial gets a
		// call it was never told about, and the row "returned without its call" expects the run to
		// fail for that.
		lib.inside["call_dial"] = [this] {
			raise(kCallOutgoing, 1, kSecond);
		};
	}
	// Looks at the places where the backend remembers a call: the tracker, the dial owner and the
	// retained incoming call. The core's call state is left out, since it still shows how the last
	// call ended.
	bool idle_after() const
	{
		const auto &t = backend()->call_tracker;
		return t.call_instance_id == 0 && t.call_id == 0 &&
		       t.dial_in_flight == 0 &&
		       sip_core_baresip_dial_owner_is_empty(
			       &backend()->dial_owner) &&
		       !backend()->incoming_call.present;
	}
	// The core's state alone is not enough. A fault is recorded at once, but the run may stop only
	// on a later turn, so both fault marks are read as well.
	bool running() const
	{
		return core->state == SIP_CORE_STATE_RUNNING &&
		       backend()->phase == SIP_CORE_BARESIP_PHASE_RUNNING &&
		       !backend()->call_effect_fault &&
		       !backend()->busy_lifecycle_fault;
	}
};

TEST_F(Calls, RingingOfAnIncomingCallFailsTheRun)
{
	const uint64_t id = incoming();
	EXPECT_EQ(1u, lib.count("stop_timer_start"));
	// The ring timeout runs on the stop timer and is given in milliseconds: 90000 is 90 s. It
	// starts as soon as the call comes in.
	EXPECT_EQ(90000u, lib.timer_delay);
	EXPECT_EQ(id, backend()->incoming_call.call_id);
	raise(kCallRinging); // ringing is for outgoing calls only
	EXPECT_FALSE(running());
}

TEST_F(Calls, IncomingAcceptEstablishMuteDtmfRemoteEnd)
{
	const uint64_t id = incoming();
	ASSERT_EQ(0, sip_core_call_accept(core, g, id));
	EXPECT_EQ(1u, lib.count("call_accept"));
	EXPECT_EQ(1u, lib.count("stop_timer_cancel"));
	EXPECT_FALSE(lib.timer_running());
	// Not established yet: the backend refuses media operations.
	EXPECT_EQ(-7, call_ops.call_send_dtmf(context, core, g, id, '1'));
	raise(kCallEstablished);
	EXPECT_EQ(SIP_CORE_CALL_STATE_ACTIVE, core->call.state);
	EXPECT_EQ(0, sip_core_call_set_muted(core, g, id, 1));
	for (const char symbol : std::string("0123456789*#"))
		EXPECT_EQ(0, sip_core_call_send_dtmf(core, g, id, symbol));
	EXPECT_EQ(12u, lib.count("call_send_dtmf"));
	// The symbol itself is refused, with -1 and not the -7 that a wrong call state gives. The
	// count of 12 above already covers the digits, star and hash, one library call each.
	EXPECT_EQ(-1, call_ops.call_send_dtmf(context, core, g, id, 'A'));
	EXPECT_EQ(1u, lib.count("call_set_muted"));
	// 100000 ms is past the 90 s ring timeout. If accepting had left the timer armed, the active
	// call would be hung up here.
	settle(100000);
	EXPECT_EQ(SIP_CORE_CALL_STATE_ACTIVE, core->call.state);
	raise(kCallClosed);
	EXPECT_EQ(SIP_CORE_CALL_STATE_ENDED, core->call.state);
	EXPECT_EQ(SIP_CORE_END_REMOTE_HANGUP, core->call.end_reason);
	EXPECT_TRUE(idle_after());
	EXPECT_TRUE(running());
}

TEST_F(Calls, RejectEndsWithTheLibrarysClose)
{
	const uint64_t id = incoming();
	// The close arrives while call_reject is still running, so the hook has to be in place before
	// the reject. The event is the same one as in CallerCancels; the reject under way makes the
	// reason REJECTED_HERE.
	lib.inside["call_reject"] = [this] {
		raise(kCallClosed, 0, kFirst, 0);
	};
	ASSERT_EQ(0, sip_core_call_reject(core, g, id));
	EXPECT_EQ(SIP_CORE_CALL_STATE_ENDED, core->call.state);
	EXPECT_EQ(SIP_CORE_END_REJECTED_HERE, core->call.end_reason);
	EXPECT_FALSE(lib.timer_running());
	EXPECT_TRUE(idle_after());
	EXPECT_TRUE(running());
}

// An incoming call whose end is already recorded, the library not having
// closed it yet, is not ended a second time: the library is not asked
// again and the run goes on.
struct EndTwiceRow {
	// Each name serves both to choose the operation and to count the library call of the same
	// name.
	const char *first, *second;
};

class EndTwice : public Calls,
		 public ::testing::WithParamInterface<EndTwiceRow> {
      public:
	// Goes straight to the backend's table, so that the refusal seen is the backend's and not a
	// check made earlier by the core. Any name other than call_reject means a hang-up.
	sip_core_result_t end(const std::string &op, uint64_t id)
	{
		return op == "call_reject"
			       ? call_ops.call_reject(context, core, g, id)
			       : call_ops.call_hangup(context, core, g, id);
	}
};

TEST_P(EndTwice, SecondEndIsRefused)
{
	const EndTwiceRow &row = GetParam();
	const uint64_t id = incoming();
	ASSERT_EQ(0, end(row.first, id));
	// No close event has been raised yet, so as far as the library knows the call still exists.
	// Only the recorded first end stands in the way.
	EXPECT_EQ(-7, end(row.second, id));
	EXPECT_EQ(1u, lib.count(row.first));
	// With reject twice the count is 1, from the first call alone. With reject and then hang-up it
	// is 0, as the hang-up never got to the library.
	EXPECT_EQ(row.first == std::string(row.second) ? 1u : 0u,
		  lib.count(row.second));
	EXPECT_TRUE(running());
	raise(kCallClosed);
	EXPECT_TRUE(idle_after());
}

INSTANTIATE_TEST_SUITE_P(
	Rows, EndTwice,
	::testing::Values(EndTwiceRow{"call_reject", "call_reject"},
			  EndTwiceRow{"call_hangup", "call_hangup"},
			  EndTwiceRow{"call_reject", "call_hangup"}),
	[](const auto &info) {
		return std::string(info.param.first) + "_" + info.param.second;
	});

TEST_F(Calls, CallerCancels)
{
	incoming();
	// Nothing was accepted, rejected or hung up here before this close, so it counts as the caller
	// giving up.
	raise(kCallClosed);
	EXPECT_EQ(SIP_CORE_END_CALLER_CANCELLED, core->call.end_reason);
	EXPECT_FALSE(lib.timer_running());
	EXPECT_TRUE(idle_after());
}

TEST_F(Calls, UnansweredCallIsHungUpAfterNinetySeconds)
{
	incoming();
	lib.inside["call_hangup"] = [this] {
		raise(kCallClosed, 0, kFirst, 0);
	};
	// One millisecond before the limit nothing may happen. The settle(1) below brings the total to
	// exactly 90000, and the hang-up must come then.
	settle(89999);
	EXPECT_EQ(0u, lib.count("call_hangup"));
	settle(1);
	EXPECT_EQ(1u, lib.count("call_hangup"));
	EXPECT_EQ(SIP_CORE_CALL_STATE_ENDED, core->call.state);
	EXPECT_EQ(SIP_CORE_END_HUNG_UP_HERE, core->call.end_reason);
	EXPECT_TRUE(idle_after());
	EXPECT_TRUE(running());
}

TEST_F(Calls, StopDuringACallEndsItForTheStop)
{
	const uint64_t id = incoming();
	ASSERT_EQ(0, sip_core_call_accept(core, g, id));
	raise(kCallEstablished);
	// The stop hangs up the active call and gets its close from inside that call. The reason must
	// name the stop, not an ordinary local hang-up.
	lib.inside["call_hangup"] = [this] {
		raise(kCallClosed, 0, kFirst, 0);
	};
	ASSERT_EQ(0, sip_core_stop(core, g));
	EXPECT_EQ(SIP_CORE_CALL_STATE_ENDED, core->call.state);
	EXPECT_EQ(SIP_CORE_END_RUNTIME_STOP, core->call.end_reason);
	// Ending a call for a stop is not a failure, so neither the backend's mark nor any step the
	// core took may say so.
	EXPECT_EQ(0u, backend()->failed_reported);
	for (const auto &step : drain_core())
		EXPECT_NE(SIP_CORE_CAUSE_BACKEND_FAILED, step.cause);
}

// The caller identity is answered only for the retained incoming call of
// the core's generation and call id, and only from the product's store.
TEST_F(Calls, IncomingIdentityOnlyForTheRetainedCall)
{
	sip_core_incoming_identity_t stored{};
	stored.present = 1;
	stored.ddi_number = 123456790;
	scripted_identities().clear();
	// The store is keyed by the library's call object, not by the core's call id.
	scripted_identities()[lib.call(0)] = stored;
	const uint64_t id = incoming();

	sip_core_incoming_identity_t out{};
	ASSERT_EQ(0, sip_core_baresip_incoming_identity(core, g, id, &out));
	EXPECT_EQ(123456790u, out.ddi_number);

	struct Row {
		const char *name;
		sip_core_t *core;
		uint64_t generation;
		uint64_t call_id;
	};
	const Row rows[] = {
		{"no core", nullptr, g, id},
		{"older generation", core, g - 1, id},
		{"next generation", core, g + 1, id},
		{"other call id", core, g, id + 1},
		{"call id 0", core, g, 0},
	};
	for (const auto &r : rows) {
		// Filled with a pattern first, so that the zeros checked below prove that a refused query
		// clears the output instead of leaving it as it was.
		std::memset(&out, 0xA5, sizeof(out));
		EXPECT_EQ(-1, sip_core_baresip_incoming_identity(
				      r.core, r.generation, r.call_id, &out))
			<< r.name;
		EXPECT_EQ(0u, out.present) << r.name;
		EXPECT_EQ(0u, out.ddi_number) << r.name;
	}
	EXPECT_EQ(-1, sip_core_baresip_incoming_identity(core, g, id, nullptr));

	scripted_identities().clear(); // the store holds nothing for it
	std::memset(&out, 0xA5, sizeof(out));
	EXPECT_EQ(-1, sip_core_baresip_incoming_identity(core, g, id, &out));
	EXPECT_EQ(0u, out.present);

	raise(kCallClosed);
	// The entry is back in the store, so the refusal below can only come from the call having
	// ended.
	scripted_identities()[lib.call(0)] = stored;
	EXPECT_EQ(-1, sip_core_baresip_incoming_identity(core, g, id, &out));
	scripted_identities().clear();
}

TEST_F(Calls, EventsOfUntrackedCallsAreFiltered)
{
	incoming();
	// The sequence moves when the core takes a call event. An unchanged value shows that the
	// events below were dropped before the core.
	const size_t before = core->call.sequence;
	raise(kCallEstablished, 2, 999); // another call object
	raise(kCallClosed, 0, 999);	 // an old instance id
	// Call object and instance id are right this time, but the event comes from an agent that does
	// not own the call.
	lib.raise_call(kCallClosed, lib.ua(20), lib.call(0), kFirst);
	EXPECT_EQ(before, core->call.sequence);
	EXPECT_EQ(SIP_CORE_CALL_STATE_INCOMING, core->call.state);
	EXPECT_TRUE(running());
	raise(kCallClosed);
}

// --- busy defer ------------------------------------------------------------

TEST_F(Calls, SecondCallerGetsOneBusyReplyOnTheNextTurn)
{
	incoming();
	raise(kCallIncoming, 2, kSecond);
	raise(kCallIncoming, 2, kSecond); // the same request again
	// Both events are answered with 0, yet only one pair is retained: the repeat is recognised as
	// the candidate already waiting.
	EXPECT_EQ((std::vector<int>{0, 0}), lib.busy_results);
	EXPECT_EQ(1u, lib.count("busy_pair_retain"));
	// Nothing is sent from inside the event. The reply waits for the next turn, which settle()
	// runs.
	EXPECT_EQ(0u, lib.count("busy_action"));
	settle();
	EXPECT_EQ(1u, lib.count("busy_action"));
	EXPECT_EQ(1u,
		  lib.calls_of("busy_action " + ptr_text(lib.call(2)) + " 486")
			  .size());
	EXPECT_EQ(0, lib.live_busy_pairs);
	EXPECT_EQ(SIP_CORE_CALL_STATE_INCOMING, core->call.state);
	EXPECT_TRUE(running());
	raise(kCallClosed);
}

TEST_F(Calls, CallRefusedByTheCoreIsReleasedAndAnsweredBusy)
{
	// A reroute is pending: the core refuses a new call with -12 while
	// the tracker is idle, so the hook has retained it first.
	core->call.route_pending = 1;
	raise(kCallIncoming, 2, kSecond);
	// This release undoes the hook's early retain, so no incoming call stays on record. The caller
	// is then kept as a busy candidate instead, and gets its reply on the next turn.
	EXPECT_EQ(1u, lib.count("dial_pair_release"));
	EXPECT_FALSE(backend()->incoming_call.present);
	EXPECT_EQ((std::vector<int>{0}), lib.busy_results);
	settle();
	EXPECT_EQ(1u, lib.count("busy_action"));
	EXPECT_TRUE(running());
	EXPECT_TRUE(idle_after());
	core->call.route_pending = 0;
}

// One way in which deferring the busy reply goes wrong. The setup runs between the first caller
// and the second, result is the answer the library gets for the second one, and fails_run tells
// whether the fault is serious enough to end the run.
struct BusyRow {
	const char *name;
	void (*setup)(Calls &);
	int result;
	bool fails_run;
};

const BusyRow kBusyRows[] = {
	{"wrong response code", [](Calls &t) { t.lib.busy_code = 480; }, EINVAL,
	 true},
	{"agent of no slot", [](Calls &t) { t.lib.busy_ua = t.lib.ua(20); },
	 ECANCELED, false},
	{"nested callback",
	 [](Calls &t) {
		 t.lib.inside["call_event_ingress"] = [&t] {
			 t.lib.inside.erase("call_event_ingress");
			 t.raise(kCallIncoming, 3, 503);
		 };
	 },
	 EDEADLK, true},
	{"another candidate present",
	 [](Calls &t) {
		 // A third caller takes the only candidate place before the second arrives. Its own result
		 // is cleared, so that the first entry read later belongs to the second caller.
		 t.raise(kCallIncoming, 3, 503);
		 t.lib.busy_results.clear();
	 },
	 EBUSY, true},
	{"epoch exhausted",
	 [](Calls &t) { t.backend()->busy_timer_epoch = UINT64_MAX; },
	 EOVERFLOW, true},
	{"retain failed",
	 [](Calls &t) {
		 // Here the library reports an error and has kept nothing. The next two rows report no
		 // error, so there it is the missing or half pair itself that gives EPROTO.
		 t.lib.fail["busy_pair_retain"] = ENOMEM;
		 t.lib.retain_keeps["busy_pair_retain"] = 0;
	 },
	 ENOMEM, true},
	{"retained nothing",
	 [](Calls &t) { t.lib.retain_keeps["busy_pair_retain"] = 0; }, EPROTO,
	 true},
	{"retained half",
	 [](Calls &t) { t.lib.retain_keeps["busy_pair_retain"] = 2; }, EPROTO,
	 true},
	{"timer refused",
	 [](Calls &t) { t.lib.fail["busy_timer_start"] = EAGAIN; }, EAGAIN,
	 true},
};

class BusyDefer : public Calls,
		  public ::testing::WithParamInterface<BusyRow> {};

TEST_P(BusyDefer, AnswersAndFailsClosedAsTheTableSays)
{
	const BusyRow &row = GetParam();
	incoming();
	row.setup(*this);
	raise(kCallIncoming, 2, kSecond);
	ASSERT_FALSE(lib.busy_results.empty());
	EXPECT_EQ(row.result, lib.busy_results.front());
	// The fault is recorded inside the event, before any turn has run. The end of the run is seen
	// only after settle().
	EXPECT_EQ(row.fails_run, backend()->busy_lifecycle_fault == 1);
	settle();
	EXPECT_EQ(row.fails_run, core->state != SIP_CORE_STATE_RUNNING);
	EXPECT_EQ(0u, lib.count("busy_action"));
	// Where the run survives, the first caller's call is still there and has to be closed. In a
	// failed run the wind-down deals with it.
	if (!row.fails_run)
		raise(kCallClosed);
	// Gives a failed run time to wind down before the tear-down counts the pairs.
	settle(6000);
}

// GoogleTest accepts only letters, digits and underscores in these names, so anything else becomes
// an underscore: "busy fault set" turns into busy_fault_set. The cast is needed because isalnum is
// undefined for negative char values.
std::string row_name(const char *name)
{
	std::string out;
	for (const char *p = name; *p != 0; ++p)
		out += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
	return out;
}

INSTANTIATE_TEST_SUITE_P(Rows, BusyDefer, ::testing::ValuesIn(kBusyRows),
			 [](const auto &info) {
				 return row_name(info.param.name);
			 });

// The value validate is the error given when the candidate is looked at again on its turn. ESTALE,
// ECANCELED and ENOENT mean that the caller has gone, which is normal. EIO says nothing of the
// kind and ends the run. The pair is released once in either case.
struct DropRow {
	int validate;
	bool fails_run;
};

class BusyDrop : public Calls, public ::testing::WithParamInterface<DropRow> {};

TEST_P(BusyDrop, CandidateThatWentAwayIsDroppedQuietly)
{
	const DropRow &row = GetParam();
	incoming();
	lib.fail["busy_candidate_validate"] = row.validate;
	raise(kCallIncoming, 2, kSecond);
	settle();
	EXPECT_EQ(0u, lib.count("busy_action"));
	EXPECT_EQ(1u, lib.count("busy_pair_release"));
	EXPECT_EQ(row.fails_run, core->state != SIP_CORE_STATE_RUNNING);
	if (!row.fails_run)
		raise(kCallClosed);
	settle(6000);
}

INSTANTIATE_TEST_SUITE_P(
	Rows, BusyDrop,
	::testing::Values(DropRow{ESTALE, false}, DropRow{ECANCELED, false},
			  DropRow{ENOENT, false}, DropRow{EIO, true}),
	[](const auto &info) { return std::to_string(info.param.validate); });

// --- owned dial ------------------------------------------------------------

TEST_F(Calls, OwnedDialCommitsAndFollowsTheCall)
{
	dial_binds();
	const uint64_t id = dial();
	EXPECT_EQ(1u,
		  lib.calls_of("call_dial " + ptr_text(primary()) + " +4912345")
			  .size());
	// Committed means that the outgoing event and the call returned by call_dial agreed. From here
	// on the owner holds the pair until the call closes.
	EXPECT_EQ(SIP_CORE_BARESIP_OWNER_COMMITTED,
		  backend()->dial_owner.state);
	// This mark stands for as long as a committed owner is expected. It must drop to 0 with the
	// close, together with the single release of the pair.
	EXPECT_EQ(1u, backend()->dial_owner_committed_expected);
	raise(kCallRinging, 1, kSecond);
	EXPECT_EQ(SIP_CORE_CALL_STATE_RINGING, core->call.state);
	raise(kCallEstablished, 1, kSecond);
	EXPECT_EQ(SIP_CORE_CALL_STATE_ACTIVE, core->call.state);
	EXPECT_EQ(0, sip_core_call_send_dtmf(core, g, id, '#'));
	raise(kCallClosed, 1, kSecond);
	EXPECT_EQ(SIP_CORE_CALL_STATE_ENDED, core->call.state);
	EXPECT_EQ(SIP_CORE_END_REMOTE_HANGUP, core->call.end_reason);
	EXPECT_EQ(1u, lib.count("dial_pair_release"));
	EXPECT_EQ(0u, backend()->dial_owner_committed_expected);
	EXPECT_TRUE(idle_after());
	EXPECT_TRUE(running());
}

TEST_F(Calls, LocalHangUpOfTheOutgoingCall)
{
	dial_binds();
	const uint64_t id = dial();
	raise(kCallEstablished, 1, kSecond);
	// Set only after the dial, since the close belongs to the hang-up. The same event without a
	// local hang-up would read as a remote one, as in the test above.
	lib.inside["call_hangup"] = [this] { raise(kCallClosed, 1, kSecond); };
	ASSERT_EQ(0, sip_core_call_hangup(core, g, id));
	EXPECT_EQ(SIP_CORE_CALL_STATE_ENDED, core->call.state);
	EXPECT_EQ(SIP_CORE_END_HUNG_UP_HERE, core->call.end_reason);
	EXPECT_TRUE(idle_after());
	EXPECT_TRUE(running());
}

// One outcome of a dial. The field dials counts how often the library was asked: 0 marks a refusal
// made before reaching it. fails_run separates a clean refusal from one that leaves the library's
// state in doubt.
struct DialRow {
	const char *name;
	void (*setup)(Calls &);
	sip_core_result_t result;
	uint32_t call_state;
	uint32_t end_reason;
	bool fails_run;
	size_t dials;
};

const DialRow kDialRows[] = {
	{"library refuses, clean rollback",
	 [](Calls &t) { t.lib.fail["call_dial"] = EINVAL; }, -7,
	 SIP_CORE_CALL_STATE_FAILED, 13, false, 1},
	{"final response inside the dial",
	 [](Calls &t) {
		 t.lib.dial_returns = t.lib.call(1);
		 // The call begins and ends before call_dial returns. The dial itself still succeeds with
		 // 0, and the failure shows only in the call's state and end reason.
		 t.lib.inside["call_dial"] = [&t] {
			 t.raise(kCallOutgoing, 1, kSecond);
			 t.raise(kCallClosed, 1, kSecond, 486);
		 };
	 },
	 0, SIP_CORE_CALL_STATE_FAILED, 5, false, 1},
	{"account without an agent",
	 [](Calls &t) { t.core->call.next_account_id = 4; }, -7,
	 SIP_CORE_CALL_STATE_FAILED, 13, false, 0},
	// The tracker's -12 reaches the core, which reports it as a
	// backend error.
	{"tracker not idle",
	 [](Calls &t) { t.backend()->call_tracker.seen_events = 2; }, -7,
	 SIP_CORE_CALL_STATE_FAILED, 13, false, 0},
	{"returned without its call",
	 [](Calls &t) { t.lib.dial_returns = t.lib.call(1); }, -7,
	 SIP_CORE_CALL_STATE_FAILED, 13, true, 1},
	{"bound, then the library fails",
	 [](Calls &t) {
		 // The outgoing event has already bound the call when the library returns its error. The
		 // two contradict each other, so the run ends, unlike in the first row, where no call was
		 // ever bound.
		 t.dial_binds();
		 t.lib.fail["call_dial"] = EIO;
	 },
	 -7, SIP_CORE_CALL_STATE_FAILED, 13, true, 1},
};

class OwnedDial : public Calls,
		  public ::testing::WithParamInterface<DialRow> {};

TEST_P(OwnedDial, OutcomeAsTheTableSays)
{
	const DialRow &row = GetParam();
	row.setup(*this);
	dial(row.result);
	EXPECT_EQ(row.call_state, core->call.state);
	EXPECT_EQ(row.end_reason, core->call.end_reason);
	EXPECT_EQ(row.dials, lib.count("call_dial"));
	settle();
	EXPECT_EQ(row.fails_run, core->state != SIP_CORE_STATE_RUNNING);
	// Puts back what the "tracker not idle" row changed, so that the wind-down starts from an
	// unspoiled tracker. It makes no difference to idle_after(), which does not read this field.
	backend()->call_tracker.seen_events = 0;
	if (!row.fails_run) {
		EXPECT_TRUE(idle_after());
	}
	settle(6000);
	// Holds for the rows that fail the run as well: by the end of the wind-down the owner has let
	// go of its pair.
	EXPECT_TRUE(
		sip_core_baresip_dial_owner_is_empty(&backend()->dial_owner));
}

INSTANTIATE_TEST_SUITE_P(Rows, OwnedDial, ::testing::ValuesIn(kDialRows),
			 [](const auto &info) {
				 return row_name(info.param.name);
			 });

TEST_F(Calls, DialRefusedBeforeTheHandlerReturnsTheTrackersResult)
{
	// No outgoing call in the core (it has never had one of this run):
	// refused before the library.
	core->backend_operation_active = 1;
	EXPECT_EQ(SIP_CORE_RESULT_STALE_GENERATION,
		  sip_core_baresip_backend_product_dial_owned_v1(
			  context, core, g, 1, bytes("123"), 3));
	// The state is the same as for "123" above, which was refused as stale. The letter is reported
	// instead, so the number is checked before the state.
	EXPECT_EQ(SIP_CORE_RESULT_INVALID_ARGUMENT,
		  sip_core_baresip_backend_product_dial_owned_v1(
			  context, core, g, 1, bytes("12a"), 3));
	core->backend_operation_active = 0;
	EXPECT_EQ(0u, lib.count("call_dial"));
	EXPECT_TRUE(running());
	EXPECT_TRUE(idle_after());
}

TEST_F(Calls, IncomingOnAnExtraAccountIsBookedToIt)
{
	const AccountInput account;
	const sip_core_backend_account_view_v1_t v = view_of(account);
	ASSERT_EQ(0,
		  sip_core_baresip_backend_account_set_v1(core, g, 3, 0, &v));
	// Account 3 sits at index 2, as ids count from 1 and the array from 0.
	struct ua *ua3 = backend()->accounts[2].ua_handle;
	// With no account chosen for the next dial, the 3 checked below can only come from the agent
	// that raised the event.
	core->call.next_account_id = 0;
	lib.raise_call(kCallIncoming, ua3, lib.call(4), 777);
	EXPECT_EQ(SIP_CORE_CALL_STATE_INCOMING, core->call.state);
	EXPECT_EQ(3u, core->call.account_id);
	// An incoming call must not change which account the next dial will use.
	EXPECT_EQ(0u, core->call.next_account_id);
	lib.raise_call(kCallClosed, ua3, lib.call(4), 777);
	EXPECT_TRUE(idle_after());
}

TEST_F(Calls, DialOnAnExtraAccountUsesItsAgent)
{
	const AccountInput account;
	const sip_core_backend_account_view_v1_t v = view_of(account);
	ASSERT_EQ(0,
		  sip_core_baresip_backend_account_set_v1(core, g, 3, 0, &v));
	struct ua *ua3 = backend()->accounts[2].ua_handle;
	ASSERT_EQ(0, sip_core_baresip_backend_dial_account_v1(core, 3));
	// dial_binds() does not fit here, because it raises the outgoing event on the primary agent.
	// The event has to come from the agent that was asked to dial.
	lib.dial_returns = lib.call(1);
	lib.inside["call_dial"] = [this, ua3] {
		lib.raise_call(kCallOutgoing, ua3, lib.call(1), kSecond);
	};
	dial();
	EXPECT_EQ(1u, lib.calls_of("call_dial " + ptr_text(ua3)).size());
	EXPECT_EQ(SIP_CORE_BARESIP_OWNER_COMMITTED,
		  backend()->dial_owner.state);
	// The close carries a final status this time, and 404 decides the end reason.
	lib.raise_call(kCallClosed, ua3, lib.call(1), kSecond, 404);
	EXPECT_EQ(SIP_CORE_END_NOT_FOUND, core->call.end_reason);
	EXPECT_TRUE(idle_after());
}

// --- the current call for the product features ----------------------------

TEST_F(Calls, CurrentCallAndPromotion)
{
	const uint64_t id = incoming();
	// The two lookups differ in when they start: the blind one returns a call only once it is
	// established, the system one already while it rings.
	EXPECT_EQ(nullptr, sip_core_baresip_blind_current(core));
	EXPECT_EQ(lib.call(0), sip_core_baresip_system_current(core));
	ASSERT_EQ(0, sip_core_call_accept(core, g, id));
	EXPECT_EQ(lib.call(0), sip_core_baresip_system_current(core));
	raise(kCallEstablished);
	EXPECT_EQ(lib.call(0), sip_core_baresip_blind_current(core));

	// Not the current call: refused, nothing changes.
	EXPECT_EQ(EINVAL, sip_core_baresip_blind_promote(core, lib.call(5),
							 lib.call(6), 700));
	// The retained call and the tracker's id are both read, since a refusal that had changed only
	// one of them would leave the two at odds.
	EXPECT_EQ(lib.call(0), backend()->incoming_call.retained_call);
	EXPECT_EQ(kFirst, backend()->call_tracker.call_instance_id);
	EXPECT_EQ(0u, lib.count("dial_pair_retain " + ptr_text(lib.call(6))));

	// Call 6 with instance id 700 takes the place of call 0 inside the same core call. The tracker
	// follows the new id, the old pair is released once, and the core's call stays active.
	ASSERT_EQ(0, sip_core_baresip_blind_promote(core, lib.call(0),
						    lib.call(6), 700));
	EXPECT_EQ(lib.call(6), sip_core_baresip_blind_current(core));
	EXPECT_EQ(700u, backend()->call_tracker.call_instance_id);
	EXPECT_EQ(1u, lib.calls_of("dial_pair_release " + ptr_text(primary()) +
				   " " + ptr_text(lib.call(0)))
			      .size());
	raise(kCallClosed, 0, kFirst); // the old call is no longer followed
	EXPECT_EQ(SIP_CORE_CALL_STATE_ACTIVE, core->call.state);
	raise(kCallClosed, 6, 700);
	EXPECT_EQ(SIP_CORE_CALL_STATE_ENDED, core->call.state);
	EXPECT_EQ(nullptr, sip_core_baresip_system_current(core));
	EXPECT_TRUE(idle_after());
	EXPECT_TRUE(running());
}

// --- shared preconditions of the call operations ---------------------------

// States of the backend a row sets (on) and puts back (off).
using Toggle = void (*)(sip_core_baresip_backend_t *b, bool on);

void stopping(sip_core_baresip_backend_t *b, bool on)
{
	// Switching off writes the running phase and does not restore an earlier value, so these
	// toggles suit only a backend that was running normally before.
	b->phase = on ? SIP_CORE_BARESIP_PHASE_STOPPING
		      : SIP_CORE_BARESIP_PHASE_RUNNING;
}
void events_unregistered(sip_core_baresip_backend_t *b, bool on)
{
	b->event_registered = on ? 0 : 1;
}
void finalizing(sip_core_baresip_backend_t *b, bool on)
{
	b->finalizer_active = on ? 1 : 0;
}
void busy_fault(sip_core_baresip_backend_t *b, bool on)
{
	b->busy_lifecycle_fault = on ? 1 : 0;
}
void effect_fault(sip_core_baresip_backend_t *b, bool on)
{
	b->call_effect_fault = on ? 1 : 0;
}
// The depth is a template argument so that each instance is a plain function that fits Toggle. The
// tables use 1 for being inside a callback and UINT32_MAX for a counter that cannot go any higher.
template <uint32_t Depth>
void event_depth(sip_core_baresip_backend_t *b, bool on)
{
	b->event_callback_depth = on ? Depth : 0;
}
template <uint32_t Depth>
void raw_depth(sip_core_baresip_backend_t *b, bool on)
{
	b->raw_event_callback_depth = on ? Depth : 0;
}
template <uint32_t Depth>
void operation_depth(sip_core_baresip_backend_t *b, bool on)
{
	b->backend_operation_depth = on ? Depth : 0;
}
void stop_dispatch(sip_core_baresip_backend_t *b, bool on)
{
	b->stop_dispatch_depth = on ? 1 : 0;
}
// Stands for a dial in progress: the guard is only compared with null.
char g_dial_scope = 0;
void in_dial(sip_core_baresip_backend_t *b, bool on)
{
	b->dial_transaction_guard = on ? &g_dial_scope : nullptr;
}
void other_armed_generation(sip_core_baresip_backend_t *b, bool on)
{
	// Unlike the other toggles this one is relative. On and off must be used strictly in pairs, or
	// the tracker is left armed for a wrong generation.
	b->call_tracker.armed_generation += on ? 1 : -1;
}

// One state in which no call operation may act: set, then put back.
struct RefusalRow {
	const char *name;
	Toggle set;
	bool accept_too; // accept ignores a pending call-effect fault
};

const RefusalRow kRefusalRows[] = {
	{"stopping", stopping, true},
	{"inside an event callback", event_depth<1>, true},
	{"inside a raw callback", raw_depth<1>, true},
	{"inside a stop dispatch", stop_dispatch, true},
	{"inside another operation", operation_depth<1>, true},
	{"inside a dial", in_dial, true},
	{"busy fault set", busy_fault, true},
	{"call-effect fault set", effect_fault, false},
	{"events not registered", events_unregistered, true},
	{"finalizing", finalizing, true},
};

class OperationRefused : public Calls,
			 public ::testing::WithParamInterface<RefusalRow> {
      public:
	// Every operation on the call in its current state; the library is
	// never reached.
	void expect_all_refused(uint64_t id, bool incoming_ringing)
	{
		const RefusalRow &row = GetParam();
		// Marks the end of the call list. Whatever is found behind this position later was caused
		// by an operation that should have been refused.
		const size_t before = lib.calls.size();
		row.set(backend(), true);
		// Only operations that fit the call's state are tried. Muting a ringing call would be
		// refused anyway and would prove nothing about the row.
		if (incoming_ringing) {
			// In the call-effect fault row accept is left out altogether, because it would act and
			// not be refused.
			if (row.accept_too) {
				EXPECT_EQ(-7, call_ops.call_accept(
						      context, core, g, id));
			}
			EXPECT_EQ(-7,
				  call_ops.call_reject(context, core, g, id));
		}
		else {
			EXPECT_EQ(-7, call_ops.call_set_muted(context, core, g,
							      id, 1));
			EXPECT_EQ(-7, call_ops.call_send_dtmf(context, core, g,
							      id, '5'));
		}
		EXPECT_EQ(-7, call_ops.call_hangup(context, core, g, id));
		// Put back before the comparison, so that the rest of the test goes on with a working
		// backend even when the check fails.
		row.set(backend(), false);
		// Comparing with an empty list, and not just the sizes, makes a failure print the library
		// calls that slipped through.
		EXPECT_EQ(std::vector<std::string>{},
			  std::vector<std::string>(
				  lib.calls.begin() + static_cast<long>(before),
				  lib.calls.end()));
	}
};

TEST_P(OperationRefused, NoOperationActsAndTheRunGoesOn)
{
	const uint64_t id = incoming();
	expect_all_refused(id, true);
	// Put back, the same operations act.
	ASSERT_EQ(0, sip_core_call_accept(core, g, id));
	raise(kCallEstablished);
	ASSERT_EQ(SIP_CORE_CALL_STATE_ACTIVE, core->call.state);
	// The second round is on the established call, where muting, DTMF and hang-up are the
	// operations that would otherwise act.
	expect_all_refused(id, false);
	EXPECT_EQ(0, sip_core_call_set_muted(core, g, id, 1));
	EXPECT_EQ(0, sip_core_call_send_dtmf(core, g, id, '5'));
	EXPECT_TRUE(running());
	// The outgoing call's hang-up is refused the same way.
	raise(kCallClosed);
	dial_binds();
	const uint64_t out = dial();
	raise(kCallEstablished, 1, kSecond);
	const RefusalRow &row = GetParam();
	row.set(backend(), true);
	EXPECT_EQ(-7, call_ops.call_hangup(context, core, g, out));
	EXPECT_EQ(-7, call_ops.call_send_dtmf(context, core, g, out, '5'));
	row.set(backend(), false);
	EXPECT_EQ(0u, lib.count("call_hangup"));
	// The one DTMF call is the '5' sent on the incoming call after the state was put back. The one
	// tried on the outgoing call did not get through.
	EXPECT_EQ(1u, lib.count("call_send_dtmf"));
	raise(kCallClosed, 1, kSecond);
	EXPECT_TRUE(idle_after());
	EXPECT_TRUE(running());
}

INSTANTIATE_TEST_SUITE_P(Rows, OperationRefused,
			 ::testing::ValuesIn(kRefusalRows),
			 [](const auto &info) {
				 return row_name(info.param.name);
			 });

TEST_F(Calls, OperationsOfAnotherGenerationOrCallAreRefused)
{
	const uint64_t id = incoming();
	// Each pair is wrong in one part only: first the next generation with the right call, then the
	// right generation with the next call id. Such a request is refused but is no fault, so the
	// run goes on.
	for (const auto &[generation, call_id] :
	     {std::pair{g + 1, id}, std::pair{g, id + 1}}) {
		EXPECT_EQ(-7, call_ops.call_accept(context, core, generation,
						   call_id));
		EXPECT_EQ(-7, call_ops.call_reject(context, core, generation,
						   call_id));
		EXPECT_EQ(-7, call_ops.call_hangup(context, core, generation,
						   call_id));
	}
	EXPECT_EQ(0u, lib.count("call_accept"));
	EXPECT_EQ(0u, lib.count("call_reject"));
	EXPECT_EQ(0u, lib.count("call_hangup"));
	EXPECT_TRUE(running());
	raise(kCallClosed);
}

// The ring timeout finds its call no longer the one it was armed for: the
// retained pair goes back at once and the run fails closed instead of
// hanging up whatever the record now names.
struct RingRow {
	const char *name;
	// Changes the retained record between the arming of the timer and its end, while the timer
	// itself runs on.
	void (*spoil)(sip_core_baresip_backend_t *b);
};

class RingNoLongerQualifies : public Calls,
			      public ::testing::WithParamInterface<RingRow> {};

TEST_P(RingNoLongerQualifies, ReleasesTheCallAndFailsTheRun)
{
	incoming();
	GetParam().spoil(backend());
	// Exactly the ring timeout. The pair must be released within this step, as it is checked
	// before the longer wait for the wind-down.
	settle(90000);
	EXPECT_EQ(0u, lib.count("call_hangup"));
	EXPECT_EQ(1u, lib.count("dial_pair_release"));
	EXPECT_EQ(0, lib.live_dial_pairs);
	EXPECT_FALSE(backend()->incoming_call.present);
	EXPECT_NE(SIP_CORE_STATE_RUNNING, core->state);
	settle(6000);
}

INSTANTIATE_TEST_SUITE_P(
	Rows, RingNoLongerQualifies,
	::testing::Values(RingRow{"call id cleared",
				  [](sip_core_baresip_backend_t *b) {
					  b->incoming_call.call_id = 0;
				  }},
			  RingRow{"other generation",
				  [](sip_core_baresip_backend_t *b) {
					  b->incoming_call.generation++;
				  }}),
	[](const auto &info) { return row_name(info.param.name); });

// A stop while a second caller's busy reply is still waiting for its turn:
// the reply is never sent, the timer is cancelled and the pair released.
TEST_F(Calls, StopWithABusyReplyPendingCancelsAndReleases)
{
	incoming();
	raise(kCallIncoming, 2, kSecond);
	ASSERT_TRUE(backend()->busy_candidate.present);
	ASSERT_TRUE(lib.busy_timer_running());
	// The stop hangs up the first call, and its close comes from inside that hang-up. The second
	// caller's pair is a separate matter and is still held at this point.
	lib.inside["call_hangup"] = [this] { raise(kCallClosed); };
	ASSERT_EQ(0, sip_core_stop(core, g));
	// From the stop on no new busy candidate is taken, even though the old one has not been
	// cleaned up yet.
	EXPECT_FALSE(backend()->busy_accepting);
	// The test plays the rest of the library's shutdown: the exit is raised from inside
	// ua_stop_all, and the list of registrations is emptied before the event below lets the stop
	// move on.
	lib.inside["ua_stop_all"] = [this] { lib.raise_exit(); };
	lib.registered.clear();
	lib.raise_event(SIP_CORE_BARESIP_EVENT_REGISTER_OK, primary());
	settle();
	EXPECT_EQ(SIP_CORE_STATE_IDLE, core->state);
	EXPECT_EQ(0u, lib.count("busy_action"));
	EXPECT_EQ(1u, lib.count("busy_timer_cancel"));
	EXPECT_FALSE(lib.busy_timer_running());
	EXPECT_EQ(1u, lib.count("busy_pair_release"));
	EXPECT_EQ(0, lib.live_busy_pairs);
	EXPECT_FALSE(backend()->busy_candidate.present);
	// Both marks at 0 show that no release and no timer cancel is still owed once the core is
	// idle.
	EXPECT_EQ(0u, backend()->busy_cleanup_pending);
	EXPECT_EQ(0u, backend()->busy_timer_cancel_pending);
}

// --- call-event ingress: admission, depth limits, owner and terminal ------

struct AdmissionRow {
	const char *name;
	Toggle set;
	bool sets_fault; // a counter at its limit is a fault, not a no-op
};

const AdmissionRow kAdmissionRows[] = {
	{"stopping", stopping, false},
	{"events not registered", events_unregistered, false},
	{"finalizing", finalizing, false},
	{"tracker armed for another generation", other_armed_generation, false},
	{"busy fault set", busy_fault, false},
	{"call-effect fault set", effect_fault, false},
	{"event callbacks at their limit", event_depth<UINT32_MAX>, false},
	{"raw callbacks at their limit", raw_depth<UINT32_MAX>, true},
	{"operations at their limit", operation_depth<UINT32_MAX>, true},
};

class EventAdmission : public Calls,
		       public ::testing::WithParamInterface<AdmissionRow> {};

TEST_P(EventAdmission, EventNeverReachesTheChain)
{
	const AdmissionRow &row = GetParam();
	row.set(backend(), true);
	raise(kCallIncoming);
	row.set(backend(), false);
	// Read after the state was put back. The "call-effect fault set" row has then cleared its own
	// mark, so a 1 here can only have been set by the event.
	const uint32_t fault = backend()->call_effect_fault;
	EXPECT_EQ(0u, lib.count("call_event_ingress"));
	EXPECT_EQ(0u, lib.count("dial_pair_retain"));
	EXPECT_FALSE(backend()->incoming_call.present);
	EXPECT_NE(SIP_CORE_CALL_STATE_INCOMING, core->call.state);
	EXPECT_EQ(row.sets_fault, fault == 1);
	// A recorded fault keeps later events out, as the "call-effect fault set" row shows. It has to
	// be cleared by hand before the same event can be taken.
	backend()->call_effect_fault = 0;
	// Put back, the same event is taken.
	incoming();
	raise(kCallClosed);
	EXPECT_TRUE(idle_after());
	EXPECT_TRUE(running());
}

INSTANTIATE_TEST_SUITE_P(Rows, EventAdmission,
			 ::testing::ValuesIn(kAdmissionRows),
			 [](const auto &info) {
				 return row_name(info.param.name);
			 });

// The terminal of the committed outgoing call is proved by exactly one
// more terminal in the tracker; the serial wraps from its maximum to 1.
TEST_F(Calls, TerminalProofAcrossTheSerialsWrap)
{
	dial_binds();
	dial();
	raise(kCallEstablished, 1, kSecond);
	// The close adds one to this serial. A plain increment from the maximum would give 0, but the
	// value expected below is 1.
	backend()->call_tracker.terminal_serial = UINT64_MAX;
	raise(kCallClosed, 1, kSecond);
	EXPECT_EQ(1u, backend()->call_tracker.terminal_serial);
	EXPECT_EQ(SIP_CORE_END_REMOTE_HANGUP, core->call.end_reason);
	EXPECT_EQ(0u, backend()->dial_owner_committed_expected);
	EXPECT_EQ(0u, backend()->async_terminal_proof_pending);
	EXPECT_TRUE(idle_after());
	EXPECT_TRUE(running());
}

// While a terminal proof is still open, a late event is filtered only when
// the tracker sits idle at the proved serial; anything else is a fault.
struct ProofRow {
	const char *name;
	// Added to the tracker's current serial to make the proved one. With 0 the two match and the
	// late event is merely dropped; with 1 they differ and the run fails.
	uint64_t serial_offset;
	bool fails_run;
};

class PendingTerminalProof : public Calls,
			     public ::testing::WithParamInterface<ProofRow> {};

TEST_P(PendingTerminalProof, LateEventFilteredOrFault)
{
	const ProofRow &row = GetParam();
	sip_core_baresip_backend_t *b = backend();
	// The open proof is set by hand, so that the late event surely meets it.
	b->async_terminal_proof_pending = 1;
	b->async_terminal_serial_resolved = b->call_tracker.terminal_serial +
					    row.serial_offset;
	const size_t before = core->call.sequence;
	raise(kCallEstablished, 1, kSecond);
	// In both rows the event is kept from the core. They differ only in whether the run survives,
	// which shows after settle().
	EXPECT_EQ(before, core->call.sequence);
	settle();
	EXPECT_EQ(row.fails_run, core->state != SIP_CORE_STATE_RUNNING);
	b->async_terminal_proof_pending = 0;
	b->async_terminal_serial_resolved = 0;
	settle(6000);
}

INSTANTIATE_TEST_SUITE_P(
	Rows, PendingTerminalProof,
	::testing::Values(ProofRow{"at the proved serial", 0, false},
			  ProofRow{"at another serial", 1, true}),
	[](const auto &info) { return row_name(info.param.name); });

// The dial owner may change during an event only as the event allows;
// any other change fails the run and the table's callbacks are put back.
struct OwnerRow {
	const char *name;
	// Damages one part of the owner record while an event is being handled. Establishing a call
	// permits none of these changes.
	void (*spoil)(Calls &t);
};

class OwnerChangedDuringEvent : public Calls,
				public ::testing::WithParamInterface<OwnerRow> {
};

TEST_P(OwnerChangedDuringEvent, FailsTheRun)
{
	dial_binds();
	dial();
	ASSERT_EQ(SIP_CORE_BARESIP_OWNER_COMMITTED,
		  backend()->dial_owner.state);
	// The hook runs once the event has been admitted, so the change falls within its handling and
	// not before it.
	lib.after_admitted = [this] { GetParam().spoil(*this); };
	raise(kCallEstablished, 1, kSecond);
	// Removed at once, or later events during the wind-down would damage the owner again.
	lib.after_admitted = nullptr;
	// Checked in each row, but it matters most where validate was set to null: the callbacks must
	// again be those of the library's table, whatever the event left in the record.
	EXPECT_EQ(lib.call_api().dial_pair_validate,
		  backend()->dial_owner.callbacks.validate);
	EXPECT_EQ(lib.call_api().dial_pair_release,
		  backend()->dial_owner.callbacks.release);
	settle();
	EXPECT_NE(SIP_CORE_STATE_RUNNING, core->state);
	settle(6000);
}

INSTANTIATE_TEST_SUITE_P(
	Rows, OwnerChangedDuringEvent,
	::testing::Values(
		OwnerRow{"callbacks replaced",
			 [](Calls &t) {
				 t.backend()->dial_owner.callbacks.validate =
					 nullptr;
			 }},
		OwnerRow{"call replaced",
			 [](Calls &t) {
				 t.backend()->dial_owner.retained_call =
					 t.lib.call(7);
			 }},
		OwnerRow{"instance id changed",
			 [](Calls &t) {
				 // Call object and callbacks still match here, so only a comparison of the
				 // instance id can notice this change.
				 t.backend()->dial_owner.call_instance_id++;
			 }},
		OwnerRow{"call id changed",
			 [](Calls &t) { t.backend()->dial_owner.call_id++; }}),
	[](const auto &info) { return row_name(info.param.name); });

} // namespace
} // namespace zt::test
