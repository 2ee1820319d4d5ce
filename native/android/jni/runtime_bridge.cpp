// The runtime: its worker thread runs libre's event loop and owns the
// telephony core; Java threads only queue commands for it. Command
// execution, event draining and the frame writers live here too.

#include "runtime_bridge.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <re.h>

#include "runtime_bridge_private.h"
#include "sip_core_baresip_api.h"
#include "sip_core_internal.h"

namespace {

constexpr uint64_t kI64Max = 0x7FFFFFFFFFFFFFFFull;

pthread_mutex_t global_runtime_lock = PTHREAD_MUTEX_INITIALIZER;
zintaro_runtime_instance *global_runtime = nullptr;
int64_t next_runtime_handle = 1;

// --- little-endian frame writers ---------------------------------------

void frame_put_u16(uint8_t *frame, uint32_t offset, uint16_t value)
{
	frame[offset] = static_cast<uint8_t>(value);
	frame[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void frame_put_u32(uint8_t *frame, uint32_t offset, uint32_t value)
{
	for (uint32_t i = 0; i < 4; ++i)
		frame[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void frame_put_u64(uint8_t *frame, uint32_t offset, uint64_t value)
{
	for (uint32_t i = 0; i < 8; ++i)
		frame[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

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

template <typename T>
void wipe(T &value)
{
	sip_core_secure_clear(&value, static_cast<uint32_t>(sizeof(value)));
}

// --- locking helpers ------------------------------------------------------

struct Lock {
	explicit Lock(pthread_mutex_t &m) : mutex(m)
	{
		pthread_mutex_lock(&mutex);
	}
	~Lock()
	{
		pthread_mutex_unlock(&mutex);
	}
	Lock(const Lock &) = delete;
	Lock &operator=(const Lock &) = delete;
	pthread_mutex_t &mutex;
};

bool is_worker_locked(const zintaro_runtime_instance *rt)
{
	return rt->worker_self_known &&
	       pthread_equal(rt->worker_self, pthread_self());
}

sip_core_result_t map_platform_error(int err)
{
	return err == ENOMEM ? SIP_CORE_RESULT_OUT_OF_MEMORY
			     : SIP_CORE_RESULT_BACKEND_ERROR;
}

sip_core_result_t map_post_error(int err)
{
	return err == EAGAIN ? SIP_CORE_RESULT_EVENT_QUEUE_FULL
			     : SIP_CORE_RESULT_BACKEND_ERROR;
}

// --- commands -------------------------------------------------------------

zintaro_runtime_command *command_alloc(uint32_t operation, uint64_t request_id,
				       uint64_t expected_generation)
{
	auto *command = static_cast<zintaro_runtime_command *>(
		std::calloc(1, sizeof(zintaro_runtime_command)));
	if (command == nullptr)
		return nullptr;
	command->operation = operation;
	command->request_id = request_id;
	command->expected_generation = expected_generation;
	return command;
}

void command_wipe_free(zintaro_runtime_command *command)
{
	if (command == nullptr)
		return;
	wipe(*command);
	std::free(command);
}

void pending_remove_locked(zintaro_runtime_instance *rt,
			   zintaro_runtime_command *command)
{
	zintaro_runtime_command *previous = nullptr;
	for (zintaro_runtime_command *it = rt->pending_head; it != nullptr;
	     previous = it, it = it->next) {
		if (it != command)
			continue;
		if (previous != nullptr)
			previous->next = it->next;
		else
			rt->pending_head = it->next;
		if (rt->pending_tail == it)
			rt->pending_tail = previous;
		it->next = nullptr;
		rt->pending_count--;
		return;
	}
}

void pending_remove(zintaro_runtime_instance *rt,
		    zintaro_runtime_command *command)
{
	Lock lock(rt->lock);
	pending_remove_locked(rt, command);
}

bool operation_is_v1_call(uint32_t operation)
{
	return (operation >= ZINTARO_RUNTIME_OP_CALL_STATUS &&
		operation <= ZINTARO_RUNTIME_OP_CALL_FORGET_CALLER_ID) ||
	       operation == ZINTARO_RUNTIME_OP_DIAL_ACCOUNT;
}

bool operation_is_account_slot(uint32_t operation)
{
	return operation >= ZINTARO_RUNTIME_OP_ACCOUNT_SLOT_SET &&
	       operation <= ZINTARO_RUNTIME_OP_ACCOUNT_SLOT_STATUS;
}

bool operation_is_call(uint32_t operation)
{
	return operation_is_v1_call(operation);
}

// Queues a command; owns it from here on and frees it on every refusal.
sip_core_result_t submit_command(uint64_t handle,
				 zintaro_runtime_command *command)
{
	if (command == nullptr)
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	if (command->request_id == 0) {
		command_wipe_free(command);
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	}

	pthread_mutex_lock(&global_runtime_lock);
	zintaro_runtime_instance *rt = global_runtime;
	if (rt == nullptr || rt->handle != handle) {
		pthread_mutex_unlock(&global_runtime_lock);
		command_wipe_free(command);
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	}
	pthread_mutex_lock(&rt->lock);
	pthread_mutex_unlock(&global_runtime_lock);

	sip_core_result_t result = SIP_CORE_RESULT_OK;
	const bool safety = command->safety != 0;

	// A non-safety command waits until a running Java callback returns;
	// from inside that callback it could never be served in order.
	if (!safety) {
		while (rt->callback_in_flight && !rt->closing &&
		       !rt->worker_finished) {
			if (is_worker_locked(rt)) {
				result = SIP_CORE_RESULT_INVALID_STATE;
				break;
			}
			rt->submit_waiters++;
			pthread_cond_wait(&rt->startup_condition, &rt->lock);
			rt->submit_waiters--;
			if (rt->submit_waiters == 0)
				pthread_cond_broadcast(&rt->startup_condition);
		}
	}

	if (result == SIP_CORE_RESULT_OK) {
		if (!rt->startup_done || rt->closing || rt->worker_finished ||
		    rt->queue == nullptr || (rt->callback_failed && !safety) ||
		    (rt->call_set_bound &&
		     operation_is_v1_call(command->operation)) ||
		    command->request_id <= rt->last_request_id)
			result = SIP_CORE_RESULT_INVALID_STATE;
	}
	if (result == SIP_CORE_RESULT_OK) {
		const uint32_t limit =
			safety ? ZINTARO_RUNTIME_PENDING_SAFETY_LIMIT
			       : ZINTARO_RUNTIME_PENDING_LIMIT;
		if (rt->pending_count >= limit)
			result = SIP_CORE_RESULT_EVENT_QUEUE_FULL;
	}
	if (result == SIP_CORE_RESULT_OK) {
		const uint64_t request_id = command->request_id;
		command->next = nullptr;
		if (rt->pending_tail != nullptr)
			rt->pending_tail->next = command;
		else
			rt->pending_head = command;
		rt->pending_tail = command;
		rt->pending_count++;
		// The worker unlinks a command under this lock before running
		// it, so the record stays ours until the lock is released.
		const int err = mqueue_push(
			rt->queue, ZINTARO_RUNTIME_MSG_COMMAND, command);
		if (err != 0) {
			pending_remove_locked(rt, command);
			result = map_post_error(err);
		}
		else {
			rt->last_request_id = request_id;
			command = nullptr;
		}
	}
	pthread_mutex_unlock(&rt->lock);
	command_wipe_free(command);
	return result;
}

sip_core_result_t submit_simple(uint64_t handle, uint64_t request_id,
				uint64_t expected_generation,
				uint32_t operation, uint32_t safety)
{
	zintaro_runtime_command *command =
		command_alloc(operation, request_id, expected_generation);
	if (command == nullptr)
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	command->safety = safety;
	return submit_command(handle, command);
}

sip_core_result_t submit_call_tuple(uint64_t handle, uint64_t request_id,
				    uint64_t expected_generation,
				    uint64_t call_id, uint32_t operation,
				    uint32_t safety, uint32_t value)
{
	zintaro_runtime_command *command =
		command_alloc(operation, request_id, expected_generation);
	if (command == nullptr)
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	command->safety = safety;
	command->call_id = call_id;
	command->call_value = value;
	return submit_command(handle, command);
}

sip_core_result_t submit_account_value(uint64_t handle, uint64_t request_id,
				       uint32_t operation, uint32_t value)
{
	zintaro_runtime_command *command =
		command_alloc(operation, request_id, 0);
	if (command == nullptr)
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	command->call_value = value;
	return submit_command(handle, command);
}

bool account_bytes_valid(const uint8_t *login, uint32_t login_size,
			 const uint8_t *password, uint32_t password_size,
			 const uint8_t *server, uint32_t server_size)
{
	if ((login == nullptr && login_size != 0) ||
	    (password == nullptr && password_size != 0) ||
	    (server == nullptr && server_size != 0))
		return false;
	return login_size <= 256 && password_size <= 1024 && server_size <= 253;
}

void copy_account(zintaro_runtime_command *command, const uint8_t *login,
		  uint32_t login_size, const uint8_t *password,
		  uint32_t password_size, const uint8_t *server,
		  uint32_t server_size, uint32_t port, uint32_t transport)
{
	if (login_size != 0)
		std::memcpy(command->login, login, login_size);
	if (password_size != 0)
		std::memcpy(command->password, password, password_size);
	if (server_size != 0)
		std::memcpy(command->server, server, server_size);
	command->login_size = login_size;
	command->password_size = password_size;
	command->server_size = server_size;
	command->port = port;
	command->transport = transport;
}

bool dial_target_valid(const uint8_t *target, uint32_t target_size)
{
	return !(target == nullptr && target_size != 0) &&
	       target_size <= SIP_CORE_MAX_DIAL_TARGET;
}

bool runtime_z016_target_is_valid(const uint8_t *target, uint32_t size)
{
	if (target == nullptr || size != 9)
		return false;
	for (uint32_t i = 0; i < size; ++i)
		if (target[i] < '0' || target[i] > '9')
			return false;
	return true;
}

bool runtime_z016_allowlist_is_valid(const uint8_t *selected,
				     uint32_t selected_size,
				     const uint8_t *owner, uint32_t owner_size,
				     const uint8_t *infolinia,
				     uint32_t infolinia_size,
				     const uint8_t *onnet, uint32_t onnet_size)
{
	if (!runtime_z016_target_is_valid(selected, selected_size) ||
	    !runtime_z016_target_is_valid(owner, owner_size) ||
	    !runtime_z016_target_is_valid(infolinia, infolinia_size) ||
	    !runtime_z016_target_is_valid(onnet, onnet_size))
		return false;
	if (std::memcmp(owner, infolinia, 9) == 0 ||
	    std::memcmp(owner, onnet, 9) == 0 ||
	    std::memcmp(infolinia, onnet, 9) == 0)
		return false;
	const int matches = (std::memcmp(selected, owner, 9) == 0) +
			    (std::memcmp(selected, infolinia, 9) == 0) +
			    (std::memcmp(selected, onnet, 9) == 0);
	return matches == 1;
}

// --- frame emission ---------------------------------------------------------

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
	if (!accepted)
		rt->callback_failed = true;
	rt->callback_in_flight = false;
	pthread_cond_broadcast(&rt->startup_condition);
}

struct RuntimeFields {
	uint64_t generation = 0;
	uint64_t sequence = 0;
	uint64_t account_revision = 0;
	uint64_t dropped_events = 0;
	uint32_t state = 0;
	uint32_t flags = 0;
	uint32_t pending_events = 0;
	uint32_t detail = 0;
};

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

void emit_empty_create_frame(zintaro_runtime_instance *rt,
			     sip_core_result_t result)
{
	emit_runtime_frame(rt, ZINTARO_FRAME_KIND_RESPONSE, 0,
			   ZINTARO_RUNTIME_OP_CREATE, result, RuntimeFields{});
}

struct CallFields {
	uint64_t runtime_generation = 0;
	uint64_t call_id = 0;
	uint64_t sequence = 0;
	uint64_t call_revision = 0;
	uint64_t dropped_events = 0;
	uint32_t state = 0;
	uint32_t direction = 0;
	uint32_t flags = 0;
	uint32_t pending_events = 0;
	uint32_t end_reason = 0;
	int32_t stored_result = 0;
	uint32_t cause = 0;
	uint32_t old_state = 0;
	uint32_t event_type = 0;
};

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

constexpr uint32_t kIdentityOffset = 128;
constexpr uint32_t kCandidateOffset = 160;
constexpr uint32_t kCandidateSize = 136;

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
	if (id.value_size <= sizeof(id.value))
		std::memcpy(frame + 56, id.value, id.value_size);
}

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
		const uint32_t at = kCandidateOffset + i * kCandidateSize;
		frame_put_u32(frame, at, c.user_size);
		frame_put_u32(frame, at + 4, c.display_size);
		std::memcpy(frame + at + 8, c.user, sizeof(c.user));
		std::memcpy(frame + at + 72, c.display, sizeof(c.display));
	}
	frame_put_u32(frame, 568, identity.ddi_number);
}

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
		zintaro_call_set_frame_v2 error{};
		error.kind = ZINTARO_CALL_SET_KIND_ERROR;
		error.response = 1;
		error.operation = frame.operation;
		error.request_id = frame.request_id;
		error.result = frame.result < 0 ? frame.result
						: SIP_CORE_RESULT_INVALID_STATE;
		error.session = frame.session;
		sip_core_result_t r = zintaro_call_set_encode_v2(&error, bytes,
								 sizeof(bytes));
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

void emit_account_changes(zintaro_runtime_instance *rt)
{
	const uint32_t mask =
		sip_core_baresip_backend_account_changes_v1(rt->core);
	for (uint32_t slot = 1; slot <= SIP_CORE_MAX_ACCOUNT_ID; ++slot)
		if ((mask & (1u << slot)) != 0)
			emit_account_frame(
				rt, ZINTARO_FRAME_KIND_EVENT, 0,
				ZINTARO_RUNTIME_OP_ACCOUNT_SLOT_STATUS,
				SIP_CORE_RESULT_OK, slot);
}

// --- draining ---------------------------------------------------------------

// A state change caused by the backend reports the registrar's answer in
// place of the core's own result when the product layer holds one that
// fits the change.
int32_t runtime_registration_event_result(const sip_core_event_v1_t &event)
{
	if (event.type != SIP_CORE_EVENT_STATE_CHANGE ||
	    (event.cause != SIP_CORE_CAUSE_BACKEND_STARTED &&
	     event.cause != SIP_CORE_CAUSE_BACKEND_STOPPED &&
	     event.cause != SIP_CORE_CAUSE_BACKEND_FAILED))
		return event.result;
	const int32_t taken = sip_core_baresip_registration_result_take();
	if (event.cause == SIP_CORE_CAUSE_BACKEND_FAILED) {
		if ((taken >= 300 && taken <= 699) || taken == -15 ||
		    taken == -16 || taken == -17)
			return taken;
	}
	else if (taken >= 200 && taken <= 299) {
		return taken;
	}
	return event.result;
}

uint64_t saturating_sum(uint64_t a, uint64_t b)
{
	return (~0ull - a < b) ? ~0ull : a + b;
}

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
			fields.detail = (event.cause << 16) |
					(event.type & 0xFFFFu);
		}
		emit_runtime_frame(rt, ZINTARO_FRAME_KIND_EVENT, request_id,
				   operation, result, fields);
		wipe(event);
		wipe(snapshot);
	}
}

void drain_call_events(zintaro_runtime_instance *rt, uint64_t request_id,
		       uint32_t operation)
{
	if (rt->core == nullptr)
		return;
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
			if (r == SIP_CORE_RESULT_OK)
				rt->unreported_call_events++;
			wipe(event);
			wipe(snapshot);
			return;
		}
		CallFields fields = call_fields_from_snapshot(snapshot);
		sip_core_result_t result = SIP_CORE_RESULT_EVENT_LOST;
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
		frame.kind = r == SIP_CORE_RESULT_OK
				     ? ZINTARO_CALL_SET_KIND_PUSH
				     : ZINTARO_CALL_SET_KIND_LOSS;
		frame.operation = operation;
		frame.request_id = request_id;
		frame.loss_watermark = event.loss_watermark;
		frame.session = rt->call_set_session;
		frame.snapshot = event.snapshot;
		emit_call_set_frame(rt, frame, nullptr);
		wipe(frame);
		wipe(event);
		if (r == SIP_CORE_RESULT_EVENT_LOST)
			return;
	}
}

bool call_set_bound(zintaro_runtime_instance *rt)
{
	// Written only by the worker (under the lock), so the worker may read
	// it without one.
	return rt->call_set_bound;
}

void drain_call_level(zintaro_runtime_instance *rt, uint64_t request_id,
		      uint32_t operation)
{
	if (call_set_bound(rt))
		drain_call_set_events(rt, request_id, operation);
	else
		drain_call_events(rt, request_id, operation);
}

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

// Takes every queued event and forgets it; after a loss the snapshot that
// resynchronises the queue is taken too.
template <typename Event, typename Snapshot>
void discard_events(sip_core_t *core,
		    sip_core_result_t (*next_event)(sip_core_t *, Event *),
		    sip_core_result_t (*take_snapshot)(sip_core_t *,
						       Snapshot *))
{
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
	rt->owner_event_draining = true;
	const bool command_active = rt->owner_event_command_active;
	uint64_t request_id = 0;
	uint32_t runtime_operation = ZINTARO_RUNTIME_OP_RUNTIME_EVENT;
	uint32_t call_operation = ZINTARO_RUNTIME_OP_CALL_EVENT;
	if (command_active) {
		request_id = rt->owner_event_request_id;
		runtime_operation = rt->owner_event_operation;
		call_operation = request_id == 0 ? ZINTARO_RUNTIME_OP_CALL_EVENT
						 : rt->owner_event_operation;
	}
	drain_runtime_events(rt, request_id, runtime_operation);
	drain_call_level(rt, request_id, call_operation);
	note_call_account(rt);
	if (!command_active)
		emit_account_changes(rt);
	rt->owner_event_draining = false;
}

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
	rt->busy_incoming_sequence++;
	sip_core_caller_id_v1_t caller_id{};
	caller_id.runtime_generation = snapshot.generation;
	caller_id.call_id = rt->busy_incoming_sequence;
	uint8_t frame[ZINTARO_CALLER_ID_FRAME_SIZE];
	// 302: internal routing refused the call and named another route.
	fill_caller_id_frame(frame, 0, identity->reserved == 1 ? 302 : 486,
			     caller_id);
	frame_put_u16(frame, 6, ZINTARO_FRAME_KIND_EVENT);
	frame_put_u32(frame, 52, identity->account_id);
	fill_identity_block(frame, *identity);
	emit_frame(rt, frame, sizeof(frame));
	wipe(frame);
	wipe(caller_id);
	wipe(snapshot);
}

// --- execution ------------------------------------------------------------------

void signal_startup(zintaro_runtime_instance *rt, sip_core_result_t result)
{
	Lock lock(rt->lock);
	rt->startup_result = result;
	rt->startup_done = true;
	pthread_cond_broadcast(&rt->startup_condition);
}

void execute_create(zintaro_runtime_instance *rt)
{
	sip_core_t *core = nullptr;
	sip_core_result_t r = rt->core_factory(rt->core_factory_context,
					       runtime_owner_event, rt, &core);
	if (r == SIP_CORE_RESULT_OK && core == nullptr)
		r = SIP_CORE_RESULT_BACKEND_ERROR;
	bool installed = false;
	if (r == SIP_CORE_RESULT_OK) {
		rt->core = core;
		sip_core_baresip_set_busy_incoming_handler(
			runtime_busy_incoming, rt);
		sip_core_baresip_internal_attach(core, runtime_owner_event, rt);
		installed = true;
		sip_core_snapshot_v1_t snapshot{};
		r = sip_core_snapshot(core, &snapshot);
		if (r == SIP_CORE_RESULT_OK) {
			emit_runtime_frame(rt, ZINTARO_FRAME_KIND_RESPONSE, 0,
					   ZINTARO_RUNTIME_OP_CREATE, 0,
					   fields_from_snapshot(snapshot));
			wipe(snapshot);
			signal_startup(rt, SIP_CORE_RESULT_OK);
			return;
		}
		wipe(snapshot);
	}
	emit_empty_create_frame(rt, r);
	signal_startup(rt, r);
	rt->owner_event_suppressed = true;
	if (installed) {
		sip_core_baresip_set_busy_incoming_handler(nullptr, nullptr);
		sip_core_baresip_internal_attach(nullptr, nullptr, nullptr);
	}
	rt->core = nullptr;
	if (core != nullptr)
		sip_core_destroy(&core);
	re_cancel();
}

void execute_destroy(zintaro_runtime_instance *rt)
{
	rt->owner_event_suppressed = true;
	sip_core_baresip_set_busy_incoming_handler(nullptr, nullptr);
	rt->owner_event_command_active = false;
	rt->owner_event_request_id = 0;
	rt->owner_event_operation = ZINTARO_RUNTIME_OP_RUNTIME_EVENT;
	sip_core_baresip_registration_result_clear();
	if (rt->core != nullptr) {
		sip_core_snapshot_v1_t snapshot{};
		if (sip_core_snapshot(rt->core, &snapshot) ==
		    SIP_CORE_RESULT_OK)
			(void)sip_core_stop(rt->core, snapshot.generation);
		wipe(snapshot);
		discard_runtime_events(rt->core);
		discard_call_events(rt->core);
		sip_core_destroy(&rt->core);
		rt->core = nullptr;
		sip_core_baresip_internal_attach(nullptr, nullptr, nullptr);
	}
	re_cancel();
}

sip_core_bytes_v1_t span(const uint8_t *data, uint32_t size)
{
	return sip_core_bytes_v1_t{data, size, 0};
}

sip_core_result_t dial(zintaro_runtime_instance *rt,
		       const zintaro_runtime_command &c)
{
	if ((c.policy_flags & ZINTARO_RUNTIME_POLICY_RESTRICTED) != 0)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	uint64_t call_id = 0;
	return sip_core_call_dial(rt->core, c.expected_generation, c.target,
				  c.target_size, c.policy_flags, &call_id);
}

sip_core_result_t run_operation(zintaro_runtime_instance *rt,
				const zintaro_runtime_command &c,
				sip_core_caller_id_v1_t &caller_id)
{
	sip_core_t *core = rt->core;
	const uint64_t g = c.expected_generation;
	switch (c.operation) {
	case ZINTARO_RUNTIME_OP_ACCOUNT_SET: {
		sip_core_account_v1_t account{};
		account.struct_size = sizeof(account);
		account.abi_version = SIP_CORE_ABI_VERSION;
		account.login = span(c.login, c.login_size);
		account.server = span(c.server, c.server_size);
		account.port = c.port;
		account.transport = c.transport;
		sip_core_secret_v1_t secret{};
		secret.struct_size = sizeof(secret);
		secret.abi_version = SIP_CORE_ABI_VERSION;
		secret.password = span(c.password, c.password_size);
		const sip_core_result_t r =
			sip_core_account_set(core, g, &account, &secret);
		wipe(account);
		wipe(secret);
		return r;
	}
	case ZINTARO_RUNTIME_OP_ACCOUNT_CLEAR:
		return sip_core_account_clear(core, g);
	case ZINTARO_RUNTIME_OP_START: {
		uint64_t new_generation = 0;
		return sip_core_start(core, g, &new_generation);
	}
	case ZINTARO_RUNTIME_OP_STOP:
		return sip_core_stop(core, g);
	case ZINTARO_RUNTIME_OP_STATUS:
	case ZINTARO_RUNTIME_OP_CALL_STATUS:
	case ZINTARO_RUNTIME_OP_ACCOUNT_SLOT_STATUS:
		return SIP_CORE_RESULT_OK;
	case ZINTARO_RUNTIME_OP_CALL_DIAL:
		return dial(rt, c);
	case ZINTARO_RUNTIME_OP_CALL_ACCEPT:
		return sip_core_call_accept(core, g, c.call_id);
	case ZINTARO_RUNTIME_OP_CALL_REJECT:
		return sip_core_call_reject(core, g, c.call_id);
	case ZINTARO_RUNTIME_OP_CALL_HANGUP:
		sip_core_call_route_cancel(core, g, c.call_id);
		return sip_core_call_hangup(core, g, c.call_id);
	case ZINTARO_RUNTIME_OP_CALL_SET_MUTED:
		return sip_core_call_set_muted(core, g, c.call_id,
					       c.call_value);
	case ZINTARO_RUNTIME_OP_CALL_SEND_DTMF:
		return sip_core_call_send_dtmf(core, g, c.call_id,
					       c.call_value);
	case ZINTARO_RUNTIME_OP_CALL_CALLER_ID:
		return sip_core_call_caller_id(core, g, c.call_id, &caller_id);
	case ZINTARO_RUNTIME_OP_CALL_FORGET_CALLER_ID:
		return sip_core_call_forget_caller_id(core, g, c.call_id);
	case ZINTARO_RUNTIME_OP_ACCOUNT_SLOT_SET: {
		sip_core_backend_account_view_v1_t view{};
		view.login = c.login;
		view.login_size = c.login_size;
		view.password = c.password;
		view.password_size = c.password_size;
		view.server = c.server;
		view.server_size = c.server_size;
		view.port = c.port;
		view.transport = c.transport;
		const sip_core_result_t r =
			sip_core_baresip_backend_account_set_v1(
				core, g, c.call_value, c.policy_flags, &view);
		wipe(view);
		return r;
	}
	case ZINTARO_RUNTIME_OP_ACCOUNT_SLOT_REMOVE:
		return sip_core_baresip_backend_account_remove_v1(core, g,
								  c.call_value);
	case ZINTARO_RUNTIME_OP_DIAL_ACCOUNT: {
		sip_core_result_t r = sip_core_baresip_backend_dial_account_v1(
			core, c.call_value);
		if (r == SIP_CORE_RESULT_OK)
			r = dial(rt, c);
		(void)sip_core_baresip_backend_dial_account_v1(core, 0);
		return r;
	}
	case ZINTARO_RUNTIME_OP_PRIMARY_REGISTER:
		return sip_core_baresip_backend_primary_register_v1(
			core, c.call_value);
	default:
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	}
}

// The command is over: later events are the core's own, and those it left
// queued go out under its request id and operation.
void finish_command(zintaro_runtime_instance *rt, uint64_t request_id,
		    uint32_t operation)
{
	rt->owner_event_command_active = false;
	rt->owner_event_request_id = 0;
	rt->owner_event_operation = ZINTARO_RUNTIME_OP_RUNTIME_EVENT;
	drain_runtime_events(rt, request_id, operation);
	drain_call_level(rt, request_id, operation);
}

void execute_call_set(zintaro_runtime_instance *rt,
		      const zintaro_runtime_command &command)
{
	const zintaro_call_set_frame_v2 &request = command.call_set_frame;
	sip_core_t *core = rt->core;
	rt->owner_event_command_active = true;
	rt->owner_event_operation = request.operation;

	zintaro_call_set_frame_v2 frame{};
	frame.kind = request.kind;
	frame.response = 1;
	frame.operation = request.operation;
	frame.request_id = command.request_id;
	frame.session = request.session;
	sip_core_caller_id_v1_t caller_id{};

	sip_core_result_t r = SIP_CORE_RESULT_OK;
	if (request.kind == ZINTARO_CALL_SET_KIND_BIND) {
		if (rt->call_set_session.connection_id == 0) {
			r = sip_core_call_set_identity_v2(
				core, request.session.core_generation);
		}
		else if (std::memcmp(request.session.core_generation,
				     rt->call_set_session.core_generation,
				     SIP_CORE_CALL_SET_IDENTITY_SIZE) != 0) {
			r = SIP_CORE_RESULT_STALE_GENERATION;
		}
		if (r == SIP_CORE_RESULT_OK) {
			frame.session.struct_size =
				sizeof(sip_core_session_v2_t);
			frame.session.abi_version =
				SIP_CORE_CALL_SET_ABI_VERSION;
			r = sip_core_call_set_bind_v2(
				core, request.session.connection_id,
				&frame.session);
			if (r == SIP_CORE_RESULT_OK) {
				Lock lock(rt->lock);
				rt->call_set_session = frame.session;
				rt->call_set_bound = true;
			}
		}
	}
	else if (!call_set_bound(rt) ||
		 std::memcmp(&request.session, &rt->call_set_session,
			     sizeof(sip_core_session_v2_t)) != 0) {
		r = SIP_CORE_RESULT_STALE_GENERATION;
	}
	else if (request.kind == ZINTARO_CALL_SET_KIND_SNAPSHOT) {
		r = SIP_CORE_RESULT_OK;
	}
	else if (request.kind == ZINTARO_CALL_SET_KIND_COMMAND) {
		frame.kind = ZINTARO_CALL_SET_KIND_RECEIPT;
		frame.receipt.struct_size = sizeof(sip_core_receipt_v2_t);
		frame.receipt.abi_version = SIP_CORE_CALL_SET_ABI_VERSION;
		r = sip_core_call_set_command_v2(core, &request.command,
						 &frame.receipt);
	}
	else if (request.kind == ZINTARO_CALL_SET_KIND_CONTROL) {
		uint64_t call_id = 0;
		r = sip_core_call_control_v2(core, &request.control, &call_id,
					     &caller_id);
		if (request.control.kind == SIP_CORE_CONTROL_CALLER_ID)
			emit_caller_id_response(rt, command.request_id, r,
						caller_id);
		frame.kind = ZINTARO_CALL_SET_KIND_SNAPSHOT;
	}
	else {
		r = SIP_CORE_RESULT_INVALID_ARGUMENT;
	}
	frame.result = r;

	// A control's own events come before its answer.
	if (request.kind == ZINTARO_CALL_SET_KIND_CONTROL) {
		rt->owner_event_command_active = false;
		drain_runtime_events(rt, command.request_id, request.operation);
		drain_call_level(rt, command.request_id, request.operation);
	}
	if ((frame.kind == ZINTARO_CALL_SET_KIND_BIND ||
	     frame.kind == ZINTARO_CALL_SET_KIND_SNAPSHOT) &&
	    (r == SIP_CORE_RESULT_OK || r == SIP_CORE_RESULT_EVENT_LOST)) {
		frame.snapshot.struct_size =
			sizeof(sip_core_call_set_snapshot_v2_t);
		frame.snapshot.abi_version = SIP_CORE_CALL_SET_ABI_VERSION;
		frame.result = sip_core_call_set_snapshot_v2(
			core, &frame.session, &frame.snapshot);
	}
	if (frame.kind == ZINTARO_CALL_SET_KIND_RECEIPT) {
		if (frame.receipt.status == 0)
			frame.kind = ZINTARO_CALL_SET_KIND_ERROR;
	}
	else if (frame.result != SIP_CORE_RESULT_OK) {
		frame.kind = ZINTARO_CALL_SET_KIND_ERROR;
	}
	emit_call_set_frame(rt, frame, &request.session);
	wipe(frame);
	wipe(caller_id);

	finish_command(rt, command.request_id, request.operation);
}

void execute_command(zintaro_runtime_instance *rt,
		     zintaro_runtime_command *command)
{
	if (command->operation == ZINTARO_RUNTIME_OP_CREATE) {
		execute_create(rt);
		return;
	}
	if (command->operation == ZINTARO_RUNTIME_OP_DESTROY) {
		execute_destroy(rt);
		return;
	}
	bool failed;
	{
		Lock lock(rt->lock);
		failed = rt->callback_failed;
	}
	if ((failed && command->safety == 0) || rt->core == nullptr)
		return;

	const uint32_t operation = command->operation;
	const uint64_t request_id = command->request_id;
	rt->owner_event_request_id = request_id;
	if (operation == ZINTARO_RUNTIME_OP_CALL_SET_V2) {
		execute_call_set(rt, *command);
		return;
	}
	rt->owner_event_operation = operation;
	rt->owner_event_command_active = true;
	sip_core_caller_id_v1_t caller_id{};
	const sip_core_result_t result = run_operation(rt, *command, caller_id);

	finish_command(rt, request_id, operation);
	note_call_account(rt);
	if (operation_is_account_slot(operation)) {
		emit_account_frame(rt, ZINTARO_FRAME_KIND_RESPONSE, request_id,
				   operation, result, command->call_value);
		emit_account_changes(rt);
	}
	else {
		emit_account_changes(rt);
		if (operation == ZINTARO_RUNTIME_OP_CALL_CALLER_ID)
			emit_caller_id_response(rt, request_id, result,
						caller_id);
		else if (operation_is_call(operation))
			emit_call_snapshot_frame(rt, request_id, operation,
						 result);
		else
			emit_snapshot_frame(rt, request_id, operation, result);
	}
	wipe(caller_id);
}

void runtime_mqueue_handler(int id, void *data, void *argument)
{
	auto *rt = static_cast<zintaro_runtime_instance *>(argument);
	if (id == ZINTARO_RUNTIME_MSG_REBIND)
		return;
	if (id == ZINTARO_RUNTIME_MSG_KEEPALIVE) {
		if (data != nullptr && data == rt)
			(void)sip_core_baresip_product_keepalive_now_v1();
		return;
	}
	if (id != ZINTARO_RUNTIME_MSG_COMMAND || data == nullptr ||
	    rt == nullptr)
		return;
	auto *command = static_cast<zintaro_runtime_command *>(data);
	const bool heap = command->operation != ZINTARO_RUNTIME_OP_CREATE &&
			  command->operation != ZINTARO_RUNTIME_OP_DESTROY;
	if (heap)
		pending_remove(rt, command);
	execute_command(rt, command);
	if (heap)
		command_wipe_free(command);
}

// --- worker and lifecycle ----------------------------------------------------------

void mark_worker_finished(zintaro_runtime_instance *rt)
{
	Lock lock(rt->lock);
	rt->worker_finished = true;
	pthread_cond_broadcast(&rt->startup_condition);
}

void *runtime_worker(void *argument)
{
	auto *rt = static_cast<zintaro_runtime_instance *>(argument);
	{
		Lock lock(rt->lock);
		rt->worker_self = pthread_self();
		rt->worker_self_known = true;
	}
	zintaro_runtime_command create_command{};
	create_command.operation = ZINTARO_RUNTIME_OP_CREATE;
	zintaro_runtime_command destroy_command{};
	destroy_command.operation = ZINTARO_RUNTIME_OP_DESTROY;
	destroy_command.safety = 1;
	sip_core_baresip_registration_result_clear();

	bool thread_context = false;
	int err = libre_init();
	if (err == 0) {
		rt->libre_initialized = true;
		// The installed libre keeps one loop context per thread.
		err = re_thread_init();
		thread_context = err == 0;
	}
	if (err == 0) {
		Lock lock(rt->lock);
		err = mqueue_alloc(&rt->queue, runtime_mqueue_handler, rt);
	}
	if (err == 0)
		err = mqueue_push(rt->queue, ZINTARO_RUNTIME_MSG_COMMAND,
				  &create_command);

	if (err != 0) {
		const sip_core_result_t r = map_platform_error(err);
		emit_empty_create_frame(rt, r);
		signal_startup(rt, r);
	}
	else {
		(void)re_main(nullptr);
		if (rt->core != nullptr)
			runtime_mqueue_handler(ZINTARO_RUNTIME_MSG_COMMAND,
					       &destroy_command, rt);
	}

	{
		Lock lock(rt->lock);
		rt->queue = static_cast<struct mqueue *>(mem_deref(rt->queue));
	}
	if (rt->libre_initialized) {
		re_thread_async_close();
		libre_close();
		rt->libre_initialized = false;
	}
	if (thread_context)
		re_thread_close();
	wipe(create_command);
	wipe(destroy_command);
	mark_worker_finished(rt);
	return nullptr;
}

zintaro_runtime_instance *runtime_alloc()
{
	auto *rt = static_cast<zintaro_runtime_instance *>(
		std::calloc(1, sizeof(zintaro_runtime_instance)));
	if (rt == nullptr)
		return nullptr;
	if (pthread_mutex_init(&rt->lock, nullptr) != 0) {
		std::free(rt);
		return nullptr;
	}
	if (pthread_cond_init(&rt->startup_condition, nullptr) != 0) {
		pthread_mutex_destroy(&rt->lock);
		std::free(rt);
		return nullptr;
	}
	return rt;
}

void release_runtime(zintaro_runtime_instance *rt)
{
	{
		Lock lock(rt->lock);
		// No new submitter can find the runtime; let sleeping ones leave.
		pthread_cond_broadcast(&rt->startup_condition);
		while (rt->submit_waiters != 0)
			pthread_cond_wait(&rt->startup_condition, &rt->lock);
		while (rt->pending_head != nullptr) {
			zintaro_runtime_command *command = rt->pending_head;
			rt->pending_head = command->next;
			command_wipe_free(command);
		}
		rt->pending_tail = nullptr;
		rt->pending_count = 0;
	}
	pthread_cond_destroy(&rt->startup_condition);
	pthread_mutex_destroy(&rt->lock);
	wipe(*rt);
	std::free(rt);
}

void unpublish(zintaro_runtime_instance *rt)
{
	Lock global(global_runtime_lock);
	Lock lock(rt->lock);
	if (global_runtime == rt)
		global_runtime = nullptr;
}

uint64_t allocate_handle()
{
	int64_t handle = next_runtime_handle;
	if (handle <= 0)
		handle = 1;
	next_runtime_handle =
		static_cast<int64_t>(static_cast<uint64_t>(handle) + 1);
	return static_cast<uint64_t>(handle);
}

// Finds the running runtime of a handle for a bare notice and takes its
// lock; nullptr with the result otherwise.
zintaro_runtime_instance *lock_for_notice(uint64_t handle,
					  sip_core_result_t &result)
{
	Lock global(global_runtime_lock);
	zintaro_runtime_instance *rt = global_runtime;
	if (handle == 0 || rt == nullptr || rt->handle != handle) {
		result = SIP_CORE_RESULT_INVALID_ARGUMENT;
		return nullptr;
	}
	pthread_mutex_lock(&rt->lock);
	if (!rt->startup_done || rt->closing || rt->worker_finished ||
	    rt->queue == nullptr) {
		pthread_mutex_unlock(&rt->lock);
		result = SIP_CORE_RESULT_INVALID_STATE;
		return nullptr;
	}
	result = SIP_CORE_RESULT_OK;
	return rt;
}

const sip_core_baresip_audio_config_v1_t kDesktopAudio = [] {
	sip_core_baresip_audio_config_v1_t a{};
	a.struct_size = sizeof(a);
	a.abi_version = 1;
	a.module_name_size = 5;
	a.source_name_size = 5;
	a.player_name_size = 5;
	a.sample_rate = 8000;
	a.packet_time_ms = 20;
	a.channels = 1;
	a.format = 1;
	std::memcpy(a.module_name, "pulse", 5);
	std::memcpy(a.source_name, "pulse", 5);
	std::memcpy(a.player_name, "pulse", 5);
	return a;
}();

const zintaro_runtime_factory_config kDesktopConfig = {nullptr, &kDesktopAudio};

} // namespace

// --- C interface -------------------------------------------------------------------

extern "C" {

const zintaro_runtime_factory_config *runtime_desktop_factory_config(void)
{
	return &kDesktopConfig;
}

sip_core_result_t runtime_product_core_factory(
	void *factory_context, zintaro_runtime_owner_event_h owner_event,
	void *owner_argument, sip_core_t **out_core)
{
	if (factory_context != &kDesktopConfig)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	const auto *config =
		static_cast<const zintaro_runtime_factory_config *>(
			factory_context);
	if (config->audio != nullptr)
		return sip_core_baresip_product_create_with_media_v1(
			config->media_nat, config->audio, nullptr, owner_event,
			owner_argument, out_core);
	if (config->media_nat != nullptr)
		return sip_core_baresip_product_create_with_media_nat_v1(
			config->media_nat, nullptr, owner_event, owner_argument,
			out_core);
	return sip_core_baresip_product_create(nullptr, owner_event,
					       owner_argument, out_core);
}

uint64_t runtime_create_internal(zintaro_runtime_frame_h callback,
				 void *callback_context,
				 zintaro_runtime_core_factory_h core_factory,
				 void *factory_context)
{
	if (callback == nullptr || core_factory == nullptr)
		return 0;
	zintaro_runtime_instance *rt = runtime_alloc();
	if (rt == nullptr)
		return 0;
	rt->callback = callback;
	rt->callback_context = callback_context;
	rt->core_factory = core_factory;
	rt->core_factory_context = factory_context;
	rt->startup_result = SIP_CORE_RESULT_INVALID_STATE;
	rt->destroy_command.operation = ZINTARO_RUNTIME_OP_DESTROY;
	rt->destroy_command.safety = 1;

	{
		Lock global(global_runtime_lock);
		if (global_runtime != nullptr) {
			release_runtime(rt);
			return 0;
		}
		rt->handle = allocate_handle();
		global_runtime = rt;
	}

	if (pthread_create(&rt->worker, nullptr, runtime_worker, rt) != 0) {
		unpublish(rt);
		release_runtime(rt);
		return 0;
	}

	bool started;
	{
		Lock lock(rt->lock);
		while (!rt->startup_done && !rt->worker_finished)
			pthread_cond_wait(&rt->startup_condition, &rt->lock);
		started = rt->startup_done &&
			  rt->startup_result == SIP_CORE_RESULT_OK;
	}
	if (started)
		return rt->handle;

	if (pthread_join(rt->worker, nullptr) == 0) {
		unpublish(rt);
		release_runtime(rt);
		return 0;
	}
	// The worker may still use the runtime: keep it published and closed
	// so that nothing else can start, but never hand out a handle for a
	// creation that failed.
	Lock lock(rt->lock);
	rt->closing = true;
	return 0;
}

uint64_t zintaro_runtime_create_with_media_nat_v1(
	zintaro_runtime_frame_h callback, void *callback_context,
	uint32_t media_nat_mode)
{
	if (media_nat_mode != 0)
		return 0;
	return runtime_create_internal(
		callback, callback_context, runtime_product_core_factory,
		const_cast<zintaro_runtime_factory_config *>(&kDesktopConfig));
}

sip_core_result_t zintaro_runtime_destroy(uint64_t handle)
{
	zintaro_runtime_instance *rt;
	{
		Lock global(global_runtime_lock);
		rt = global_runtime;
		if (rt == nullptr || rt->handle != handle)
			return SIP_CORE_RESULT_INVALID_ARGUMENT;
		Lock lock(rt->lock);
		if (!rt->startup_done || rt->destroy_started ||
		    is_worker_locked(rt))
			return SIP_CORE_RESULT_INVALID_STATE;
		rt->closing = true;
		rt->destroy_started = true;
		// Submitters waiting for a callback must now give up.
		pthread_cond_broadcast(&rt->startup_condition);
		if (!rt->worker_finished && rt->queue != nullptr) {
			const int err = mqueue_push(rt->queue,
						    ZINTARO_RUNTIME_MSG_COMMAND,
						    &rt->destroy_command);
			if (err != 0) {
				rt->destroy_started = false;
				return map_post_error(err);
			}
		}
	}
	if (pthread_join(rt->worker, nullptr) != 0)
		return SIP_CORE_RESULT_BACKEND_ERROR;
	unpublish(rt);
	release_runtime(rt);
	return SIP_CORE_RESULT_OK;
}

sip_core_result_t zintaro_runtime_account_set(
	uint64_t handle, uint64_t request_id, uint64_t expected_generation,
	const uint8_t *login, uint32_t login_size, const uint8_t *password,
	uint32_t password_size, const uint8_t *server, uint32_t server_size,
	uint32_t port, uint32_t transport)
{
	if (!account_bytes_valid(login, login_size, password, password_size,
				 server, server_size))
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	zintaro_runtime_command *command =
		command_alloc(ZINTARO_RUNTIME_OP_ACCOUNT_SET, request_id,
			      expected_generation);
	if (command == nullptr)
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	copy_account(command, login, login_size, password, password_size,
		     server, server_size, port, transport);
	return submit_command(handle, command);
}

sip_core_result_t zintaro_runtime_account_clear(uint64_t handle,
						uint64_t request_id,
						uint64_t expected_generation)
{
	return submit_simple(handle, request_id, expected_generation,
			     ZINTARO_RUNTIME_OP_ACCOUNT_CLEAR, 1);
}

sip_core_result_t zintaro_runtime_start(uint64_t handle, uint64_t request_id,
					uint64_t expected_generation)
{
	return submit_simple(handle, request_id, expected_generation,
			     ZINTARO_RUNTIME_OP_START, 0);
}

sip_core_result_t zintaro_runtime_stop(uint64_t handle, uint64_t request_id,
				       uint64_t expected_generation)
{
	return submit_simple(handle, request_id, expected_generation,
			     ZINTARO_RUNTIME_OP_STOP, 1);
}

sip_core_result_t zintaro_runtime_status(uint64_t handle, uint64_t request_id)
{
	return submit_simple(handle, request_id, 0, ZINTARO_RUNTIME_OP_STATUS,
			     0);
}

sip_core_result_t zintaro_runtime_call_status(uint64_t handle,
					      uint64_t request_id)
{
	return submit_simple(handle, request_id, 0,
			     ZINTARO_RUNTIME_OP_CALL_STATUS, 0);
}

sip_core_result_t zintaro_runtime_call_dial(uint64_t handle,
					    uint64_t request_id,
					    uint64_t expected_generation,
					    const uint8_t *normalized_target,
					    uint32_t target_size,
					    uint32_t policy_flags)
{
	if (!dial_target_valid(normalized_target, target_size))
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	zintaro_runtime_command *command = command_alloc(
		ZINTARO_RUNTIME_OP_CALL_DIAL, request_id, expected_generation);
	if (command == nullptr)
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	if (target_size != 0)
		std::memcpy(command->target, normalized_target, target_size);
	command->target_size = target_size;
	command->policy_flags = policy_flags;
	return submit_command(handle, command);
}

sip_core_result_t zintaro_runtime_call_dial_z016(
	uint64_t handle, uint64_t request_id, uint64_t expected_generation,
	const uint8_t *selected_target, uint32_t selected_target_size,
	const uint8_t *owner_target, uint32_t owner_target_size,
	const uint8_t *infolinia_target, uint32_t infolinia_target_size,
	const uint8_t *onnet_target, uint32_t onnet_target_size,
	uint32_t policy_flags)
{
	if (policy_flags != ZINTARO_RUNTIME_Z016_POLICY ||
	    !runtime_z016_allowlist_is_valid(
		    selected_target, selected_target_size, owner_target,
		    owner_target_size, infolinia_target, infolinia_target_size,
		    onnet_target, onnet_target_size))
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	zintaro_runtime_command *command = command_alloc(
		ZINTARO_RUNTIME_OP_CALL_DIAL, request_id, expected_generation);
	if (command == nullptr)
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	std::memcpy(command->target, selected_target, 9);
	command->target_size = 9;
	command->policy_flags = ZINTARO_RUNTIME_Z016_POLICY;
	command->z016_allowed_target_count = 3;
	std::memcpy(command->z016_allowed_targets[0], owner_target, 9);
	std::memcpy(command->z016_allowed_targets[1], infolinia_target, 9);
	std::memcpy(command->z016_allowed_targets[2], onnet_target, 9);
	return submit_command(handle, command);
}

sip_core_result_t zintaro_runtime_call_accept(uint64_t handle,
					      uint64_t request_id,
					      uint64_t expected_generation,
					      uint64_t call_id)
{
	return submit_call_tuple(handle, request_id, expected_generation,
				 call_id, ZINTARO_RUNTIME_OP_CALL_ACCEPT, 0, 0);
}

sip_core_result_t zintaro_runtime_call_reject(uint64_t handle,
					      uint64_t request_id,
					      uint64_t expected_generation,
					      uint64_t call_id)
{
	return submit_call_tuple(handle, request_id, expected_generation,
				 call_id, ZINTARO_RUNTIME_OP_CALL_REJECT, 1, 0);
}

sip_core_result_t zintaro_runtime_call_hangup(uint64_t handle,
					      uint64_t request_id,
					      uint64_t expected_generation,
					      uint64_t call_id)
{
	return submit_call_tuple(handle, request_id, expected_generation,
				 call_id, ZINTARO_RUNTIME_OP_CALL_HANGUP, 1, 0);
}

sip_core_result_t zintaro_runtime_call_set_muted(uint64_t handle,
						 uint64_t request_id,
						 uint64_t expected_generation,
						 uint64_t call_id,
						 uint32_t muted)
{
	if (muted > 1)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	return submit_call_tuple(handle, request_id, expected_generation,
				 call_id, ZINTARO_RUNTIME_OP_CALL_SET_MUTED,
				 muted, muted);
}

sip_core_result_t zintaro_runtime_call_send_dtmf(uint64_t handle,
						 uint64_t request_id,
						 uint64_t expected_generation,
						 uint64_t call_id,
						 uint32_t ascii_symbol)
{
	return submit_call_tuple(handle, request_id, expected_generation,
				 call_id, ZINTARO_RUNTIME_OP_CALL_SEND_DTMF, 0,
				 ascii_symbol);
}

sip_core_result_t zintaro_runtime_call_caller_id(uint64_t handle,
						 uint64_t request_id,
						 uint64_t expected_generation,
						 uint64_t call_id)
{
	return submit_call_tuple(handle, request_id, expected_generation,
				 call_id, ZINTARO_RUNTIME_OP_CALL_CALLER_ID, 0,
				 0);
}

sip_core_result_t zintaro_runtime_call_forget_caller_id(
	uint64_t handle, uint64_t request_id, uint64_t expected_generation,
	uint64_t call_id)
{
	return submit_call_tuple(handle, request_id, expected_generation,
				 call_id,
				 ZINTARO_RUNTIME_OP_CALL_FORGET_CALLER_ID, 1,
				 0);
}

sip_core_result_t zintaro_runtime_call_set_v2(
	uint64_t handle, uint64_t request_id,
	const zintaro_call_set_frame_v2 *frame)
{
	if (frame == nullptr || frame->response != 0)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (frame->kind != ZINTARO_CALL_SET_KIND_BIND &&
	    frame->kind != ZINTARO_CALL_SET_KIND_SNAPSHOT &&
	    frame->kind != ZINTARO_CALL_SET_KIND_COMMAND &&
	    frame->kind != ZINTARO_CALL_SET_KIND_CONTROL)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	// Only a request the frame format can carry is taken: its session is
	// echoed in the answer, which must always be encodable.
	{
		uint8_t scratch[ZINTARO_CALL_SET_FRAME_SIZE];
		const sip_core_result_t r = zintaro_call_set_encode_v2(
			frame, scratch, sizeof(scratch));
		wipe(scratch);
		if (r != SIP_CORE_RESULT_OK)
			return SIP_CORE_RESULT_INVALID_ARGUMENT;
	}
	zintaro_runtime_command *command =
		command_alloc(ZINTARO_RUNTIME_OP_CALL_SET_V2, request_id, 0);
	if (command == nullptr)
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	command->call_set_frame = *frame;
	if (frame->kind == ZINTARO_CALL_SET_KIND_CONTROL &&
	    (frame->control.kind == SIP_CORE_CONTROL_REJECT ||
	     frame->control.kind == SIP_CORE_CONTROL_HANGUP ||
	     frame->control.kind == SIP_CORE_CONTROL_FORGET_CALLER_ID))
		command->safety = 1;
	return submit_command(handle, command);
}

sip_core_result_t zintaro_runtime_account_slot_set(
	uint64_t handle, uint64_t request_id, uint64_t expected_generation,
	uint32_t account_id, uint32_t flags, const uint8_t *login,
	uint32_t login_size, const uint8_t *password, uint32_t password_size,
	const uint8_t *server, uint32_t server_size, uint32_t port,
	uint32_t transport)
{
	if (account_id < 1 || account_id > SIP_CORE_MAX_ACCOUNT_ID ||
	    flags > 1 ||
	    !account_bytes_valid(login, login_size, password, password_size,
				 server, server_size))
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	zintaro_runtime_command *command =
		command_alloc(ZINTARO_RUNTIME_OP_ACCOUNT_SLOT_SET, request_id,
			      expected_generation);
	if (command == nullptr)
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	copy_account(command, login, login_size, password, password_size,
		     server, server_size, port, transport);
	command->call_value = account_id;
	command->policy_flags = flags;
	return submit_command(handle, command);
}

sip_core_result_t zintaro_runtime_account_slot_remove(
	uint64_t handle, uint64_t request_id, uint64_t expected_generation,
	uint32_t account_id)
{
	if (account_id < 1 || account_id > SIP_CORE_MAX_ACCOUNT_ID)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	return submit_call_tuple(handle, request_id, expected_generation, 0,
				 ZINTARO_RUNTIME_OP_ACCOUNT_SLOT_REMOVE, 0,
				 account_id);
}

sip_core_result_t zintaro_runtime_account_slot_status(uint64_t handle,
						      uint64_t request_id,
						      uint32_t account_id)
{
	if (account_id < 1 || account_id > SIP_CORE_MAX_ACCOUNT_ID)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	return submit_account_value(handle, request_id,
				    ZINTARO_RUNTIME_OP_ACCOUNT_SLOT_STATUS,
				    account_id);
}

sip_core_result_t zintaro_runtime_dial_account(
	uint64_t handle, uint64_t request_id, uint64_t expected_generation,
	uint32_t account_id, const uint8_t *normalized_target,
	uint32_t target_size, uint32_t policy_flags)
{
	if (account_id < 1 || account_id > SIP_CORE_MAX_ACCOUNT_ID ||
	    !dial_target_valid(normalized_target, target_size) ||
	    (policy_flags & ZINTARO_RUNTIME_POLICY_RESTRICTED) != 0)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	zintaro_runtime_command *command =
		command_alloc(ZINTARO_RUNTIME_OP_DIAL_ACCOUNT, request_id,
			      expected_generation);
	if (command == nullptr)
		return SIP_CORE_RESULT_OUT_OF_MEMORY;
	if (target_size != 0)
		std::memcpy(command->target, normalized_target, target_size);
	command->target_size = target_size;
	command->policy_flags = policy_flags;
	command->call_value = account_id;
	return submit_command(handle, command);
}

sip_core_result_t zintaro_runtime_primary_register(uint64_t handle,
						   uint64_t request_id,
						   uint32_t enabled)
{
	if (enabled > 1)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	return submit_account_value(handle, request_id,
				    ZINTARO_RUNTIME_OP_PRIMARY_REGISTER,
				    enabled);
}

sip_core_result_t zintaro_runtime_product_keepalive(uint64_t handle)
{
	sip_core_result_t result;
	zintaro_runtime_instance *rt = lock_for_notice(handle, result);
	if (rt == nullptr)
		return result;
	const int err =
		mqueue_push(rt->queue, ZINTARO_RUNTIME_MSG_KEEPALIVE, rt);
	pthread_mutex_unlock(&rt->lock);
	return err == 0 ? SIP_CORE_RESULT_OK : map_post_error(err);
}

sip_core_result_t zintaro_runtime_rebind_network(uint64_t handle,
						 uint64_t network_handle)
{
	if (network_handle == 0)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	sip_core_result_t result;
	zintaro_runtime_instance *rt = lock_for_notice(handle, result);
	if (rt == nullptr)
		return result;
	rt->rebind_network_handle = network_handle;
	if (!rt->rebind_pending) {
		const int err =
			mqueue_push(rt->queue, ZINTARO_RUNTIME_MSG_REBIND, rt);
		if (err != 0)
			result = map_post_error(err);
		else
			rt->rebind_pending = true;
	}
	pthread_mutex_unlock(&rt->lock);
	return result;
}

uint32_t zintaro_runtime_account_of_call(uint64_t handle, uint64_t call_id)
{
	if (call_id == 0)
		return 0;
	Lock global(global_runtime_lock);
	zintaro_runtime_instance *rt = global_runtime;
	if (rt == nullptr || rt->handle != handle)
		return 0;
	Lock lock(rt->lock);
	return call_id == rt->observed_call_id ? rt->observed_call_account : 0;
}

} // extern "C"
