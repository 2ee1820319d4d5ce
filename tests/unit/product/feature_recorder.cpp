// Recording stand-ins in place of the placeholder steps (see the header).
#include "feature_recorder.hpp"

#include "sip_core_baresip_product.hpp"
#include "sip_core_baresip_trace.h"

#include <cstring>

#include <cerrno>
#include <cstring>

namespace zt::test::features {

Script &script()
{
	static Script s;
	return s;
}
std::vector<std::string> &log()
{
	static std::vector<std::string> l;
	return l;
}
std::vector<Terminal> &terminals()
{
	static std::vector<Terminal> t;
	return t;
}
std::vector<int> &closed_timeouts()
{
	static std::vector<int> c;
	return c;
}
std::vector<std::string> &route_notes()
{
	static std::vector<std::string> n;
	return n;
}
struct ua *&waited_ua()
{
	static struct ua *u = nullptr;
	return u;
}
void reset()
{
	script() = Script{};
	log().clear();
	terminals().clear();
	route_notes().clear();
	closed_timeouts().clear();
	waited_ua() = nullptr;
}

} // namespace zt::test::features

namespace f = zt::test::features;

namespace {
void rec(const char *name)
{
	f::log().emplace_back(name);
}
bool claim(const char *name)
{
	rec(name);
	return f::script().claimer == name;
}
} // namespace

void registration_diag_terminal(int32_t result)
{
	registration_diag.terminal = 1;
	f::terminals().push_back(f::Terminal{result,
					     registration_diag.start_step,
					     registration_diag.start_errno});
}

void capture_registration_result(enum bevent_ev, struct bevent *)
{
	rec("capture");
}
void product_keepalive_stop()
{
	rec("keepalive_stop");
}
void product_keepalive_start()
{
	rec("keepalive_start");
}
void product_extra_keepalives_stop()
{
	rec("extra_keepalives_stop");
}
void product_extra_keepalive_timer_cancel()
{
	rec("extra_timer_cancel");
}
bool product_keepalive_socket_seen()
{
	return f::script().socket_seen;
}
bool product_probe_quiet_stopping()
{
	return f::script().quiet_stopping;
}
void product_probe_wait_for_path(struct ua *ua)
{
	rec("wait_for_path");
	f::waited_ua() = ua;
}
void product_diag_nonce_release()
{
	rec("nonce_release");
}
void internal_registration_event(enum bevent_ev)
{
	rec("internal_registration");
}
bool internal_network_revision(uint64_t *revision)
{
	*revision = f::script().network_revision;
	return f::script().network_set;
}
void blind_stop()
{
	rec("blind_stop");
}
bool blind_hangup_diverted(struct call *)
{
	return false;
}
void blind_mute_follow(struct call *, bool)
{
	rec("blind_mute");
}
void consult_mute_follow(struct call *, bool)
{
	rec("consult_mute");
}
struct call *consult_dtmf_target(struct call *call, bool *busy)
{
	*busy = f::script().consult_target_busy;
	return *busy ? nullptr : call;
}
void system_hold_call_closed(struct call *)
{
	rec("system_hold");
}
bool waiting_event(enum bevent_ev, struct bevent *)
{
	return claim("waiting");
}
bool replacement_event(enum bevent_ev, struct bevent *)
{
	return claim("replacement");
}
bool consult_event(enum bevent_ev, struct bevent *)
{
	return claim("consult");
}
bool blind_event(enum bevent_ev, struct bevent *)
{
	return claim("blind");
}
#ifndef ZT_REAL_HOLD_MUSIC_SOURCE
int sip_core_hold_music_init()
{
	rec("hold_music_init");
	return f::script().hold_music_init_err;
}
void sip_core_hold_music_close()
{
	rec("hold_music_close");
}
#endif
void product_replaces_receive(const struct sip_msg *msg, struct sipsess_sock *)
{
	rec("replaces");
	(void)sip_treply(nullptr, uag_sip(), msg, 481,
			 "Call/Transaction Does Not Exist");
	sip_core_baresip_note_send("CONSULT_REPLACES result=REJECTED");
}
bool internal_incoming(struct ua *, const struct sip_msg *)
{
	rec("internal_incoming");
	return f::script().internal_answers;
}
bool internal_profile_for(uint32_t account_id)
{
	return f::script().internal_profile_account == account_id;
}
bool waiting_can_admit(const struct sip_msg *, struct ua *)
{
	rec("waiting_can_admit");
	return f::script().waiting_admits;
}
void waiting_admit_begin(struct ua *, const sip_core_incoming_identity_t &)
{
	rec("waiting_begin");
	struct config *cfg = conf_config();
	f::script().limit_seen = cfg != nullptr ? cfg->call.max_calls : 0;
}
void waiting_admit_end(const struct sip_msg *)
{
	rec("waiting_end");
}

internal_route_t internal_route = {};
internal_settings_t internal_settings = {};
std::mutex internal_settings_lock;
blind_record_t blind = {};
consult_record_t consult = {};

bool internal_enabled_for(uint32_t account_id)
{
	rec(("internal_enabled_for:" + std::to_string(account_id)).c_str());
	return f::script().internal_profile && f::script().internal_enabled;
}
internal_route_reason internal_route_out_reason(bool header_added, uint32_t)
{
	if (header_added)
		return ROUTE_ADDED;
	if (internal_route.core == nullptr)
		return ROUTE_NO_CORE;
	if (!f::script().internal_profile)
		return ROUTE_CUSTOM;
	if (!f::script().internal_enabled)
		return ROUTE_OFF;
	return internal_route.net_reason;
}
bool internal_net_key(struct ua *, char net[28], internal_route_reason *reason)
{
	const std::string &key = f::script().net_key;
	if (!f::script().internal_profile || !f::script().internal_enabled) {
		net[0] = '\0';
		*reason = f::script().internal_profile ? ROUTE_OFF
						       : ROUTE_CUSTOM;
		return false;
	}
	if (key.empty() || key.size() > 27) {
		net[0] = '\0';
		*reason = static_cast<internal_route_reason>(
			f::script().key_reason);
		return false;
	}
	std::memcpy(net, key.c_str(), key.size() + 1);
	*reason = ROUTE_ADDED;
	return true;
}
void internal_route_note(bool net, internal_route_reason reason)
{
	f::route_notes().push_back(
		std::string("ROUTE_OUT net=") + (net ? "T" : "N") +
		" reason=" + internal_route_reason_name(reason));
}
void internal_close(int err, const struct sip_msg *msg, void *)
{
	rec("internal_close");
	sipsess_close_h *h = internal_route.close_handler;
	void *a = internal_route.close_argument;
	internal_route.close_handler = nullptr;
	internal_route.close_argument = nullptr;
	if (h != nullptr)
		h(err, msg, a);
}

bool consult_active()
{
	return f::script().consult_active;
}
struct call *consult_original()
{
	return f::script().consult_original;
}
unsigned consult_phase()
{
	return f::script().consult_phase;
}
bool consult_held()
{
	return f::script().consult_held;
}
bool consult_returning()
{
	return f::script().consult_returning;
}
bool system_hold_active()
{
	return f::script().system_hold_active;
}
bool blind_referrer_allowed(struct ua *, std::string_view)
{
	return f::script().referrer_allowed;
}
bool blind_transferee_target(const struct call *call)
{
	return call != nullptr && call == f::script().transferee_target;
}
bool replacement_target(const struct call *call)
{
	return call != nullptr && f::script().replacing;
}
bool consult_original_call(const struct call *)
{
	return false;
}
struct call *consult_audio_call(struct call *call)
{
	return call != nullptr && f::script().consult_active &&
			       call == f::script().consult_original
		       ? f::script().consult_audio
		       : nullptr;
}
uint32_t blind_transfer_phase()
{
	return f::script().blind_phase;
}
bool consult_completion_call(const struct call *)
{
	return false;
}
// The account's credentials as the test gave them.
int blind_auth(char **username, char **password, const char *, void *)
{
	if (f::script().auth_user.empty())
		return ENOENT;
	int err = str_dup(username, f::script().auth_user.c_str());
	err |= str_dup(password, f::script().auth_pass.c_str());
	return err;
}

// The transfer feature's allow-list hooks as far as the media watchdog's
// probe needs them.
extern "C" bool sip_product_blind_method_v1(const char *method,
					    int method_length)
{
	return method_length == 7 && std::memcmp(method, "OPTIONS", 7) == 0 &&
	       !f::script().probe_refused && media_watchdog_probe_allowed();
}
extern "C" bool sip_product_blind_validate_v1(const struct sip_msg *msg)
{
	return media_watchdog_probe_valid(msg);
}

// What the socket interposers feed of transfers and registrar keepalives.
void blind_wire_sent(const uint8_t *, size_t)
{}
product_account_entry_t *product_register_packet_extra(const uint8_t *, size_t)
{
	return nullptr;
}
void product_extra_keepalive_note(product_account_entry_t *, int,
				  const struct sockaddr *, socklen_t)
{}
void product_keepalive_note_register_socket(int, const uint8_t *, size_t,
					    const struct sockaddr *, socklen_t)
{}
void product_probe_receive(int, const uint8_t *, size_t,
			   const struct sockaddr *, socklen_t)
{}
