// Product caller adapter: the caller of an incoming call goes into the
// incoming effect only from a consistent snapshot whose number is a valid
// dial target; anything else gives a call without caller.
#include <cstring>

#include <baresip.h>

#include "sip_core_baresip_product_adapters.h"

namespace {

using Effect = sip_core_baresip_call_effect_t;
using Snapshot = call_product_caller_snapshot_v1;

struct CallerProxyScope {
	struct call *borrowed_call;
	const sip_core_baresip_product_accessors_t *caller_get;
	sip_core_baresip_call_effect_h effect_handler;
	void *effect_argument;
	uint32_t caller_consumed;
};

bool zero_from(const uint8_t *bytes, uint32_t from, uint32_t size)
{
	for (uint32_t i = from; i < size; ++i)
		if (bytes[i] != 0)
			return false;
	return true;
}

void caller_into(const Snapshot &snap, Effect &e)
{
	const uint32_t max = sizeof(snap.user);
	if (snap.privacy == 1 && snap.user_size == 0 &&
	    zero_from(snap.user, 0, max)) {
		e.caller_presentation = 2;
	}
	else if (snap.privacy == 2 && snap.user_size >= 1 &&
		 snap.user_size <= max &&
		 zero_from(snap.user, snap.user_size, max) &&
		 sip_core_validate_dial_target(snap.user, snap.user_size) ==
			 0) {
		e.caller_presentation = 1;
		e.caller_size = snap.user_size;
		std::memcpy(e.caller_user, snap.user, snap.user_size);
	}
}

sip_core_result_t product_caller_proxy_effect(void *argument,
					      const Effect *effect,
					      uint64_t *out_call_id)
{
	auto *s = static_cast<CallerProxyScope *>(argument);
	if (s == nullptr || effect == nullptr || s->effect_handler == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	Effect copy = *effect;
	copy.caller_presentation = 0;
	copy.caller_size = 0;
	std::memset(copy.caller_user, 0, sizeof(copy.caller_user));
	if (copy.event == SIP_CORE_BARESIP_CALL_INCOMING &&
	    !s->caller_consumed) {
		s->caller_consumed = 1;
		struct call *call = s->borrowed_call;
		const sip_core_baresip_product_accessors_t *get = s->caller_get;
		s->borrowed_call = nullptr;
		s->caller_get = nullptr;
		Snapshot snap{};
		if (get != nullptr && get->caller_get != nullptr &&
		    get->caller_get(get->argument, &snap, call) == 0)
			caller_into(snap, copy);
		sip_core_secure_clear(&snap, sizeof(snap));
	}
	const sip_core_result_t r =
		s->effect_handler(s->effect_argument, &copy, out_call_id);
	sip_core_secure_clear(&copy, sizeof(copy));
	return r;
}

} // namespace

extern "C" {

sip_core_result_t sip_core_baresip_product_incoming_with(
	const sip_core_baresip_product_accessors_t *accessors,
	sip_core_baresip_call_tracker_t *tracker, struct call *call,
	uint64_t call_instance_id, uint64_t generation,
	sip_core_baresip_call_effect_h effect_handler, void *effect_argument)
{
	if (accessors == nullptr || tracker == nullptr || call == nullptr ||
	    call_instance_id == 0 || generation == 0 ||
	    effect_handler == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	CallerProxyScope scope{call, accessors, effect_handler, effect_argument,
			       0};
	const sip_core_result_t r = sip_core_baresip_call_tracker_ingress(
		tracker, SIP_CORE_BARESIP_CALL_INCOMING, call, call_instance_id,
		generation, 0, nullptr, nullptr, nullptr,
		product_caller_proxy_effect, &scope);
	sip_core_secure_clear(&scope, sizeof(scope));
	return r;
}

sip_core_result_t sip_core_baresip_call_tracker_ingress_product_incoming_v1(
	sip_core_baresip_call_tracker_t *tracker, struct call *call,
	uint64_t call_instance_id, uint64_t generation,
	sip_core_baresip_call_effect_h effect_handler, void *effect_argument)
{
	return sip_core_baresip_product_incoming_with(
		sip_core_baresip_product_accessors(), tracker, call,
		call_instance_id, generation, effect_handler, effect_argument);
}

} // extern "C"
