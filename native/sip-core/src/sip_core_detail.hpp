// Helpers shared by the core's own translation units; not part of any
// interface.
#pragma once

#include <cstdint>

#include "sip_core_internal.h"

namespace zt::core {

inline constexpr uint64_t kU64Max = UINT64_MAX;
// Values that travel as signed 64-bit numbers stay at or below this.
inline constexpr uint64_t kI64Max = 0x7fffffffffffffffULL;
inline constexpr uint32_t kRingSize = 32;

// Backend results leave the core only as one of its own failure codes.
inline sip_core_result_t normalize(sip_core_result_t r)
{
	if (r == 0)
		return 0;
	if (r >= SIP_CORE_RESULT_BACKEND_ERROR &&
	    r <= SIP_CORE_RESULT_LIMIT_REACHED)
		return r;
	return SIP_CORE_RESULT_BACKEND_ERROR;
}

template <typename T>
inline void wipe(T &object)
{
	sip_core_secure_clear(&object, static_cast<uint32_t>(sizeof(T)));
}

inline bool call_live(uint32_t state)
{
	return state >= SIP_CORE_CALL_STATE_INCOMING &&
	       state <= SIP_CORE_CALL_STATE_ENDING;
}
inline bool call_terminal(uint32_t state)
{
	return state == SIP_CORE_CALL_STATE_ENDED ||
	       state == SIP_CORE_CALL_STATE_FAILED;
}

inline bool any_loss_pending(const sip_core_t *core)
{
	return core->event_loss_pending || core->call.event_loss_pending;
}

// Marks a backend or call operation as running for the lifetime of the
// guard, so that re-entrant commands are refused.
class OperationScope {
      public:
	explicit OperationScope(sip_core_t *core) : core_(core)
	{
		core_->backend_operation_active = 1;
	}
	~OperationScope()
	{
		core_->backend_operation_active = 0;
	}
	OperationScope(const OperationScope &) = delete;
	OperationScope &operator=(const OperationScope &) = delete;

      private:
	sip_core_t *core_;
};

} // namespace zt::core
