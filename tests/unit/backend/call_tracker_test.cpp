// Call tracker: event sequences into a recording effect handler, the
// end-reason table and dials with rollback from scripted dial handlers.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <vector>

#include "sip_core_baresip_call_tracker.h"

namespace {

// The fixture arms the tracker with this generation; kGen + 1 serves as the mismatching one.
constexpr uint64_t kGen = 7;
constexpr uint64_t kInstance = 41;

// The pointers serve only as distinct identities and must not be read as real calls. The index has
// to stay within 0 to 7.
struct call *fake_call(int n)
{
	static char calls[8];
	return reinterpret_cast<struct call *>(&calls[n]);
}

// Records every effect; a hook can run inside the handler (re-entry).
struct Recorder {
	std::vector<sip_core_baresip_call_effect_t> effects;
	std::vector<bool> had_out;
	// Once this is empty, the handler answers 0.
	std::vector<sip_core_result_t> results; // consumed front first
	uint64_t next_call_id = 100;
	std::function<void()> inside;

	static sip_core_result_t handle(void *argument,
					const sip_core_baresip_call_effect_t *e,
					uint64_t *out)
	{
		auto *r = static_cast<Recorder *>(argument);
		// The effect is copied before the hook runs, so effects raised by the hook are recorded
		// after the outer one.
		r->effects.push_back(*e);
		r->had_out.push_back(out != nullptr);
		if (r->inside) {
			// Moving the hook out and clearing the member makes it run once. Otherwise an event
			// raised inside the hook would reach this handler and start the hook again.
			auto hook = std::move(r->inside);
			r->inside = nullptr;
			hook();
		}
		sip_core_result_t result = 0;
		if (!r->results.empty()) {
			result = r->results.front();
			r->results.erase(r->results.begin());
		}
		// The id is written only after the hook has returned, so an event raised inside the hook
		// meets a call that has no id yet. Results 0 and 2 both hand out an id.
		if (out != nullptr && (result == 0 || result == 2))
			*out = r->next_call_id;
		return result;
	}
};

// Reads the status through the argument, so a test sets the fixture's status field before it
// raises the close.
uint32_t status_of(void *argument, struct call *)
{
	return *static_cast<uint32_t *>(argument);
}

// Feeds events to an armed tracker and collects what it sends to the Recorder. A test checks three
// things together: the return code of each event, the recorded effects and the tracker's own
// fields. By default every event names the same call and instance, so passing another instance
// imitates a second call.
class TrackerTest : public ::testing::Test {
      protected:
	sip_core_baresip_call_tracker_t t{};
	Recorder rec;
	uint32_t status = 0;

	void SetUp() override
	{
		sip_core_baresip_call_tracker_init(&t);
		ASSERT_EQ(0, sip_core_baresip_call_tracker_arm(&t, kGen));
	}

	// Without with_status the tracker gets no status handler at all, which is a different case
	// from a handler that returns 0.
	sip_core_result_t event(uint32_t ev, uint64_t instance = kInstance,
				int call = 0, bool with_status = true)
	{
		return sip_core_baresip_call_tracker_ingress(
			&t, ev, fake_call(call), instance, kGen, 0, nullptr,
			with_status ? status_of : nullptr, &status,
			Recorder::handle, &rec);
	}
};

TEST_F(TrackerTest, ArmKeepsSerialAndRefusesWhileTracking)
{
	EXPECT_EQ(-1, sip_core_baresip_call_tracker_arm(nullptr, 1));
	EXPECT_EQ(-1, sip_core_baresip_call_tracker_arm(&t, 0));
	EXPECT_EQ(0, sip_core_baresip_call_tracker_arm(&t, kGen));
	t.terminal_serial = 5;
	ASSERT_EQ(0, event(1));
	// A tracked call blocks arming, even for a new generation. After the close the same arm
	// succeeds and the serial stays at 6; only quiesce sets it back to 0.
	EXPECT_EQ(-3, sip_core_baresip_call_tracker_arm(&t, kGen + 1));
	ASSERT_EQ(0, event(7));
	EXPECT_EQ(6u, t.terminal_serial);
	EXPECT_EQ(0, sip_core_baresip_call_tracker_arm(&t, kGen + 1));
	EXPECT_EQ(6u, t.terminal_serial);
	EXPECT_EQ(kGen + 1, t.armed_generation);
	sip_core_baresip_call_tracker_quiesce(&t);
	EXPECT_EQ(0u, t.terminal_serial);
}

TEST_F(TrackerTest, IncomingCallLifeAndRepeatedEventsCountOnce)
{
	ASSERT_EQ(0, event(1));
	ASSERT_EQ(1u, rec.effects.size());
	EXPECT_TRUE(rec.had_out[0]);
	EXPECT_EQ(1u, rec.effects[0].event);
	EXPECT_EQ(0u, rec.effects[0].call_id);
	EXPECT_EQ(0u, rec.effects[0].caller_presentation);
	EXPECT_EQ(100u, t.call_id);

	// Result 1 means that the event was ignored and no effect was sent, while -12 refuses a second
	// call.
	EXPECT_EQ(1, event(1));	      // the same call again
	EXPECT_EQ(-12, event(1, 99)); // another call
	EXPECT_EQ(1, event(6, 99));   // not the tracked call
	EXPECT_EQ(0, event(5));	      // answered: no effect
	EXPECT_EQ(0, event(6));
	EXPECT_EQ(1, event(6));
	// Phase 1 marks the call as active, and this turns the close below into reason 4 instead of 3.
	EXPECT_EQ(1u, t.phase);
	EXPECT_EQ(0, event(7));
	EXPECT_EQ(1, event(7)); // the record is idle again
	ASSERT_EQ(3u, rec.effects.size());
	EXPECT_EQ(6u, rec.effects[1].event);
	EXPECT_EQ(7u, rec.effects[2].event);
	EXPECT_EQ(4u, rec.effects[2].end_reason); // remote hang-up
	EXPECT_EQ(1u, t.terminal_serial);
	EXPECT_EQ(0u, t.call_instance_id);
}

TEST_F(TrackerTest, ArgumentAndGenerationChecks)
{
	EXPECT_EQ(-1, sip_core_baresip_call_tracker_ingress(
			      &t, 1, nullptr, kInstance, kGen, 0, nullptr,
			      nullptr, nullptr, Recorder::handle, &rec));
	EXPECT_EQ(-1, event(1, 0));
	EXPECT_EQ(-9,
		  sip_core_baresip_call_tracker_ingress(
			  &t, 1, fake_call(0), kInstance, kGen + 1, 0, nullptr,
			  nullptr, nullptr, Recorder::handle, &rec));
	// Unknown events, and known ones with nothing to act on, are ignored with 1 rather than
	// treated as errors.
	EXPECT_EQ(1, event(0));
	EXPECT_EQ(1, event(8));
	EXPECT_EQ(1, event(2)); // no dial in flight
	EXPECT_EQ(1, event(3)); // no tracked call
	EXPECT_TRUE(rec.effects.empty());
}

TEST_F(TrackerTest, RefusedIncomingLeavesTheTrackerIdle)
{
	rec.results = {-12};
	EXPECT_EQ(-12, event(1));
	EXPECT_EQ(0u, t.call_instance_id);
	// The scripted -12 is already consumed, so the handler now returns 0 but supplies id 0. The
	// tracker treats that as a failure and drops the call.
	rec.next_call_id = 0; // success without a call id
	EXPECT_EQ(-7, event(1));
	EXPECT_EQ(0u, t.call_instance_id);
}

TEST_F(TrackerTest, CloseInsideIncomingHandlerIsAppliedWithTheNewCallId)
{
	// The nested close is accepted at once, but its effect goes out only after the outer handler
	// has supplied id 100. That is why the second effect can already carry the id.
	rec.inside = [this] { EXPECT_EQ(0, event(7)); };
	EXPECT_EQ(0, event(1));
	ASSERT_EQ(2u, rec.effects.size());
	EXPECT_EQ(7u, rec.effects[1].event);
	EXPECT_EQ(100u, rec.effects[1].call_id);
	EXPECT_FALSE(rec.had_out[1]);
	EXPECT_EQ(3u, rec.effects[1].end_reason); // cancelled by the caller
	EXPECT_EQ(nullptr, t.effect_guard);
	EXPECT_EQ(0u, t.call_instance_id);
	EXPECT_EQ(1u, t.terminal_serial);
}

TEST_F(TrackerTest, CloseInsideIncomingHandlerWithoutCallIdFails)
{
	// With no id supplied, the postponed close has nothing to name. Only the incoming effect is
	// recorded, and the outer event fails.
	rec.next_call_id = 0;
	rec.inside = [this] { EXPECT_EQ(0, event(7)); };
	EXPECT_EQ(-7, event(1));
	EXPECT_EQ(1u, rec.effects.size());
	EXPECT_EQ(0u, t.call_instance_id);
}

TEST_F(TrackerTest, NestingIsRefused)
{
	// Progress while an effect handler runs; a second incoming; a close
	// of an unnamed call outside the incoming handler.
	ASSERT_EQ(0, event(1));
	// Both nested requests are refused with -3, yet the outer event 6 still completes with 0.
	rec.inside = [this] {
		EXPECT_EQ(-3, event(6));
		EXPECT_EQ(-3, sip_core_baresip_call_tracker_mark_local_end(
				      &t, kGen, 100, 2));
	};
	EXPECT_EQ(0, event(6));
	// Clearing the id by hand creates a call that cannot be named to the handler. The close
	// reports -3, but it still frees the record and advances the serial.
	t.call_id = 0;
	EXPECT_EQ(-3, event(7));
	EXPECT_EQ(0u, t.call_instance_id);
	EXPECT_EQ(1u, t.terminal_serial);
}

TEST_F(TrackerTest, SupersededProgressReportsTwo)
{
	ASSERT_EQ(0, event(1));
	rec.inside = [this] { EXPECT_EQ(0, event(7)); };
	// The call ended while its progress effect was being handled, so the outer event returns 2
	// instead of 0.
	EXPECT_EQ(2, event(6));
	ASSERT_EQ(3u, rec.effects.size());
	EXPECT_EQ(7u, rec.effects[2].event);
}

TEST_F(TrackerTest, TerminalSerialWrapsToOne)
{
	// Adding one would wrap to 0; the serial skips that value and becomes 1.
	t.terminal_serial = UINT64_MAX;
	ASSERT_EQ(0, event(1));
	ASSERT_EQ(0, event(7));
	EXPECT_EQ(1u, t.terminal_serial);
}

TEST_F(TrackerTest, LocalEndIsRecordedOnce)
{
	EXPECT_EQ(-13, sip_core_baresip_call_tracker_mark_local_end(&t, kGen,
								    100, 1));
	ASSERT_EQ(0, event(1));
	// Reason 4 is no local end and is refused as an argument. An id of 0 or of another call gives
	// -13.
	EXPECT_EQ(-1, sip_core_baresip_call_tracker_mark_local_end(&t, kGen,
								   100, 4));
	EXPECT_EQ(-13,
		  sip_core_baresip_call_tracker_mark_local_end(&t, kGen, 0, 1));
	EXPECT_EQ(-13, sip_core_baresip_call_tracker_mark_local_end(&t, kGen,
								    101, 1));
	EXPECT_EQ(0, sip_core_baresip_call_tracker_mark_local_end(&t, kGen, 100,
								  1));
	// Repeating the same reason is harmless, but a different one is refused with -3, so the first
	// recorded reason stands.
	EXPECT_EQ(0, sip_core_baresip_call_tracker_mark_local_end(&t, kGen, 100,
								  1));
	EXPECT_EQ(-3, sip_core_baresip_call_tracker_mark_local_end(&t, kGen,
								   100, 2));
	// The local end outranks the status: 486 alone would give reason 5 on an outgoing call, yet
	// the close reports reason 1.
	status = 486;
	ASSERT_EQ(0, event(7));
	EXPECT_EQ(1u, rec.effects.back().terminal_kind);
	EXPECT_EQ(1u, rec.effects.back().end_reason);
}

TEST_F(TrackerTest, CloseWithoutStatusHandlerFailsTheCall)
{
	ASSERT_EQ(0, event(1));
	// A status of 0 would make this a cancel with reason 3. Without a handler the outcome is
	// unknown, so the call counts as failed with reason 13.
	ASSERT_EQ(0, event(7, kInstance, 0, false));
	EXPECT_EQ(2u, rec.effects.back().terminal_kind);
	EXPECT_EQ(13u, rec.effects.back().end_reason);
	EXPECT_EQ(-7, rec.effects.back().safe_result);
}

// --- end reasons ---------------------------------------------------------

struct EndRow {
	// Direction is 1 or 2, phase 0 or 1, and local_end 0 to 3, where 0 means no local end. Values
	// outside these ranges give kind 2 and reason 13.
	uint32_t direction, phase, local_end, status;
	uint32_t kind, reason;
};

TEST(CallEndReason, Table)
{
	// A local end is decided first: local_end 3 with status 200 gives 15. Next comes the status:
	// 486 gives 5 and 503 gives 12. With status 0 an active call gives 4, an unanswered incoming
	// one 3 and an unanswered outgoing one 13.
	const EndRow rows[] = {
		{2, 0, 0, 0, 2, 13},   {1, 0, 0, 0, 1, 3},
		{2, 1, 0, 0, 1, 4},    {1, 1, 0, 0, 1, 4},
		{1, 1, 2, 486, 1, 2},  {1, 0, 1, 0, 1, 1},
		{2, 1, 3, 200, 1, 15}, {2, 0, 0, 606, 2, 13},
		{2, 0, 0, 603, 2, 6},  {2, 0, 0, 486, 2, 5},
		{2, 0, 0, 600, 2, 5},  {2, 0, 0, 701, 2, 14},
		{2, 1, 0, 702, 2, 17}, {2, 0, 0, 401, 2, 7},
		{2, 0, 0, 403, 2, 7},  {2, 0, 0, 407, 2, 7},
		{2, 0, 0, 404, 2, 8},  {2, 0, 0, 410, 2, 8},
		{2, 0, 0, 604, 2, 8},  {2, 0, 0, 408, 2, 9},
		{2, 0, 0, 484, 2, 16}, {2, 0, 0, 480, 2, 11},
		{2, 0, 0, 500, 2, 12}, {2, 0, 0, 503, 2, 12},
		{2, 0, 0, 599, 2, 12}, {2, 0, 0, 699, 2, 6},
		{2, 0, 0, 487, 2, 13}, {1, 0, 0, 0xffffffffu, 2, 13},
		{3, 0, 0, 0, 2, 13},   {0, 0, 0, 0, 2, 13},
		{1, 2, 0, 0, 2, 13},   {1, 0, 4, 0, 2, 13},
	};
	for (const EndRow &r : rows) {
		// The starting value 99 is no valid answer, so an output that is never written fails the
		// checks below.
		uint32_t kind = 99;
		int32_t safe = 99;
		const uint32_t reason = sip_core_baresip_call_end_reason_v1(
			r.direction, r.phase, r.local_end, r.status, &kind,
			&safe);
		SCOPED_TRACE(::testing::Message()
			     << r.direction << "/" << r.phase << "/"
			     << r.local_end << "/" << r.status);
		EXPECT_EQ(r.reason, reason);
		EXPECT_EQ(r.kind, kind);
		EXPECT_EQ(r.kind == 1 ? 0 : -7, safe);
	}
	// Both output pointers may be null; the reason is still returned.
	EXPECT_EQ(5u, sip_core_baresip_call_end_reason_v1(2, 0, 0, 486, nullptr,
							  nullptr));
}

// --- dial with rollback --------------------------------------------------

struct DialScript {
	sip_core_baresip_call_tracker_t *tracker = nullptr;
	Recorder *rec = nullptr;
	int status = 0;
	bool raise_outgoing = true;
	bool raise_close = false;
	bool supersede = false;
	int returned = 0; // index of the call returned; -1 none
	int rollback_status = 0;
	std::vector<uint32_t> rollbacks;
	int dials = 0;

	// Raises the call events from inside the dial handler, before the dial has returned, so the
	// tracker must bind the call while the dial is still in flight.
	static int dial(void *argument, struct call **out)
	{
		auto *s = static_cast<DialScript *>(argument);
		s->dials++;
		if (s->raise_outgoing) {
			EXPECT_EQ(0,
				  sip_core_baresip_call_tracker_ingress(
					  s->tracker, 2, fake_call(0),
					  kInstance, kGen, 0, nullptr, nullptr,
					  nullptr, Recorder::handle, s->rec));
		}
		if (s->raise_close)
			sip_core_baresip_call_tracker_ingress(
				s->tracker, 7, fake_call(0), kInstance, kGen, 0,
				nullptr, nullptr, nullptr, Recorder::handle,
				s->rec);
		// Clearing the guard imitates someone else taking over the record while this dial runs.
		if (s->supersede)
			s->tracker->dial_guard = nullptr;
		*out = s->returned < 0 ? nullptr : fake_call(s->returned);
		return s->status;
	}
	static int rollback(void *argument, uint32_t reason)
	{
		auto *s = static_cast<DialScript *>(argument);
		// The reason is recorded even when the rollback is scripted to fail.
		s->rollbacks.push_back(reason);
		return s->rollback_status;
	}
};

struct DialRow {
	const char *name;
	int status;
	bool outgoing, close, supersede;
	int returned, rollback_status;
	sip_core_result_t result;
	// Outcome 0 means no rollback, 1 a rollback that worked and 2 one that failed. Reason 1 is a
	// failed handler, 2 a returned call that does not match the bound one or was never bound, and
	// 3 a superseded dial.
	uint32_t outcome, reason;
	bool tracked_after;
};

TEST_F(TrackerTest, DialRollbackTable)
{
	// In "another call" the event binds call 0 but the handler returns call 1, hence reason 2. In
	// "superseded, failed" status 4 would give reason 1, but the takeover wins and the reason is
	// 3.
	const DialRow rows[] = {
		{"bound", 0, true, false, false, 0, 0, 0, 0, 0, true},
		{"closed inside", 0, true, true, false, 0, 0, 0, 0, 0, false},
		{"handler failed", 5, true, false, false, 0, 0, -7, 1, 1,
		 false},
		{"handler failed, rollback failed", 5, false, false, false, -1,
		 9, -7, 2, 1, false},
		{"unbound", 0, false, false, false, 0, 0, -7, 1, 2, false},
		{"another call", 0, true, false, false, 1, 0, -7, 1, 2, false},
		// Superseded: the record was taken over meanwhile and is left to
		// whoever took it.
		{"superseded ok", 0, true, false, true, 0, 0, 2, 1, 3, true},
		{"superseded, rollback failed", 0, true, false, true, 0, 1, -7,
		 2, 3, true},
		{"superseded, failed", 4, true, false, true, 0, 0, -7, 1, 3,
		 true},
	};
	for (const DialRow &row : rows) {
		SCOPED_TRACE(row.name);
		// Superseded rows leave a tracked call behind, and arming would be refused with -3 without
		// a new init.
		sip_core_baresip_call_tracker_init(&t);
		ASSERT_EQ(0, sip_core_baresip_call_tracker_arm(&t, kGen));
		DialScript s;
		s.tracker = &t;
		s.rec = &rec;
		s.status = row.status;
		s.raise_outgoing = row.outgoing;
		s.raise_close = row.close;
		s.supersede = row.supersede;
		s.returned = row.returned;
		s.rollback_status = row.rollback_status;
		const auto r = sip_core_baresip_call_tracker_dial_rollback_v1(
			&t, kGen, 55, DialScript::dial, &s,
			DialScript::rollback, &s);
		EXPECT_EQ(row.result, r.result);
		EXPECT_EQ(row.outcome, r.rollback_outcome);
		EXPECT_EQ(row.reason, r.rollback_reason);
		EXPECT_EQ(1, s.dials);
		// The rollback runs exactly once when it is needed and not at all otherwise.
		EXPECT_EQ(row.outcome == 0 ? 0u : 1u, s.rollbacks.size());
		EXPECT_EQ(nullptr, t.dial_guard);
		EXPECT_EQ(row.tracked_after, t.call_instance_id != 0);
		if (row.tracked_after) {
			// The id is the 55 passed to the dial, not one supplied by the effect handler.
			EXPECT_EQ(55u, t.call_id);
			EXPECT_EQ(2u, t.direction);
			EXPECT_EQ(0u, t.dial_in_flight);
		}
	}
}

TEST_F(TrackerTest, DialRefusals)
{
	DialScript s;
	s.tracker = &t;
	s.rec = &rec;
	using R = sip_core_baresip_call_dial_report_t;
	auto run = [&](uint64_t gen, uint64_t id) -> R {
		return sip_core_baresip_call_tracker_dial_rollback_v1(
			&t, gen, id, DialScript::dial, &s, DialScript::rollback,
			&s);
	};
	EXPECT_EQ(-1, run(kGen, 0).result);
	EXPECT_EQ(-1, sip_core_baresip_call_tracker_dial_rollback_v1(
			      &t, kGen, 1, DialScript::dial, &s,
			      DialScript::rollback, nullptr)
			      .result);
	EXPECT_EQ(-9, run(kGen + 1, 1).result);
	ASSERT_EQ(0, event(1));
	EXPECT_EQ(-12, run(kGen, 1).result);
	// The dial is attempted from inside the effect handler of event 6, where it gets -3 although a
	// tracked call alone gives -12.
	rec.inside = [&] { EXPECT_EQ(-3, run(kGen, 1).result); };
	EXPECT_EQ(0, event(6));
	// All the refusals above happen before the dial handler is called.
	EXPECT_EQ(0, s.dials);
	// An incoming call while a dial waits for its outgoing event.
	ASSERT_EQ(0, event(7));
	s.raise_outgoing = false;
	s.returned = -1;
	s.status = 1;
	std::function<void()> nested;
	// The lambda captures nothing so that it can be passed as a plain handler pointer; the test's
	// state reaches it through the argument.
	auto hook = [](void *argument, struct call **out) {
		auto *f = static_cast<std::function<void()> *>(argument);
		(*f)();
		*out = nullptr;
		return 1;
	};
	// The dial has bound no call yet, but it already holds the tracker, so an incoming call is
	// refused as busy.
	nested = [&] { EXPECT_EQ(-12, event(1, 77)); };
	const auto r = sip_core_baresip_call_tracker_dial_rollback_v1(
		&t, kGen, 9, hook, &nested, DialScript::rollback, &s);
	// The hook returns 1 as its dial status, which the tracker reports as -7.
	EXPECT_EQ(-7, r.result);
}

} // namespace
