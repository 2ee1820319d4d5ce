#include "runtime_bridge_features.h"

extern "C" {

void zintaro_runtime_registration_failure_handler(
	sip_core_baresip_note_h handler, void *context)
{
	sip_core_baresip_registration_failure_handler(handler, context);
}

void zintaro_runtime_registration_date_handler(
	sip_core_baresip_registration_date_h handler, void *context)
{
	sip_core_baresip_registration_date_handler(handler, context);
}

} // extern "C"
