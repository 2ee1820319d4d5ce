// Product dial: the core must hold exactly a fresh outgoing call and the
// tracker must be idle before anything reaches the library, and the
// library is reached at most once per dial.
#include "sip_core_baresip_product_adapters.h"
#include "sip_core_internal.h"

namespace {

using Report = sip_core_baresip_call_dial_report_t;

struct ProductDialScope {
	const uint8_t *normalized_target;
	sip_core_baresip_product_dial_h dial_handler;
	void *dial_argument;
	uint32_t target_size;
	uint32_t consumed;
};

bool all_zero(const uint8_t *bytes, uint32_t size)
{
	for (uint32_t i = 0; i < size; ++i)
		if (bytes[i] != 0)
			return false;
	return true;
}

sip_core_result_t product_dial_validate_core(const sip_core_t *core,
					     uint64_t generation,
					     uint64_t call_id)
{
	const sip_core_call_storage_t &c = core->call;
	if (generation != core->generation ||
	    generation != c.runtime_generation)
		return SIP_CORE_RESULT_STALE_GENERATION;
	if (call_id != c.call_id || call_id != c.last_call_id)
		return SIP_CORE_RESULT_STALE_CALL;
	const bool core_ready = core->state == SIP_CORE_STATE_RUNNING &&
				core->backend_attached &&
				core->call_backend_attached &&
				core->backend_active &&
				core->backend_operation_active &&
				!core->event_loss_pending;
	const bool fresh_call =
		!c.event_loss_pending &&
		c.state == SIP_CORE_CALL_STATE_DIALING &&
		c.direction == SIP_CORE_CALL_DIRECTION_OUTGOING &&
		c.flags == SIP_CORE_CALL_FLAG_CURRENT && c.end_reason == 0 &&
		c.result == 0 && c.caller_presentation == 0 &&
		c.caller_size == 0 && c.backend_active == 1 &&
		all_zero(c.caller_id, sizeof(c.caller_id));
	return core_ready && fresh_call ? 0 : SIP_CORE_RESULT_INVALID_STATE;
}

sip_core_result_t product_dial_validate_tracker(
	const sip_core_baresip_call_tracker_t *t, uint64_t generation)
{
	if (t->armed_generation != generation)
		return SIP_CORE_RESULT_STALE_GENERATION;
	if (t->effect_guard != nullptr)
		return SIP_CORE_RESULT_INVALID_STATE;
	if (t->generation != 0 || t->call_id != 0 || t->call_instance_id != 0 ||
	    t->direction != 0 || t->phase != 0 || t->local_end != 0 ||
	    t->dial_in_flight != 0 || t->seen_events != 0)
		return SIP_CORE_RESULT_CALL_BUSY;
	if (t->dial_guard != nullptr)
		return SIP_CORE_RESULT_INVALID_STATE;
	return 0;
}

int product_dial_once(void *argument, struct call **out_call)
{
	if (out_call == nullptr)
		return -1;
	*out_call = nullptr;
	auto *s = static_cast<ProductDialScope *>(argument);
	if (s == nullptr || s->consumed || s->normalized_target == nullptr ||
	    s->dial_handler == nullptr || s->target_size == 0)
		return -1;
	s->consumed = 1;
	const uint8_t *target = s->normalized_target;
	const uint32_t size = s->target_size;
	const sip_core_baresip_product_dial_h handler = s->dial_handler;
	void *handler_argument = s->dial_argument;
	s->normalized_target = nullptr;
	s->dial_handler = nullptr;
	s->dial_argument = nullptr;
	s->target_size = 0;
	return handler(handler_argument, target, size, out_call);
}

} // namespace

extern "C" sip_core_baresip_call_dial_report_t
sip_core_baresip_call_tracker_dial_product_rollback_v1(
	sip_core_baresip_call_tracker_t *tracker, sip_core_t *core,
	uint64_t generation, uint64_t call_id, const uint8_t *normalized_target,
	uint32_t target_size, sip_core_baresip_product_dial_h dial_handler,
	void *dial_argument,
	sip_core_baresip_call_dial_rollback_h rollback_handler,
	void *rollback_argument)
{
	if (tracker == nullptr || core == nullptr || dial_handler == nullptr ||
	    rollback_handler == nullptr || rollback_argument == nullptr ||
	    generation == 0 || call_id == 0)
		return Report{SIP_CORE_RESULT_INVALID_ARGUMENT, 0, 0, 0};
	sip_core_result_t r =
		sip_core_validate_dial_target(normalized_target, target_size);
	if (r == 0)
		r = product_dial_validate_core(core, generation, call_id);
	if (r == 0)
		r = product_dial_validate_tracker(tracker, generation);
	if (r != 0)
		return Report{r, 0, 0, 0};
	ProductDialScope scope{normalized_target, dial_handler, dial_argument,
			       target_size, 0};
	const Report report = sip_core_baresip_call_tracker_dial_rollback_v1(
		tracker, generation, call_id, product_dial_once, &scope,
		rollback_handler, rollback_argument);
	sip_core_secure_clear(&scope, sizeof(scope));
	return report;
}
