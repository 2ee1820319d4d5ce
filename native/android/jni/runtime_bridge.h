/*
 * The runtime: the one object through which the Java side drives the
 * telephony core. Every function validates its arguments and queues a
 * command (or a bare notice) for the runtime's worker thread, then returns
 * at once; results and events come back as frames through the frame
 * callback, on the worker thread.
 *
 * Handles, request ids, generations and call ids are unsigned 64-bit.
 * Plain C interface.
 */
#ifndef ZINTARO_RUNTIME_BRIDGE_H
#define ZINTARO_RUNTIME_BRIDGE_H

#include <stdbool.h>
#include <stdint.h>

#include <zintaro/sip_core.h>

#include "call_set_codec.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Receives one frame on the worker thread; returns true when accepted.
 * A false return stops every later frame for good. */
typedef bool (*zintaro_runtime_frame_h)(const uint8_t *frame, uint32_t size,
					void *context);

/* Operation codes; they also fill the operation field of every frame. */
enum {
	ZINTARO_RUNTIME_OP_CREATE = 1,
	ZINTARO_RUNTIME_OP_ACCOUNT_SET = 2,
	ZINTARO_RUNTIME_OP_ACCOUNT_CLEAR = 3,
	ZINTARO_RUNTIME_OP_START = 4,
	ZINTARO_RUNTIME_OP_STOP = 5,
	ZINTARO_RUNTIME_OP_STATUS = 6,
	ZINTARO_RUNTIME_OP_CALL_STATUS = 7,
	ZINTARO_RUNTIME_OP_CALL_DIAL = 8,
	ZINTARO_RUNTIME_OP_CALL_ACCEPT = 9,
	ZINTARO_RUNTIME_OP_CALL_REJECT = 10,
	ZINTARO_RUNTIME_OP_CALL_HANGUP = 11,
	ZINTARO_RUNTIME_OP_CALL_SET_MUTED = 12,
	ZINTARO_RUNTIME_OP_CALL_SEND_DTMF = 13,
	ZINTARO_RUNTIME_OP_CALL_CALLER_ID = 14,
	ZINTARO_RUNTIME_OP_CALL_FORGET_CALLER_ID = 15,
	ZINTARO_RUNTIME_OP_CALL_SET_V2 = 16,
	ZINTARO_RUNTIME_OP_ACCOUNT_SLOT_SET = 17,
	ZINTARO_RUNTIME_OP_ACCOUNT_SLOT_REMOVE = 18,
	ZINTARO_RUNTIME_OP_ACCOUNT_SLOT_STATUS = 19,
	ZINTARO_RUNTIME_OP_DIAL_ACCOUNT = 20,
	ZINTARO_RUNTIME_OP_PRIMARY_REGISTER = 21
};

#define ZINTARO_RUNTIME_FRAME_SIZE   72u
#define ZINTARO_CALL_FRAME_SIZE	     104u
#define ZINTARO_CALLER_ID_FRAME_SIZE 576u

#define ZINTARO_FRAME_KIND_RESPONSE 1u
#define ZINTARO_FRAME_KIND_EVENT    2u

/* Policy of the restricted three-target dial. */
#define ZINTARO_RUNTIME_Z016_POLICY	  0x40000003u
#define ZINTARO_RUNTIME_POLICY_RESTRICTED 0x40000000u

/* Returns the new handle, or 0. Only media-NAT mode 0 is supported. */
uint64_t zintaro_runtime_create_with_media_nat_v1(
	zintaro_runtime_frame_h callback, void *callback_context,
	uint32_t media_nat_mode);
sip_core_result_t zintaro_runtime_destroy(uint64_t handle);

sip_core_result_t zintaro_runtime_account_set(
	uint64_t handle, uint64_t request_id, uint64_t expected_generation,
	const uint8_t *login, uint32_t login_size, const uint8_t *password,
	uint32_t password_size, const uint8_t *server, uint32_t server_size,
	uint32_t port, uint32_t transport);
sip_core_result_t zintaro_runtime_account_clear(uint64_t handle,
						uint64_t request_id,
						uint64_t expected_generation);
sip_core_result_t zintaro_runtime_start(uint64_t handle, uint64_t request_id,
					uint64_t expected_generation);
sip_core_result_t zintaro_runtime_stop(uint64_t handle, uint64_t request_id,
				       uint64_t expected_generation);
sip_core_result_t zintaro_runtime_status(uint64_t handle, uint64_t request_id);
sip_core_result_t zintaro_runtime_call_status(uint64_t handle,
					      uint64_t request_id);

sip_core_result_t zintaro_runtime_call_dial(uint64_t handle,
					    uint64_t request_id,
					    uint64_t expected_generation,
					    const uint8_t *normalized_target,
					    uint32_t target_size,
					    uint32_t policy_flags);
sip_core_result_t zintaro_runtime_call_dial_z016(
	uint64_t handle, uint64_t request_id, uint64_t expected_generation,
	const uint8_t *selected_target, uint32_t selected_target_size,
	const uint8_t *owner_target, uint32_t owner_target_size,
	const uint8_t *infolinia_target, uint32_t infolinia_target_size,
	const uint8_t *onnet_target, uint32_t onnet_target_size,
	uint32_t policy_flags);
sip_core_result_t zintaro_runtime_call_accept(uint64_t handle,
					      uint64_t request_id,
					      uint64_t expected_generation,
					      uint64_t call_id);
sip_core_result_t zintaro_runtime_call_reject(uint64_t handle,
					      uint64_t request_id,
					      uint64_t expected_generation,
					      uint64_t call_id);
sip_core_result_t zintaro_runtime_call_hangup(uint64_t handle,
					      uint64_t request_id,
					      uint64_t expected_generation,
					      uint64_t call_id);
sip_core_result_t zintaro_runtime_call_set_muted(uint64_t handle,
						 uint64_t request_id,
						 uint64_t expected_generation,
						 uint64_t call_id,
						 uint32_t muted);
sip_core_result_t zintaro_runtime_call_send_dtmf(uint64_t handle,
						 uint64_t request_id,
						 uint64_t expected_generation,
						 uint64_t call_id,
						 uint32_t ascii_symbol);
sip_core_result_t zintaro_runtime_call_caller_id(uint64_t handle,
						 uint64_t request_id,
						 uint64_t expected_generation,
						 uint64_t call_id);
sip_core_result_t zintaro_runtime_call_forget_caller_id(
	uint64_t handle, uint64_t request_id, uint64_t expected_generation,
	uint64_t call_id);
sip_core_result_t zintaro_runtime_call_set_v2(
	uint64_t handle, uint64_t request_id,
	const zintaro_call_set_frame_v2 *frame);

sip_core_result_t zintaro_runtime_account_slot_set(
	uint64_t handle, uint64_t request_id, uint64_t expected_generation,
	uint32_t account_id, uint32_t flags, const uint8_t *login,
	uint32_t login_size, const uint8_t *password, uint32_t password_size,
	const uint8_t *server, uint32_t server_size, uint32_t port,
	uint32_t transport);
sip_core_result_t zintaro_runtime_account_slot_remove(
	uint64_t handle, uint64_t request_id, uint64_t expected_generation,
	uint32_t account_id);
sip_core_result_t zintaro_runtime_account_slot_status(uint64_t handle,
						      uint64_t request_id,
						      uint32_t account_id);
sip_core_result_t zintaro_runtime_dial_account(
	uint64_t handle, uint64_t request_id, uint64_t expected_generation,
	uint32_t account_id, const uint8_t *normalized_target,
	uint32_t target_size, uint32_t policy_flags);
sip_core_result_t zintaro_runtime_primary_register(uint64_t handle,
						   uint64_t request_id,
						   uint32_t enabled);

/* Bare notices: no request id, no frame. */
sip_core_result_t zintaro_runtime_product_keepalive(uint64_t handle);
sip_core_result_t zintaro_runtime_rebind_network(uint64_t handle,
						 uint64_t network_handle);

/* Account slot of the current call when call_id names it, else 0. Never
 * waits for the worker. */
uint32_t zintaro_runtime_account_of_call(uint64_t handle, uint64_t call_id);

#ifdef __cplusplus
}
#endif

#endif /* ZINTARO_RUNTIME_BRIDGE_H */
