/*
 * Product adapters between the user-agent library's calls and the call
 * tracker: the dial of a fresh outgoing core call, and the media
 * watchdog's answers the backend asks for. Plain C; worker thread only.
 */
#ifndef ZINTARO_SIP_CORE_BARESIP_PRODUCT_ADAPTERS_H
#define ZINTARO_SIP_CORE_BARESIP_PRODUCT_ADAPTERS_H

#include <stdint.h>

#include "sip_core_baresip_call_tracker.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Places the call: the target bytes and their size, the out call. */
typedef int (*sip_core_baresip_product_dial_h)(void *argument,
					       const uint8_t *target,
					       uint32_t target_size,
					       struct call **out_call);

/* Dials once through the tracker with rollback, only for the core's fresh
 * outgoing call (generation, call id) and an idle tracker. */
sip_core_baresip_call_dial_report_t
sip_core_baresip_call_tracker_dial_product_rollback_v1(
	sip_core_baresip_call_tracker_t *tracker, sip_core_t *core,
	uint64_t generation, uint64_t call_id, const uint8_t *normalized_target,
	uint32_t target_size, sip_core_baresip_product_dial_h dial_handler,
	void *dial_argument,
	sip_core_baresip_call_dial_rollback_h rollback_handler,
	void *rollback_argument);

/* Media watchdog: 1 while it is hanging this call up; the last RTP
 * statistics of a call the backend lets go. */
int sip_core_baresip_media_timeout_active(const struct call *call);
int sip_core_baresip_z006_rtp_snapshot_live_v1(struct call *call);

#ifdef __cplusplus
}
#endif

#endif /* ZINTARO_SIP_CORE_BARESIP_PRODUCT_ADAPTERS_H */
