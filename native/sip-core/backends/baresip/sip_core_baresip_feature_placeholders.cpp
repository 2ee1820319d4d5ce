// Steps of features that are not built yet. Each does nothing and claims
// nothing, so the hub and the adapter run their own part whole; the
// INVITE gate admits no replacement and no waiting call.
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"
#include "sip_core_baresip_trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

void consult_mute_follow(struct call *, bool)
{}
struct call *consult_dtmf_target(struct call *call, bool *busy)
{
	if (busy != nullptr)
		*busy = false;
	return call;
}
void system_hold_call_closed(struct call *)
{}
bool waiting_event(enum bevent_ev, struct bevent *)
{
	return false;
}
bool replacement_event(enum bevent_ev, struct bevent *)
{
	return false;
}
bool consult_event(enum bevent_ev, struct bevent *)
{
	return false;
}

// Until consultation lands no replacement is ever admitted.
void product_replaces_receive(const struct sip_msg *msg, struct sipsess_sock *)
{
	(void)sip_treply(nullptr, uag_sip(), msg, 481,
			 "Call/Transaction Does Not Exist");
	sip_core_baresip_note_send("CONSULT_REPLACES result=REJECTED");
}
bool waiting_can_admit(const struct sip_msg *, struct ua *)
{
	return false;
}
void waiting_admit_begin(struct ua *, const sip_core_incoming_identity_t &)
{}
void waiting_admit_end(const struct sip_msg *)
{}

// Transfers and consultation: none running.
consult_record_t consult = {};

bool consult_active()
{
	return false;
}
struct call *consult_original()
{
	return nullptr;
}
unsigned consult_phase()
{
	return 0;
}
bool consult_held()
{
	return false;
}
bool consult_returning()
{
	return false;
}
bool consult_original_call(const struct call *)
{
	return false;
}
struct call *consult_audio_call(struct call *)
{
	return nullptr;
}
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
bool replacement_target(const struct call *)
{
	return false;
}
bool consult_completion_call(const struct call *)
{
	return false;
}

// Entry points reached from Java, until their features land: requests are
// refused as the state not allowing them (-3), snapshots are all zero (no
// transfer, consultation or waiting call), statistics zero, the recorder
// not available (-4) and every session unknown (-3).
extern "C" {

int sip_core_baresip_consult_start(uint64_t, uint64_t, const uint8_t *,
				   uint32_t)
{
	return -3;
}
int sip_core_baresip_consult_dial(uint64_t, uint64_t, uint64_t, const uint8_t *,
				  uint32_t)
{
	return -3;
}
int sip_core_baresip_consult_action(uint64_t, uint64_t, uint64_t, uint32_t)
{
	return -3;
}
void sip_core_baresip_consult_snapshot(uint8_t *out)
{
	if (out != nullptr)
		std::memset(out, 0, 256);
}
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
void consult_tick(sip_core_t *)
{}
void internal_route_step(sip_core_t *)
{}
void consult_reset()
{}
void replacement_reset()
{}
void system_hold_reset()
{}
void waiting_reset()
{}
void internal_route_wipe()
{}
