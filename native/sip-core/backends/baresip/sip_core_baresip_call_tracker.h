/*
 * Call tracker: follows the one user-agent call of the core. Only the
 * record and its lifecycle (init, arm, quiesce) exist so far; it never
 * tracks a call yet. Plain C; worker thread only.
 */
#ifndef ZINTARO_SIP_CORE_BARESIP_CALL_TRACKER_H
#define ZINTARO_SIP_CORE_BARESIP_CALL_TRACKER_H

#include <stdint.h>

#include "sip_core_baresip_backend.h"

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif

#endif /* ZINTARO_SIP_CORE_BARESIP_CALL_TRACKER_H */
