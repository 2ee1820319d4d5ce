// The runtime's frame writers: runtime, call, caller-id, call-set and
// account frames, each built in a local buffer that is wiped once the
// Java callback has it.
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

// The 24-byte header of runtime, call and caller-id frames; the rest of
// the frame is zeroed.
void fill_frame_header(uint8_t *frame, uint32_t size, const char (&magic)[5],
		       uint16_t version, uint32_t kind, uint64_t request_id,
		       uint32_t operation, int32_t result)
{
	std::memset(frame, 0, size);
	std::memcpy(frame, magic, 4);
	frame_put_u16(frame, 4, version);
	frame_put_u16(frame, 6, static_cast<uint16_t>(kind));
	frame_put_u64(frame, 8, request_id);
	frame_put_u32(frame, 16, operation);
	frame_put_u32(frame, 20, static_cast<uint32_t>(result));
}

// Writes the body of a runtime frame, bytes 24 to 71. The offsets are a contract with the reader
// on the Java side, so a field must not be moved without changing both. Account frames use this
// layout too.
void fill_frame(uint8_t *frame, uint32_t kind, uint64_t request_id,
		uint32_t operation, int32_t result, const RuntimeFields &f)
{
	fill_frame_header(frame, ZINTARO_RUNTIME_FRAME_SIZE, "ZNR1", 1, kind,
			  request_id, operation, result);
	frame_put_u64(frame, 24, f.generation);
	frame_put_u64(frame, 32, f.sequence);
	frame_put_u64(frame, 40, f.account_revision);
	frame_put_u64(frame, 48, f.dropped_events);
	frame_put_u32(frame, 56, f.state);
	frame_put_u32(frame, 60, f.flags);
	frame_put_u32(frame, 64, f.pending_events);
	frame_put_u32(frame, 68, f.detail);
}

// Writes the body of a call frame, bytes 24 to 99. The header holds the result of the operation or
// event, whereas byte 84 holds the result stored with the call; the two can differ.
void fill_call_frame(uint8_t *frame, uint32_t kind, uint64_t request_id,
		     uint32_t operation, int32_t result, const CallFields &f)
{
	fill_frame_header(frame, ZINTARO_CALL_FRAME_SIZE, "ZNC1", 1, kind,
			  request_id, operation, result);
	frame_put_u64(frame, 24, f.runtime_generation);
	frame_put_u64(frame, 32, f.call_id);
	frame_put_u64(frame, 40, f.sequence);
	frame_put_u64(frame, 48, f.call_revision);
	frame_put_u64(frame, 56, f.dropped_events);
	frame_put_u32(frame, 64, f.state);
	frame_put_u32(frame, 68, f.direction);
	frame_put_u32(frame, 72, f.flags);
	frame_put_u32(frame, 76, f.pending_events);
	frame_put_u32(frame, 80, f.end_reason);
	frame_put_u32(frame, 84, static_cast<uint32_t>(f.stored_result));
	frame_put_u32(frame, 88, f.cause);
	frame_put_u32(frame, 92, f.old_state);
	frame_put_u32(frame, 96, f.event_type);
}

// Layout of the identity block: seven 32-bit fields from 128, then three candidates of 136 bytes
// at 160, 296 and 432. The last ends at 568, where the final field follows. The caller-id value
// before it starts at 56 and so has at most 72 bytes.
constexpr uint32_t kIdentityOffset = 128;
constexpr uint32_t kCandidateOffset = 160;
constexpr uint32_t kCandidateSize = 136;

} // namespace

// The single way out for frames. The callback runs without the lock, so it may call back into the
// runtime, and callback_in_flight marks that period. A frame offered meanwhile, or after a
// failure, is dropped silently. The buffer belongs to the caller and is wiped afterwards, so the
// callback must copy what it wants to keep.
void emit_frame(zintaro_runtime_instance *rt, const uint8_t *frame,
		uint32_t size)
{
	{
		Lock lock(rt->lock);
		if (rt->callback_in_flight || rt->callback_failed)
			return;
		rt->callback_in_flight = true;
	}
	const bool accepted = rt->callback(frame, size, rt->callback_context);
	Lock lock(rt->lock);
	// One refusal is enough: later frames are dropped and execute_command then runs only safety
	// commands.
	if (!accepted)
		rt->callback_failed = true;
	rt->callback_in_flight = false;
	// Wakes threads that wait for the callback to end; they share this condition with those
	// waiting for startup.
	pthread_cond_broadcast(&rt->startup_condition);
}

// Copies what a snapshot can supply. The detail field keeps its default, since only an event or an
// account status has a value for it.
RuntimeFields fields_from_snapshot(const sip_core_snapshot_v1_t &s)
{
	RuntimeFields f;
	f.generation = s.generation;
	f.sequence = s.last_sequence;
	f.account_revision = s.account_revision;
	f.dropped_events = s.dropped_events;
	f.state = s.state;
	f.flags = s.flags;
	f.pending_events = s.pending_events;
	return f;
}

void emit_runtime_frame(zintaro_runtime_instance *rt, uint32_t kind,
			uint64_t request_id, uint32_t operation, int32_t result,
			const RuntimeFields &fields)
{
	uint8_t frame[ZINTARO_RUNTIME_FRAME_SIZE];
	fill_frame(frame, kind, request_id, operation, result, fields);
	emit_frame(rt, frame, sizeof(frame));
	wipe(frame);
}

// Response of kind 1 from a fresh core snapshot; without one the fields
// stay zero and a success becomes "invalid_state".
void emit_snapshot_frame(zintaro_runtime_instance *rt, uint64_t request_id,
			 uint32_t operation, sip_core_result_t result)
{
	sip_core_snapshot_v1_t snapshot{};
	// An error already in result is kept whether or not the snapshot works, so the receiver sees
	// why the command failed along with the current state.
	RuntimeFields fields;
	if (rt->core != nullptr &&
	    sip_core_snapshot(rt->core, &snapshot) == SIP_CORE_RESULT_OK)
		fields = fields_from_snapshot(snapshot);
	else if (result == SIP_CORE_RESULT_OK)
		result = SIP_CORE_RESULT_INVALID_STATE;
	emit_runtime_frame(rt, ZINTARO_FRAME_KIND_RESPONSE, request_id,
			   operation, result, fields);
	wipe(snapshot);
}

// Answers a creation that failed, where there may be no core to take a snapshot from. Request id 0
// matches the successful creation response.
void emit_empty_create_frame(zintaro_runtime_instance *rt,
			     sip_core_result_t result)
{
	emit_runtime_frame(rt, ZINTARO_FRAME_KIND_RESPONSE, 0,
			   ZINTARO_RUNTIME_OP_CREATE, result, RuntimeFields{});
}

// Describes the call as it stands now. Cause and event type keep their defaults, and
// drain_call_events overwrites them when the frame is for an event.
CallFields call_fields_from_snapshot(const sip_core_call_snapshot_v1_t &s)
{
	CallFields f;
	f.runtime_generation = s.runtime_generation;
	f.call_id = s.call_id;
	f.sequence = s.last_sequence;
	f.call_revision = s.call_revision;
	f.dropped_events = s.dropped_events;
	f.state = s.state;
	f.direction = s.direction;
	f.flags = s.flags;
	f.pending_events = s.pending_events;
	f.end_reason = s.end_reason;
	f.stored_result = s.result;
	// The old state is set equal to the current one, so a frame built from a snapshot alone shows
	// no transition.
	f.old_state = s.state;
	return f;
}

void emit_call_frame(zintaro_runtime_instance *rt, uint32_t kind,
		     uint64_t request_id, uint32_t operation, int32_t result,
		     const CallFields &fields)
{
	uint8_t frame[ZINTARO_CALL_FRAME_SIZE];
	fill_call_frame(frame, kind, request_id, operation, result, fields);
	emit_frame(rt, frame, sizeof(frame));
	wipe(frame);
}

// The call counterpart of emit_snapshot_frame, with the same rule: a success that cannot be backed
// by a snapshot turns into an invalid-state error, and an existing error is kept.
void emit_call_snapshot_frame(zintaro_runtime_instance *rt, uint64_t request_id,
			      uint32_t operation, sip_core_result_t result)
{
	sip_core_call_snapshot_v1_t snapshot{};
	CallFields fields;
	if (rt->core != nullptr &&
	    sip_core_call_snapshot(rt->core, &snapshot) == SIP_CORE_RESULT_OK)
		fields = call_fields_from_snapshot(snapshot);
	else if (result == SIP_CORE_RESULT_OK)
		result = SIP_CORE_RESULT_INVALID_STATE;
	emit_call_frame(rt, ZINTARO_FRAME_KIND_RESPONSE, request_id, operation,
			result, fields);
	wipe(snapshot);
}

// Builds the frame as a response; runtime_busy_incoming changes the kind afterwards. The identity
// block is left zeroed for fill_identity_block, which has to run after this function because the
// header step clears the buffer.
void fill_caller_id_frame(uint8_t *frame, uint64_t request_id, int32_t result,
			  const sip_core_caller_id_v1_t &id)
{
	fill_frame_header(frame, ZINTARO_CALLER_ID_FRAME_SIZE, "ZNI1", 3,
			  ZINTARO_FRAME_KIND_RESPONSE, request_id,
			  ZINTARO_RUNTIME_OP_CALL_CALLER_ID, result);
	frame_put_u64(frame, 24, id.runtime_generation);
	frame_put_u64(frame, 32, id.call_id);
	frame_put_u32(frame, 40, id.presentation);
	frame_put_u32(frame, 44, id.flags);
	frame_put_u32(frame, 48, id.value_size);
	// The size is checked against the array before copying, so an oversized value cannot cause a
	// read past its end.
	if (id.value_size <= sizeof(id.value))
		std::memcpy(frame + 56, id.value, id.value_size);
}

// Adds the caller details to a frame already prepared by fill_caller_id_frame. The buffer must
// have the full caller-id frame size, as the writes reach byte 571.
void fill_identity_block(uint8_t *frame,
			 const sip_core_incoming_identity_t &identity)
{
	frame_put_u32(frame, kIdentityOffset + 0, identity.present);
	frame_put_u32(frame, kIdentityOffset + 4, identity.from_shape);
	frame_put_u32(frame, kIdentityOffset + 8, identity.from_length);
	frame_put_u32(frame, kIdentityOffset + 12, identity.from_display);
	frame_put_u32(frame, kIdentityOffset + 16, identity.pai_present);
	frame_put_u32(frame, kIdentityOffset + 20, identity.rpid_present);
	frame_put_u32(frame, kIdentityOffset + 24, identity.privacy);
	for (uint32_t i = 0; i < 3; ++i) {
		const sip_core_identity_candidate_t &c = identity.candidates[i];
		// For i = 1 the base is 160 + 136 = 296: sizes at 296 and 300, user text at 304, display
		// text at 368. That leaves 64 bytes for each text. Whole arrays are copied, so the reader
		// must go by the sizes.
		const uint32_t at = kCandidateOffset + i * kCandidateSize;
		frame_put_u32(frame, at, c.user_size);
		frame_put_u32(frame, at + 4, c.display_size);
		std::memcpy(frame + at + 8, c.user, sizeof(c.user));
		std::memcpy(frame + at + 72, c.display, sizeof(c.display));
	}
	frame_put_u32(frame, 568, identity.ddi_number);
}

// Sends the caller id and, if the request succeeded, the identity kept for the same generation and
// call. When that lookup fails the block stays zero and the frame still goes out, so the request
// is always offered an answer.
void emit_caller_id_response(zintaro_runtime_instance *rt, uint64_t request_id,
			     sip_core_result_t result,
			     const sip_core_caller_id_v1_t &caller_id)
{
	uint8_t frame[ZINTARO_CALLER_ID_FRAME_SIZE];
	fill_caller_id_frame(frame, request_id, result, caller_id);
	if (result == SIP_CORE_RESULT_OK && rt->core != nullptr) {
		sip_core_incoming_identity_t identity{};
		if (sip_core_baresip_incoming_identity(
			    rt->core, caller_id.runtime_generation,
			    caller_id.call_id, &identity) == SIP_CORE_RESULT_OK)
			fill_identity_block(frame, identity);
		wipe(identity);
	}
	emit_frame(rt, frame, sizeof(frame));
	wipe(frame);
}

// Encodes and emits a call-set frame. A response that the frame format
// cannot carry as built (for instance an error kind with a result that is
// not negative) still reaches Java, as an error frame; it never vanishes.
void emit_call_set_frame(zintaro_runtime_instance *rt,
			 const zintaro_call_set_frame_v2 &frame,
			 const sip_core_session_v2_t *fallback_session)
{
	uint8_t bytes[ZINTARO_CALL_SET_FRAME_SIZE];
	if (zintaro_call_set_encode_v2(&frame, bytes, sizeof(bytes)) ==
	    SIP_CORE_RESULT_OK) {
		emit_frame(rt, bytes, sizeof(bytes));
	}
	else if (frame.response == 1) {
		// The replacement keeps only what lets the receiver match it to its request: operation,
		// request id and session. The snapshot or receipt that could not be encoded is left out.
		zintaro_call_set_frame_v2 error{};
		error.kind = ZINTARO_CALL_SET_KIND_ERROR;
		error.response = 1;
		error.operation = frame.operation;
		error.request_id = frame.request_id;
		// An error frame needs a negative result. A negative one is passed on as it is, while 0 or
		// a positive one becomes the invalid-state error.
		error.result = frame.result < 0 ? frame.result
						: SIP_CORE_RESULT_INVALID_STATE;
		error.session = frame.session;
		sip_core_result_t r = zintaro_call_set_encode_v2(&error, bytes,
								 sizeof(bytes));
		// The second attempt uses the session the client sent, in case the one in the built frame
		// is what the encoder refused.
		if (r != SIP_CORE_RESULT_OK && fallback_session != nullptr) {
			error.session = *fallback_session;
			r = zintaro_call_set_encode_v2(&error, bytes,
						       sizeof(bytes));
		}
		if (r == SIP_CORE_RESULT_OK)
			emit_frame(rt, bytes, sizeof(bytes));
		wipe(error);
	}
	wipe(bytes);
}

// --- account frames -------------------------------------------------------

void emit_account_frame(zintaro_runtime_instance *rt, uint32_t kind,
			uint64_t request_id, uint32_t operation,
			sip_core_result_t result, uint32_t account_id)
{
	sip_core_baresip_account_status_v1_t status{};
	const sip_core_result_t read =
		sip_core_baresip_backend_account_status_v1(rt->core, account_id,
							   &status);
	// A failed read wipes the status, so nothing half-filled reaches the frame. It turns a success
	// into an invalid-argument error but does not hide an error the operation already had.
	if (read != SIP_CORE_RESULT_OK) {
		wipe(status);
		if (result == SIP_CORE_RESULT_OK)
			result = SIP_CORE_RESULT_INVALID_ARGUMENT;
	}
	RuntimeFields fields;
	fields.generation = status.generation;
	fields.sequence = status.revision;
	fields.account_revision = account_id;
	fields.state = status.state;
	fields.flags = status.flags;
	fields.detail = static_cast<uint32_t>(status.last_result);
	emit_runtime_frame(rt, kind, request_id, operation, result, fields);
	wipe(status);
}

// Sends a spontaneous event with request id 0 for each slot the backend reports as changed. Like
// emit_account_frame, it needs an existing core.
void emit_account_changes(zintaro_runtime_instance *rt)
{
	const uint32_t mask =
		sip_core_baresip_backend_account_changes_v1(rt->core);
	// Bit n of the mask stands for slot n, and bit 0 is not looked at. A mask of 6 has bits 1 and
	// 2 set and gives frames for slots 1 and 2, in that order.
	for (uint32_t slot = 1; slot <= SIP_CORE_MAX_ACCOUNT_ID; ++slot)
		if ((mask & (1u << slot)) != 0)
			emit_account_frame(
				rt, ZINTARO_FRAME_KIND_EVENT, 0,
				ZINTARO_RUNTIME_OP_ACCOUNT_SLOT_STATUS,
				SIP_CORE_RESULT_OK, slot);
}

} // namespace zintaro_runtime
