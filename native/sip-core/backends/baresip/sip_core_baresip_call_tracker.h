/*
 * Call tracker: follows the one user-agent call of the core, turns its
 * events into at most one call effect each, runs outgoing dials with
 * rollback and maps final statuses to the core's end reasons. The effect
 * adapter checks each effect against the core before applying it. Plain
 * C; no global state, no lock; worker thread only.
 */
#ifndef ZINTARO_SIP_CORE_BARESIP_CALL_TRACKER_H
#define ZINTARO_SIP_CORE_BARESIP_CALL_TRACKER_H

#include <stdint.h>

#include "sip_core_baresip_backend.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Tracker events. */
enum {
	SIP_CORE_BARESIP_CALL_INCOMING = 1,
	SIP_CORE_BARESIP_CALL_OUTGOING = 2,
	SIP_CORE_BARESIP_CALL_RINGING = 3,
	SIP_CORE_BARESIP_CALL_PROGRESS = 4,
	SIP_CORE_BARESIP_CALL_ANSWERED = 5,
	SIP_CORE_BARESIP_CALL_ESTABLISHED = 6,
	SIP_CORE_BARESIP_CALL_CLOSED = 7
};

/* Who ended a call locally. */
enum {
	SIP_CORE_BARESIP_LOCAL_END_REJECT = 1,
	SIP_CORE_BARESIP_LOCAL_END_HANGUP = 2,
	SIP_CORE_BARESIP_LOCAL_END_STOP = 3
};

typedef struct sip_core_baresip_call_tracker {
	void *effect_guard;
	void *dial_guard;
	uint64_t armed_generation;
	uint64_t generation;
	uint64_t call_id;
	uint64_t call_instance_id;
	uint64_t terminal_serial;
	uint32_t direction;
	uint32_t phase;
	uint32_t local_end;
	uint32_t dial_in_flight;
	uint32_t seen_events;
} sip_core_baresip_call_tracker_t;

/* What the core must do about the tracked call. */
typedef struct sip_core_baresip_call_effect {
	uint64_t generation;
	uint64_t call_id; /* 0 for an incoming effect */
	uint32_t event;	  /* 1, 3, 4, 6 or 7 */
	uint32_t direction;
	uint32_t caller_presentation; /* incoming: 0 none, 1 number, 2 withheld */
	uint32_t caller_size;	      /* presentation 1: 1..64 */
	uint8_t caller_user[64];      /* zero-padded */
	uint32_t terminal_kind;	      /* closed: 1 ended, 2 failed */
	uint32_t end_reason;	      /* closed: 1..17 */
	int32_t safe_result;	      /* closed: 0 ended, -7 failed */
	uint32_t reserved;
} sip_core_baresip_call_effect_t;

typedef struct sip_core_baresip_call_dial_report {
	sip_core_result_t result;
	uint32_t rollback_outcome; /* 0 none, 1 succeeded, 2 failed */
	uint32_t rollback_reason; /* 0, 1 handler failed, 2 unbound, 3 superseded */
	uint32_t reserved;
} sip_core_baresip_call_dial_report_t;

/* Argument of the effect adapter for one ingress. */
typedef struct sip_core_baresip_call_effect_scope {
	sip_core_t *core;
	uint64_t generation;
	uint64_t incoming_call_id;
	uint32_t calls;
	uint32_t dispatched;
	uint32_t committed;
	uint32_t busy;
	uint32_t rejected;
	uint32_t failed;
	uint32_t in_flight;
	uint32_t first_event;
} sip_core_baresip_call_effect_scope_t;

typedef int (*sip_core_baresip_call_user_copy_h)(void *argument,
						 struct call *call,
						 uint8_t *buffer,
						 uint32_t capacity,
						 uint32_t *out_size);
/* Final SIP status of a call, or 701/702 for the product's own ends. */
typedef uint32_t (*sip_core_baresip_call_status_h)(void *argument,
						   struct call *call);
typedef int (*sip_core_baresip_call_dial_h)(void *argument,
					    struct call **out_call);
typedef int (*sip_core_baresip_call_dial_rollback_h)(void *argument,
						     uint32_t reason);

/* Both wipe the whole record; nothing for NULL. */
void sip_core_baresip_call_tracker_init(
	sip_core_baresip_call_tracker_t *tracker);
void sip_core_baresip_call_tracker_quiesce(
	sip_core_baresip_call_tracker_t *tracker);
/* -1 for NULL or generation 0; 0 when already armed for it; -3 while a
 * call is tracked or a dial is in flight; else the record is cleared
 * (keeping the terminal serial) and armed. */
sip_core_result_t sip_core_baresip_call_tracker_arm(
	sip_core_baresip_call_tracker_t *tracker, uint64_t generation);

/* One event of a call. 0 or 2 when an effect was applied (2: applied,
 * but an event was lost in the core or the tracker moved on meanwhile),
 * 1 when ignored, or a negative result. */
sip_core_result_t sip_core_baresip_call_tracker_ingress(
	sip_core_baresip_call_tracker_t *tracker, uint32_t event,
	struct call *call, uint64_t call_instance_id, uint64_t generation,
	uint32_t privacy, sip_core_baresip_call_user_copy_h user_copy_handler,
	sip_core_baresip_call_status_h status_handler, void *accessor_argument,
	sip_core_baresip_call_effect_h effect_handler, void *effect_argument);

/* Records who ended the tracked call locally (1..3); once per call. */
sip_core_result_t sip_core_baresip_call_tracker_mark_local_end(
	sip_core_baresip_call_tracker_t *tracker, uint64_t generation,
	uint64_t call_id, uint32_t local_end);

/* Runs one outgoing dial; a dial that fails or returns without the call
 * its outgoing event bound is rolled back through the rollback handler. */
sip_core_baresip_call_dial_report_t
sip_core_baresip_call_tracker_dial_rollback_v1(
	sip_core_baresip_call_tracker_t *tracker, uint64_t generation,
	uint64_t call_id, sip_core_baresip_call_dial_h dial_handler,
	void *dial_argument,
	sip_core_baresip_call_dial_rollback_h rollback_handler,
	void *rollback_argument);

/* The core's end reason of a closed call; the out pointers may be NULL. */
uint32_t sip_core_baresip_call_end_reason_v1(uint32_t direction, uint32_t phase,
					     uint32_t local_end,
					     uint32_t status_code,
					     uint32_t *out_terminal_kind,
					     int32_t *out_safe_result);

/* The product's effect handler: `argument` is a
 * sip_core_baresip_call_effect_scope_t. Checks the effect's shape and
 * its agreement with the core's call, then reports it to the core. */
sip_core_result_t sip_core_baresip_call_effect_apply_v1(
	void *argument, const sip_core_baresip_call_effect_t *effect,
	uint64_t *out_incoming_call_id);

#ifdef __cplusplus
}
#endif

#endif /* ZINTARO_SIP_CORE_BARESIP_CALL_TRACKER_H */
