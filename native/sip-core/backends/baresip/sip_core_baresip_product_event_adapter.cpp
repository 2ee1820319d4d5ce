// Product event adapter: library call events become tracker events; a
// closed call brings its final status.
#include "sip_core_baresip_product_adapters.h"

namespace {

constexpr uint32_t kFirstCallEvent = 10; // the library's incoming call
constexpr uint32_t kLastCallEvent = 16;	 // the library's closed call

struct StatusScope {
	const sip_core_baresip_product_accessors_t *accessors;
};

uint32_t product_event_status(void *argument, struct call *call)
{
	const auto *s = static_cast<const StatusScope *>(argument);
	if (call == nullptr || s == nullptr || s->accessors == nullptr ||
	    s->accessors->status == nullptr)
		return UINT32_MAX;
	return s->accessors->status(s->accessors->argument, call);
}

} // namespace

extern "C" {

uint32_t sip_core_baresip_call_event_map_v1(uint32_t baresip_event)
{
	if (baresip_event < kFirstCallEvent || baresip_event > kLastCallEvent)
		return 0;
	return baresip_event - kFirstCallEvent + 1;
}

sip_core_result_t sip_core_baresip_product_event_with(
	const sip_core_baresip_product_accessors_t *accessors,
	sip_core_baresip_call_tracker_t *tracker, uint32_t baresip_event,
	struct call *call, uint64_t call_instance_id, uint64_t generation,
	sip_core_baresip_call_effect_h effect_handler, void *effect_argument)
{
	const uint32_t event =
		sip_core_baresip_call_event_map_v1(baresip_event);
	if (event == 0)
		return SIP_CORE_RESULT_NO_EVENT;
	if (event == SIP_CORE_BARESIP_CALL_INCOMING)
		return sip_core_baresip_product_incoming_with(
			accessors, tracker, call, call_instance_id, generation,
			effect_handler, effect_argument);
	StatusScope scope{accessors};
	const bool closed = event == SIP_CORE_BARESIP_CALL_CLOSED;
	return sip_core_baresip_call_tracker_ingress(
		tracker, event, call, call_instance_id, generation, 0, nullptr,
		closed ? product_event_status : nullptr,
		closed ? &scope : nullptr, effect_handler, effect_argument);
}

sip_core_result_t sip_core_baresip_call_tracker_ingress_product_event_v1(
	sip_core_baresip_call_tracker_t *tracker, uint32_t baresip_event,
	struct call *call, uint64_t call_instance_id, uint64_t generation,
	sip_core_baresip_call_effect_h effect_handler, void *effect_argument)
{
	return sip_core_baresip_product_event_with(
		sip_core_baresip_product_accessors(), tracker, baresip_event,
		call, call_instance_id, generation, effect_handler,
		effect_argument);
}

} // extern "C"
