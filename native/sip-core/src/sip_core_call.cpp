// Telephony core: the single current call, its event ring, the city-number
// reroute, and the call-set v2 projection of that call.
#include <cstring>

#include "sip_core_detail.hpp"

using namespace zt::core;

// These sizes are the binary contract with callers built separately: a field added, removed or
// widened stops the build here instead of shifting data in records the caller allocated. An event
// of 1504 bytes leaves 24 bytes beside the 1480-byte snapshot it carries, so a change to the leg
// or snapshot record moves several of these numbers together.
static_assert(sizeof(sip_core_call_snapshot_v1_t) == 80);
static_assert(sizeof(sip_core_call_event_v1_t) == 80);
static_assert(sizeof(sip_core_caller_id_v1_t) == 120);
static_assert(sizeof(sip_core_session_v2_t) == 56);
static_assert(sizeof(sip_core_leg_v2_t) == 160);
static_assert(sizeof(sip_core_transfer_v2_t) == 72);
static_assert(sizeof(sip_core_offer_v2_t) == 40);
static_assert(sizeof(sip_core_effect_v2_t) == 80);
static_assert(sizeof(sip_core_call_set_snapshot_v2_t) == 1480);
static_assert(sizeof(sip_core_call_set_event_v2_t) == 1504);
static_assert(sizeof(sip_core_command_v2_t) == 192);
static_assert(sizeof(sip_core_receipt_v2_t) == 96);
static_assert(sizeof(sip_core_control_v2_t) == 160);

namespace {

// Only the caller-number bits. wipe_identity clears them together with the stored number, so the
// flags never announce a number that is already gone.
constexpr uint32_t kIdentityFlags = SIP_CORE_CALL_FLAG_NUMBER_PRESENT |
				    SIP_CORE_CALL_FLAG_NUMBER_WITHHELD |
				    SIP_CORE_CALL_FLAG_IDENTITY_RESOLVED;

sip_core_call_storage_t &call_of(sip_core_t *core)
{
	return core->call;
}

// A bound call-set session takes over the call: the v1 entry points that test this are refused
// until sip_core_call_control_v2 raises dispatch around its own call into them.
bool session_bound_outside_dispatch(const sip_core_t *core)
{
	return core->call_set_v2.bound && !core->call_set_v2.dispatch;
}

void saturating_add(uint64_t &counter, uint64_t amount)
{
	// Compares against the room left before adding, so the sum cannot wrap. With the counter at
	// kU64Max - 1 and an amount of 3, the room is 1 and the counter stays at kU64Max.
	counter = (kU64Max - counter < amount) ? kU64Max : counter + amount;
}

// CURRENT and ROUTE_USED are derived at report time from call_id and route_used, so callers see
// them even where the stored flags lack them.
uint32_t reporting_flags(const sip_core_call_storage_t &c)
{
	uint32_t flags = c.flags;
	if (c.call_id != 0)
		flags |= SIP_CORE_CALL_FLAG_CURRENT;
	if (c.route_used)
		flags |= SIP_CORE_CALL_FLAG_ROUTE_USED;
	return flags;
}

// While a city reroute is pending the call is shown as still dialing:
// the caller only sees the call end if the reroute does not happen.
struct ReportedState {
	uint32_t state;
	int32_t result;
	uint32_t end_reason;
};

ReportedState reported_state(const sip_core_call_storage_t &c)
{
	// The real state, result and end reason stay in storage; only the view changes.
	// sip_core_call_route_cancel relies on the stored terminal state to know that a hidden end
	// must still be announced.
	if (c.route_pending)
		return {SIP_CORE_CALL_STATE_DIALING, 0, 0};
	return {c.state, c.result, c.end_reason};
}

// Clears the number, its size, its presentation and its flags as one step, because readers choose
// what to copy from presentation and size. It neither raises the revision nor tells the
// projection; callers that need that do it themselves.
void wipe_identity(sip_core_call_storage_t &c)
{
	wipe(c.caller_id);
	c.caller_presentation = 0;
	c.caller_size = 0;
	c.flags &= ~kIdentityFlags;
}

// The first loss empties the ring, since events after a gap cannot be replayed as a continuous
// history. With 5 events queued, dropped_events grows by 5 and then by 1 for the new one; until
// the pending mark is cleared, further losses add just 1 each.
void record_call_loss(sip_core_call_storage_t &c)
{
	if (!c.event_loss_pending) {
		saturating_add(c.dropped_events, c.event_count);
		wipe(c.events);
		c.event_head = 0;
		c.event_count = 0;
		c.event_loss_pending = 1;
	}
	saturating_add(c.dropped_events, 1);
}

// Run before a command changes anything, so a refusal leaves the call as it was. It makes sure the
// sequence and the revision can each take one more step and that the ring has a free slot.
sip_core_result_t call_preflight(const sip_core_t *core)
{
	const sip_core_call_storage_t &c = core->call;
	if (any_loss_pending(core))
		return SIP_CORE_RESULT_EVENT_RESYNC_REQUIRED;
	if (c.sequence == kU64Max || c.revision == kU64Max)
		return SIP_CORE_RESULT_LIMIT_REACHED;
	if (c.event_count >= kRingSize)
		return SIP_CORE_RESULT_EVENT_QUEUE_FULL;
	return 0;
}

// Expects the sequence, the revision and the call fields to hold their new values already, because
// it copies them from storage. The caller must also have checked for a free slot: with a full ring
// the write would land on the oldest event.
void store_call_event(sip_core_call_storage_t &c, uint32_t old_state,
		      uint32_t new_state, sip_core_result_t result,
		      uint32_t cause)
{
	sip_core_call_event_v1_t event{};
	event.struct_size = sizeof(sip_core_call_event_v1_t);
	event.abi_version = 1;
	event.runtime_generation = c.runtime_generation;
	event.sequence = c.sequence;
	event.call_id = c.call_id;
	event.call_revision = c.revision;
	event.type = 1;
	event.flags = reporting_flags(c);
	event.old_state = old_state;
	event.new_state = new_state;
	event.result = result;
	event.cause = cause;
	event.direction = c.direction;
	event.end_reason = c.end_reason;
	// An end that arrives while a reroute is pending must not leak through the event ring either.
	// A change from RINGING to ENDED is queued as RINGING to DIALING with result 0 and end reason
	// 0, which matches what reported_state gives a snapshot.
	if (c.route_pending) {
		if (call_terminal(event.old_state))
			event.old_state = SIP_CORE_CALL_STATE_DIALING;
		event.new_state = SIP_CORE_CALL_STATE_DIALING;
		event.result = 0;
		event.end_reason = 0;
	}
	// The write position is the head plus the count, wrapped. With the head on the last slot and
	// one event queued, the next event goes to slot 0.
	c.events[(c.event_head + c.event_count) % kRingSize] = event;
	c.event_count++;
	wipe(event);
}

// Preflighted by the caller (call_preflight), so the event always fits.
void emit_call_command(sip_core_t *core, uint32_t old_state, uint32_t new_state,
		       uint32_t cause)
{
	sip_core_call_storage_t &c = core->call;
	// The counters move first, because both the projection and the stored event copy them. While a
	// session is bound the change is published through the call-set ring alone, so the v1 ring
	// does not fill up without a reader.
	c.sequence++;
	c.revision++;
	sip_core_call_set_changed_v2(core);
	if (!core->call_set_v2.bound)
		store_call_event(c, old_state, new_state, 0, cause);
}

// Returns 0 (queued, or handed to the call-set projection) or 2 (lost).
sip_core_result_t emit_call_async(sip_core_t *core, uint32_t old_state,
				  uint32_t new_state, sip_core_result_t result,
				  uint32_t cause)
{
	// For changes that cannot be refused, such as backend reports, hang-up and muting. The call
	// state has already changed when this runs, so lack of room is recorded as a loss instead of
	// undoing the change.
	sip_core_call_storage_t &c = core->call;
	// A counter at its maximum cannot number another event, so the change counts as lost. The
	// return comes before the projection is refreshed.
	if (c.sequence == kU64Max || c.revision == kU64Max) {
		record_call_loss(c);
		return SIP_CORE_RESULT_EVENT_LOST;
	}
	c.sequence++;
	c.revision++;
	sip_core_call_set_changed_v2(core);
	// A bound session has its own ring and loss mark, so the state of the v1 ring does not matter
	// here.
	if (core->call_set_v2.bound)
		return 0;
	// After a loss nothing more is queued until a snapshot has been read; otherwise the reader
	// would get events that build on a change it never saw.
	if (c.event_loss_pending || c.event_count >= kRingSize) {
		record_call_loss(c);
		return SIP_CORE_RESULT_EVENT_LOST;
	}
	store_call_event(c, old_state, new_state, result, cause);
	return 0;
}

// The result of an action that did take effect. EVENT_LOST here does not mean the command failed:
// it tells the caller to read a snapshot before relying on events again.
sip_core_result_t success(const sip_core_t *core, bool lost)
{
	return (lost || any_loss_pending(core)) ? SIP_CORE_RESULT_EVENT_LOST
						: SIP_CORE_RESULT_OK;
}

// Must be asked before begin_call, which increments the id unchecked. A bound session has the
// lower limit because refresh gives up for good on a call id above kI64Max.
bool id_limit_reached(const sip_core_t *core)
{
	const uint64_t last = core->call.last_call_id;
	return last == kU64Max || (core->call_set_v2.bound && last >= kI64Max);
}

// Starts a new current call in the single call slot, overwriting what was left of the previous
// one. Ids come from last_call_id and only count up, so a late request or report for the old call
// fails the id check. Callers first make sure that no call is live, no reroute is pending and an
// id is left.
void begin_call(sip_core_t *core, uint32_t state, uint32_t direction)
{
	sip_core_call_storage_t &c = core->call;
	c.route_pending = 0;
	c.route_used = 0;
	wipe_identity(c);
	c.result = 0;
	c.call_id = ++c.last_call_id;
	c.runtime_generation = core->generation;
	c.backend_active = 1;
	// The account choice is good for one call: it is used up here and reset, and 0 falls back to
	// account 1.
	c.account_id = c.next_account_id != 0 ? c.next_account_id : 1;
	c.next_account_id = 0;
	c.state = state;
	c.direction = direction;
	c.flags = SIP_CORE_CALL_FLAG_CURRENT;
	c.end_reason = 0;
}

// Checks shared by accept, reject, hang-up, mute and DTMF, up to and
// including "the core is running".
sip_core_result_t checks_until_running(const sip_core_t *core,
				       uint64_t expected_generation,
				       uint64_t call_id)
{
	const sip_core_call_storage_t &c = core->call;
	// The order of these checks decides which error a caller sees when several apply: session
	// ownership first, then a running backend operation, then stale generation, stale call and
	// finally the core state.
	if (session_bound_outside_dispatch(core))
		return SIP_CORE_RESULT_INVALID_STATE;
	if (core->backend_operation_active)
		return SIP_CORE_RESULT_INVALID_STATE;
	// Both must match: the caller may hold an old generation, or the stored call may itself date
	// from an earlier one while the core has moved on.
	if (expected_generation != core->generation ||
	    expected_generation != c.runtime_generation)
		return SIP_CORE_RESULT_STALE_GENERATION;
	// Zero is tested on its own because call_id is also 0 when there has been no call, and the
	// comparison alone would accept it.
	if (call_id == 0 || call_id != c.call_id)
		return SIP_CORE_RESULT_STALE_CALL;
	if (core->state != SIP_CORE_STATE_RUNNING)
		return SIP_CORE_RESULT_INVALID_STATE;
	return 0;
}

sip_core_result_t common_checks(const sip_core_t *core,
				uint64_t expected_generation, uint64_t call_id)
{
	const sip_core_result_t r =
		checks_until_running(core, expected_generation, call_id);
	if (r != 0)
		return r;
	if (!core->call_backend_attached)
		return SIP_CORE_RESULT_BACKEND_UNAVAILABLE;
	return 0;
}

// Asked after a backend operation, which may have reported on the call in the meantime; a result
// that belongs to another call must not change the present one.
bool still_current(const sip_core_t *core, uint64_t generation,
		   uint64_t call_id)
{
	return core->call.call_id == call_id &&
	       core->call.runtime_generation == generation;
}

// Holds just the fields that accept, mute, reject and hang-up change before asking the backend.
// The sequence and revision are left out on purpose: they only go up, so a rollback is a further
// numbered change.
struct SavedCall {
	uint32_t state;
	uint32_t flags;
	uint32_t end_reason;
};

// A local action changed the state before the backend was asked; when the
// backend refuses, the call goes back to where it was and the refusal is
// reported with the action as cause.
sip_core_result_t roll_back(sip_core_t *core, uint64_t generation,
			    uint64_t call_id, const SavedCall &saved,
			    sip_core_result_t backend_result, uint32_t cause)
{
	const sip_core_result_t r = normalize(backend_result);
	sip_core_call_storage_t &c = core->call;
	// A terminal state reported by the backend during the operation wins over the rollback;
	// restoring the saved state would bring an ended call back to life. The refusal is still
	// returned to the caller.
	if (still_current(core, generation, call_id) &&
	    !call_terminal(c.state)) {
		const uint32_t failed_state = c.state;
		c.state = saved.state;
		c.flags = saved.flags;
		c.end_reason = saved.end_reason;
		// The event runs from the attempted state back to the saved one. For a refused accept that
		// is ACCEPTING to INCOMING, with the refusal as its result.
		emit_call_async(core, failed_state, saved.state, r, cause);
	}
	return r;
}

using CallOp = sip_core_result_t (*)(void *, sip_core_t *, uint64_t, uint64_t);

// The call state must be updated and published before this runs, since the backend receives the
// core and may report on the call from within the operation. The scope covers exactly the backend
// call and ends on return.
sip_core_result_t run_call_op(sip_core_t *core, CallOp op, uint64_t generation,
			      uint64_t call_id)
{
	OperationScope scope(core);
	return op(core->backend_context, core, generation, call_id);
}

sip_core_result_t run_dial(sip_core_t *core, uint64_t generation,
			   uint64_t call_id, const uint8_t *target,
			   uint32_t size)
{
	OperationScope scope(core);
	return core->call_ops.call_dial(core->backend_context, core, generation,
					call_id, target, size);
}

// The call ends or fails: no longer muted nor held by the backend.
sip_core_result_t close_call(sip_core_t *core, uint32_t new_state,
			     uint32_t end_reason, sip_core_result_t result,
			     uint32_t cause)
{
	sip_core_call_storage_t &c = core->call;
	const uint32_t old_state = c.state;
	c.end_reason = end_reason;
	c.flags &= ~SIP_CORE_CALL_FLAG_MUTED;
	// With this cleared, a runtime stop no longer asks the backend to hang up, and
	// sip_core_call_route_continue may dial again.
	c.backend_active = 0;
	c.result = result;
	c.state = new_state;
	return emit_call_async(core, old_state, new_state, result, cause);
}

// A dial the backend refused ends the new call; there is nothing to roll
// back to.
void fail_dial(sip_core_t *core, uint64_t generation, uint64_t call_id,
	       sip_core_result_t r)
{
	// If the backend already reported the end of the call before refusing the dial, that report
	// stands and no second failure is published.
	if (!still_current(core, generation, call_id) ||
	    call_terminal(core->call.state))
		return;
	close_call(core, SIP_CORE_CALL_STATE_FAILED, SIP_CORE_END_OTHER_FAILURE,
		   r, SIP_CORE_CALL_CAUSE_DIAL_FAILED);
}

// The call shows as ending here, for the reason given; true when its event
// was lost.
bool mark_ending_here(sip_core_t *core, uint32_t end_reason, uint32_t cause)
{
	sip_core_call_storage_t &c = core->call;
	const uint32_t old_state = c.state;
	c.state = SIP_CORE_CALL_STATE_ENDING;
	c.flags |= SIP_CORE_CALL_FLAG_LOCAL_END;
	c.end_reason = end_reason;
	return emit_call_async(core, old_state, SIP_CORE_CALL_STATE_ENDING, 0,
			       cause) == SIP_CORE_RESULT_EVENT_LOST;
}

// Ends the call from this side: it shows as ending before the backend is
// asked; a refusal restores the call.
sip_core_result_t end_call_here(sip_core_t *core, uint64_t expected_generation,
				uint64_t call_id, CallOp op,
				uint32_t end_reason, uint32_t cause)
{
	const sip_core_call_storage_t &c = core->call;
	// Copied before mark_ending_here runs, because c refers to the live storage and would show the
	// ending state afterwards.
	const SavedCall saved{c.state, c.flags, c.end_reason};
	const bool lost = mark_ending_here(core, end_reason, cause);
	const sip_core_result_t r =
		run_call_op(core, op, expected_generation, call_id);
	if (r != 0)
		return roll_back(core, expected_generation, call_id, saved, r,
				 cause);
	return success(core, lost);
}

bool is_dtmf_symbol(uint32_t s)
{
	return (s >= '0' && s <= '9') || s == '*' || s == '#';
}

bool is_lower_hex(uint8_t c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// --- call-set projection ----------------------------------------------

uint32_t lifecycle_of(uint32_t state)
{
	switch (state) {
	case SIP_CORE_CALL_STATE_INCOMING:
		return 3;
	case SIP_CORE_CALL_STATE_DIALING:
		return 2;
	case SIP_CORE_CALL_STATE_RINGING:
	case SIP_CORE_CALL_STATE_EARLY_MEDIA:
		return 3;
	case SIP_CORE_CALL_STATE_ACCEPTING:
		return 2;
	case SIP_CORE_CALL_STATE_ACTIVE:
		return 4;
	case SIP_CORE_CALL_STATE_ENDING:
		return 5;
	case SIP_CORE_CALL_STATE_ENDED:
		return 6;
	case SIP_CORE_CALL_STATE_FAILED:
		return 7;
	default:
		return 1;
	}
}

// Builds the complete picture from scratch each time instead of patching the last one, so no field
// can be left over from an earlier call. The graph revision and event sequence stay 0 here, and
// refresh fills them in.
void build_graph(const sip_core_t *core, sip_core_call_set_snapshot_v2_t &g)
{
	const sip_core_call_set_storage_v2_t &cs = core->call_set_v2;
	const sip_core_call_storage_t &c = core->call;
	// The whole record is zeroed, unused legs and padding included, because refresh compares it
	// byte by byte. Leftover bytes would look like a change and raise the revision for nothing.
	std::memset(&g, 0, sizeof(g));
	g.struct_size = sizeof(sip_core_call_set_snapshot_v2_t);
	g.abi_version = SIP_CORE_CALL_SET_ABI_VERSION;
	g.session = cs.session;
	g.account_id = (c.call_id != 0 && c.account_id != 0) ? c.account_id : 1;
	// Published one higher than stored, so revision 0 goes out as 1. This is why refresh already
	// stops at account_revision equal to kI64Max, while the other values may reach it.
	g.account_revision = core->account_revision + 1;
	g.runtime_generation = core->generation;
	g.selected_audio_leg = 0;
	// Without a call the graph is still valid: it has no legs and shows account 1.
	if (c.call_id == 0)
		return;
	g.leg_count = 1;
	sip_core_leg_v2_t &leg = g.legs[0];
	// The leg uses the same masked view as the v1 snapshot, so a pending reroute looks like
	// dialing to a bound session too.
	const ReportedState shown = reported_state(c);
	leg.struct_size = sizeof(sip_core_leg_v2_t);
	leg.abi_version = SIP_CORE_CALL_SET_ABI_VERSION;
	leg.call_id = c.call_id;
	leg.revision = c.revision;
	leg.role = 1;
	leg.direction = c.direction == SIP_CORE_CALL_DIRECTION_INCOMING ? 1 : 2;
	leg.lifecycle = lifecycle_of(shown.state);
	leg.local_hold = 1;
	leg.remote_hold = 0;
	leg.can_send = 0;
	leg.receive = 0;
	leg.admission = 1;
	leg.activity = 5;
	// A number that does not fit is left out entirely, as a shortened one would read as a
	// different number.
	const uint32_t label =
		c.caller_size <= sizeof(leg.display_label) ? c.caller_size : 0;
	leg.label_size = label;
	std::memcpy(leg.display_label, c.caller_id, label);
	leg.platform_op_id = 0;
	leg.runtime_generation = c.runtime_generation;
	leg.call_state = shown.state;
	leg.call_flags = c.flags | SIP_CORE_CALL_FLAG_CURRENT;
	leg.call_result = shown.result;
	leg.end_reason = shown.end_reason;
}

void wipe_call_set_ring(sip_core_call_set_storage_v2_t &cs)
{
	wipe(cs.events);
	cs.event_head = 0;
	cs.event_count = 0;
}

// Compares a freshly built graph with the last published one and publishes only a real difference,
// so it may be called as often as wanted. Each change raises the graph revision and the event
// sequence by one and queues the full graph, not a delta.
sip_core_result_t refresh(sip_core_t *core)
{
	sip_core_call_set_storage_v2_t &cs = core->call_set_v2;
	// Exhaustion is permanent: nothing in this code resets the mark, and it is tested before
	// bound, so the limit is reported even after an unbind.
	if (cs.exhausted)
		return SIP_CORE_RESULT_LIMIT_REACHED;
	if (!cs.bound)
		return 0;
	// The call-set interface accepts ids and revisions only up to kI64Max, so a larger value must
	// never be published. Better to stop the projection than to show a number that its reader
	// could not send back.
	if (core->account_revision >= kI64Max || core->generation > kI64Max ||
	    core->call.call_id > kI64Max || core->call.revision > kI64Max) {
		cs.exhausted = 1;
		return SIP_CORE_RESULT_LIMIT_REACHED;
	}
	sip_core_call_set_snapshot_v2_t g;
	build_graph(core, g);
	// The old counters are copied in before the comparison; with the zeros from build_graph each
	// call would look like a change.
	g.graph_revision = cs.current.graph_revision;
	g.event_sequence = cs.current.event_sequence;
	sip_core_result_t r = 0;
	if (std::memcmp(&g, &cs.current, sizeof(g)) != 0) {
		if (cs.current.graph_revision == kI64Max ||
		    cs.current.event_sequence == kI64Max) {
			cs.exhausted = 1;
			r = SIP_CORE_RESULT_LIMIT_REACHED;
		}
		else {
			g.graph_revision++;
			g.event_sequence++;
			cs.current = g;
			// Once an event is lost, the following ones are not queued either. If the ring is full
			// and the next change has sequence 41, the ring is emptied and the watermark becomes
			// 41; a change after that moves it to 42. The current graph is kept up to date
			// throughout, so one snapshot read repairs the gap.
			if (cs.loss_watermark != 0 ||
			    cs.event_count >= kRingSize) {
				wipe_call_set_ring(cs);
				cs.resync_required = 1;
				cs.loss_watermark = g.event_sequence;
			}
			else {
				cs.events[(cs.event_head + cs.event_count) %
					  kRingSize] = g;
				cs.event_count++;
			}
		}
	}
	wipe(g);
	return r;
}

// Compares the full session record, connection id included, so a handle from an earlier bind no
// longer matches after a new one.
bool same_session(const sip_core_t *core, const sip_core_session_v2_t *session)
{
	const sip_core_call_set_storage_v2_t &cs = core->call_set_v2;
	return cs.bound &&
	       std::memcmp(&cs.session, session, sizeof(*session)) == 0;
}

// A call-set record the caller filled in for this build's layout.
template <typename Record>
bool call_set_abi_matches(const Record *record)
{
	// Callers fill in both fields before the call, even for records that are only written to. A
	// mismatch is refused before anything is written, since the caller's buffer could be of
	// another size.
	return record->struct_size == sizeof(Record) &&
	       record->abi_version == SIP_CORE_CALL_SET_ABI_VERSION;
}

// The checks a read of the bound call set starts with, then the refresh
// the read sees.
template <typename Out>
sip_core_result_t begin_call_set_read(sip_core_t *core,
				      const sip_core_session_v2_t *session,
				      const Out *out)
{
	if (core == nullptr || session == nullptr || out == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (!call_set_abi_matches(out))
		return SIP_CORE_RESULT_UNSUPPORTED_ABI;
	if (!same_session(core, session))
		return SIP_CORE_RESULT_STALE_GENERATION;
	// Refreshing before the read picks up changes that made no event of their own, such as a new
	// core generation or account revision.
	return refresh(core);
}

bool positive_id(uint64_t v)
{
	return v >= 1 && v <= kI64Max;
}

// Decides whether a reused request id is a true repeat. The session is left out because it changes
// with each bind while stored requests outlive it. The target sizes are compared before the bytes,
// so memcmp stays within a length that both records share.
bool same_request(const sip_core_command_v2_t &a,
		  const sip_core_command_v2_t &b)
{
	return a.offer_id == b.offer_id &&
	       a.expected_graph_revision == b.expected_graph_revision &&
	       a.call_id == b.call_id && a.call_revision == b.call_revision &&
	       a.transfer_id == b.transfer_id &&
	       a.transfer_revision == b.transfer_revision && a.kind == b.kind &&
	       a.target_size == b.target_size &&
	       std::memcmp(a.target, b.target, a.target_size) == 0;
}

// Takes the session from storage and the ids from the command, so a refused command can still be
// matched to its request.
void fill_receipt(const sip_core_t *core, const sip_core_command_v2_t &command,
		  uint32_t status, uint32_t refusal, sip_core_receipt_v2_t &out)
{
	std::memset(&out, 0, sizeof(out));
	out.struct_size = sizeof(sip_core_receipt_v2_t);
	out.abi_version = SIP_CORE_CALL_SET_ABI_VERSION;
	out.session = core->call_set_v2.session;
	out.request_id = command.request_id;
	out.offer_id = command.offer_id;
	out.accepted_event_sequence = 0;
	out.status = status;
	out.refusal = refusal;
}

} // namespace

extern "C" {

// --- call commands ----------------------------------------------------

sip_core_result_t sip_core_call_dial(
	sip_core_t *core, uint64_t expected_generation, const uint8_t *target,
	uint32_t target_size, uint32_t policy_flags, uint64_t *out_call_id)
{
	if (out_call_id == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	*out_call_id = 0;
	// The output is zeroed ahead of the remaining checks, so any later refusal leaves 0 and not an
	// old id.
	if (core == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (session_bound_outside_dispatch(core) ||
	    core->backend_operation_active)
		return SIP_CORE_RESULT_INVALID_STATE;
	if (expected_generation != core->generation)
		return SIP_CORE_RESULT_STALE_GENERATION;
	if (core->state != SIP_CORE_STATE_RUNNING)
		return SIP_CORE_RESULT_INVALID_STATE;
	// Two different errors: a value above the known policy is a malformed argument, while a lower
	// one is well formed but lacks the policy that dialing requires.
	if (policy_flags > SIP_CORE_DIAL_POLICY_REQUIRED)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (policy_flags != SIP_CORE_DIAL_POLICY_REQUIRED)
		return SIP_CORE_RESULT_CALL_POLICY_REQUIRED;
	if (sip_core_validate_dial_target(target, target_size) != 0)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (!core->call_backend_attached)
		return SIP_CORE_RESULT_BACKEND_UNAVAILABLE;
	sip_core_call_storage_t &c = core->call;
	// During a pending reroute the stored state may already be terminal, so call_live alone would
	// let a new call overwrite the one about to be dialed again.
	if (call_live(c.state) || c.route_pending)
		return SIP_CORE_RESULT_CALL_BUSY;
	sip_core_result_t r = call_preflight(core);
	if (r != 0)
		return r;

	// Works on a private copy of the target with a spare zero byte at the end, so a target of
	// SIP_CORE_MAX_DIAL_TARGET bytes is still terminated. Both ways out wipe the copy, since it
	// holds the dialed number.
	uint8_t copy[SIP_CORE_MAX_DIAL_TARGET + 1] = {0};
	std::memcpy(copy, target, target_size);
	if (id_limit_reached(core)) {
		wipe(copy);
		return SIP_CORE_RESULT_LIMIT_REACHED;
	}
	begin_call(core, SIP_CORE_CALL_STATE_DIALING,
		   SIP_CORE_CALL_DIRECTION_OUTGOING);
	// Kept in locals because the storage may change while the backend dials; fail_dial needs the
	// identity of this call to tell whether it is still the current one.
	const uint64_t call_id = c.call_id;
	const uint64_t generation = c.runtime_generation;
	emit_call_command(core, SIP_CORE_CALL_STATE_NONE,
			  SIP_CORE_CALL_STATE_DIALING,
			  SIP_CORE_CALL_CAUSE_DIAL);
	*out_call_id = call_id;
	// The call is already published as DIALING and its id handed out at this point. A refused dial
	// therefore returns an error and still leaves a valid id, for a call that shows as FAILED.
	r = run_dial(core, generation, call_id, copy, target_size);
	wipe(copy);
	if (r != 0) {
		r = normalize(r);
		fail_dial(core, generation, call_id, r);
		return r;
	}
	return success(core, false);
}

sip_core_result_t sip_core_call_accept(sip_core_t *core,
				       uint64_t expected_generation,
				       uint64_t call_id)
{
	if (core == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	sip_core_result_t r = common_checks(core, expected_generation, call_id);
	if (r != 0)
		return r;
	sip_core_call_storage_t &c = core->call;
	if (c.direction != SIP_CORE_CALL_DIRECTION_INCOMING)
		return SIP_CORE_RESULT_INVALID_STATE;
	// Accepting twice is harmless: a second request while the first is under way or done succeeds
	// without asking the backend again.
	if (c.state == SIP_CORE_CALL_STATE_ACCEPTING ||
	    c.state == SIP_CORE_CALL_STATE_ACTIVE)
		return success(core, false);
	if (c.state != SIP_CORE_CALL_STATE_INCOMING)
		return SIP_CORE_RESULT_INVALID_STATE;
	r = call_preflight(core);
	if (r != 0)
		return r;
	const SavedCall saved{c.state, c.flags, c.end_reason};
	c.state = SIP_CORE_CALL_STATE_ACCEPTING;
	c.flags |= SIP_CORE_CALL_FLAG_ACCEPT_REQUESTED;
	emit_call_command(core, SIP_CORE_CALL_STATE_INCOMING,
			  SIP_CORE_CALL_STATE_ACCEPTING,
			  SIP_CORE_CALL_CAUSE_ACCEPT);
	// ACCEPTING only says that the backend was asked. The move to ACTIVE comes from
	// sip_core_backend_call_active.
	r = run_call_op(core, core->call_ops.call_accept, expected_generation,
			call_id);
	if (r != 0)
		return roll_back(core, expected_generation, call_id, saved, r,
				 SIP_CORE_CALL_CAUSE_ACCEPT);
	return success(core, false);
}

sip_core_result_t sip_core_call_reject(sip_core_t *core,
				       uint64_t expected_generation,
				       uint64_t call_id)
{
	if (core == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	sip_core_result_t r = common_checks(core, expected_generation, call_id);
	if (r != 0)
		return r;
	sip_core_call_storage_t &c = core->call;
	const bool closing = c.state == SIP_CORE_CALL_STATE_ENDING ||
			     call_terminal(c.state);
	// A repeated reject succeeds if this side ended the call. A call closed by the remote side or
	// by a failure has no LOCAL_END and gives INVALID_STATE.
	if (closing && (c.flags & SIP_CORE_CALL_FLAG_LOCAL_END))
		return success(core, false);
	if (closing || c.state != SIP_CORE_CALL_STATE_INCOMING)
		return SIP_CORE_RESULT_INVALID_STATE;
	return end_call_here(core, expected_generation, call_id,
			     core->call_ops.call_reject,
			     SIP_CORE_END_REJECTED_HERE,
			     SIP_CORE_CALL_CAUSE_REJECT);
}

sip_core_result_t sip_core_call_hangup(sip_core_t *core,
				       uint64_t expected_generation,
				       uint64_t call_id)
{
	if (core == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	sip_core_result_t r = common_checks(core, expected_generation, call_id);
	if (r != 0)
		return r;
	sip_core_call_storage_t &c = core->call;
	// Read first, because the flag decides between two answers for a closed call: quiet success if
	// it was ended here, INVALID_STATE if it was not.
	const bool local_end = (c.flags & SIP_CORE_CALL_FLAG_LOCAL_END) != 0;
	if ((c.state == SIP_CORE_CALL_STATE_ENDING || call_terminal(c.state)) &&
	    local_end)
		return success(core, false);
	if (call_terminal(c.state) || !call_live(c.state))
		return SIP_CORE_RESULT_INVALID_STATE;
	return end_call_here(core, expected_generation, call_id,
			     core->call_ops.call_hangup,
			     SIP_CORE_END_HUNG_UP_HERE,
			     SIP_CORE_CALL_CAUSE_HANGUP);
}

sip_core_result_t sip_core_call_set_muted(sip_core_t *core,
					  uint64_t expected_generation,
					  uint64_t call_id, uint32_t muted)
{
	if (core == nullptr || muted > 1)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	// Uses the shorter check and tests the backend further down, so a call that is not active
	// gives INVALID_STATE even when no backend is attached.
	sip_core_result_t r =
		checks_until_running(core, expected_generation, call_id);
	if (r != 0)
		return r;
	sip_core_call_storage_t &c = core->call;
	if (c.state != SIP_CORE_CALL_STATE_ACTIVE)
		return SIP_CORE_RESULT_INVALID_STATE;
	if (!core->call_backend_attached)
		return SIP_CORE_RESULT_BACKEND_UNAVAILABLE;
	const bool is_muted = (c.flags & SIP_CORE_CALL_FLAG_MUTED) != 0;
	// No change means no event and no backend call.
	if (is_muted == (muted == 1))
		return success(core, false);
	// Taken before the MUTED bit flips, so a backend refusal brings back the earlier flag and the
	// display does not claim a mute that is not in force.
	const SavedCall saved{c.state, c.flags, c.end_reason};
	bool lost = false;
	if (muted) {
		// Muting protects the user's privacy and is never refused for
		// lack of event room.
		c.flags |= SIP_CORE_CALL_FLAG_MUTED;
		lost = emit_call_async(core, SIP_CORE_CALL_STATE_ACTIVE,
				       SIP_CORE_CALL_STATE_ACTIVE, 0,
				       SIP_CORE_CALL_CAUSE_MUTE) ==
		       SIP_CORE_RESULT_EVENT_LOST;
	}
	else {
		// Unmuting, unlike muting, can wait: with a loss pending or a full ring it is refused
		// here, before the flag changes, and the call stays muted.
		r = call_preflight(core);
		if (r != 0)
			return r;
		c.flags &= ~SIP_CORE_CALL_FLAG_MUTED;
		// The state is ACTIVE on both sides of this event; the change shows only in its flags.
		emit_call_command(core, SIP_CORE_CALL_STATE_ACTIVE,
				  SIP_CORE_CALL_STATE_ACTIVE,
				  SIP_CORE_CALL_CAUSE_MUTE);
	}
	{
		OperationScope scope(core);
		r = core->call_ops.call_set_muted(core->backend_context, core,
						  expected_generation, call_id,
						  muted);
	}
	if (r != 0)
		return roll_back(core, expected_generation, call_id, saved, r,
				 SIP_CORE_CALL_CAUSE_MUTE);
	return success(core, lost);
}

sip_core_result_t sip_core_call_send_dtmf(sip_core_t *core,
					  uint64_t expected_generation,
					  uint64_t call_id, uint32_t symbol)
{
	if (core == nullptr || !is_dtmf_symbol(symbol))
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	sip_core_result_t r =
		checks_until_running(core, expected_generation, call_id);
	if (r != 0)
		return r;
	// Tones are sent only while the caller's view of the call is up to date; after a loss it has
	// to read a snapshot first.
	if (any_loss_pending(core))
		return SIP_CORE_RESULT_EVENT_RESYNC_REQUIRED;
	if (core->call.state != SIP_CORE_CALL_STATE_ACTIVE)
		return SIP_CORE_RESULT_INVALID_STATE;
	if (!core->call_backend_attached)
		return SIP_CORE_RESULT_BACKEND_UNAVAILABLE;
	{
		OperationScope scope(core);
		r = core->call_ops.call_send_dtmf(core->backend_context, core,
						  expected_generation, call_id,
						  symbol);
	}
	// A tone changes nothing in the stored call, so there is no event to queue and nothing to roll
	// back; the backend's answer is the whole result.
	return normalize(r);
}

sip_core_result_t sip_core_call_snapshot(sip_core_t *core,
					 sip_core_call_snapshot_v1_t *out)
{
	if (core == nullptr || out == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (session_bound_outside_dispatch(core))
		return SIP_CORE_RESULT_INVALID_STATE;
	sip_core_call_storage_t &c = call_of(core);
	const ReportedState shown = reported_state(c);
	std::memset(out, 0, sizeof(*out));
	out->struct_size = sizeof(sip_core_call_snapshot_v1_t);
	out->abi_version = 1;
	// Before the first call the call's own generation has no meaning, so the core's is reported.
	out->runtime_generation = c.call_id != 0 ? c.runtime_generation
						 : core->generation;
	out->call_id = c.call_id;
	out->last_sequence = c.sequence;
	out->call_revision = c.revision;
	out->dropped_events = c.dropped_events;
	out->state = shown.state;
	out->direction = c.direction;
	out->pending_events = c.event_count;
	// The loss mark is reported in this snapshot and cleared a few lines below, so it shows once.
	// Reading the snapshot is how a v1 reader acknowledges a loss and gets events flowing again.
	out->flags = reporting_flags(c) |
		     (c.event_loss_pending
			      ? SIP_CORE_CALL_FLAG_EVENT_LOSS_PENDING
			      : 0);
	out->result = shown.result;
	out->end_reason = shown.end_reason;
	c.event_loss_pending = 0;
	return 0;
}

sip_core_result_t sip_core_call_next_event(sip_core_t *core,
					   sip_core_call_event_v1_t *out)
{
	if (core == nullptr || out == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (session_bound_outside_dispatch(core))
		return SIP_CORE_RESULT_INVALID_STATE;
	std::memset(out, 0, sizeof(*out));
	sip_core_call_storage_t &c = core->call;
	// The loss is reported on each call until a snapshot clears it, and it comes before NO_EVENT,
	// so a reader cannot mistake the emptied ring for a quiet one.
	if (c.event_loss_pending)
		return SIP_CORE_RESULT_EVENT_LOST;
	if (c.event_count == 0)
		return SIP_CORE_RESULT_NO_EVENT;
	sip_core_call_event_v1_t &slot = c.events[c.event_head];
	*out = slot;
	// The slot is cleared once it has been copied, so a delivered event does not linger in the
	// ring until it is overwritten.
	wipe(slot);
	c.event_head = (c.event_head + 1) % kRingSize;
	c.event_count--;
	return 0;
}

sip_core_result_t sip_core_call_caller_id(sip_core_t *core,
					  uint64_t expected_generation,
					  uint64_t call_id,
					  sip_core_caller_id_v1_t *out)
{
	if (out == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	std::memset(out, 0, sizeof(*out));
	if (core == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (session_bound_outside_dispatch(core))
		return SIP_CORE_RESULT_INVALID_STATE;
	const sip_core_call_storage_t &c = core->call;
	// Only the call's own generation is compared, and the core need not be running, so the number
	// of a finished call can be read until it is forgotten or replaced.
	if (expected_generation != c.runtime_generation)
		return SIP_CORE_RESULT_STALE_GENERATION;
	if (call_id == 0 || call_id != c.call_id)
		return SIP_CORE_RESULT_STALE_CALL;
	out->struct_size = sizeof(sip_core_caller_id_v1_t);
	out->abi_version = 1;
	out->runtime_generation = c.runtime_generation;
	out->call_id = c.call_id;
	out->presentation = c.caller_presentation;
	// If neither branch applies, the record goes back with flags 0 and no value: the call is known
	// but its number is not. The size test keeps the copy inside the output record.
	if (c.caller_presentation == SIP_CORE_PRESENTATION_NUMBER &&
	    c.caller_size <= sizeof(out->value)) {
		out->flags = 0x3;
		out->value_size = c.caller_size;
		std::memcpy(out->value, c.caller_id, c.caller_size);
	}
	else if (c.caller_presentation == SIP_CORE_PRESENTATION_WITHHELD) {
		out->flags = 0x1;
	}
	return 0;
}

sip_core_result_t sip_core_call_forget_caller_id(sip_core_t *core,
						 uint64_t expected_generation,
						 uint64_t call_id)
{
	if (core == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (session_bound_outside_dispatch(core) ||
	    core->backend_operation_active)
		return SIP_CORE_RESULT_INVALID_STATE;
	sip_core_call_storage_t &c = core->call;
	if (expected_generation != c.runtime_generation)
		return SIP_CORE_RESULT_STALE_GENERATION;
	if (call_id == 0 || call_id != c.call_id)
		return SIP_CORE_RESULT_STALE_CALL;
	sip_core_result_t r = 0;
	// The revision goes up only if there was something to forget, so repeated requests do not look
	// like changes. No v1 event is queued; a v1 reader notices the higher revision in its next
	// snapshot.
	if (c.caller_presentation != 0 || c.caller_size != 0) {
		wipe_identity(c);
		if (c.revision == kU64Max) {
			record_call_loss(c);
			r = SIP_CORE_RESULT_EVENT_LOST;
		}
		else {
			c.revision++;
		}
	}
	// Needed because wiping the number also empties the leg's label, and the projection still
	// holds the old one until it is refreshed.
	sip_core_call_set_changed_v2(core);
	return r;
}

// --- backend call reports ---------------------------------------------

sip_core_result_t sip_core_backend_call_incoming(
	sip_core_t *core, uint64_t generation, uint32_t presentation,
	const uint8_t *caller, uint32_t caller_size, uint64_t *out_call_id)
{
	if (out_call_id == nullptr || core == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	*out_call_id = 0;
	if (generation != core->generation)
		return SIP_CORE_RESULT_STALE_GENERATION;
	if (core->state != SIP_CORE_STATE_RUNNING)
		return SIP_CORE_RESULT_INVALID_STATE;
	sip_core_call_storage_t &c = core->call;
	// A second caller is turned away, since there is room for one call. A pending reroute counts
	// as busy even though its first attempt may have ended.
	if (call_live(c.state) || c.route_pending)
		return SIP_CORE_RESULT_CALL_BUSY;
	if (!core->call_backend_attached)
		return SIP_CORE_RESULT_BACKEND_UNAVAILABLE;
	if (id_limit_reached(core))
		return SIP_CORE_RESULT_LIMIT_REACHED;
	// Values outside the known range are treated as no identity, so an odd report still lets the
	// call ring.
	if (presentation >= 3)
		presentation = SIP_CORE_PRESENTATION_NONE;
	begin_call(core, SIP_CORE_CALL_STATE_INCOMING,
		   SIP_CORE_CALL_DIRECTION_INCOMING);
	// A number that fails validation is dropped without refusing the call: it is announced with no
	// identity flags, and the caller id stays empty.
	if (presentation == SIP_CORE_PRESENTATION_WITHHELD) {
		c.caller_presentation = SIP_CORE_PRESENTATION_WITHHELD;
		c.flags |= SIP_CORE_CALL_FLAG_NUMBER_WITHHELD |
			   SIP_CORE_CALL_FLAG_IDENTITY_RESOLVED;
	}
	else if (presentation == SIP_CORE_PRESENTATION_NUMBER &&
		 caller_size <= SIP_CORE_MAX_DIAL_TARGET &&
		 sip_core_validate_dial_target(caller, caller_size) == 0) {
		std::memcpy(c.caller_id, caller, caller_size);
		c.caller_size = caller_size;
		c.caller_presentation = SIP_CORE_PRESENTATION_NUMBER;
		c.flags |= SIP_CORE_CALL_FLAG_NUMBER_PRESENT |
			   SIP_CORE_CALL_FLAG_IDENTITY_RESOLVED;
	}
	// Unlike an outgoing dial there is no preflight, so a full ring cannot hide a ringing call.
	// The id is handed out even when the result is EVENT_LOST, so a backend must not read that
	// result as a rejected call.
	const sip_core_result_t r = emit_call_async(
		core, SIP_CORE_CALL_STATE_NONE, SIP_CORE_CALL_STATE_INCOMING, 0,
		SIP_CORE_CALL_CAUSE_INCOMING);
	*out_call_id = c.call_id;
	return r;
}

// Progress is accepted only while the core runs, and only for the current call of the current
// generation, so late reports about an earlier call are refused.
static sip_core_result_t progress_checks(sip_core_t *core, uint64_t generation,
					 uint64_t call_id)
{
	if (core == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (generation != core->generation ||
	    generation != core->call.runtime_generation)
		return SIP_CORE_RESULT_STALE_GENERATION;
	if (call_id == 0 || call_id != core->call.call_id)
		return SIP_CORE_RESULT_STALE_CALL;
	if (core->state != SIP_CORE_STATE_RUNNING)
		return SIP_CORE_RESULT_INVALID_STATE;
	return 0;
}

static sip_core_result_t progress_to(sip_core_t *core, uint32_t new_state,
				     uint32_t cause)
{
	sip_core_call_storage_t &c = core->call;
	const uint32_t old_state = c.state;
	c.state = new_state;
	c.result = 0;
	c.end_reason = 0;
	return emit_call_async(core, old_state, new_state, 0, cause);
}

sip_core_result_t sip_core_backend_call_ringing(sip_core_t *core,
						uint64_t generation,
						uint64_t call_id)
{
	sip_core_result_t r = progress_checks(core, generation, call_id);
	if (r != 0)
		return r;
	const sip_core_call_storage_t &c = core->call;
	if (c.direction != SIP_CORE_CALL_DIRECTION_OUTGOING)
		return SIP_CORE_RESULT_INVALID_STATE;
	switch (c.state) {
	case SIP_CORE_CALL_STATE_DIALING:
		return progress_to(core, SIP_CORE_CALL_STATE_RINGING,
				   SIP_CORE_CALL_CAUSE_RINGING);
	// The call may already be further along when this report arrives. Saying yes without a change
	// keeps it from stepping back, for example from EARLY_MEDIA to RINGING.
	case SIP_CORE_CALL_STATE_RINGING:
	case SIP_CORE_CALL_STATE_EARLY_MEDIA:
	case SIP_CORE_CALL_STATE_ACTIVE:
		return 0;
	default:
		return SIP_CORE_RESULT_INVALID_STATE;
	}
}

sip_core_result_t sip_core_backend_call_early_media(sip_core_t *core,
						    uint64_t generation,
						    uint64_t call_id)
{
	sip_core_result_t r = progress_checks(core, generation, call_id);
	if (r != 0)
		return r;
	const sip_core_call_storage_t &c = core->call;
	if (c.direction != SIP_CORE_CALL_DIRECTION_OUTGOING)
		return SIP_CORE_RESULT_INVALID_STATE;
	switch (c.state) {
	// Early media may follow dialing directly; a ringing report in between is not required.
	case SIP_CORE_CALL_STATE_DIALING:
	case SIP_CORE_CALL_STATE_RINGING:
		return progress_to(core, SIP_CORE_CALL_STATE_EARLY_MEDIA,
				   SIP_CORE_CALL_CAUSE_EARLY_MEDIA);
	case SIP_CORE_CALL_STATE_EARLY_MEDIA:
	case SIP_CORE_CALL_STATE_ACTIVE:
		return 0;
	default:
		return SIP_CORE_RESULT_INVALID_STATE;
	}
}

sip_core_result_t sip_core_backend_call_active(sip_core_t *core,
					       uint64_t generation,
					       uint64_t call_id)
{
	sip_core_result_t r = progress_checks(core, generation, call_id);
	if (r != 0)
		return r;
	// Serves both directions: outgoing calls arrive from DIALING, RINGING or EARLY_MEDIA, incoming
	// ones only from ACCEPTING. A call still in INCOMING is refused, so it cannot become active
	// before it has been accepted here.
	switch (core->call.state) {
	case SIP_CORE_CALL_STATE_DIALING:
	case SIP_CORE_CALL_STATE_RINGING:
	case SIP_CORE_CALL_STATE_EARLY_MEDIA:
	case SIP_CORE_CALL_STATE_ACCEPTING:
		return progress_to(core, SIP_CORE_CALL_STATE_ACTIVE,
				   SIP_CORE_CALL_CAUSE_ACTIVE);
	case SIP_CORE_CALL_STATE_ACTIVE:
		return 0;
	default:
		return SIP_CORE_RESULT_INVALID_STATE;
	}
}

static sip_core_result_t close_checks(sip_core_t *core, uint64_t generation,
				      uint64_t call_id)
{
	if (core == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (generation != core->generation ||
	    generation != core->call.runtime_generation)
		return SIP_CORE_RESULT_STALE_GENERATION;
	if (call_id == 0 || call_id != core->call.call_id)
		return SIP_CORE_RESULT_STALE_CALL;
	// Wider than progress_checks: a call must still be able to close while the core is stopping or
	// has failed, or it would stay open with nobody left to end it.
	if (core->state != SIP_CORE_STATE_RUNNING &&
	    core->state != SIP_CORE_STATE_STOPPING &&
	    core->state != SIP_CORE_STATE_FAILED)
		return SIP_CORE_RESULT_INVALID_STATE;
	return 0;
}

sip_core_result_t sip_core_backend_call_ended(sip_core_t *core,
					      uint64_t generation,
					      uint64_t call_id,
					      uint32_t end_reason)
{
	sip_core_result_t r = close_checks(core, generation, call_id);
	if (r != 0)
		return r;
	if (!((end_reason >= 1 && end_reason <= 4) ||
	      end_reason == SIP_CORE_END_RUNTIME_STOP))
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	// The first end report wins; a repeat is accepted without a new event. The reason is checked
	// earlier, so a repeat with an invalid reason is still refused.
	if (call_terminal(core->call.state))
		return 0;
	return close_call(core, SIP_CORE_CALL_STATE_ENDED, end_reason, 0,
			  SIP_CORE_CALL_CAUSE_BACKEND_ENDED);
}

sip_core_result_t sip_core_backend_call_failed(sip_core_t *core,
					       uint64_t generation,
					       uint64_t call_id,
					       uint32_t end_reason,
					       sip_core_result_t safe_error)
{
	sip_core_result_t r = close_checks(core, generation, call_id);
	if (r != 0)
		return r;
	if (!((end_reason >= 5 && end_reason <= 14) ||
	      end_reason == SIP_CORE_END_ADDRESS_INCOMPLETE ||
	      end_reason == SIP_CORE_END_NO_MEDIA))
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	// A failure reported after the call has closed does not overwrite the recorded reason, which
	// keeps a hang-up from turning into an error afterwards.
	if (call_terminal(core->call.state))
		return 0;
	return close_call(core, SIP_CORE_CALL_STATE_FAILED, end_reason,
			  normalize(safe_error),
			  SIP_CORE_CALL_CAUSE_BACKEND_FAILED);
}

sip_core_result_t sip_core_call_request_runtime_stop(sip_core_t *core)
{
	if (core == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	sip_core_call_storage_t &c = core->call;
	// The runtime is going away: the caller's number is not kept for it.
	wipe_identity(c);
	if (c.call_id == 0 || !call_live(c.state))
		return 0;
	bool lost = false;
	// A call already on its way out keeps its first reason; a hang-up by the user is not
	// relabelled as a runtime stop.
	if (c.state != SIP_CORE_CALL_STATE_ENDING)
		lost = mark_ending_here(core, SIP_CORE_END_RUNTIME_STOP,
					SIP_CORE_CALL_CAUSE_RUNTIME_STOP);
	if (c.backend_active && core->call_backend_attached) {
		const sip_core_result_t r =
			run_call_op(core, core->call_ops.call_hangup,
				    core->generation, c.call_id);
		// There is no rollback here, in contrast to end_call_here: the runtime is stopping, so the
		// call stays in ENDING even if the backend refuses.
		if (r != 0)
			return normalize(r);
	}
	return success(core, lost);
}

// The last resort after a stop: closes the call without asking the backend. Calling it again is
// harmless, because a closed call gets no second event.
void sip_core_call_force_runtime_stopped(sip_core_t *core)
{
	if (core == nullptr)
		return;
	sip_core_call_storage_t &c = core->call;
	if (c.call_id != 0 && !call_terminal(c.state)) {
		// Done before closing, so the graph published by close_call no longer carries the caller's
		// number.
		wipe_identity(c);
		close_call(core, SIP_CORE_CALL_STATE_ENDED,
			   SIP_CORE_END_RUNTIME_STOP, 0,
			   SIP_CORE_CALL_CAUSE_RUNTIME_STOP);
	}
	c.flags &= ~SIP_CORE_CALL_FLAG_MUTED;
	c.backend_active = 0;
	wipe_identity(c);
}

sip_core_result_t sip_core_backend_call_hangup_owned(sip_core_t *core,
						     uint64_t generation,
						     uint64_t call_id)
{
	if (core == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	// With a session bound, a direct hang-up would be refused as coming from outside the dispatch.
	// The request is therefore packed as a control record in the bound session's name; hang-up is
	// among the kinds allowed even while a resync is due.
	if (!core->call_set_v2.bound)
		return sip_core_call_hangup(core, generation, call_id);
	sip_core_control_v2_t control{};
	control.struct_size = sizeof(sip_core_control_v2_t);
	control.abi_version = SIP_CORE_CALL_SET_ABI_VERSION;
	control.session = core->call_set_v2.session;
	control.runtime_generation = generation;
	control.call_id = call_id;
	control.kind = SIP_CORE_CONTROL_HANGUP;
	uint64_t ignored_id = 0;
	sip_core_caller_id_v1_t ignored_caller{};
	const sip_core_result_t r = sip_core_call_control_v2(
		core, &control, &ignored_id, &ignored_caller);
	wipe(control);
	wipe(ignored_caller);
	return r;
}

// --- account and reroute (internal) ------------------------------------

sip_core_result_t sip_core_call_next_account_internal(sip_core_t *core,
						      uint32_t account_id)
{
	if (core == nullptr || account_id > SIP_CORE_MAX_ACCOUNT_ID)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	// Only stored for now: the next begin_call takes it, whether that call is incoming or
	// outgoing, and 0 asks for the default account.
	core->call.next_account_id = account_id;
	return 0;
}

uint32_t sip_core_call_account_internal(const sip_core_t *core,
					uint64_t call_id)
{
	if (core == nullptr || call_id == 0 || call_id != core->call.call_id)
		return 0;
	return core->call.account_id;
}

// Accepts an optional leading plus and then 9 to 15 digits, nothing else. The plus does not count:
// a plus with 8 digits fails, a plus with 9 passes. The scan stops at the sixteenth digit, so an
// overlong text is not read to its end.
int sip_core_city_number_valid(const char *text)
{
	if (text == nullptr)
		return 0;
	size_t i = text[0] == '+' ? 1 : 0;
	size_t digits = 0;
	for (; text[i] != '\0'; ++i) {
		if (text[i] < '0' || text[i] > '9')
			return 0;
		if (++digits > 15)
			return 0;
	}
	return digits >= 9 ? 1 : 0;
}

// First step of a reroute: from here on an end of the call is hidden behind DIALING, until
// sip_core_call_route_continue dials the city number or sip_core_call_route_cancel gives up. It
// must run before the first attempt ends, as a terminal state is refused.
sip_core_result_t sip_core_call_route_prepare(sip_core_t *core,
					      uint64_t generation,
					      uint64_t call_id, uint32_t manual)
{
	if (core == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	sip_core_call_storage_t &c = core->call;
	// A manual reroute starts from an active call, an automatic one from an outgoing call that is
	// still dialing or ringing.
	const bool state_ok =
		manual ? c.state == SIP_CORE_CALL_STATE_ACTIVE
		       : (c.state == SIP_CORE_CALL_STATE_DIALING ||
			  c.state == SIP_CORE_CALL_STATE_RINGING);
	if (generation != core->generation ||
	    generation != c.runtime_generation || call_id == 0 ||
	    call_id != c.call_id || core->state != SIP_CORE_STATE_RUNNING ||
	    c.direction != SIP_CORE_CALL_DIRECTION_OUTGOING || c.route_used ||
	    (c.flags & SIP_CORE_CALL_FLAG_LOCAL_END) || !state_ok)
		return SIP_CORE_RESULT_INVALID_STATE;
	c.route_pending = 1;
	// Stays set until the next begin_call, even if the reroute is cancelled, so a call is rerouted
	// at most once and cannot loop.
	c.route_used = 1;
	return 0;
}

void sip_core_call_route_cancel(sip_core_t *core, uint64_t generation,
				uint64_t call_id)
{
	if (core == nullptr)
		return;
	sip_core_call_storage_t &c = core->call;
	if (generation != c.runtime_generation || call_id == 0 ||
	    call_id != c.call_id || !c.route_pending)
		return;
	// Cleared before close_call, otherwise the closing event would itself be shown as DIALING. If
	// the first attempt is still alive, clearing the mark is all that is needed and its later end
	// is reported normally.
	c.route_pending = 0;
	if (call_terminal(c.state))
		close_call(core, SIP_CORE_CALL_STATE_ENDED,
			   SIP_CORE_END_HUNG_UP_HERE, 0,
			   SIP_CORE_CALL_CAUSE_HANGUP);
}

sip_core_result_t sip_core_call_route_continue(sip_core_t *core,
					       uint64_t generation,
					       uint64_t call_id,
					       const char *city_number)
{
	if (core == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	sip_core_call_storage_t &c = core->call;
	// The first attempt must be fully over, both in the stored state and at the backend, before
	// the second dial. A refusal here changes nothing: the reroute stays pending, so it can be
	// tried again or cancelled.
	if (!c.route_pending || !sip_core_city_number_valid(city_number) ||
	    generation != core->generation ||
	    generation != c.runtime_generation || call_id == 0 ||
	    call_id != c.call_id || core->state != SIP_CORE_STATE_RUNNING ||
	    !call_terminal(c.state) || c.backend_active ||
	    core->backend_operation_active || !core->call_backend_attached)
		return SIP_CORE_RESULT_INVALID_STATE;
	uint8_t city[SIP_CORE_CITY_NUMBER_MAX + 1] = {0};
	const uint32_t size = static_cast<uint32_t>(std::strlen(city_number));
	// The check above admits at most 16 characters, a plus and 15 digits, so with the terminator
	// up to 17 bytes are copied.
	std::memcpy(city, city_number, size + 1);
	c.route_pending = 0;
	c.state = SIP_CORE_CALL_STATE_DIALING;
	// Sets the flags afresh, so nothing from the first attempt, such as MUTED, carries over. The
	// call id stays the same, which is why begin_call is not used: to the caller this is still one
	// call.
	c.flags = SIP_CORE_CALL_FLAG_CURRENT;
	c.result = 0;
	c.end_reason = 0;
	c.backend_active = 1;
	// Goes from DIALING to DIALING because the end of the first attempt was never shown. A lost
	// event does not stop the dial; the loss stays recorded for the next reader.
	emit_call_async(core, SIP_CORE_CALL_STATE_DIALING,
			SIP_CORE_CALL_STATE_DIALING, 0,
			SIP_CORE_CALL_CAUSE_DIAL);
	sip_core_result_t r = run_dial(core, generation, call_id, city, size);
	wipe(city);
	if (r != 0) {
		r = normalize(r);
		fail_dial(core, generation, call_id, r);
	}
	return r;
}

// --- call-set v2 ------------------------------------------------------

sip_core_result_t sip_core_call_set_changed_v2(sip_core_t *core)
{
	if (core == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	return refresh(core);
}

// Sets the identity that each later session carries. It can be set once per core storage; a second
// attempt is refused, so sessions already handed out keep their meaning.
sip_core_result_t sip_core_call_set_identity_v2(sip_core_t *core,
						const uint8_t *identity)
{
	if (core == nullptr || identity == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	sip_core_call_set_storage_v2_t &cs = core->call_set_v2;
	if (core->backend_operation_active || cs.identity_set)
		return SIP_CORE_RESULT_INVALID_STATE;
	for (uint32_t i = 0; i < SIP_CORE_CALL_SET_IDENTITY_SIZE; ++i) {
		// Dashes are required at positions 8, 13, 18 and 23, as in the text form of a UUID, with
		// lower-case hex digits elsewhere. Everything is checked before the session is written, so
		// a bad identity leaves it untouched.
		const bool dash_position = i == 8 || i == 13 || i == 18 ||
					   i == 23;
		if (dash_position ? identity[i] != '-'
				  : !is_lower_hex(identity[i]))
			return SIP_CORE_RESULT_INVALID_ARGUMENT;
	}
	std::memset(&cs.session, 0, sizeof(cs.session));
	cs.session.struct_size = sizeof(sip_core_session_v2_t);
	cs.session.abi_version = SIP_CORE_CALL_SET_ABI_VERSION;
	std::memcpy(cs.session.core_generation, identity,
		    SIP_CORE_CALL_SET_IDENTITY_SIZE);
	cs.identity_set = 1;
	return 0;
}

sip_core_result_t sip_core_call_set_bind_v2(sip_core_t *core,
					    uint64_t connection_id,
					    sip_core_session_v2_t *out_session)
{
	if (core == nullptr || out_session == nullptr ||
	    !positive_id(connection_id))
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (!call_set_abi_matches(out_session))
		return SIP_CORE_RESULT_UNSUPPORTED_ABI;
	sip_core_call_set_storage_v2_t &cs = core->call_set_v2;
	if (core->backend_operation_active || !cs.identity_set)
		return SIP_CORE_RESULT_INVALID_STATE;
	// Connection ids must rise strictly: after 7, another 7 or a 6 is stale and 8 is accepted. A
	// bind does not require an unbind first, so a newer connection takes over and the older handle
	// stops matching.
	if (connection_id <= cs.last_connection)
		return SIP_CORE_RESULT_STALE_GENERATION;
	cs.last_connection = connection_id;
	cs.session.connection_id = connection_id;
	// Gives the published graph the new session before refresh compares it. Otherwise a mere
	// reconnect would count as a change and raise the graph revision with the call unchanged.
	if (cs.current.struct_size != 0)
		cs.current.session = cs.session;
	cs.bound = 1;
	const sip_core_result_t r = refresh(core);
	// The new reader has no starting point, so queued graphs are thrown away and resync_required
	// sends it to a snapshot first. This has to follow refresh, which may itself have queued an
	// event.
	wipe_call_set_ring(cs);
	cs.loss_watermark = 0;
	cs.resync_required = 1;
	*out_session = cs.session;
	// Even with LIMIT_REACHED the session is bound and has been written out, so the caller holds a
	// handle with which it can unbind.
	return r == SIP_CORE_RESULT_LIMIT_REACHED ? r : 0;
}

sip_core_result_t sip_core_call_set_unbind_v2(
	sip_core_t *core, const sip_core_session_v2_t *session)
{
	if (core == nullptr || session == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (!same_session(core, session))
		return SIP_CORE_RESULT_STALE_GENERATION;
	if (core->backend_operation_active)
		return SIP_CORE_RESULT_INVALID_STATE;
	// Ownership is not given up in the middle of a call, since control would switch to the v1
	// functions. A pending reroute counts as a call as well.
	if (call_live(core->call.state) || core->call.route_pending)
		return SIP_CORE_RESULT_INVALID_STATE;
	core->call_set_v2.bound = 0;
	return 0;
}

sip_core_result_t sip_core_call_set_snapshot_v2(
	sip_core_t *core, const sip_core_session_v2_t *session,
	sip_core_call_set_snapshot_v2_t *out)
{
	const sip_core_result_t r = begin_call_set_read(core, session, out);
	if (r != 0)
		return r;
	sip_core_call_set_storage_v2_t &cs = core->call_set_v2;
	*out = cs.current;
	// The snapshot covers everything queued so far, so both rings and both loss marks are cleared:
	// events read later are newer than this snapshot. This is the step that ends a resync.
	wipe_call_set_ring(cs);
	cs.loss_watermark = 0;
	cs.resync_required = 0;
	sip_core_call_storage_t &c = core->call;
	wipe(c.events);
	c.event_head = 0;
	c.event_count = 0;
	c.event_loss_pending = 0;
	return 0;
}

sip_core_result_t sip_core_call_set_next_event_v2(
	sip_core_t *core, const sip_core_session_v2_t *session,
	sip_core_call_set_event_v2_t *out)
{
	const sip_core_result_t r = begin_call_set_read(core, session, out);
	if (r != 0)
		return r;
	sip_core_call_set_storage_v2_t &cs = core->call_set_v2;
	std::memset(out, 0, sizeof(*out));
	out->struct_size = sizeof(sip_core_call_set_event_v2_t);
	out->abi_version = SIP_CORE_CALL_SET_ABI_VERSION;
	// The loss is not used up by reading it: it is returned each time until a snapshot is taken,
	// and the watermark tells which event sequence that snapshot must have reached.
	if (cs.loss_watermark != 0) {
		out->kind = SIP_CORE_CALL_SET_EVENT_LOSS;
		out->loss_watermark = cs.loss_watermark;
		out->snapshot.session = cs.session;
		return SIP_CORE_RESULT_EVENT_LOST;
	}
	if (cs.event_count == 0)
		return SIP_CORE_RESULT_NO_EVENT;
	sip_core_call_set_snapshot_v2_t &slot = cs.events[cs.event_head];
	out->kind = SIP_CORE_CALL_SET_EVENT_SNAPSHOT;
	out->snapshot = slot;
	wipe(slot);
	cs.event_head = (cs.event_head + 1) % kRingSize;
	cs.event_count--;
	return 0;
}

// Answers each request id once and stores the receipt, so a caller that missed the answer can send
// the same command again. Nothing here touches the call itself; calls are driven through
// sip_core_call_control_v2.
sip_core_result_t sip_core_call_set_command_v2(
	sip_core_t *core, const sip_core_command_v2_t *command,
	sip_core_receipt_v2_t *out)
{
	if (core == nullptr || command == nullptr || out == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (!call_set_abi_matches(command) || !call_set_abi_matches(out))
		return SIP_CORE_RESULT_UNSUPPORTED_ABI;
	if (!positive_id(command->request_id) ||
	    !positive_id(command->offer_id) ||
	    !positive_id(command->expected_graph_revision) ||
	    command->call_id > kI64Max || command->call_revision > kI64Max ||
	    command->transfer_id > kI64Max ||
	    command->transfer_revision > kI64Max ||
	    command->target_size > sizeof(command->target) ||
	    command->kind < 1 || command->kind > 5)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (!same_session(core, &command->session))
		return SIP_CORE_RESULT_STALE_GENERATION;
	if (core->backend_operation_active)
		return SIP_CORE_RESULT_INVALID_STATE;
	sip_core_call_set_storage_v2_t &cs = core->call_set_v2;

	// Looked up before the graph is refreshed or compared, so a repeat gets its first answer even
	// though the graph has moved on since.
	for (uint32_t i = 0; i < cs.request_count; ++i) {
		if (cs.requests[i].request_id != command->request_id)
			continue;
		if (same_request(cs.requests[i], *command)) {
			*out = cs.receipts[i];
			if (out->status == 1)
				out->status = 2;
			// A receipt always names the session that is bound now.
			out->session = cs.session;
		}
		else {
			// The id is known but the contents differ: the new command is turned down and the
			// stored request and receipt stay as they are.
			fill_receipt(core, *command, 7, 3, *out);
		}
		return 0;
	}
	// Entries are not evicted, because a forgotten id could be taken for a new request. When the
	// table is full, new ids get a filled receipt together with LIMIT_REACHED, while known ids are
	// still answered above.
	if (cs.request_count >= SIP_CORE_CALL_SET_REQUEST_TABLE_SIZE) {
		fill_receipt(core, *command, 7, 4, *out);
		return SIP_CORE_RESULT_LIMIT_REACHED;
	}
	const sip_core_result_t r = refresh(core);
	if (r != 0)
		return r;
	// Three outcomes: a due resync gives status 5 with refusal 1, a matching graph revision gives
	// 7 with 2, and any other revision keeps the preset 3 with 1.
	uint32_t status = 3, refusal = 1;
	if (cs.resync_required) {
		status = 5;
		refusal = 1;
	}
	else if (command->expected_graph_revision ==
		 cs.current.graph_revision) {
		status = 7;
		refusal = 2;
	}
	fill_receipt(core, *command, status, refusal, *out);
	const uint32_t index = cs.request_count++;
	sip_core_command_v2_t &stored = cs.requests[index];
	stored = *command;
	// Only the meaningful part of the target is kept for replay checks.
	sip_core_secure_clear(stored.target + stored.target_size,
			      static_cast<uint32_t>(sizeof(stored.target) -
						    stored.target_size));
	cs.receipts[index] = *out;
	return 0;
}

sip_core_result_t sip_core_call_control_v2(
	sip_core_t *core, const sip_core_control_v2_t *control,
	uint64_t *out_call_id, sip_core_caller_id_v1_t *out_caller_id)
{
	if (core == nullptr || control == nullptr || out_call_id == nullptr ||
	    out_caller_id == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (!call_set_abi_matches(control))
		return SIP_CORE_RESULT_UNSUPPORTED_ABI;
	if (!same_session(core, &control->session))
		return SIP_CORE_RESULT_STALE_GENERATION;
	sip_core_call_set_storage_v2_t &cs = core->call_set_v2;
	// The dispatch test refuses a control call made from within another one; the inner call would
	// otherwise clear the mark while the outer one still needs it.
	if (core->backend_operation_active || cs.dispatch)
		return SIP_CORE_RESULT_INVALID_STATE;
	if (control->target_size > sizeof(control->target) ||
	    control->call_id > kI64Max)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	// Ending a call and erasing a number remain possible with an outdated view, since neither
	// depends on what the reader missed. The other kinds wait until a snapshot has been read.
	if (cs.resync_required && control->kind != SIP_CORE_CONTROL_REJECT &&
	    control->kind != SIP_CORE_CONTROL_HANGUP &&
	    control->kind != SIP_CORE_CONTROL_FORGET_CALLER_ID)
		return SIP_CORE_RESULT_EVENT_RESYNC_REQUIRED;
	*out_call_id = 0;
	// Opens the v1 functions for this one call. Each case below ends in a break, so control always
	// reaches the line that closes them again; a return inside the switch would leave them open.
	cs.dispatch = 1;
	const uint64_t gen = control->runtime_generation;
	const uint64_t id = control->call_id;
	sip_core_result_t r;
	switch (control->kind) {
	case SIP_CORE_CONTROL_DIAL:
		r = sip_core_call_dial(core, gen, control->target,
				       control->target_size,
				       control->policy_flags, out_call_id);
		break;
	case SIP_CORE_CONTROL_ACCEPT:
		r = sip_core_call_accept(core, gen, id);
		break;
	case SIP_CORE_CONTROL_REJECT:
		r = sip_core_call_reject(core, gen, id);
		break;
	case SIP_CORE_CONTROL_HANGUP:
		r = sip_core_call_hangup(core, gen, id);
		break;
	case SIP_CORE_CONTROL_SET_MUTED:
		r = sip_core_call_set_muted(core, gen, id, control->value);
		break;
	case SIP_CORE_CONTROL_SEND_DTMF:
		r = sip_core_call_send_dtmf(core, gen, id, control->value);
		break;
	case SIP_CORE_CONTROL_CALLER_ID:
		r = sip_core_call_caller_id(core, gen, id, out_caller_id);
		break;
	case SIP_CORE_CONTROL_FORGET_CALLER_ID:
		r = sip_core_call_forget_caller_id(core, gen, id);
		break;
	default:
		r = SIP_CORE_RESULT_INVALID_ARGUMENT;
		break;
	}
	cs.dispatch = 0;
	// Publishes whatever the command changed without an event of its own. Its result is dropped on
	// purpose, so the caller gets the outcome of the command and not that of the projection.
	refresh(core);
	return r;
}

} // extern "C"
