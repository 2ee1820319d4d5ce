/*
 * Dial owner: holds the retained pair of the one outgoing call. Only the
 * record, its emptiness and the close of an empty owner exist so far; it
 * is never armed yet. Plain C; worker thread only.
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
/* EINVAL for NULL, 0 when empty, otherwise the reason it cannot be
 * emptied now (EBUSY). */
int sip_core_baresip_dial_owner_close_empty(
	sip_core_baresip_dial_owner_t *owner);

#ifdef __cplusplus
}
#endif

#endif /* ZINTARO_SIP_CORE_BARESIP_DIAL_OWNER_H */
