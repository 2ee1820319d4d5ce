// Steps of features that are not built yet. Each does nothing and claims
// nothing, so the hub and the adapter run their own part whole; the
// INVITE gate hands every INVITE on (nothing here claims one).
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"
#include "sip_core_baresip_trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

bool blind_referrer_allowed(struct ua *, const struct uri *)
{
	return false;
}
bool blind_transferee_target(const struct call *)
{
	return false;
}
// The transferred side as the session hooks feed it: nothing to do until
// it lands.
void blind_answer(struct call *, const struct sip_msg *)
{}
void blind_sdp_answered(struct call *)
{}
void blind_modify_result(struct call *, struct sip_dialog *, bool, unsigned)
{}
void blind_session_closed(struct sip_dialog *)
{}
