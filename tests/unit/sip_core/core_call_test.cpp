// The core's single current call: commands, backend reports, the call
// event ring, rollback, reroute and counters.
#include <functional>
#include <string>

#include "core_fixture.hpp"

namespace zt::test {
namespace {

// Exercises the core's single current call through the v1 interface and a fake backend. Local
// commands and backend reports both move the call, and a recorded change goes into a ring of 32
// events. Tests drain the ring and compare it with rows of old state, new state, cause and end
// reason; draining empties it, so the next comparison starts after the last one. If an event
// cannot be stored, the change may still happen and the result is 2, with the loss pending until a
// snapshot is taken. Limits are reached by writing core fields directly.
struct Step {
	uint32_t old_state, new_state, cause, end_reason;
};

// Compares drained events with the expected rows in order. For example {2, 9, 10, 5} means dialing
// to failed, cause 10, end reason 5. The sizes are compared first so that indexing stays in range;
// a failed ASSERT leaves only this helper, not the calling test.
void expect_steps(const std::vector<sip_core_call_event_v1_t> &events,
		  std::initializer_list<Step> steps)
{
	ASSERT_EQ(steps.size(), events.size());
	size_t i = 0;
	for (const Step &s : steps) {
		const auto &e = events[i];
		EXPECT_EQ(s.old_state, e.old_state) << "event " << i;
		EXPECT_EQ(s.new_state, e.new_state) << "event " << i;
		EXPECT_EQ(s.cause, e.cause) << "event " << i;
		EXPECT_EQ(s.end_reason, e.end_reason) << "event " << i;
		EXPECT_EQ(80u, e.struct_size);
		EXPECT_EQ(1u, e.type);
		++i;
	}
}

class CallTest : public CoreTest {
      public:
	// Runtime generation that commands and reports must carry; another value is refused with -9.
	// DialRefusals replaces it whenever it builds a new core.
	uint64_t g = 0;
	void SetUp() override
	{
		CoreTest::SetUp();
		g = start_running();
	}
	// Dials and reports an answer, then discards both events, so the rows a test expects
	// afterwards begin at state 6.
	uint64_t active_outgoing()
	{
		uint64_t id = 0;
		EXPECT_EQ(0, dial("5551234", &id));
		EXPECT_EQ(0, sip_core_backend_call_active(core, g, id));
		drain_calls();
		return id;
	}
};

// Runs one call from dial to end, with repeated commands and reports mixed in to show that they
// succeed without an event or a second backend operation.
TEST_F(CallTest, OutgoingCallThroughEveryState)
{
	uint64_t id = 0;
	ASSERT_EQ(0, dial("+48221234567", &id));
	EXPECT_EQ(1u, id);
	// Asserted before the details are read, because these need a recorded dial.
	ASSERT_EQ(1u, backend.count("dial"));
	EXPECT_EQ("+48221234567", backend.last("dial").data);
	EXPECT_EQ(g, backend.last("dial").generation);
	EXPECT_EQ(id, backend.last("dial").call_id);
	EXPECT_EQ(0, sip_core_backend_call_ringing(core, g, id));
	EXPECT_EQ(0, sip_core_backend_call_ringing(core, g,
						   id)); // repeated: nothing
	EXPECT_EQ(0, sip_core_backend_call_early_media(core, g, id));
	EXPECT_EQ(0, sip_core_backend_call_active(core, g, id));
	EXPECT_EQ(0, sip_core_call_set_muted(core, g, id, 1));
	EXPECT_EQ(0, sip_core_call_set_muted(core, g, id, 1)); // unchanged
	EXPECT_EQ(0, sip_core_call_send_dtmf(core, g, id, '5'));
	EXPECT_EQ(0, sip_core_call_set_muted(core, g, id, 0));
	EXPECT_EQ(0, sip_core_call_hangup(core, g, id));
	EXPECT_EQ(0, sip_core_call_hangup(core, g, id)); // second time: nothing
	// The call was already ending with this reason. The backend's report only confirms it and
	// moves the state from 7 to 8.
	EXPECT_EQ(0, sip_core_backend_call_ended(core, g, id,
						 SIP_CORE_END_HUNG_UP_HERE));
	EXPECT_EQ(0, sip_core_backend_call_ended(core, g, id,
						 SIP_CORE_END_HUNG_UP_HERE));

	// Thirteen calls leave eight events. The repeated ringing, mute, hang-up and end report add
	// nothing, and neither does the DTMF tone, which changes no call state.
	const auto events = drain_calls();
	expect_steps(events, {{0, 2, 1, 0},
			      {2, 3, 3, 0},
			      {3, 4, 4, 0},
			      {4, 6, 6, 0},
			      {6, 6, 12, 0},
			      {6, 6, 12, 0},
			      {6, 7, 8, 2},
			      {7, 8, 9, 2}});
	for (size_t i = 0; i < events.size(); ++i) {
		EXPECT_EQ(i + 1, events[i].sequence);
		// On a fresh core the sequence and the call revision both start at 1 and rise together,
		// one step for each event.
		EXPECT_EQ(i + 1, events[i].call_revision);
		EXPECT_EQ(id, events[i].call_id);
		EXPECT_EQ(g, events[i].runtime_generation);
		EXPECT_EQ(uint32_t(SIP_CORE_CALL_DIRECTION_OUTGOING),
			  events[i].direction);
	}
	// An event holds the flags of its own moment: muted in event 4, unmuted in event 5, local end
	// from the hang-up in event 6.
	EXPECT_TRUE(events[4].flags & SIP_CORE_CALL_FLAG_MUTED);
	EXPECT_FALSE(events[5].flags & SIP_CORE_CALL_FLAG_MUTED);
	EXPECT_TRUE(events[6].flags & SIP_CORE_CALL_FLAG_LOCAL_END);
	EXPECT_EQ('5', backend.last("dtmf").value);
	EXPECT_EQ(0u, backend.last("mute").value);
	EXPECT_EQ(1u, backend.count("hangup"));

	const auto s = call_snapshot();
	EXPECT_EQ(uint32_t(SIP_CORE_CALL_STATE_ENDED), s.state);
	EXPECT_EQ(uint32_t(SIP_CORE_END_HUNG_UP_HERE), s.end_reason);
	EXPECT_EQ(id, s.call_id);
	EXPECT_EQ(8u, s.last_sequence);
	EXPECT_EQ(0u, s.pending_events);
	// The muted flag went away with the unmute, while the mark of a local end stays on the
	// finished call.
	EXPECT_EQ(uint32_t(SIP_CORE_CALL_FLAG_CURRENT |
			   SIP_CORE_CALL_FLAG_LOCAL_END),
		  s.flags);
	EXPECT_EQ(0u, core->call.backend_active);

	// A new call may follow and gets the next id.
	uint64_t next = 0;
	ASSERT_EQ(0, dial("123", &next));
	EXPECT_EQ(2u, next);
}

// An answer from the backend counts only after a local accept. Repeating the accept is harmless,
// even on the active call, and reaches the backend once.
TEST_F(CallTest, IncomingAcceptedThenRemoteHangup)
{
	const uint64_t id = incoming(1, "+48123456789");
	sip_core_caller_id_v1_t caller{};
	ASSERT_EQ(0, sip_core_call_caller_id(core, g, id, &caller));
	EXPECT_EQ(120u, caller.struct_size);
	EXPECT_EQ(1u, caller.presentation);
	EXPECT_EQ(0x3u, caller.flags);
	EXPECT_EQ("+48123456789",
		  std::string(reinterpret_cast<char *>(caller.value),
			      caller.value_size));
	EXPECT_EQ(-3,
		  sip_core_backend_call_ringing(core, g, id)); // outgoing only
	EXPECT_EQ(-3, sip_core_backend_call_active(core, g,
						   id)); // not accepted yet
	ASSERT_EQ(0, sip_core_call_accept(core, g, id));
	EXPECT_EQ(0, sip_core_call_accept(core, g, id));
	EXPECT_EQ(1u, backend.count("accept"));
	ASSERT_EQ(0, sip_core_backend_call_active(core, g, id));
	EXPECT_EQ(0, sip_core_call_accept(core, g, id));
	// Once accepted, a call can no longer be rejected; it has to be hung up.
	EXPECT_EQ(-3, sip_core_call_reject(core, g, id));
	ASSERT_EQ(0, sip_core_backend_call_ended(core, g, id,
						 SIP_CORE_END_REMOTE_HANGUP));
	// A remote hang-up goes straight from 6 to 8. State 7 appears only when the end starts on this
	// side.
	expect_steps(drain_calls(),
		     {{0, 1, 2, 0}, {1, 5, 5, 0}, {5, 6, 6, 0}, {6, 8, 9, 4}});
	EXPECT_TRUE(call_snapshot().flags &
		    SIP_CORE_CALL_FLAG_ACCEPT_REQUESTED);
}

// A rejected call is already ending, so a later hang-up succeeds without asking the backend for
// anything more.
TEST_F(CallTest, IncomingRejected)
{
	const uint64_t id = incoming();
	ASSERT_EQ(0, sip_core_call_reject(core, g, id));
	EXPECT_EQ(0, sip_core_call_reject(core, g, id));
	EXPECT_EQ(0, sip_core_call_hangup(core, g, id)); // already ended here
	EXPECT_EQ(1u, backend.count("reject"));
	EXPECT_EQ(0u, backend.count("hangup"));
	ASSERT_EQ(0, sip_core_backend_call_ended(core, g, id,
						 SIP_CORE_END_REJECTED_HERE));
	expect_steps(drain_calls(), {{0, 1, 2, 0}, {1, 7, 7, 1}, {7, 8, 9, 1}});
}

// The backend's own code -486 does not reach the caller: both the event and the snapshot show -7.
// A repeated failure report adds no event.
TEST_F(CallTest, FarEndBusyFailsTheCall)
{
	uint64_t id = 0;
	ASSERT_EQ(0, dial("100", &id));
	ASSERT_EQ(0, sip_core_backend_call_failed(core, g, id,
						  SIP_CORE_END_BUSY, -486));
	EXPECT_EQ(0, sip_core_backend_call_failed(core, g, id,
						  SIP_CORE_END_BUSY, -486));
	const auto events = drain_calls();
	expect_steps(events, {{0, 2, 1, 0}, {2, 9, 10, 5}});
	EXPECT_EQ(-7, events[1].result);
	EXPECT_EQ(-7, call_snapshot().result);
	// After an end from the far side a hang-up is an error, whereas after a local end it is
	// accepted as a repeat.
	EXPECT_EQ(-3,
		  sip_core_call_hangup(core, g, id)); // ended by the far end
}

// A dial that the backend refuses still creates a call. It gets an id and two events, so readers
// see it start and fail.
TEST_F(CallTest, DialRefusedByBackendEndsTheCall)
{
	backend.dial_results = {-1234};
	uint64_t id = 0;
	EXPECT_EQ(-7, dial("100", &id));
	// The id is handed out and used up despite the failure, so the next dial gets 2.
	EXPECT_EQ(1u, id);
	const auto events = drain_calls();
	expect_steps(events, {{0, 2, 1, 0}, {2, 9, 13, 13}});
	EXPECT_EQ(-7, events[1].result);
	EXPECT_EQ(0u, core->call.backend_active);
	// The backend may also report the failure itself from inside the dial.
	backend.dial_results = {-5};
	backend.on_dial = [](sip_core_t *c, uint64_t gen, uint64_t call) {
		EXPECT_EQ(0, sip_core_backend_call_failed(
				     c, gen, call, SIP_CORE_END_NOT_FOUND, -7));
	};
	// The report made inside the dial has already failed the call, so the -5 returned afterwards
	// adds no second failure event. Cause 10 and reason 8 come from the report, not from the
	// return value.
	EXPECT_EQ(-5, dial("101", &id));
	EXPECT_EQ(2u, id);
	expect_steps(drain_calls(), {{0, 2, 1, 0}, {2, 9, 10, 8}});
}

// Stopping the core ends the call in two steps: the stop requests a hang-up and moves it to 7, and
// the backend's stopped report closes it. Both events carry cause 11 and reason 15.
TEST_F(CallTest, RuntimeStopEndsTheCall)
{
	const uint64_t id = active_outgoing();
	ASSERT_EQ(0, sip_core_stop(core, g));
	EXPECT_EQ(1u, backend.count("hangup"));
	EXPECT_EQ(g, backend.last("hangup").generation);
	EXPECT_EQ(uint32_t(SIP_CORE_CALL_STATE_ENDING), core->call.state);
	ASSERT_EQ(0, sip_core_backend_stopped(core, g));
	expect_steps(drain_calls(), {{6, 7, 11, 15}, {7, 8, 11, 15}});
	const auto s = call_snapshot();
	EXPECT_EQ(uint32_t(SIP_CORE_CALL_STATE_ENDED), s.state);
	EXPECT_EQ(uint32_t(SIP_CORE_END_RUNTIME_STOP), s.end_reason);
	EXPECT_EQ(id, s.call_id);
}

// A failed hang-up returns the call to its old state when a user asks for it, but not during a
// stop. The call stays in the ending state and the backend is still asked to stop.
TEST_F(CallTest, StopGoesOnWhenTheCallHangupFails)
{
	const uint64_t id = active_outgoing();
	backend.hangup_results = {-9};
	ASSERT_EQ(0, sip_core_stop(core, g));
	EXPECT_EQ(uint32_t(SIP_CORE_STATE_STOPPING), core->state);
	EXPECT_EQ(1u, backend.count("request_stop"));
	EXPECT_EQ(uint32_t(SIP_CORE_CALL_STATE_ENDING), core->call.state);
	// The call is ending, so it can no longer be rerouted. The null checks below answer -1 before
	// any state is looked at.
	EXPECT_EQ(-3, sip_core_call_route_prepare(core, g, id, 1));
	EXPECT_EQ(-1, sip_core_call_route_prepare(nullptr, g, id, 1));
	EXPECT_EQ(-1,
		  sip_core_call_route_continue(nullptr, g, id, "123456789"));
}

TEST_F(CallTest, StopWithInactiveBackendClosesTheCallAtOnce)
{
	incoming(2, "");
	// With an inactive backend the core waits for no stopped report. The stop itself writes both
	// end events and returns the core to idle, though it still tries the call's hang-up.
	core->backend_active = 0; // as after a backend that never came up
	ASSERT_EQ(0, sip_core_stop(core, g));
	EXPECT_EQ(1u, backend.count("hangup"));
	EXPECT_EQ(0u, backend.count("request_stop"));
	expect_steps(drain_calls(),
		     {{0, 1, 2, 0}, {1, 7, 11, 15}, {7, 8, 11, 15}});
	EXPECT_EQ(uint32_t(SIP_CORE_STATE_IDLE), core->state);
	// The call came in with presentation 2, and closing it through the stop wipes that as well.
	EXPECT_EQ(0u, core->call.caller_presentation);
}

// Each refusal must leave no trace: the output id is zeroed, the current call stays the same and
// the backend sees no dial.
TEST_F(CallTest, DialRefusals)
{
	struct Case {
		const char *name;
		// Brings the fresh core into the state under test; null means that the row needs no
		// preparation.
		std::function<void(CallTest &)> prepare;
		const char *target;
		uint32_t policy;
		uint64_t generation_offset;
		sip_core_result_t expected;
	};
	// Full counters, a full ring and a pending loss are refused before anything happens, because a
	// dial needs an id, a revision, a sequence number and a free place for its event.
	const Case cases[] = {
		{"policy 2", nullptr, "123", 2, 0, -14},
		{"policy 1", nullptr, "123", 1, 0, -14},
		{"policy 7", nullptr, "123", 7, 0, -1},
		{"letter", nullptr, "12a", 3, 0, -1},
		{"lone plus", nullptr, "+", 3, 0, -1},
		{"stale generation", nullptr, "123", 3, 1, -9},
		{"live call", [](CallTest &t) { t.incoming(); }, "123", 3, 0,
		 -12},
		{"core loss",
		 [](CallTest &t) { t.core->event_loss_pending = 1; }, "123", 3,
		 0, -11},
		{"call loss",
		 [](CallTest &t) { t.core->call.event_loss_pending = 1; },
		 "123", 3, 0, -11},
		{"sequence max",
		 [](CallTest &t) { t.core->call.sequence = UINT64_MAX; }, "123",
		 3, 0, -4},
		{"revision max",
		 [](CallTest &t) { t.core->call.revision = UINT64_MAX; }, "123",
		 3, 0, -4},
		{"ring full",
		 [](CallTest &t) { t.core->call.event_count = 32; }, "123", 3,
		 0, -8},
		{"ids exhausted",
		 [](CallTest &t) { t.core->call.last_call_id = UINT64_MAX; },
		 "123", 3, 0, -4},
		{"not running",
		 [](CallTest &t) { t.core->state = SIP_CORE_STATE_STOPPING; },
		 "123", 3, 0, -3},
		{"in operation",
		 [](CallTest &t) { t.core->backend_operation_active = 1; },
		 "123", 3, 0, -3},
	};
	for (const Case &c : cases) {
		// Each row gets a new core, since the preparations damage internal fields. The core is
		// destroyed before the backend it was working with is reset, and the reset also clears the
		// dial count.
		sip_core_destroy(&core);
		backend = FakeBackend{};
		create(true);
		g = start_running();
		if (c.prepare)
			c.prepare(*this);
		// In the row with a live call this is that call's id, so the later check shows that the
		// refused dial did not replace it.
		const uint64_t before = core->call.call_id;
		// A value that no dial here would return, so a zero afterwards proves that the refusal
		// wrote it.
		uint64_t id = 77;
		EXPECT_EQ(c.expected,
			  sip_core_call_dial(core, g + c.generation_offset,
					     bytes(c.target), len(c.target),
					     c.policy, &id))
			<< c.name;
		EXPECT_EQ(0u, id) << c.name;
		EXPECT_EQ(before, core->call.call_id) << c.name;
		EXPECT_EQ(0u, backend.count("dial")) << c.name;
		// The last row marks a backend operation as running. The mark is taken away again before
		// the core is used further or destroyed.
		core->backend_operation_active = 0;
	}
	EXPECT_EQ(-1, sip_core_call_dial(core, g, bytes("1"), 1, 3, nullptr));
}

// The fourth argument is null. Such a core still starts and runs, but both directions of calling
// answer -6.
TEST(CallWithoutCallBackend, DialGivesBackendUnavailable)
{
	FakeBackend backend;
	const auto ops = backend.ops();
	sip_core_t *core = nullptr;
	ASSERT_EQ(0,
		  sip_core_create_internal(1, &ops, &backend, nullptr, &core));
	AccountInput in;
	const auto a = in.account();
	const auto s = in.secret();
	ASSERT_EQ(0, sip_core_account_set(core, 0, &a, &s));
	uint64_t g = 0;
	ASSERT_EQ(0, sip_core_start(core, 0, &g));
	ASSERT_EQ(0, sip_core_backend_started(core, g));
	uint64_t id = 0;
	EXPECT_EQ(-6, sip_core_call_dial(core, g, bytes("123"), 3, 3, &id));
	EXPECT_EQ(-6,
		  sip_core_backend_call_incoming(core, g, 0, nullptr, 0, &id));
	sip_core_destroy(&core);
}

// One active call serves the whole table, because a refused command must leave it unchanged. The
// empty ring and the zero backend counts after the loop confirm that.
TEST_F(CallTest, CallCommandRefusals)
{
	const uint64_t id = active_outgoing();
	using Op =
		std::function<sip_core_result_t(uint64_t gen, uint64_t call)>;
	struct Case {
		const char *name;
		Op op;
		uint64_t gen_offset;
		uint64_t call; // 0 = id, else this value
		sip_core_result_t expected;
	};
	// The lambdas capture this local pointer, so they need no access to the fixture.
	sip_core_t *c = core;
	const Op accept = [c](uint64_t ge, uint64_t ca) {
		return sip_core_call_accept(c, ge, ca);
	};
	const Op reject = [c](uint64_t ge, uint64_t ca) {
		return sip_core_call_reject(c, ge, ca);
	};
	const Op hangup = [c](uint64_t ge, uint64_t ca) {
		return sip_core_call_hangup(c, ge, ca);
	};
	const Op mute = [c](uint64_t ge, uint64_t ca) {
		return sip_core_call_set_muted(c, ge, ca, 1);
	};
	const Op mute2 = [c](uint64_t ge, uint64_t ca) {
		return sip_core_call_set_muted(c, ge, ca, 2);
	};
	const Op dtmf = [c](uint64_t ge, uint64_t ca) {
		return sip_core_call_send_dtmf(c, ge, ca, '#');
	};
	const Op dtmf_bad = [c](uint64_t ge, uint64_t ca) {
		return sip_core_call_send_dtmf(c, ge, ca, 'A');
	};
	const Op forget = [c](uint64_t ge, uint64_t ca) {
		return sip_core_call_forget_caller_id(c, ge, ca);
	};
	const Case cases[] = {
		{"accept outgoing", accept, 0, 0, -3},
		{"reject active", reject, 0, 0, -3},
		{"accept stale gen", accept, 1, 0, -9},
		{"hangup stale gen", hangup, 1, 0, -9},
		{"hangup stale call", hangup, 0, 99, -13},
		{"mute stale call", mute, 0, 99, -13},
		{"mute value 2", mute2, 0, 0, -1},
		{"dtmf symbol", dtmf_bad, 0, 0, -1},
		{"dtmf stale call", dtmf, 0, 99, -13},
		{"forget stale call", forget, 0, 99, -13},
		{"forget stale gen", forget, 5, 0, -9},
	};
	for (const Case &k : cases)
		EXPECT_EQ(k.expected,
			  k.op(g + k.gen_offset, k.call ? k.call : id))
			<< k.name;
	// Checked outside the table, where a call value of 0 already stands for the current id.
	EXPECT_EQ(-13, sip_core_call_hangup(core, g, 0));
	EXPECT_TRUE(drain_calls().empty());
	EXPECT_EQ(0u, backend.count("hangup") + backend.count("accept") +
			      backend.count("mute") + backend.count("dtmf"));

	// Mute and DTMF need an active call; DTMF also refuses during a loss.
	core->call.event_loss_pending = 1;
	// The call is active, so -11 comes from the pending loss alone. The flag is cleared before the
	// state checks that follow.
	EXPECT_EQ(-11, sip_core_call_send_dtmf(core, g, id, '1'));
	core->call.event_loss_pending = 0;
	core->call.state = SIP_CORE_CALL_STATE_RINGING;
	EXPECT_EQ(-3, sip_core_call_set_muted(core, g, id, 1));
	EXPECT_EQ(-3, sip_core_call_send_dtmf(core, g, id, '1'));
	// Set back to active so that the tone gets through to the backend and its scripted failure is
	// reached.
	core->call.state = SIP_CORE_CALL_STATE_ACTIVE;
	backend.dtmf_results = {-88};
	// The foreign code -88 becomes -7. A tone changes no state, so there is nothing to roll back
	// and no event is written.
	EXPECT_EQ(-7, sip_core_call_send_dtmf(core, g, id, '1'));
	EXPECT_TRUE(drain_calls().empty());
}

// A local action whose backend operation fails returns the call to where
// it was and reports the failure with the action as cause.
TEST_F(CallTest, BackendErrorsRollBack)
{
	struct Case {
		const char *name;
		bool incoming_call;
		// Points to the scripted results of the operation that has to fail, so one loop body can
		// serve the four operations.
		std::deque<sip_core_result_t> FakeBackend::*script;
		std::function<sip_core_result_t(sip_core_t *, uint64_t,
						uint64_t)>
			action;
		// The state before the action, the state it takes while the backend is asked, and the
		// cause written on the rollback event.
		uint32_t state_before, state_during, cause;
	};
	const Case cases[] = {
		{"accept", true, &FakeBackend::accept_results,
		 [](sip_core_t *c, uint64_t ge, uint64_t id) {
			 return sip_core_call_accept(c, ge, id);
		 },
		 1, 5, 5},
		{"reject", true, &FakeBackend::reject_results,
		 [](sip_core_t *c, uint64_t ge, uint64_t id) {
			 return sip_core_call_reject(c, ge, id);
		 },
		 1, 7, 7},
		{"hangup", false, &FakeBackend::hangup_results,
		 [](sip_core_t *c, uint64_t ge, uint64_t id) {
			 return sip_core_call_hangup(c, ge, id);
		 },
		 6, 7, 8},
		{"mute", false, &FakeBackend::mute_results,
		 [](sip_core_t *c, uint64_t ge, uint64_t id) {
			 return sip_core_call_set_muted(c, ge, id, 1);
		 },
		 6, 6, 12},
	};
	for (const Case &c : cases) {
		uint64_t id;
		if (c.incoming_call) {
			id = incoming();
			drain_calls();
		}
		else {
			id = active_outgoing();
		}
		// Accepting, ending and muting may each set a flag before the backend answers, so the
		// flags have to come back as well as the state.
		const uint32_t flags_before = core->call.flags;
		(backend.*c.script).push_back(-3);
		// The backend's -3 is reported as -7, so a caller can tell it from the core's own refusal
		// in the wrong state.
		EXPECT_EQ(-7, c.action(core, g, id)) << c.name;
		EXPECT_EQ(c.state_before, core->call.state) << c.name;
		EXPECT_EQ(flags_before, core->call.flags) << c.name;
		EXPECT_EQ(0u, core->call.end_reason) << c.name;
		const auto events = drain_calls();
		// One event for the attempted change and one for its reversal. A failed hang-up reads 6 to
		// 7, then 7 to 6 with cause 8 and result -7.
		ASSERT_EQ(2u, events.size()) << c.name;
		EXPECT_EQ(c.state_during, events[0].new_state) << c.name;
		EXPECT_EQ(c.state_during, events[1].old_state) << c.name;
		EXPECT_EQ(c.state_before, events[1].new_state) << c.name;
		EXPECT_EQ(-7, events[1].result) << c.name;
		EXPECT_EQ(c.cause, events[1].cause) << c.name;
		// End the call for the next case.
		ASSERT_EQ(0, sip_core_backend_call_ended(
				     core, g, id, SIP_CORE_END_REMOTE_HANGUP))
			<< c.name;
		drain_calls();
	}
}

// The two directions differ on purpose in how they meet a full ring: muting goes ahead and gives
// up the event history, while unmuting is refused and the call stays muted.
TEST_F(CallTest, MutingIsNeverRefusedForRoomButUnmutingIs)
{
	const uint64_t id = active_outgoing();
	core->call.event_count = 32; // a full ring
	EXPECT_EQ(2, sip_core_call_set_muted(core, g, id, 1));
	EXPECT_TRUE(core->call.flags & SIP_CORE_CALL_FLAG_MUTED);
	EXPECT_EQ(1u, backend.last("mute").value);
	// The 32 events counted as queued and the one for this mute are lost together.
	EXPECT_EQ(33u, core->call.dropped_events);
	sip_core_call_event_v1_t e;
	EXPECT_EQ(2, sip_core_call_next_event(core, &e));
	EXPECT_EQ(-11,
		  sip_core_call_set_muted(core, g, id, 0)); // a loss is pending
	// Taking the snapshot ends the loss, yet the returned flags still report it as pending, so the
	// reader learns that events were missed.
	const auto s = call_snapshot();
	EXPECT_TRUE(s.flags & SIP_CORE_CALL_FLAG_EVENT_LOSS_PENDING);
	core->call.event_count = 32;
	// The loss is over, so the refusal is now -8 for lack of room instead of -11.
	EXPECT_EQ(-8, sip_core_call_set_muted(core, g, id, 0));
	EXPECT_TRUE(core->call.flags & SIP_CORE_CALL_FLAG_MUTED);
}

// An unusable caller number does not refuse the call. It comes in with presentation 0 and no
// identity flags.
TEST_F(CallTest, IncomingIdentityIsStoredOnlyWhenValid)
{
	// One digit more than the longest number that is stored.
	const std::string digits65(65, '1');
	struct Case {
		uint32_t presentation;
		std::string number;
		uint32_t stored_presentation;
		uint32_t flags;
		uint32_t caller_flags;
	};
	// A number is kept only with presentation 1. With 2 the supplied digits are dropped and the
	// caller counts as withheld; the unknown value 3 is treated like 0.
	const Case cases[] = {
		{1, "+48123", 1,
		 SIP_CORE_CALL_FLAG_NUMBER_PRESENT |
			 SIP_CORE_CALL_FLAG_IDENTITY_RESOLVED,
		 0x3},
		{1, "48a123", 0, 0, 0},
		{1, digits65, 0, 0, 0},
		{1, "", 0, 0, 0},
		{2, "123", 2,
		 SIP_CORE_CALL_FLAG_NUMBER_WITHHELD |
			 SIP_CORE_CALL_FLAG_IDENTITY_RESOLVED,
		 0x1},
		{0, "123", 0, 0, 0},
		{3, "123", 0, 0, 0},
	};
	for (const Case &c : cases) {
		uint64_t id = 0;
		ASSERT_EQ(0,
			  sip_core_backend_call_incoming(
				  core, g, c.presentation,
				  bytes(c.number.c_str()),
				  static_cast<uint32_t>(c.number.size()), &id));
		EXPECT_EQ(c.stored_presentation, core->call.caller_presentation)
			<< c.number;
		EXPECT_EQ(c.flags | SIP_CORE_CALL_FLAG_CURRENT, core->call.flags)
			<< c.number;
		sip_core_caller_id_v1_t caller{};
		ASSERT_EQ(0, sip_core_call_caller_id(core, g, id, &caller));
		EXPECT_EQ(c.stored_presentation, caller.presentation);
		EXPECT_EQ(c.caller_flags, caller.flags);
		// Only the flags value 0x3 goes with a number, so the withheld caller reports a size of 0
		// although digits were supplied.
		EXPECT_EQ(c.caller_flags == 0x3 ? c.number.size() : 0u,
			  caller.value_size);
		// Ends the call so that the next row is not busy. Seven rows with two events each give 14,
		// well below the 32 the ring can hold.
		ASSERT_EQ(0,
			  sip_core_backend_call_ended(
				  core, g, id, SIP_CORE_END_CALLER_CANCELLED));
	}
}

TEST_F(CallTest, SecondIncomingWhileActiveIsBusy)
{
	const uint64_t id = active_outgoing();
	// Starts at 5 so that the zero after the refusal is known to be written by the core.
	uint64_t other = 5;
	EXPECT_EQ(-12, sip_core_backend_call_incoming(core, g, 1, bytes("123"),
						      3, &other));
	EXPECT_EQ(0u, other);
	EXPECT_EQ(id, core->call.call_id);
	EXPECT_EQ(uint32_t(SIP_CORE_CALL_STATE_ACTIVE), core->call.state);
	// The line is busy as well, but the stale generation is noticed first and gives -9 instead of
	// -12.
	EXPECT_EQ(-9, sip_core_backend_call_incoming(core, g + 1, 1,
						     bytes("123"), 3, &other));
	EXPECT_EQ(-1, sip_core_backend_call_incoming(core, g, 1, bytes("123"),
						     3, nullptr));
}

TEST_F(CallTest, ForgetCallerIdWipesTheNumber)
{
	const uint64_t id = incoming(1, "+48600700800");
	// Ending a call in this way does not wipe the number, so it has to be forgotten explicitly
	// afterwards.
	ASSERT_EQ(0, sip_core_backend_call_ended(
			     core, g, id, SIP_CORE_END_CALLER_CANCELLED));
	const uint64_t revision = core->call.revision;
	ASSERT_EQ(0, sip_core_call_forget_caller_id(core, g, id));
	EXPECT_EQ(revision + 1, core->call.revision);
	// The whole buffer must be zero, not merely its size, so that no digits remain in memory.
	for (uint8_t b : core->call.caller_id)
		ASSERT_EQ(0, b);
	EXPECT_EQ(0u,
		  core->call.flags & (SIP_CORE_CALL_FLAG_NUMBER_PRESENT |
				      SIP_CORE_CALL_FLAG_IDENTITY_RESOLVED));
	sip_core_caller_id_v1_t caller{};
	ASSERT_EQ(0, sip_core_call_caller_id(core, g, id, &caller));
	EXPECT_EQ(0u, caller.presentation);
	EXPECT_EQ(0u, caller.flags);
	// Nothing more to forget; no v1 event either way.
	ASSERT_EQ(0, sip_core_call_forget_caller_id(core, g, id));
	EXPECT_EQ(revision + 1, core->call.revision);
	// These two are the incoming call and its end. Forgetting raises the revision without writing
	// an event.
	EXPECT_EQ(2u, drain_calls().size());

	// At the revision maximum the change counts as a lost event.
	const uint64_t next = incoming(2, "");
	core->call.revision = UINT64_MAX;
	// The revision cannot rise any further, so the change is reported as a loss with result 2. The
	// identity is wiped all the same.
	EXPECT_EQ(2, sip_core_call_forget_caller_id(core, g, next));
	EXPECT_EQ(0u, core->call.caller_presentation);
	EXPECT_TRUE(core->call.event_loss_pending);

	sip_core_caller_id_v1_t out;
	EXPECT_EQ(-1, sip_core_call_caller_id(nullptr, g, id, &out));
	EXPECT_EQ(-1, sip_core_call_caller_id(core, g, id, nullptr));
	// The id belongs to the earlier call, which is no longer the current one. The output was not
	// initialised, so the size of 0 below shows that a refusal clears it.
	EXPECT_EQ(-13, sip_core_call_caller_id(core, g, id, &out));
	EXPECT_EQ(0u, out.struct_size);
}

// A backend report tells of something that has already happened, so it cannot be refused when the
// numbers run out. The state moves on and only the event is lost.
TEST_F(CallTest, AsynchronousEventsAtCounterMaximumAreLost)
{
	uint64_t id = 0;
	ASSERT_EQ(0, dial("123", &id));
	core->call.sequence = UINT64_MAX;
	EXPECT_EQ(2, sip_core_backend_call_ringing(core, g, id));
	EXPECT_EQ(uint32_t(SIP_CORE_CALL_STATE_RINGING), core->call.state);
	// The sequence stays at its maximum and does not wrap to zero.
	EXPECT_EQ(UINT64_MAX, core->call.sequence);
	EXPECT_EQ(
		2u,
		core->call.dropped_events); // the queued dial event and this one
	uint64_t refused = 0;
	// A loss is pending too, but the live call is noticed first.
	EXPECT_EQ(-12, dial("123", &refused));
	EXPECT_EQ(2, sip_core_backend_call_ended(core, g, id,
						 SIP_CORE_END_REMOTE_HANGUP));
	EXPECT_EQ(uint32_t(SIP_CORE_CALL_STATE_ENDED), core->call.state);
	// The snapshot is needed to end the loss. Without it the dial would answer -11 and never reach
	// the exhausted sequence, which gives -4.
	call_snapshot();
	EXPECT_EQ(-4, dial("123", &id));
}

// A prepared reroute turns the failure of the first leg into a return to dialing. To the reader it
// remains one call with one id until the second dial succeeds.
TEST_F(CallTest, RerouteIsMaskedAsDialingAndContinues)
{
	uint64_t id = 0;
	ASSERT_EQ(0, dial("200", &id));
	ASSERT_EQ(0, sip_core_backend_call_ringing(core, g, id));
	EXPECT_EQ(-3, sip_core_call_route_prepare(
			      core, g, id, 1)); // manual needs an active call
	// Mode 0 is accepted on a ringing call, unlike mode 1. Preparing uses up the only reroute of
	// this call.
	ASSERT_EQ(0, sip_core_call_route_prepare(core, g, id, 0));
	EXPECT_EQ(-3, sip_core_call_route_prepare(core, g, id,
						  0)); // one reroute per call
	ASSERT_EQ(0, sip_core_backend_call_failed(core, g, id,
						  SIP_CORE_END_BUSY, -7));
	EXPECT_EQ(-3, sip_core_backend_call_ringing(
			      core, g, id)); // the internal call is over

	auto s = call_snapshot();
	EXPECT_EQ(uint32_t(SIP_CORE_CALL_STATE_DIALING), s.state);
	EXPECT_EQ(0, s.result);
	EXPECT_EQ(0u, s.end_reason);
	EXPECT_TRUE(s.flags & SIP_CORE_CALL_FLAG_ROUTE_USED);
	uint64_t other = 0;
	// The failed leg is over for the backend, but the pending reroute still occupies the line in
	// both directions.
	EXPECT_EQ(-12, dial("300", &other));
	EXPECT_EQ(-12, sip_core_backend_call_incoming(core, g, 0, nullptr, 0,
						      &other));

	EXPECT_EQ(-3, sip_core_call_route_continue(
			      core, g, id, "12345678")); // not a city number
	// Neither refusal uses up the pending reroute: the valid continuation below still works. A
	// wrong call id gives -3 here, not the -13 of the ordinary commands.
	EXPECT_EQ(-3, sip_core_call_route_continue(core, g, id + 1,
						   "+48221234567"));
	ASSERT_EQ(0, sip_core_call_route_continue(core, g, id, "+48221234567"));
	EXPECT_EQ("+48221234567", backend.last("dial").data);
	EXPECT_EQ(id, backend.last("dial").call_id);
	ASSERT_EQ(0, sip_core_backend_call_active(core, g, id));
	const auto events = drain_calls();
	// The failure shows as 3 to 2 with cause 10 and no end reason, and the second dial as 2 to 2
	// with cause 1.
	expect_steps(events, {{0, 2, 1, 0},
			      {2, 3, 3, 0},
			      {3, 2, 10, 0},
			      {2, 2, 1, 0},
			      {2, 6, 6, 0}});
	EXPECT_EQ(0, events[2].result); // the failure is hidden
	s = call_snapshot();
	EXPECT_EQ(uint32_t(SIP_CORE_CALL_STATE_ACTIVE), s.state);
	EXPECT_EQ(id, s.call_id);
	// The call is active, which satisfies mode 1, so the refusal comes from the reroute already
	// used.
	EXPECT_EQ(-3,
		  sip_core_call_route_prepare(core, g, id, 1)); // reroute used
}

TEST_F(CallTest, CancelledRerouteEndsAsHungUpHere)
{
	const uint64_t id = active_outgoing();
	ASSERT_EQ(0, sip_core_call_route_prepare(core, g, id, 1));
	ASSERT_EQ(0, sip_core_backend_call_ended(core, g, id,
						 SIP_CORE_END_REMOTE_HANGUP));
	// A cancel for another generation changes nothing. The function returns no result, so the
	// pending mark has to be read from the core.
	sip_core_call_route_cancel(core, g + 1, id); // stale: ignored
	EXPECT_EQ(1u, core->call.route_pending);
	sip_core_call_route_cancel(core, g, id);
	EXPECT_EQ(0u, core->call.route_pending);
	// While the reroute was pending, the end was shown as 6 to 2. Underneath the call had already
	// reached 8, so the cancel event goes from 8 to 8 and brings the reason 2, hung up here, in
	// place of the remote hang-up.
	expect_steps(drain_calls(), {{6, 2, 9, 0}, {8, 8, 8, 2}});
	const auto s = call_snapshot();
	EXPECT_EQ(uint32_t(SIP_CORE_CALL_STATE_ENDED), s.state);
	EXPECT_EQ(uint32_t(SIP_CORE_END_HUNG_UP_HERE), s.end_reason);
}

// When the second dial fails too, the call stops looking like a dialing one. The snapshot shows it
// as failed with the new result -6 and no longer hides an end reason.
TEST_F(CallTest, RerouteDialFailureFailsTheCall)
{
	uint64_t id = 0;
	ASSERT_EQ(0, dial("200", &id));
	ASSERT_EQ(0, sip_core_call_route_prepare(core, g, id, 0));
	ASSERT_EQ(0, sip_core_backend_call_failed(core, g, id,
						  SIP_CORE_END_BUSY, -7));
	backend.dial_results = {-6};
	EXPECT_EQ(-6, sip_core_call_route_continue(core, g, id, "221234567"));
	const auto s = call_snapshot();
	EXPECT_EQ(uint32_t(SIP_CORE_CALL_STATE_FAILED), s.state);
	EXPECT_EQ(uint32_t(SIP_CORE_END_OTHER_FAILURE), s.end_reason);
	EXPECT_EQ(-6, s.result);
}

// A valid number has 9 to 15 digits, with at most one plus in front that is not counted. Spaces,
// letters, a second plus or a plus at the end make it invalid, and null gives 0 as well.
TEST(CoreCityNumber, Validation)
{
	const std::pair<const char *, int> table[] = {{"123456789", 1},
						      {"+123456789", 1},
						      {"123456789012345", 1},
						      {"+123456789012345", 1},
						      {"12345678", 0},
						      {"1234567890123456", 0},
						      {"+", 0},
						      {"", 0},
						      {"++123456789", 0},
						      {"12345 6789", 0},
						      {"1234567890a", 0},
						      {"123456789+", 0}};
	for (const auto &[text, expected] : table)
		EXPECT_EQ(expected, sip_core_city_number_valid(text)) << text;
	EXPECT_EQ(0, sip_core_city_number_valid(nullptr));
}

// The chosen account applies to the next call only. The incoming call gets 4, and the dial after
// it is back at 1.
TEST_F(CallTest, CallAccountChoice)
{
	EXPECT_EQ(-1, sip_core_call_next_account_internal(core, 11));
	EXPECT_EQ(-1, sip_core_call_next_account_internal(nullptr, 1));
	ASSERT_EQ(0, sip_core_call_next_account_internal(core, 4));
	const uint64_t first = incoming();
	EXPECT_EQ(4u, sip_core_call_account_internal(core, first));
	// Asking about a call that is not the current one gives 0, and so does call id 0.
	EXPECT_EQ(0u, sip_core_call_account_internal(core, first + 1));
	EXPECT_EQ(0u, sip_core_call_account_internal(core, 0));
	ASSERT_EQ(0, sip_core_call_reject(core, g, first));
	ASSERT_EQ(0, sip_core_backend_call_ended(core, g, first, 1));
	uint64_t second = 0;
	ASSERT_EQ(0, dial("1", &second));
	EXPECT_EQ(1u, sip_core_call_account_internal(
			      core, second)); // back to the default
}

// Ended and failed each take their own reasons: 5 is refused for an ended call although it means
// busy for a failed one, and 4 the other way round. A refusal leaves the call alive, so the valid
// report at the end still succeeds.
TEST_F(CallTest, BackendCloseRefusals)
{
	uint64_t id = 0;
	ASSERT_EQ(0, dial("1", &id));
	EXPECT_EQ(-1, sip_core_backend_call_ended(core, g, id, 5));
	EXPECT_EQ(-1, sip_core_backend_call_ended(core, g, id, 0));
	EXPECT_EQ(-1, sip_core_backend_call_failed(core, g, id, 4, -7));
	EXPECT_EQ(-1, sip_core_backend_call_failed(core, g, id, 15, -7));
	EXPECT_EQ(-1, sip_core_backend_call_failed(core, g, id, 18, -7));
	EXPECT_EQ(-13, sip_core_backend_call_ended(core, g, id + 1, 4));
	EXPECT_EQ(-9, sip_core_backend_call_failed(core, g + 1, id, 5, -7));
	EXPECT_EQ(0, sip_core_backend_call_failed(core, g, id,
						  SIP_CORE_END_NO_MEDIA, -7));
}

// The owned hang-up also works with no session bound. It can end an incoming call that was never
// accepted, which then counts as hung up here and not as rejected.
TEST_F(CallTest, OwnedHangupWithoutSessionIsAPlainHangup)
{
	const uint64_t id = incoming();
	ASSERT_EQ(0, sip_core_backend_call_hangup_owned(core, g, id));
	EXPECT_EQ(1u, backend.count("hangup"));
	EXPECT_EQ(uint32_t(SIP_CORE_END_HUNG_UP_HERE), core->call.end_reason);
	EXPECT_EQ(-1, sip_core_backend_call_hangup_owned(nullptr, g, id));
}

TEST_F(CallTest, EventRingOverflowCountsLosses)
{
	uint64_t id = 0;
	ASSERT_EQ(0, dial("1", &id));
	ASSERT_EQ(0, sip_core_backend_call_active(core, g, id));
	// The dial and the answer make two events, and fifteen rounds of mute and unmute add 30, so
	// the ring is exactly full at 32.
	for (int i = 0; i < 15; ++i) {
		ASSERT_EQ(0, sip_core_call_set_muted(core, g, id, 1));
		ASSERT_EQ(0, sip_core_call_set_muted(core, g, id, 0));
	}
	EXPECT_EQ(32u, core->call.event_count);
	// Muting goes ahead without a free place. The 32 queued events are thrown away with the new
	// one, which leaves 33 dropped and an empty ring.
	EXPECT_EQ(2, sip_core_call_set_muted(core, g, id, 1)); // no room: lost
	EXPECT_EQ(33u, core->call.dropped_events);
	EXPECT_EQ(0u, core->call.event_count);
	EXPECT_EQ(2,
		  sip_core_call_set_muted(
			  core, g, id, 1)); // unchanged, but a loss is pending
	sip_core_call_event_v1_t e;
	EXPECT_EQ(2, sip_core_call_next_event(core, &e));
	// On a loss the event is cleared, so its size of 0 shows that there is nothing to read.
	EXPECT_EQ(0u, e.struct_size);
	const auto s = call_snapshot();
	EXPECT_EQ(33u, s.dropped_events);
	// The lost event still took its number, so a reader can see from the sequence how far the call
	// has moved. After the snapshot the ring reports empty instead of a loss.
	EXPECT_EQ(33u, s.last_sequence);
	EXPECT_EQ(1, sip_core_call_next_event(core, &e));
}

} // namespace
} // namespace zt::test
