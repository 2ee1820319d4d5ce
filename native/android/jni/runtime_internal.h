// Internals shared by the runtime's own sources: the worker and queue
// (runtime_bridge.cpp), command execution (runtime_commands.cpp), event
// draining (runtime_events.cpp) and the frame writers (runtime_frames.cpp).
// C++ only; the tests and the JNI layer use runtime_bridge_private.h.

#ifndef ZINTARO_RUNTIME_INTERNAL_H
#define ZINTARO_RUNTIME_INTERNAL_H

#include <pthread.h>
#include <stdint.h>

#include "runtime_bridge_private.h"

namespace zintaro_runtime {

// --- little-endian frame writers ---------------------------------------

inline void frame_put_u16(uint8_t *frame, uint32_t offset, uint16_t value)
{
	frame[offset] = static_cast<uint8_t>(value);
	frame[offset + 1] = static_cast<uint8_t>(value >> 8);
}

inline void frame_put_u32(uint8_t *frame, uint32_t offset, uint32_t value)
{
	for (uint32_t i = 0; i < 4; ++i)
		frame[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void frame_put_u64(uint8_t *frame, uint32_t offset, uint64_t value)
{
	for (uint32_t i = 0; i < 8; ++i)
		frame[offset + i] = static_cast<uint8_t>(value >> (8 * i));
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

// --- queue (runtime_bridge.cpp) ---------------------------------------------

void command_wipe_free(zintaro_runtime_command *command);
void pending_remove(zintaro_runtime_instance *rt,
		    zintaro_runtime_command *command);
bool operation_is_account_slot(uint32_t operation);
bool operation_is_call(uint32_t operation);

// --- frames (runtime_frames.cpp) --------------------------------------------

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

// Hands one frame to the Java callback, unless a callback is running or
// one has refused a frame.
void emit_frame(zintaro_runtime_instance *rt, const uint8_t *frame,
		uint32_t size);
RuntimeFields fields_from_snapshot(const sip_core_snapshot_v1_t &s);
void emit_runtime_frame(zintaro_runtime_instance *rt, uint32_t kind,
			uint64_t request_id, uint32_t operation, int32_t result,
			const RuntimeFields &fields);
// Response of kind 1 from a fresh core snapshot; without one the fields
// stay zero and a success becomes "invalid_state".
void emit_snapshot_frame(zintaro_runtime_instance *rt, uint64_t request_id,
			 uint32_t operation, sip_core_result_t result);
void emit_empty_create_frame(zintaro_runtime_instance *rt,
			     sip_core_result_t result);
CallFields call_fields_from_snapshot(const sip_core_call_snapshot_v1_t &s);
void emit_call_frame(zintaro_runtime_instance *rt, uint32_t kind,
		     uint64_t request_id, uint32_t operation, int32_t result,
		     const CallFields &fields);
void emit_call_snapshot_frame(zintaro_runtime_instance *rt, uint64_t request_id,
			      uint32_t operation, sip_core_result_t result);
void fill_caller_id_frame(uint8_t *frame, uint64_t request_id, int32_t result,
			  const sip_core_caller_id_v1_t &id);
void fill_identity_block(uint8_t *frame,
			 const sip_core_incoming_identity_t &identity);
void emit_caller_id_response(zintaro_runtime_instance *rt, uint64_t request_id,
			     sip_core_result_t result,
			     const sip_core_caller_id_v1_t &caller_id);
// A response the frame format cannot carry as built still reaches Java,
// as an error frame.
void emit_call_set_frame(zintaro_runtime_instance *rt,
			 const zintaro_call_set_frame_v2 &frame,
			 const sip_core_session_v2_t *fallback_session);
void emit_account_frame(zintaro_runtime_instance *rt, uint32_t kind,
			uint64_t request_id, uint32_t operation,
			sip_core_result_t result, uint32_t account_id);
void emit_account_changes(zintaro_runtime_instance *rt);

// --- events (runtime_events.cpp) --------------------------------------------

void drain_runtime_events(zintaro_runtime_instance *rt, uint64_t request_id,
			  uint32_t operation);
// Call events of the interface in use: the call set once bound, the single
// call before.
void drain_call_level(zintaro_runtime_instance *rt, uint64_t request_id,
		      uint32_t operation);
bool call_set_bound(zintaro_runtime_instance *rt);
void note_call_account(zintaro_runtime_instance *rt);
void discard_runtime_events(sip_core_t *core);
void discard_call_events(sip_core_t *core);
// Hooks the backend and the product layer call on the worker thread.
void runtime_owner_event(void *argument);
void runtime_busy_incoming(const sip_core_incoming_identity_t *identity,
			   void *argument);

// --- execution (runtime_commands.cpp) ---------------------------------------

void signal_startup(zintaro_runtime_instance *rt, sip_core_result_t result);
void runtime_mqueue_handler(int id, void *data, void *argument);

} // namespace zintaro_runtime

#endif // ZINTARO_RUNTIME_INTERNAL_H
