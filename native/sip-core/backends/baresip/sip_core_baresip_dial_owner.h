/*
 * Dial owner: holds the retained (user agent, call) pair of the one
 * outgoing call while it is set up and after. A release asked for from
 * inside a callback bracket is deferred to the bracket's end; a pair that
 * no longer validates is never released except by the forced close.
 * Results are errno values. Plain C; worker thread only.
 */
#ifndef ZINTARO_SIP_CORE_BARESIP_DIAL_OWNER_H
#define ZINTARO_SIP_CORE_BARESIP_DIAL_OWNER_H

#include <stdint.h>

#include "sip_core_baresip_backend.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*sip_core_baresip_dial_owner_retain_h)(
	void *argument, struct ua *ua, struct call *call,
	uint64_t call_instance_id, struct ua **out_ua, struct call **out_call);
typedef int (*sip_core_baresip_dial_owner_validate_h)(
	void *argument, struct ua *ua, struct call *call, uint64_t generation,
	uint64_t call_id, uint64_t call_instance_id);
typedef void (*sip_core_baresip_dial_owner_release_h)(void *argument,
						      struct ua *ua,
						      struct call *call);

typedef struct sip_core_baresip_dial_owner_callbacks {
	void *argument;
	sip_core_baresip_dial_owner_retain_h retain;
	sip_core_baresip_dial_owner_validate_h validate;
	sip_core_baresip_dial_owner_release_h release;
} sip_core_baresip_dial_owner_callbacks_t;

enum {
	SIP_CORE_BARESIP_OWNER_EMPTY = 0,
	SIP_CORE_BARESIP_OWNER_ARMED = 1,
	SIP_CORE_BARESIP_OWNER_BINDING = 2,
	SIP_CORE_BARESIP_OWNER_BOUND = 3,
	SIP_CORE_BARESIP_OWNER_COMMITTED = 4,
	SIP_CORE_BARESIP_OWNER_FINALIZING = 5,
	SIP_CORE_BARESIP_OWNER_FAULTED = 6
};

typedef struct sip_core_baresip_dial_owner {
	sip_core_baresip_dial_owner_callbacks_t callbacks;
	struct ua *retained_ua;
	struct call *retained_call;
	uint64_t generation;
	uint64_t call_id;
	uint64_t call_instance_id;
	uint32_t state; /* 0 empty .. 6 faulted */
	uint32_t callback_depth;
	uint32_t finalize_pending;
	uint32_t finalize_reason;
	uint32_t fault;
	uint32_t reserved;
} sip_core_baresip_dial_owner_t;

void sip_core_baresip_dial_owner_init(sip_core_baresip_dial_owner_t *owner);
/* 1 when every byte is zero; 0 otherwise and for NULL. */
int sip_core_baresip_dial_owner_is_empty(
	const sip_core_baresip_dial_owner_t *owner);
/* EINVAL for NULL; 0 when empty; EPROTO for a broken record; EBUSY
 * while binding or finalizing; else a forced finalize (released without
 * validation), deferred to the last bracket (EINPROGRESS). */
int sip_core_baresip_dial_owner_close_empty(
	sip_core_baresip_dial_owner_t *owner);

int sip_core_baresip_dial_owner_arm(
	sip_core_baresip_dial_owner_t *owner,
	const sip_core_baresip_dial_owner_callbacks_t *callbacks,
	uint64_t generation, uint64_t call_id);
int sip_core_baresip_dial_owner_callback_enter(
	sip_core_baresip_dial_owner_t *owner, uint64_t generation,
	uint64_t call_id);
int sip_core_baresip_dial_owner_callback_leave(
	sip_core_baresip_dial_owner_t *owner);
int sip_core_baresip_dial_owner_bind(sip_core_baresip_dial_owner_t *owner,
				     uint64_t generation, uint64_t call_id,
				     struct ua *borrowed_ua,
				     struct call *borrowed_call,
				     uint64_t call_instance_id);
int sip_core_baresip_dial_owner_commit(sip_core_baresip_dial_owner_t *owner,
				       uint64_t generation, uint64_t call_id,
				       uint64_t call_instance_id);
int sip_core_baresip_dial_owner_terminal(sip_core_baresip_dial_owner_t *owner,
					 uint64_t generation, uint64_t call_id,
					 uint64_t call_instance_id);
int sip_core_baresip_dial_owner_rollback(sip_core_baresip_dial_owner_t *owner,
					 uint64_t generation, uint64_t call_id);
/* 1 when the control fields are consistent (exposed for the backend's
 * checks of an owner it did not change). */
int sip_core_baresip_dial_owner_control_valid(
	const sip_core_baresip_dial_owner_t *owner);

#ifdef __cplusplus
}
#endif

#endif /* ZINTARO_SIP_CORE_BARESIP_DIAL_OWNER_H */
