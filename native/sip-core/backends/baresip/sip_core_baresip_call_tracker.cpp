// Call tracker record and its lifecycle.
#include "sip_core_baresip_call_tracker.h"

extern "C" {

void sip_core_baresip_call_tracker_init(sip_core_baresip_call_tracker_t *t)
{
	if (t != nullptr)
		sip_core_secure_clear(t, sizeof(*t));
}

void sip_core_baresip_call_tracker_quiesce(sip_core_baresip_call_tracker_t *t)
{
	sip_core_baresip_call_tracker_init(t);
}

sip_core_result_t sip_core_baresip_call_tracker_arm(
	sip_core_baresip_call_tracker_t *t, uint64_t generation)
{
	if (t == nullptr || generation == 0)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (t->armed_generation == generation)
		return 0;
	if (t->call_instance_id != 0 || t->dial_in_flight != 0 ||
	    t->dial_guard != nullptr || t->effect_guard != nullptr)
		return SIP_CORE_RESULT_INVALID_STATE;
	const uint64_t serial = t->terminal_serial;
	sip_core_secure_clear(t, sizeof(*t));
	t->terminal_serial = serial;
	t->armed_generation = generation;
	return 0;
}

} // extern "C"
