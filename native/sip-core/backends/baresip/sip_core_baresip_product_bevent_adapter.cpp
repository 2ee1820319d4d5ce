// Product bevent adapter: the entry of the call chain for one raw event of
// the library, and the library accessors the product adapters use.
#include <baresip.h>

#include "sip_core_baresip_product_adapters.h"

namespace {

int real_caller_get(void *, call_product_caller_snapshot_v1 *out,
		    const struct call *call)
{
	return call_product_caller_get_v1(out, call);
}

// A call the media watchdog is ending reports the product's own 702.
uint32_t real_status(void *, struct call *call)
{
	if (sip_core_baresip_media_timeout_active(call))
		return 702;
	return call_scode(call);
}

uint32_t real_event_value(void *, const struct bevent *event)
{
	return static_cast<uint32_t>(bevent_get_value(event));
}

struct call *real_event_call(void *, const struct bevent *event)
{
	return bevent_get_call(event);
}

struct ua *real_call_ua(void *, const struct call *call)
{
	return call_get_ua(call);
}

uint64_t real_instance_id(void *, const struct call *call)
{
	return call_product_instance_id_v1(call);
}

const sip_core_baresip_product_accessors_t kProductAccessors = {
	nullptr,	 real_caller_get, real_status,	   real_event_value,
	real_event_call, real_call_ua,	  real_instance_id};

static_assert(BEVENT_CALL_INCOMING == 10 && BEVENT_CALL_CLOSED == 16,
	      "call events are mapped by number");

struct BusyDeferScope {
	struct ua *borrowed_expected_ua;
	sip_core_baresip_call_admitted_event_h downstream_handler;
	void *downstream_argument;
	sip_core_baresip_busy_defer_h busy_defer_handler;
	void *busy_defer_argument;
};

} // namespace

extern "C" {

const sip_core_baresip_product_accessors_t *sip_core_baresip_product_accessors(
	void)
{
	return &kProductAccessors;
}

sip_core_result_t sip_core_baresip_product_bevent_with(
	const sip_core_baresip_product_accessors_t *a,
	sip_core_baresip_call_tracker_t *tracker, uint32_t baresip_event,
	struct bevent *bevent, struct ua *expected_ua, uint64_t generation,
	sip_core_baresip_call_admitted_event_h admitted_event_handler,
	void *admitted_event_argument,
	sip_core_baresip_call_effect_h effect_handler, void *effect_argument,
	sip_core_baresip_busy_defer_h busy_defer_handler,
	void *busy_defer_argument)
{
	const uint32_t mapped =
		sip_core_baresip_call_event_map_v1(baresip_event);
	if (mapped == 0)
		return SIP_CORE_RESULT_NO_EVENT;
	if (a == nullptr || tracker == nullptr || bevent == nullptr ||
	    expected_ua == nullptr || generation == 0 ||
	    effect_handler == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	if (generation != tracker->armed_generation)
		return SIP_CORE_RESULT_STALE_GENERATION;
	if (a->event_value(a->argument, bevent) != baresip_event)
		return SIP_CORE_RESULT_NO_EVENT;
	struct call *call = a->event_call(a->argument, bevent);
	if (call == nullptr)
		return SIP_CORE_RESULT_NO_EVENT;
	struct ua *ua = a->call_ua(a->argument, call);
	const uint64_t instance = a->instance_id(a->argument, call);
	if (ua != expected_ua || instance == 0)
		return SIP_CORE_RESULT_NO_EVENT;

	BusyDeferScope scope{expected_ua, admitted_event_handler,
			     admitted_event_argument, busy_defer_handler,
			     busy_defer_argument};
	sip_core_result_t r = 0;
	if (scope.downstream_handler != nullptr)
		r = scope.downstream_handler(scope.downstream_argument, mapped,
					     ua, call, generation, instance);
	if (r == 0) {
		r = sip_core_baresip_product_event_with(
			a, tracker, baresip_event, call, instance, generation,
			effect_handler, effect_argument);
		if (mapped == SIP_CORE_BARESIP_CALL_INCOMING &&
		    r == SIP_CORE_RESULT_CALL_BUSY &&
		    scope.busy_defer_handler != nullptr)
			scope.busy_defer_handler(scope.busy_defer_argument,
						 scope.borrowed_expected_ua,
						 call, generation, instance,
						 486);
	}
	sip_core_secure_clear(&scope, sizeof(scope));
	return r;
}

sip_core_result_t sip_core_baresip_call_tracker_ingress_product_bevent_v1(
	sip_core_baresip_call_tracker_t *tracker, uint32_t baresip_event,
	struct bevent *bevent, struct ua *expected_ua, uint64_t generation,
	sip_core_baresip_call_admitted_event_h admitted_event_handler,
	void *admitted_event_argument,
	sip_core_baresip_call_effect_h effect_handler, void *effect_argument,
	sip_core_baresip_busy_defer_h busy_defer_handler,
	void *busy_defer_argument)
{
	return sip_core_baresip_product_bevent_with(
		sip_core_baresip_product_accessors(), tracker, baresip_event,
		bevent, expected_ua, generation, admitted_event_handler,
		admitted_event_argument, effect_handler, effect_argument,
		busy_defer_handler, busy_defer_argument);
}

} // extern "C"
