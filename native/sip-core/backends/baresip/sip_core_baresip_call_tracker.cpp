// Call tracker: one user-agent call of the core, its effects, dials with
// rollback and the end-reason table.
#include "sip_core_baresip_call_tracker.h"

namespace {

using Tracker = sip_core_baresip_call_tracker_t;
using Effect = sip_core_baresip_call_effect_t;
using Report = sip_core_baresip_call_dial_report_t;

// The size comes from the type of the argument, so pass the object itself. Given a pointer
// variable, this would clear the pointer and leave the data it points to.
template <typename T>
void wipe(T &object)
{
	sip_core_secure_clear(&object, sizeof(object));
}

// Lives on the stack while the incoming effect handler runs; a close that
// arrives meanwhile is parked here until the core has named the call.
struct IncomingScope {
	Effect incoming;
	Effect deferred_terminal;
	uint32_t deferred_present;
};

// Lives on the stack while a dial handler runs.
struct DialScope {
	// Set by the outgoing event and later compared with the handle that the dial handler returns.
	struct call *bound_call_handle;
	// Needed because a close wipes the tracker together with its dial_guard; this flag on the
	// stack is how the dial learns that the guard vanished through a close and not a reset.
	uint32_t terminal_seen;
};

bool applied(sip_core_result_t r)
{
	return r == SIP_CORE_RESULT_OK || r == SIP_CORE_RESULT_EVENT_LOST;
}

// Frees the tracker for the next call and keeps only the armed generation and the serial. Both
// guards are cleared too, and a handler's caller relies on that: a guard that no longer points at
// its own scope means the state was replaced meanwhile.
void clear_active_preserving_serial(Tracker *t)
{
	const uint64_t armed = t->armed_generation;
	const uint64_t serial = t->terminal_serial;
	sip_core_secure_clear(t, sizeof(*t));
	t->armed_generation = armed;
	t->terminal_serial = serial;
}

// Wraps from UINT64_MAX to 1, so 0 is left to a tracker that has seen no close since it was
// initialised.
void advance_terminal_serial(Tracker *t)
{
	t->terminal_serial =
		t->terminal_serial == UINT64_MAX ? 1 : t->terminal_serial + 1;
}

// The ingress refuses instance id 0, so 0 can stand for no call. During a dial this stays false
// until the outgoing event binds the instance.
bool tracking(const Tracker *t)
{
	return t->call_instance_id != 0;
}

sip_core_result_t ingress_incoming(Tracker *t, uint64_t instance,
				   uint64_t generation,
				   sip_core_baresip_call_effect_h handler,
				   void *argument)
{
	// A repeat of the tracked call is dropped quietly, while a different instance is told busy.
	if (tracking(t))
		return t->generation == generation &&
				       t->call_instance_id == instance
			       ? SIP_CORE_RESULT_NO_EVENT
			       : SIP_CORE_RESULT_CALL_BUSY;
	if (t->effect_guard != nullptr)
		return SIP_CORE_RESULT_INVALID_STATE;
	if (t->dial_in_flight != 0)
		return SIP_CORE_RESULT_CALL_BUSY;

	clear_active_preserving_serial(t);
	// Filled in before the handler runs, so that a close arriving inside it matches this instance.
	// call_id stays 0 until the core answers, which is how ingress_closed recognises this phase.
	t->generation = generation;
	t->call_instance_id = instance;
	t->direction = 1;
	t->seen_events = 1u << SIP_CORE_BARESIP_CALL_INCOMING;

	IncomingScope scope{};
	scope.incoming.generation = generation;
	scope.incoming.event = SIP_CORE_BARESIP_CALL_INCOMING;
	scope.incoming.direction = 1;

	uint64_t call_id = 0;
	t->effect_guard = &scope;
	const sip_core_result_t r =
		handler(argument, &scope.incoming, &call_id);
	// The tracker was reset or reused during the handler, so its fields no longer belong to this
	// call and must not be touched. A negative result is kept; otherwise the caller learns that
	// the event was lost.
	if (t->effect_guard != &scope) {
		wipe(scope);
		return r < 0 ? r : SIP_CORE_RESULT_EVENT_LOST;
	}
	t->effect_guard = nullptr;

	// ingress_closed has already wiped the tracker here, so what remains is to deliver the parked
	// close. If the core refused the call there is nothing to close and the close is dropped.
	if (scope.deferred_present) {
		if (!applied(r)) {
			wipe(scope);
			return r;
		}
		if (call_id == 0) {
			wipe(scope);
			return SIP_CORE_RESULT_BACKEND_ERROR;
		}
		// The close was built while the id was still unknown. It is sent second because the core
		// can only end a call that it has already made current.
		scope.deferred_terminal.call_id = call_id;
		const sip_core_result_t second =
			handler(argument, &scope.deferred_terminal, nullptr);
		wipe(scope);
		return applied(second) ? r : SIP_CORE_RESULT_EVENT_LOST;
	}
	wipe(scope);
	// A refused call is forgotten, so the next incoming call does not meet a busy tracker.
	if (!applied(r)) {
		clear_active_preserving_serial(t);
		return r;
	}
	if (call_id == 0) {
		clear_active_preserving_serial(t);
		return SIP_CORE_RESULT_BACKEND_ERROR;
	}
	t->call_id = call_id;
	return r;
}

sip_core_result_t ingress_closed(Tracker *t, struct call *call,
				 sip_core_baresip_call_status_h status_handler,
				 void *accessor_argument,
				 sip_core_baresip_call_effect_h handler,
				 void *argument)
{
	if (t->seen_events & (1u << SIP_CORE_BARESIP_CALL_CLOSED))
		return SIP_CORE_RESULT_NO_EVENT;
	IncomingScope *pending = nullptr;
	if (t->call_id == 0) {
		// The cast holds only because call_id is 0: then the guard can only be the scope of
		// ingress_incoming. In ingress_progress it points at a plain effect, but the id is set by
		// then.
		pending = static_cast<IncomingScope *>(t->effect_guard);
		if (pending == nullptr) {
			clear_active_preserving_serial(t);
			advance_terminal_serial(t);
			return SIP_CORE_RESULT_INVALID_STATE;
		}
	}
	// Must come before the wipe below, which drops dial_guard.
	if (t->dial_guard != nullptr)
		static_cast<DialScope *>(t->dial_guard)->terminal_seen = 1;

	Effect closed{};
	closed.generation = t->generation;
	closed.call_id = t->call_id;
	closed.event = SIP_CORE_BARESIP_CALL_CLOSED;
	closed.direction = t->direction;
	if (status_handler != nullptr) {
		// Direction, phase and the local end mark are read here while the tracker still holds
		// them; after the wipe each would be 0 and the reason would come out as another failure.
		const uint32_t status = status_handler(accessor_argument, call);
		closed.end_reason = sip_core_baresip_call_end_reason_v1(
			t->direction, t->phase, t->local_end, status,
			&closed.terminal_kind, &closed.safe_result);
	}
	else {
		closed.terminal_kind = 2;
		closed.end_reason = SIP_CORE_END_OTHER_FAILURE;
		closed.safe_result = SIP_CORE_RESULT_BACKEND_ERROR;
	}
	// The tracker is freed before the handler runs and stays free whatever the handler returns,
	// since the call itself is gone. A progress handler further up the stack notices this by its
	// missing guard.
	clear_active_preserving_serial(t);
	advance_terminal_serial(t);

	if (pending != nullptr) {
		pending->deferred_terminal = closed;
		pending->deferred_present = 1;
		// Put back after the wipe so that ingress_incoming finds its own scope and delivers the
		// parked close, instead of taking the tracker as reset.
		t->effect_guard = pending;
		wipe(closed);
		return SIP_CORE_RESULT_OK;
	}
	const sip_core_result_t r = handler(argument, &closed, nullptr);
	wipe(closed);
	return r;
}

sip_core_result_t ingress_progress(Tracker *t, uint32_t event,
				   sip_core_baresip_call_effect_h handler,
				   void *argument)
{
	// One effect at a time: an event raised while a handler runs is refused, not queued. Only a
	// close gets through, by its own path.
	if (t->effect_guard != nullptr)
		return SIP_CORE_RESULT_INVALID_STATE;
	if (t->seen_events & (1u << event))
		return SIP_CORE_RESULT_NO_EVENT;
	if (t->call_id == 0)
		return SIP_CORE_RESULT_INVALID_STATE;
	// Recorded but not passed on, because the core has no effect for it; the established event is
	// what moves the call.
	if (event == SIP_CORE_BARESIP_CALL_ANSWERED) {
		t->seen_events |= 1u << event;
		return SIP_CORE_RESULT_OK;
	}
	Effect effect{};
	effect.generation = t->generation;
	effect.call_id = t->call_id;
	effect.event = event;
	effect.direction = t->direction;
	t->effect_guard = &effect;
	const sip_core_result_t r = handler(argument, &effect, nullptr);
	// A close or reset inside the handler has wiped the tracker. Setting the event bit or phase
	// now would mark a free tracker, or the next call.
	if (t->effect_guard != &effect) {
		wipe(effect);
		return r < 0 ? r : SIP_CORE_RESULT_EVENT_LOST;
	}
	t->effect_guard = nullptr;
	wipe(effect);
	// The bit is set only after success, so an event that the core refused can be delivered again,
	// while a repeat of an applied one gives no event.
	if (applied(r)) {
		t->seen_events |= 1u << event;
		if (event == SIP_CORE_BARESIP_CALL_ESTABLISHED)
			t->phase = 1;
	}
	return r;
}

Report report(sip_core_result_t result, uint32_t outcome, uint32_t reason)
{
	return Report{result, outcome, reason, 0};
}

// Single codes are tested before the ranges, because some of them lie inside one. 600 gives busy
// and 606 another failure, while 603 falls through to declined; 503 gives a server error and 487
// matches nothing, so it ends as another failure.
uint32_t end_reason_for_status(uint32_t status)
{
	switch (status) {
	case 486:
	case 600:
		return SIP_CORE_END_BUSY;
	case 701:
		return SIP_CORE_END_MEDIA_ERROR;
	case 702:
		return SIP_CORE_END_NO_MEDIA;
	case 401:
	case 403:
	case 407:
		return SIP_CORE_END_AUTH_REFUSED;
	case 404:
	case 410:
	case 604:
		return SIP_CORE_END_NOT_FOUND;
	case 408:
		return SIP_CORE_END_REQUEST_TIMEOUT;
	case 484:
		return SIP_CORE_END_ADDRESS_INCOMPLETE;
	case 606:
		return SIP_CORE_END_OTHER_FAILURE;
	case 480:
		return SIP_CORE_END_TEMPORARILY_UNAVAILABLE;
	default:
		break;
	}
	if (status >= 500 && status <= 599)
		return SIP_CORE_END_SERVER_ERROR;
	if (status >= 600 && status <= 699)
		return SIP_CORE_END_DECLINED;
	return SIP_CORE_END_OTHER_FAILURE;
}

} // namespace

extern "C" {

void sip_core_baresip_call_tracker_init(sip_core_baresip_call_tracker_t *t)
{
	if (t != nullptr)
		sip_core_secure_clear(t, sizeof(*t));
}

// Also drops the armed generation, so each later ingress is stale until the tracker is armed
// again. A handler still running finds its guard gone and leaves the tracker alone.
void sip_core_baresip_call_tracker_quiesce(sip_core_baresip_call_tracker_t *t)
{
	sip_core_baresip_call_tracker_init(t);
}

sip_core_result_t sip_core_baresip_call_tracker_arm(
	sip_core_baresip_call_tracker_t *t, uint64_t generation)
{
	if (t == nullptr || generation == 0)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	// Arming the same generation again succeeds even during a call and changes nothing; a new
	// generation has to wait until the call, the dial and both guards are gone.
	if (t->armed_generation == generation)
		return 0;
	if (t->call_instance_id != 0 || t->dial_in_flight != 0 ||
	    t->dial_guard != nullptr || t->effect_guard != nullptr)
		return SIP_CORE_RESULT_INVALID_STATE;
	clear_active_preserving_serial(t);
	t->armed_generation = generation;
	return 0;
}

sip_core_result_t sip_core_baresip_call_tracker_ingress(
	sip_core_baresip_call_tracker_t *t, uint32_t event, struct call *call,
	uint64_t call_instance_id, uint64_t generation, uint32_t,
	sip_core_baresip_call_user_copy_h,
	sip_core_baresip_call_status_h status_handler, void *accessor_argument,
	sip_core_baresip_call_effect_h effect_handler, void *effect_argument)
{
	// The caller of an incoming call is filled in by the caller adapter
	// on its way to the core, so privacy and the copy hook are unused.
	if (t == nullptr || effect_handler == nullptr || call == nullptr ||
	    call_instance_id == 0 || generation == 0)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (generation != t->armed_generation)
		return SIP_CORE_RESULT_STALE_GENERATION;
	// The upper limit also keeps the event number usable as a bit position in seen_events.
	if (event == 0 || event > SIP_CORE_BARESIP_CALL_CLOSED)
		return SIP_CORE_RESULT_NO_EVENT;
	if (event == SIP_CORE_BARESIP_CALL_INCOMING)
		return ingress_incoming(t, call_instance_id, generation,
					effect_handler, effect_argument);
	if (event == SIP_CORE_BARESIP_CALL_OUTGOING) {
		// An outgoing event counts only while a dial handler is on the stack and has not yet been
		// bound; a second one, or one outside a dial, is ignored.
		if (tracking(t) || t->dial_in_flight == 0 ||
		    t->generation != generation || t->dial_guard == nullptr)
			return SIP_CORE_RESULT_NO_EVENT;
		static_cast<DialScope *>(t->dial_guard)->bound_call_handle =
			call;
		t->call_instance_id = call_instance_id;
		t->dial_in_flight = 0;
		t->seen_events |= 1u << SIP_CORE_BARESIP_CALL_OUTGOING;
		return SIP_CORE_RESULT_OK;
	}
	if (!tracking(t) || t->call_instance_id != call_instance_id ||
	    t->generation != generation)
		return SIP_CORE_RESULT_NO_EVENT;
	if (event == SIP_CORE_BARESIP_CALL_CLOSED)
		return ingress_closed(t, call, status_handler,
				      accessor_argument, effect_handler,
				      effect_argument);
	return ingress_progress(t, event, effect_handler, effect_argument);
}

sip_core_result_t sip_core_baresip_call_tracker_mark_local_end(
	sip_core_baresip_call_tracker_t *t, uint64_t generation,
	uint64_t call_id, uint32_t local_end)
{
	if (t == nullptr || local_end < 1 || local_end > 3)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (t->effect_guard != nullptr)
		return SIP_CORE_RESULT_INVALID_STATE;
	if (call_id == 0 || !tracking(t) || t->generation != generation ||
	    t->call_id != call_id)
		return SIP_CORE_RESULT_STALE_CALL;
	// The first mark wins. Repeating 2 after 2 succeeds, but 3 after 2 is refused and 2 stays, so
	// the reason reported at the close cannot change midway.
	if (t->local_end == 0 || t->local_end == local_end) {
		t->local_end = local_end;
		return 0;
	}
	return SIP_CORE_RESULT_INVALID_STATE;
}

// The report's outcome is 0 when no rollback ran, 1 when it succeeded and 2 when it failed. The
// reason passed to the rollback is 1 for a dial error, 2 for a call that was not bound properly
// and 3 for a tracker reset during the dial.
sip_core_baresip_call_dial_report_t
sip_core_baresip_call_tracker_dial_rollback_v1(
	sip_core_baresip_call_tracker_t *t, uint64_t generation,
	uint64_t call_id, sip_core_baresip_call_dial_h dial_handler,
	void *dial_argument,
	sip_core_baresip_call_dial_rollback_h rollback_handler,
	void *rollback_argument)
{
	if (t == nullptr || dial_handler == nullptr ||
	    rollback_handler == nullptr || rollback_argument == nullptr ||
	    generation == 0 || call_id == 0)
		return report(SIP_CORE_RESULT_INVALID_ARGUMENT, 0, 0);
	if (generation != t->armed_generation)
		return report(SIP_CORE_RESULT_STALE_GENERATION, 0, 0);
	if (t->effect_guard != nullptr || t->dial_guard != nullptr)
		return report(SIP_CORE_RESULT_INVALID_STATE, 0, 0);
	if (tracking(t) || t->dial_in_flight != 0)
		return report(SIP_CORE_RESULT_CALL_BUSY, 0, 0);

	clear_active_preserving_serial(t);
	t->generation = generation;
	// Unlike an incoming call, the id is known in advance, so a close inside the dial handler goes
	// straight to the core and need not be parked.
	t->call_id = call_id;
	t->direction = 2;
	t->dial_in_flight = 1;
	DialScope scope{};
	t->dial_guard = &scope;
	struct call *returned = nullptr;
	const int status = dial_handler(dial_argument, &returned);

	Report out{};
	// Tested first, since a close also removes the guard and would otherwise look like a reset and
	// roll back a call that has already ended. The dial status no longer matters then.
	if (scope.terminal_seen) {
		out = report(0, 0, 0);
	}
	else if (t->dial_guard != &scope) {
		const sip_core_result_t result =
			status == 0 ? SIP_CORE_RESULT_EVENT_LOST
				    : SIP_CORE_RESULT_BACKEND_ERROR;
		out = rollback_handler(rollback_argument, 3) == 0
			      ? report(result, 1, 3)
			      : report(SIP_CORE_RESULT_BACKEND_ERROR, 2, 3);
	}
	else if (status != 0) {
		// Wiped before the rollback, so a close event raised by the rollback finds no tracked call
		// and reaches the core as nothing.
		clear_active_preserving_serial(t);
		out = report(
			SIP_CORE_RESULT_BACKEND_ERROR,
			rollback_handler(rollback_argument, 1) == 0 ? 1 : 2, 1);
	}
	else if (returned != nullptr && returned == scope.bound_call_handle &&
		 tracking(t)) {
		t->dial_guard = nullptr;
		out = report(0, 0, 0);
	}
	else {
		clear_active_preserving_serial(t);
		out = report(
			SIP_CORE_RESULT_BACKEND_ERROR,
			rollback_handler(rollback_argument, 2) == 0 ? 1 : 2, 2);
	}
	wipe(scope);
	return out;
}

// The order of the tests sets the priority: a local end beats any status code. Local end 1 with
// status 486 gives rejected here, not busy. Both out pointers may be null.
uint32_t sip_core_baresip_call_end_reason_v1(uint32_t direction, uint32_t phase,
					     uint32_t local_end,
					     uint32_t status_code,
					     uint32_t *out_terminal_kind,
					     int32_t *out_safe_result)
{
	uint32_t kind = 2;
	int32_t safe = SIP_CORE_RESULT_BACKEND_ERROR;
	uint32_t reason = SIP_CORE_END_OTHER_FAILURE;
	if (direction < 1 || direction > 2 || phase > 1 || local_end > 3) {
		// failed, other failure
	}
	else if (local_end != 0) {
		// Indexed by the local end mark, so its order must follow those values; the range test
		// above keeps the index within 0 to 3.
		static const uint32_t kLocal[] = {0, SIP_CORE_END_REJECTED_HERE,
						  SIP_CORE_END_HUNG_UP_HERE,
						  SIP_CORE_END_RUNTIME_STOP};
		kind = 1;
		safe = 0;
		reason = kLocal[local_end];
	}
	else if (status_code == 0 && (direction == 1 || phase == 1)) {
		kind = 1;
		safe = 0;
		reason = phase == 1 ? SIP_CORE_END_REMOTE_HANGUP
				    : SIP_CORE_END_CALLER_CANCELLED;
	}
	else {
		reason = end_reason_for_status(status_code);
	}
	if (out_terminal_kind != nullptr)
		*out_terminal_kind = kind;
	if (out_safe_result != nullptr)
		*out_safe_result = safe;
	return reason;
}

} // extern "C"
