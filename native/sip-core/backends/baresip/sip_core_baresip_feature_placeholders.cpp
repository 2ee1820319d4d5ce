// Steps of features that are not built yet. Each does nothing and claims
// nothing, so the hub and the adapter run their own part whole; the
// INVITE gate admits no replacement.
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
bool replacement_pending()
{
	return false;
}
bool replacement_original(const struct call *)
{
	return false;
}

// The consultation's answer and re-INVITE hooks, until it lands: only the
// system hold listens.
extern "C" void sip_product_consult_answer_v1(struct call *call,
					      const struct sip_msg *msg)
{
	system_hold_answer(call, msg);
}
extern "C" void sip_product_consult_modify_result_v1(void *,
						     struct sip_dialog *dialog,
						     int err, uint16_t status)
{
	system_hold_modify_result(dialog, err, status);
}

// Entry points reached from Java, until their features land: requests are
// refused as the state not allowing them (-3), the consultation snapshot
// is all zero, statistics zero, the recorder not available (-4) and every
// session unknown (-3).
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
} // extern "C"

// Steps of the feature tick and of its attach for the features still to
// come: nothing to run, nothing to reset.
void consult_tick(sip_core_t *)
{}
void internal_route_step(sip_core_t *)
{}
void consult_reset()
{}
void replacement_reset()
{}
void internal_route_wipe()
{}
