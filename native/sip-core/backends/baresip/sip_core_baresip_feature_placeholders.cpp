// Steps of features that are not built yet. Each does nothing and claims
// nothing, so the hub and the adapter run their own part whole; the
// INVITE gate admits no waiting call.
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"
#include "sip_core_baresip_trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

void system_hold_call_closed(struct call *)
{}
bool waiting_event(enum bevent_ev, struct bevent *)
{
	return false;
}
bool waiting_can_admit(const struct sip_msg *, struct ua *)
{
	return false;
}
void waiting_admit_begin(struct ua *, const sip_core_incoming_identity_t &)
{}
void waiting_admit_end(const struct sip_msg *)
{}

bool system_hold_active()
{
	return false;
}
bool blind_referrer_allowed(struct ua *, const struct uri *)
{
	return false;
}
bool blind_transferee_target(const struct call *)
{
	return false;
}
// The transferred side and system hold as the session hooks feed them:
// nothing to do until they land.
void blind_answer(struct call *, const struct sip_msg *)
{}
void blind_sdp_answered(struct call *)
{}
void blind_modify_result(struct call *, struct sip_dialog *, bool, unsigned)
{}
void blind_session_closed(struct sip_dialog *)
{}
void system_hold_answer(struct call *, const struct sip_msg *)
{}
void system_hold_modify_result(struct sip_dialog *, int, uint16_t)
{}

// Entry points reached from Java, until their features land: requests are
// refused as the state not allowing them (-3), snapshots are all zero (no
// transfer, consultation or waiting call), statistics zero, the recorder
// not available (-4) and every session unknown (-3).
extern "C" {

int sip_core_baresip_waiting_policy(uint32_t, uint32_t)
{
	return -3;
}
int sip_core_baresip_waiting_action(uint64_t, uint64_t, uint32_t)
{
	return -3;
}
void sip_core_baresip_waiting_snapshot(uint8_t *out)
{
	if (out != nullptr)
		std::memset(out, 0, 768);
}
int sip_core_baresip_system_hold(uint64_t, uint64_t, uint32_t)
{
	return -3;
}
int sip_core_baresip_system_hold_state(uint64_t, uint64_t)
{
	return -3;
}
} // extern "C"

// Steps of the feature tick and of its attach for the features still to
// come: nothing to run, nothing to reset.
void system_hold_tick(sip_core_t *)
{}
void waiting_tick(sip_core_t *)
{}
void internal_route_step(sip_core_t *)
{}
void system_hold_reset()
{}
void waiting_reset()
{}
void internal_route_wipe()
{}
