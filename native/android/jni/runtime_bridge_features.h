/*
 * Runtime functions that reach the product feature layer directly, on the
 * calling thread, without the command queue. Each forwards its arguments
 * unchanged and returns the product layer's result.
 */
#ifndef ZINTARO_RUNTIME_BRIDGE_FEATURES_H
#define ZINTARO_RUNTIME_BRIDGE_FEATURES_H

#include "sip_core_baresip_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Install (non-null handler) or remove (null handler, same context) the
 * diagnostic note handler and the registrar Date handler. */
void zintaro_runtime_registration_failure_handler(
	sip_core_baresip_note_h handler, void *context);
void zintaro_runtime_registration_date_handler(
	sip_core_baresip_registration_date_h handler, void *context);

#ifdef __cplusplus
}
#endif

#endif /* ZINTARO_RUNTIME_BRIDGE_FEATURES_H */
