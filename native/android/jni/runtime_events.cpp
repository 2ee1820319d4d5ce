// Event draining: the core's runtime, call and call-set events turned
// into frames, and the hooks through which the backend and the product
// layer report new events on the worker thread.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <re.h>

#include "runtime_bridge_private.h"
#include "runtime_internal.h"
#include "sip_core_baresip_api.h"
#include "sip_core_internal.h"

namespace zintaro_runtime {

namespace {

// Upper bound for the busy-call sequence, which keeps it positive when read as a signed 64-bit
// number.
constexpr uint64_t kI64Max = 0x7FFFFFFFFFFFFFFFull;

// --- draining ---------------------------------------------------------------

// A state change caused by the backend reports the registrar's answer in
// place of the core's own result when the product layer holds one that
// fits the change.
int32_t runtime_registration_event_result(const sip_core_event_v1_t &event)
{
	// Other events return early, so the registrar's stored answer is not taken on behalf of an
	// event it has nothing to do with.
	if (event.type != SIP_CORE_EVENT_STATE_CHANGE ||
	    (event.cause != SIP_CORE_CAUSE_BACKEND_STARTED &&
	     event.cause != SIP_CORE_CAUSE_BACKEND_STOPPED &&
	     event.cause != SIP_CORE_CAUSE_BACKEND_FAILED))
		return event.result;
	const int32_t taken = sip_core_baresip_registration_result_take();
	if (event.cause == SIP_CORE_CAUSE_BACKEND_FAILED) {
		// For a failed backend, a taken 403 is reported, while a 200 does not fit and the event's
		// own result is used. For a start or stop it is the other way round: 200 is reported and
		// 403 is not.
		if ((taken >= 300 && taken <= 699) || taken == -15 ||
		    taken == -16 || taken == -17)
			return taken;
	}
	else if (taken >= 200 && taken <= 299) {
		return taken;
	}
	return event.result;
}

// Adds two counters and stops at the maximum instead of wrapping. 5 and 7 give 12; with a one
// below the maximum, the room left is 1, so b = 3 gives the maximum.
uint64_t saturating_sum(uint64_t a, uint64_t b)
{
	return (~0ull - a < b) ? ~0ull : a + b;
}

// Sends one frame per queued single-call event until the core has no more. Each frame combines the
// event with a snapshot taken right after it was popped, and a failed snapshot ends the drain.
void drain_call_events(zintaro_runtime_instance *rt, uint64_t request_id,
		       uint32_t operation)
{
	if (rt->core == nullptr)
		return;
	// Events whose snapshot failed in an earlier drain are reported first as a loss. If the
	// snapshot fails again the count is kept for the next attempt and nothing is popped, so the
	// number of lost events does not grow.
	if (rt->unreported_call_events != 0) {
		sip_core_call_snapshot_v1_t snapshot{};
		if (sip_core_call_snapshot(rt->core, &snapshot) !=
		    SIP_CORE_RESULT_OK)
			return;
		CallFields fields = call_fields_from_snapshot(snapshot);
		fields.dropped_events = saturating_sum(
			fields.dropped_events, rt->unreported_call_events);
		rt->unreported_call_events = 0;
		emit_call_frame(rt, ZINTARO_FRAME_KIND_EVENT, request_id,
				operation, SIP_CORE_RESULT_EVENT_LOST, fields);
		wipe(snapshot);
	}
	for (;;) {
		sip_core_call_event_v1_t event{};
		const sip_core_result_t r =
			sip_core_call_next_event(rt->core, &event);
		if (r != SIP_CORE_RESULT_OK &&
		    r != SIP_CORE_RESULT_EVENT_LOST) {
			wipe(event);
			return;
		}
		sip_core_call_snapshot_v1_t snapshot{};
		if (sip_core_call_snapshot(rt->core, &snapshot) !=
		    SIP_CORE_RESULT_OK) {
			// Only a real event is counted, because it has been removed from the queue and cannot
			// be read again. A loss notice held no event.
			if (r == SIP_CORE_RESULT_OK)
				rt->unreported_call_events++;
			wipe(event);
			wipe(snapshot);
			return;
		}
		CallFields fields = call_fields_from_snapshot(snapshot);
		sip_core_result_t result = SIP_CORE_RESULT_EVENT_LOST;
		// The event's values replace the snapshot's, so the frame shows the call as it was at that
		// event even if it has moved on since. The dropped and pending counts and the stored
		// result still come from the snapshot. For a loss the snapshot is sent unchanged.
		if (r == SIP_CORE_RESULT_OK) {
			result = event.result;
			fields.runtime_generation = event.runtime_generation;
			fields.call_id = event.call_id;
			fields.sequence = event.sequence;
			fields.call_revision = event.call_revision;
			fields.state = event.new_state;
			fields.direction = event.direction;
			fields.flags = event.flags;
			fields.end_reason = event.end_reason;
			fields.cause = event.cause;
			fields.old_state = event.old_state;
			fields.event_type = event.type;
		}
		emit_call_frame(rt, ZINTARO_FRAME_KIND_EVENT, request_id,
				operation, result, fields);
		wipe(event);
		wipe(snapshot);
	}
}

// Counterpart of drain_call_events for a bound session. Each event brings its own snapshot, so no
// separate read is needed that could fail after the event was popped.
void drain_call_set_events(zintaro_runtime_instance *rt, uint64_t request_id,
			   uint32_t operation)
{
	if (rt->core == nullptr)
		return;
	for (;;) {
		sip_core_call_set_event_v2_t event{};
		event.struct_size = sizeof(sip_core_call_set_event_v2_t);
		event.abi_version = SIP_CORE_CALL_SET_ABI_VERSION;
		const sip_core_result_t r = sip_core_call_set_next_event_v2(
			rt->core, &rt->call_set_session, &event);
		if (r != SIP_CORE_RESULT_OK &&
		    r != SIP_CORE_RESULT_EVENT_LOST) {
			wipe(event);
			return;
		}
		zintaro_call_set_frame_v2 frame{};
		// A loss travels as a frame of its own kind, with the watermark telling the receiver how
		// far the loss reaches.
		frame.kind = r == SIP_CORE_RESULT_OK
				     ? ZINTARO_CALL_SET_KIND_PUSH
				     : ZINTARO_CALL_SET_KIND_LOSS;
		frame.operation = operation;
		frame.request_id = request_id;
		frame.loss_watermark = event.loss_watermark;
		frame.session = rt->call_set_session;
		frame.snapshot = event.snapshot;
		// No fallback session is given: this is not a response, so emit_call_set_frame sends no
		// error frame in its place if it cannot be encoded.
		emit_call_set_frame(rt, frame, nullptr);
		wipe(frame);
		wipe(event);
		// One loss frame ends the drain; whatever is still queued waits for a later one.
		if (r == SIP_CORE_RESULT_EVENT_LOST)
			return;
	}
}

// Takes every queued event and forgets it; after a loss the snapshot that
// resynchronises the queue is taken too.
template <typename Event, typename Snapshot>
void discard_events(sip_core_t *core,
		    sip_core_result_t (*next_event)(sip_core_t *, Event *),
		    sip_core_result_t (*take_snapshot)(sip_core_t *,
						       Snapshot *))
{
	// Ends at the first result that is neither an event nor a loss. A failed snapshot after a loss
	// also ends it, as the same loss could otherwise be returned over and over.
	for (;;) {
		Event event{};
		const sip_core_result_t r = next_event(core, &event);
		wipe(event);
		if (r == SIP_CORE_RESULT_EVENT_LOST) {
			Snapshot snapshot{};
			const sip_core_result_t s =
				take_snapshot(core, &snapshot);
			wipe(snapshot);
			if (s != SIP_CORE_RESULT_OK)
				return;
		}
		else if (r != SIP_CORE_RESULT_OK) {
			return;
		}
	}
}

} // namespace

// Sends queued runtime events under the given request id and operation. Commands pass their own;
// spontaneous events use request id 0. The scheme of snapshots and unreported losses matches
// drain_call_events, with the registrar's answer added.
void drain_runtime_events(zintaro_runtime_instance *rt, uint64_t request_id,
			  uint32_t operation)
{
	if (rt->core == nullptr)
		return;
	// Events lost to a failed snapshot in an earlier drain come first.
	if (rt->unreported_runtime_events != 0) {
		sip_core_snapshot_v1_t snapshot{};
		if (sip_core_snapshot(rt->core, &snapshot) !=
		    SIP_CORE_RESULT_OK)
			return;
		RuntimeFields fields = fields_from_snapshot(snapshot);
		fields.dropped_events = saturating_sum(
			fields.dropped_events, rt->unreported_runtime_events);
		rt->unreported_runtime_events = 0;
		// A stored registrar answer may belong to one of the lost events, so it is dropped before
		// it can be attached to a later, unrelated state change.
		sip_core_baresip_registration_result_clear();
		emit_runtime_frame(rt, ZINTARO_FRAME_KIND_EVENT, request_id,
				   operation, SIP_CORE_RESULT_EVENT_LOST,
				   fields);
		wipe(snapshot);
	}
	for (;;) {
		sip_core_event_v1_t event{};
		const sip_core_result_t r =
			sip_core_next_event(rt->core, &event);
		if (r != SIP_CORE_RESULT_OK &&
		    r != SIP_CORE_RESULT_EVENT_LOST) {
			wipe(event);
			return;
		}
		sip_core_snapshot_v1_t snapshot{};
		if (sip_core_snapshot(rt->core, &snapshot) !=
		    SIP_CORE_RESULT_OK) {
			if (r == SIP_CORE_RESULT_OK)
				rt->unreported_runtime_events++;
			wipe(event);
			wipe(snapshot);
			return;
		}
		RuntimeFields fields = fields_from_snapshot(snapshot);
		sip_core_result_t result = SIP_CORE_RESULT_EVENT_LOST;
		if (r == SIP_CORE_RESULT_EVENT_LOST) {
			sip_core_baresip_registration_result_clear();
		}
		else {
			result = runtime_registration_event_result(event);
			fields.generation = event.generation;
			fields.sequence = event.sequence;
			fields.account_revision = event.account_revision;
			fields.state = event.new_state;
			fields.flags = event.flags;
			// Packs two values into one field, cause in the upper 16 bits and type in the lower.
			// Cause 3 with type 1 gives 0x00030001.
			fields.detail = (event.cause << 16) |
					(event.type & 0xFFFFu);
		}
		emit_runtime_frame(rt, ZINTARO_FRAME_KIND_EVENT, request_id,
				   operation, result, fields);
		wipe(event);
		wipe(snapshot);
	}
}

bool call_set_bound(zintaro_runtime_instance *rt)
{
	// Written only by the worker (under the lock), so the worker may read
	// it without one.
	return rt->call_set_bound;
}

// Drains just one of the two call queues. Binding is what switches between them, so a bound client
// gets no single-call event frames.
void drain_call_level(zintaro_runtime_instance *rt, uint64_t request_id,
		      uint32_t operation)
{
	if (call_set_bound(rt))
		drain_call_set_events(rt, request_id, operation);
	else
		drain_call_events(rt, request_id, operation);
}

// Publishes the current call and its account for other threads. Both are read from the core first
// and stored together under the lock, so a reader never pairs one call's id with another's
// account. Without a core the last pair stays.
void note_call_account(zintaro_runtime_instance *rt)
{
	if (rt->core == nullptr)
		return;
	const uint64_t call_id = rt->core->call.call_id;
	const uint32_t account =
		sip_core_call_account_internal(rt->core, call_id);
	Lock lock(rt->lock);
	rt->observed_call_id = call_id;
	rt->observed_call_account = account;
}

void discard_runtime_events(sip_core_t *core)
{
	discard_events(core, sip_core_next_event, sip_core_snapshot);
}

void discard_call_events(sip_core_t *core)
{
	discard_events(core, sip_core_call_next_event, sip_core_call_snapshot);
}

// --- hooks called by the backend and the product layer ------------------------

void runtime_owner_event(void *argument)
{
	auto *rt = static_cast<zintaro_runtime_instance *>(argument);
	if (rt == nullptr || rt->core == nullptr || rt->owner_event_draining ||
	    rt->owner_event_suppressed)
		return;
	// Guards against re-entry: emitting or reading may trigger the hook again, and the outer loop
	// already picks up whatever is queued.
	rt->owner_event_draining = true;
	const bool command_active = rt->owner_event_command_active;
	uint64_t request_id = 0;
	uint32_t runtime_operation = ZINTARO_RUNTIME_OP_RUNTIME_EVENT;
	uint32_t call_operation = ZINTARO_RUNTIME_OP_CALL_EVENT;
	if (command_active) {
		request_id = rt->owner_event_request_id;
		runtime_operation = rt->owner_event_operation;
		// With request id 0 there is no request to answer, so call events keep the spontaneous
		// operation code even while a command is active.
		call_operation = request_id == 0 ? ZINTARO_RUNTIME_OP_CALL_EVENT
						 : rt->owner_event_operation;
	}
	drain_runtime_events(rt, request_id, runtime_operation);
	drain_call_level(rt, request_id, call_operation);
	note_call_account(rt);
	// During an ordinary command the account changes are left to execute_command, which places
	// them in the right order around its answer.
	if (!command_active)
		emit_account_changes(rt);
	rt->owner_event_draining = false;
}

// Reports an incoming call that was turned away, using a caller-id frame marked as an event.
// Nothing is sent once a call set is bound or while the runtime has generation 0.
void runtime_busy_incoming(const sip_core_incoming_identity_t *identity,
			   void *argument)
{
	auto *rt = static_cast<zintaro_runtime_instance *>(argument);
	if (rt == nullptr || identity == nullptr || rt->core == nullptr ||
	    rt->owner_event_suppressed ||
	    rt->busy_incoming_sequence >= kI64Max || call_set_bound(rt))
		return;
	sip_core_snapshot_v1_t snapshot{};
	if (sip_core_snapshot(rt->core, &snapshot) != SIP_CORE_RESULT_OK ||
	    snapshot.generation == 0) {
		wipe(snapshot);
		return;
	}
	// Counted only after the snapshot succeeded. The number goes into the call-id field, so each
	// refused call gets its own value in place of a real call id.
	rt->busy_incoming_sequence++;
	sip_core_caller_id_v1_t caller_id{};
	caller_id.runtime_generation = snapshot.generation;
	caller_id.call_id = rt->busy_incoming_sequence;
	uint8_t frame[ZINTARO_CALLER_ID_FRAME_SIZE];
	// 302: internal routing refused the call and named another route.
	fill_caller_id_frame(frame, 0, identity->reserved == 1 ? 302 : 486,
			     caller_id);
	// These writes must follow fill_caller_id_frame, which zeroes the buffer and marks it as a
	// response. Bytes 52 to 55 are left unused by that function and hold the account here.
	frame_put_u16(frame, 6, ZINTARO_FRAME_KIND_EVENT);
	frame_put_u32(frame, 52, identity->account_id);
	fill_identity_block(frame, *identity);
	emit_frame(rt, frame, sizeof(frame));
	wipe(frame);
	wipe(caller_id);
	wipe(snapshot);
}

} // namespace zintaro_runtime
