// The product layer's side of the backend's three function tables: every
// slot drives the user-agent library directly, on the worker thread and
// inside the library's main loop. Also the creation entry points that
// hand the tables to the backend and create the core over it.
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"
#include "sip_core_baresip_product_adapters.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

// Both macros have to be defined before re_dbg.h is included, because that header builds its debug
// printing macros from them; level 0 leaves those macros out of this file.
#define DEBUG_MODULE "product"
#define DEBUG_LEVEL  0
#include <re/re_dbg.h>

#include <zintaro/sip_core.h>

// The one context behind all three tables. Slots that check their context compare it with this
// object's address, so a copy with equal contents would not pass.
sip_core_baresip_real_context real_context;
// An id of 0 marks a free slot. Entries are found by agent through product_account_find, not by
// position, because an agent that is bound again under another id keeps the slot it already has.
product_account_entry_t product_accounts[kProductAccounts];
// Result and response code shared by account 1 and by agents without an entry; accounts from 2 up
// keep their result in their own entry. Binding account 1 sets both back to 0.
std::atomic<int32_t> latest_registration_result{0};
std::atomic<uint32_t> latest_register_response_code{0};
product_registration_diag_t registration_diag;
product_incoming_scope_t *product_incoming_scope = nullptr;
// Set by real_ua_init once the user-agent layer is up, and released by real_ua_close before that
// layer is closed.
struct sipsess_sock *z004_authenticated_call_socket = nullptr;

// Closes an entry's keepalive socket and forgets its registrar.
void entry_keepalive_close(product_account_entry_t &e)
{
	// Both conditions are needed: a descriptor of 0 in a zeroed entry would be standard input, so
	// the number counts only while a destination is recorded.
	if (e.keepalive_destination_length != 0 && e.keepalive_fd >= 0)
		(void)::close(e.keepalive_fd);
	e.keepalive_fd = -1;
	sip_core_secure_clear(e.keepalive_destination,
			      sizeof(e.keepalive_destination));
	e.keepalive_destination_length = 0;
}

// A new start attempt: nothing failed yet, registration is the step.
void registration_diag_reset()
{
	product_diag_nonce_release();
	// Replacing the whole record also clears the terminal mark, without which
	// registration_start_status would go on ignoring failures of the new attempt.
	registration_diag = product_registration_diag_t{};
	registration_diag.stale = "NONE";
	registration_diag.changed = "N";
	registration_diag.algorithm = "NONE";
	registration_diag.qop = "NONE";
	// A step name always fits the field; truncation is harmless.
	(void)std::snprintf(registration_diag.start_step,
			    sizeof(registration_diag.start_step), "%s",
			    "REGISTER");
}

namespace {

// Set while the G.711 and device setup of real_baresip_init is in force. It is taken back when a
// codec is missing or the devices fail to register, and by real_baresip_close.
uint32_t z006_g711_loaded = 0;

constexpr uint32_t kBusyHere = 486;
constexpr int kTelephoneEventPt = 101;
constexpr char kKeyRelease = 0x04;

sip_core_baresip_real_context *ctx_of(void *context)
{
	return static_cast<sip_core_baresip_real_context *>(context);
}

// Compares by address. Pair, busy and dial slots refuse a foreign context with EINVAL, while
// real_ua_destroy and real_ua_bind fall back to real_context instead.
bool is_real(void *context)
{
	return context == &real_context;
}

// --- Trampolines -----------------------------------------------------------------

// One-shot: the handler is cleared first, so it may arm the timer again.
void real_timer_handler(void *arg)
{
	auto *c = ctx_of(arg);
	sip_core_baresip_timer_h h = c->timer_handler;
	void *a = c->timer_argument;
	c->timer_handler = nullptr;
	c->timer_argument = nullptr;
	if (h != nullptr)
		h(a);
}

// An epoch of 0 means nothing is armed. The three fields are copied and cleared before the call,
// so the handler may arm the timer again; with the old handler still stored, real_busy_timer_start
// would answer EBUSY.
void real_busy_timer_handler(void *arg)
{
	auto *c = ctx_of(arg);
	if (c->busy_timer_handler == nullptr || c->busy_timer_epoch == 0)
		return;
	sip_core_baresip_busy_timer_h h = c->busy_timer_handler;
	void *a = c->busy_timer_argument;
	const uint64_t epoch = c->busy_timer_epoch;
	c->busy_timer_handler = nullptr;
	c->busy_timer_argument = nullptr;
	c->busy_timer_epoch = 0;
	h(a, epoch);
}

void real_exit_handler(void *arg)
{
	// Unlike the two timer handlers, this one keeps its registration, so it passes on each exit
	// report until real_uag_set_exit_handler changes or removes it.
	auto *c = ctx_of(arg);
	if (c->exit_handler != nullptr)
		c->exit_handler(c->exit_argument, c->exit_epoch);
}

// --- real_api ----------------------------------------------------------------------

void real_dbg_disable(void *)
{
	// A level of -1 lies below every message level, so the library prints nothing.
	dbg_init(-1, static_cast<enum dbg_flags>(0));
}

int real_conf_configure_buf(void *, const uint8_t *text, size_t size)
{
	// Configuring is the first step of a start attempt, so the diagnostics are reset here; each
	// later step can then record its own failure.
	registration_diag_reset();
	// In a Linux desktop build linked with --wrap, this call reaches __wrap_conf_configure_buf,
	// which applies the audio environment settings before the library parses the text.
	const int err = conf_configure_buf(text, size);
	if (err != 0) {
		registration_start_status("CONF", err);
		return err;
	}
	// Applied after parsing, so that it overrides whatever call limit the configuration text
	// contains.
	struct config *cfg = conf_config();
	if (cfg != nullptr)
		cfg->call.max_calls = 1;
	return 0;
}

struct config *real_conf_config(void *)
{
	return conf_config();
}

void real_conf_close(void *)
{
	conf_close();
}

// Records the failure under the MEDIA step and hands the same code back, so a caller can return it
// in one statement.
int media_fail(int err)
{
	registration_start_status("MEDIA", err);
	return err;
}

// Brings up the library, its modules, the codec check, the devices, hold music and the recorder
// filter, in that order. A failure past the first step does not undo the earlier ones here;
// real_baresip_close does that. Until it has run, modules_loaded stays 1 and another call gets
// EBUSY, as does a null context.
int real_baresip_init(void *context, struct config *config)
{
	auto *c = ctx_of(context);
	if (c == nullptr || c->modules_loaded != 0) {
		registration_start_status("BARESIP_INIT", EBUSY);
		return EBUSY;
	}
	int err = baresip_init(config);
	if (err != 0) {
		registration_start_status("BARESIP_INIT", err);
		rtp_stats_reset();
		return err;
	}
	// Set before conf_modules, not after: if loading stops halfway, real_baresip_close still sees
	// that mod_close is due for the modules already loaded.
	c->modules_loaded = 1;
	err = conf_modules();
	if (err != 0) {
		registration_start_status("MODULES", err);
		rtp_stats_reset();
		return err;
	}
	rtp_stats_reset();

	if (z006_devices_registered() || z006_g711_loaded != 0)
		return media_fail(EALREADY);
	z006_g711_loaded = 1;
	// Both G.711 variants must have been registered by the modules loaded above, at 8000 Hz and
	// one channel. They are the only audio codecs that real_account_set_video_codecs gives an
	// account, so a missing one fails the start with ENOENT.
	if (aucodec_find(baresip_aucodecl(), "PCMA", 8000, 1) == nullptr ||
	    aucodec_find(baresip_aucodecl(), "PCMU", 8000, 1) == nullptr) {
		z006_g711_loaded = 0;
		return media_fail(ENOENT);
	}
	err = z006_devices_register();
	// Registration may have got part of the way, so the devices are released before the error is
	// reported.
	if (err != 0) {
		z006_devices_release();
		z006_g711_loaded = 0;
		return media_fail(err);
	}

	err = sip_core_hold_music_init();
	if (err != 0) {
		registration_start_status("BARESIP_INIT", err);
		return err;
	}
	// The flag keeps the filter from being put in the library's list twice, and is raised only
	// once the filter is there.
	if (!recorder_available.load()) {
		aufilt_register(baresip_aufiltl(), &recorder_filter);
		recorder_available.exchange(true);
	}
	return 0;
}

// Undoes real_baresip_init. Keepalives, recorder, hold music and devices go first, while the
// library's own lists still exist; then the library is closed, and the modules are unloaded last.
void real_baresip_close(void *context)
{
	auto *c = ctx_of(context);
	product_keepalive_stop();
	product_extra_keepalives_stop();
	// The exchange lowers the flag and reads its old value in one step, so a second close does not
	// unregister the filter again. Open recordings are closed before the filter is removed.
	if (recorder_available.exchange(false)) {
		recorder_close_slots();
		aufilt_unregister(&recorder_filter);
	}
	sip_core_hold_music_close();
	z006_devices_release();
	z006_g711_loaded = 0;
	baresip_close();
	// True also after an init that failed in or after conf_modules; false when baresip_init itself
	// failed, since no module was loaded then.
	if (c != nullptr && c->modules_loaded != 0) {
		mod_close();
		c->modules_loaded = 0;
	}
}

int real_ua_init(void *, const char *software, uint32_t udp, uint32_t tcp,
		 uint32_t tls)
{
	int err = ua_init(software, udp != 0, tcp != 0, tls != 0);
	if (err != 0) {
		registration_start_status("UA_INIT", err);
		return err;
	}
	// Needs the SIP stack that uag_sip returns, so it can only follow a successful ua_init.
	// Incoming sessions on this socket go to product_identity_conn_handler, and 16 is the size of
	// the session hash table.
	err = sipsess_listen(&z004_authenticated_call_socket, uag_sip(), 16,
			     product_identity_conn_handler,
			     &z004_authenticated_call_socket);
	// The agent layer is already up at this point, so it is closed again; the caller sees either
	// both parts running or neither.
	if (err != 0) {
		z004_authenticated_call_socket = nullptr;
		registration_start_status("SIPSESS", err);
		ua_close();
		return err;
	}
	return 0;
}

void real_ua_close(void *)
{
	blind_stop();
	product_diag_nonce_release();
	product_extra_keepalives_stop();
	product_keepalive_stop();
	// mem_deref returns null, so the pointer is reset in the same statement and a second close
	// does nothing here. The socket has to go before ua_close takes down the SIP stack it listens
	// on.
	z004_authenticated_call_socket = static_cast<struct sipsess_sock *>(
		mem_deref(z004_authenticated_call_socket));
	ua_close();
	product_identities_wipe();
}

// Allows one registration at a time. The raw handler may be null, but the ordinary one is
// required.
int real_bevent_register(void *context, sip_core_baresip_event_h handler,
			 sip_core_baresip_raw_event_h raw_handler,
			 void *argument)
{
	auto *c = ctx_of(context);
	if (c == nullptr || handler == nullptr)
		return EINVAL;
	if (c->event_registered != 0)
		return EBUSY;
	// Stored before registering, so that an event delivered right afterwards finds its handlers; a
	// failed registration clears them again.
	c->event_handler = handler;
	c->raw_event_handler = raw_handler;
	c->event_argument = argument;
	const int err = bevent_register_exclusive(real_event_handler, c);
	if (err != 0) {
		c->event_handler = nullptr;
		c->raw_event_handler = nullptr;
		c->event_argument = nullptr;
		registration_start_status("BEVENT", err);
		return err;
	}
	c->event_registered = 1;
	return 0;
}

void real_bevent_unregister(void *context)
{
	auto *c = ctx_of(context);
	if (c == nullptr)
		return;
	product_keepalive_stop();
	product_extra_keepalives_stop();
	// The handlers are cleared even if unregistering fails below. In that case event_registered
	// stays 1, and real_bevent_register keeps answering EBUSY.
	c->event_argument = nullptr;
	c->event_handler = nullptr;
	c->raw_event_handler = nullptr;
	if (c->event_registered != 0 &&
	    bevent_unregister_exclusive(real_event_handler, c) == 0)
		c->event_registered = 0;
}

int real_ua_alloc(void *, struct ua **out_ua, const char *aor)
{
	if (out_ua == nullptr)
		return EINVAL;
	*out_ua = nullptr;
	// Allocated into a local, so the caller's pointer stays null on failure whatever ua_alloc left
	// behind.
	struct ua *ua = nullptr;
	const int err = ua_alloc(&ua, aor);
	if (err != 0) {
		registration_start_status("UA_ALLOC", err);
		return err;
	}
	*out_ua = ua;
	return 0;
}

struct account *real_ua_account(void *, struct ua *ua)
{
	return ua_account(ua);
}

int real_account_set_auth_user(void *, struct account *acc, const char *user)
{
	return account_set_auth_user(acc, user);
}

int real_account_set_auth_pass(void *, struct account *acc,
			       const char *password)
{
	return account_set_auth_pass(acc, password);
}

int real_account_set_regint(void *, struct account *acc, uint32_t seconds)
{
	return account_set_regint(acc, seconds);
}

int real_account_set_mwi(void *, struct account *acc, uint32_t enabled)
{
	return account_set_mwi(acc, enabled != 0);
}

int real_account_set_call_transfer(void *, struct account *acc,
				   uint32_t enabled)
{
	return account_set_call_transfer(acc, enabled != 0);
}

// Video codecs, then G.711 only, DTMF as RTP events on payload type 101.
int real_account_set_video_codecs(void *, struct account *acc,
				  const char *codecs)
{
	// Does more than its name says: this slot sets the account's whole media profile. Each step
	// runs only if the ones before it succeeded, and the first error is reported once, under the
	// ACCOUNT step.
	int err = account_set_video_codecs(acc, codecs);
	if (err == 0)
		err = account_set_audio_codecs(acc, "PCMA/8000/1,PCMU/8000/1");
	if (err == 0)
		err = account_set_dtmfmode(acc, DTMFMODE_RTP_EVENT);
	if (err == 0) {
		// The event payload type is set without a result to check, so a missing account is turned
		// into EINVAL beforehand.
		if (acc == nullptr)
			err = EINVAL;
		else
			account_set_autelev_pt(acc, kTelephoneEventPt);
	}
	if (err != 0)
		registration_start_status("ACCOUNT", err);
	return err;
}

int real_ua_update_account(void *, struct ua *ua)
{
	const int err = ua_update_account(ua);
	if (err != 0)
		registration_start_status("UA_UPDATE", err);
	return err;
}

int real_ua_register(void *, struct ua *ua)
{
	const int err = ua_register(ua);
	if (err != 0)
		registration_start_status("UA_REGISTER", err);
	return err;
}

uint32_t real_ua_isregistered(void *, struct ua *ua)
{
	return ua_isregistered(ua) ? 1 : 0;
}

void real_uag_set_exit_handler(void *context, sip_core_baresip_exit_h handler,
			       void *argument, uint64_t epoch)
{
	auto *c = ctx_of(context);
	if (c == nullptr)
		return;
	// The target is stored before the library is given the trampoline. A null handler also removes
	// the trampoline; the epoch is handed back unchanged with each exit report.
	c->exit_handler = handler;
	c->exit_argument = argument;
	c->exit_epoch = epoch;
	if (handler == nullptr)
		uag_set_exit_handler(nullptr, nullptr);
	else
		uag_set_exit_handler(real_exit_handler, c);
}

void real_ua_stop_all(void *, uint32_t forced)
{
	blind_stop();
	ua_stop_all(forced != 0);
}

void real_stop_timer_start(void *context, uint32_t delay_ms,
			   sip_core_baresip_timer_h handler, void *argument)
{
	auto *c = ctx_of(context);
	if (c == nullptr || handler == nullptr)
		return;
	// Initialised only once: tmr_init on a running timer would wipe its links while the library's
	// timer list still refers to it.
	if (c->timer_initialized == 0) {
		tmr_init(&c->stop_timer);
		c->timer_initialized = 1;
	}
	c->timer_handler = handler;
	c->timer_argument = argument;
	// Starting a running timer restarts it, so a new request replaces the pending delay, handler
	// and argument. The busy timer refuses with EBUSY instead.
	tmr_start(&c->stop_timer, delay_ms, real_timer_handler, c);
}

void real_stop_timer_cancel(void *context)
{
	auto *c = ctx_of(context);
	if (c == nullptr)
		return;
	// A timer that was never started has not been through tmr_init, so it is left alone.
	if (c->timer_initialized != 0)
		tmr_cancel(&c->stop_timer);
	c->timer_handler = nullptr;
	c->timer_argument = nullptr;
}

void real_ua_unregister(void *, struct ua *ua)
{
	ua_unregister(ua);
}

// --- real_call_api -----------------------------------------------------------------

bool owns(struct ua *ua, struct call *call)
{
	// Guards the accept, reject and hangup slots: a call that belongs to another agent is refused
	// with EINVAL before anything is sent.
	return ua != nullptr && call != nullptr && call_get_ua(call) == ua;
}

int real_call_accept(void *, struct ua *ua, struct call *call)
{
	if (!owns(ua, call))
		return EINVAL;
	return ua_answer(ua, call, VIDMODE_OFF);
}

int real_call_reject(void *, struct ua *ua, struct call *call)
{
	if (!owns(ua, call))
		return EINVAL;
	// Code 0 and a null reason leave the choice of response to the library; real_busy_action is
	// the slot that names 486 explicitly.
	ua_hangup(ua, call, 0, nullptr);
	return 0;
}

int real_call_hangup(void *, struct ua *ua, struct call *call)
{
	if (!owns(ua, call))
		return EINVAL;
	// A true result means the hangup has been dealt with elsewhere, so the call is not ended here
	// and the request still counts as successful.
	if (blind_hangup_diverted(call))
		return 0;
	ua_hangup(ua, call, 0, nullptr);
	return 0;
}

// Accepts only 0 and 1, and needs a call with audio (ENODEV otherwise). After muting, the transfer
// and consultation helpers are told the same state, and the audio is read back: if it does not
// show the requested state, the result is EIO.
int real_call_set_muted(void *, struct call *call, uint32_t muted)
{
	if (call == nullptr || muted > 1)
		return EINVAL;
	struct audio *au = call_audio(call);
	if (au == nullptr)
		return ENODEV;
	audio_mute(au, muted != 0);
	blind_mute_follow(call, muted != 0);
	consult_mute_follow(call, muted != 0);
	return audio_ismuted(au) == (muted != 0) ? 0 : EIO;
}

bool dtmf_symbol(uint32_t s)
{
	return (s >= '0' && s <= '9') || s == '*' || s == '#';
}

// Payload type of the peer's telephone events, or -1.
int remote_telephone_event_pt(struct call *call)
{
	struct audio *au = call_audio(call);
	if (au == nullptr)
		return -1;
	// Looks in the formats the peer offered, not the local ones, since the peer may number its
	// events differently. RTP payload types have 7 bits, hence the limit of 127.
	const struct sdp_format *f = sdp_media_rformat(
		stream_sdpmedia(audio_strm(au)), "telephone-event");
	if (f == nullptr || f->pt < 0 || f->pt >= 128)
		return -1;
	return f->pt;
}

// Sends a digit as a press followed at once by a release, to the call that consult_dtmf_target
// picks. For '1' it also writes a record under the original call's instance: with a peer payload
// type of 101 the line begins "DTMF payload_type=101 event=1". A '5' is sent without a record.
int real_call_send_dtmf(void *, struct call *call, uint32_t symbol)
{
	if (call == nullptr || !dtmf_symbol(symbol))
		return EINVAL;
	// Looked up for '1' only, because no other symbol is recorded; -1 suppresses the record
	// further down.
	const int pt = symbol == '1' ? remote_telephone_event_pt(call) : -1;
	bool busy = false;
	struct call *target = consult_dtmf_target(call, &busy);
	if (target == nullptr)
		return busy ? EBUSY : EINVAL;
	int err = call_send_digit(target, static_cast<char>(symbol));
	// The release is sent even if the press failed, so that no key is left held down. The error of
	// the press takes precedence over that of the release.
	const int release = call_send_digit(target, kKeyRelease);
	if (err == 0)
		err = release;
	if (err != 0)
		return err;
	const uint64_t instance = call_product_instance_id_v1(call);
	if (symbol == '1' && pt >= 0 && instance != 0) {
		char line[96];
		const int n = std::snprintf(line, sizeof(line),
					    "DTMF payload_type=%d event=1 "
					    "duration_ms=180 sent=1\n",
					    pt);
		// snprintf returns the length it needed, so a line that did not fit in the 96 bytes is
		// dropped rather than written cut off.
		if (n > 0 && static_cast<size_t>(n) < sizeof(line))
			z016_dtmf_sent_write(instance, line,
					     static_cast<size_t>(n));
		sip_core_secure_clear(line, sizeof(line));
	}
	return 0;
}

sip_core_result_t real_call_event_ingress(
	void *, struct sip_core_baresip_call_tracker *tracker,
	uint32_t raw_event, struct bevent *event, struct ua *expected_ua,
	uint64_t generation, sip_core_baresip_call_admitted_event_h admitted,
	void *admitted_argument, sip_core_baresip_call_effect_h effect,
	void *effect_argument, sip_core_baresip_busy_defer_h busy_defer,
	void *busy_defer_argument)
{
	return sip_core_baresip_call_tracker_ingress_product_bevent_v1(
		tracker, raw_event, event, expected_ua, generation, admitted,
		admitted_argument, effect, effect_argument, busy_defer,
		busy_defer_argument);
}

// Checks the instance number as well as the owner, so a pointer does not pass merely because it
// holds a familiar address.
bool pair_matches(struct ua *ua, struct call *call, uint64_t instance)
{
	return call_get_ua(call) == ua &&
	       call_product_instance_id_v1(call) == instance;
}

// Both references or none.
int real_pair_retain(void *context, struct ua *ua, struct call *call,
		     uint64_t instance, struct ua **out_ua,
		     struct call **out_call)
{
	// Both outputs are cleared before any check, so every failure leaves them null where they were
	// supplied.
	if (out_ua != nullptr)
		*out_ua = nullptr;
	if (out_call != nullptr)
		*out_call = nullptr;
	// The two outputs must be different locations: otherwise the second store would overwrite the
	// first, and one reference could no longer be released.
	if (!is_real(context) || ua == nullptr || call == nullptr ||
	    instance == 0 || out_ua == nullptr || out_call == nullptr ||
	    static_cast<void *>(out_ua) == static_cast<void *>(out_call))
		return EINVAL;
	if (!pair_matches(ua, call, instance))
		return ESTALE;
	struct ua *rua = static_cast<struct ua *>(mem_ref(ua));
	struct call *rcall = static_cast<struct call *>(mem_ref(call));
	// mem_deref accepts null, so both can be dropped without asking which one is missing.
	if (rua == nullptr || rcall == nullptr) {
		mem_deref(rcall);
		mem_deref(rua);
		return ENOMEM;
	}
	// Checked again now that the references are held; a mismatch gives both back and returns
	// ESTALE.
	if (!pair_matches(rua, rcall, instance)) {
		mem_deref(rcall);
		mem_deref(rua);
		return ESTALE;
	}
	*out_ua = rua;
	*out_call = rcall;
	return 0;
}

void real_pair_release(void *, struct ua *ua, struct call *call)
{
	// The call goes before its agent, the reverse of the order in which real_pair_retain took
	// them.
	mem_deref(call);
	mem_deref(ua);
}

// Shared by validation and action, and the error tells the cases apart: EINVAL for bad arguments
// or a code other than 486, EPROTO when call, agent and instance do not belong together, ESTALE
// when the call can no longer be rejected as busy.
int busy_checks(void *context, struct ua *ua, struct call *call,
		uint64_t instance, uint32_t code)
{
	if (!is_real(context) || ua == nullptr || call == nullptr ||
	    instance == 0 || code != kBusyHere)
		return EINVAL;
	if (!pair_matches(ua, call, instance))
		return EPROTO;
	return call_product_busy_rejectable_v1(call) ? 0 : ESTALE;
}

int real_busy_candidate_validate(void *context, struct ua *ua,
				 struct call *call, uint64_t instance,
				 uint32_t code)
{
	return busy_checks(context, ua, call, instance, code);
}

int real_busy_action(void *context, struct ua *ua, struct call *call,
		     uint64_t instance, uint32_t code)
{
	// The checks are repeated at the moment of sending, since the call may have changed state
	// after real_busy_candidate_validate accepted it.
	const int err = busy_checks(context, ua, call, instance, code);
	if (err != 0)
		return err;
	ua_hangup(ua, call, kBusyHere, "Busy Here");
	return 0;
}

int real_busy_timer_start(void *context, uint32_t delay_ms,
			  sip_core_baresip_busy_timer_h handler, void *argument,
			  uint64_t epoch)
{
	// Epoch 0 is refused because real_busy_timer_handler takes it to mean that nothing is armed.
	if (!is_real(context) || handler == nullptr || epoch == 0)
		return EINVAL;
	auto *c = ctx_of(context);
	if (c->busy_timer_handler != nullptr ||
	    (c->busy_timer_initialized != 0 && tmr_isrunning(&c->busy_timer)))
		return EBUSY;
	if (c->busy_timer_initialized == 0) {
		tmr_init(&c->busy_timer);
		c->busy_timer_initialized = 1;
	}
	c->busy_timer_handler = handler;
	c->busy_timer_argument = argument;
	c->busy_timer_epoch = epoch;
	tmr_start(&c->busy_timer, delay_ms, real_busy_timer_handler, c);
	// tmr_start returns no error, so the timer is asked whether it runs. If not, the fields are
	// cleared, or each later start would get EBUSY.
	if (!tmr_isrunning(&c->busy_timer)) {
		c->busy_timer_handler = nullptr;
		c->busy_timer_argument = nullptr;
		c->busy_timer_epoch = 0;
		return EIO;
	}
	return 0;
}

void real_busy_timer_cancel(void *context)
{
	if (!is_real(context))
		return;
	auto *c = ctx_of(context);
	if (c->busy_timer_initialized != 0)
		tmr_cancel(&c->busy_timer);
	c->busy_timer_handler = nullptr;
	c->busy_timer_argument = nullptr;
	c->busy_timer_epoch = 0;
}

// Generation and call id only have to be nonzero; the comparison itself rests on agent, call and
// instance.
int real_dial_pair_validate(void *context, struct ua *ua, struct call *call,
			    uint64_t generation, uint64_t call_id,
			    uint64_t instance)
{
	if (!is_real(context) || ua == nullptr || call == nullptr ||
	    generation == 0 || call_id == 0 || instance == 0)
		return EINVAL;
	return pair_matches(ua, call, instance) ? 0 : EPROTO;
}

// --- real_accounts_api -------------------------------------------------------------

struct ua *real_raw_event_ua(void *, struct bevent *event)
{
	if (event == nullptr)
		return nullptr;
	// A call's own agent takes precedence; the agent stored in the event is used only when the
	// event carries no call.
	struct call *call = bevent_get_call(event);
	return call != nullptr ? call_get_ua(call) : bevent_get_ua(event);
}

void real_ua_destroy(void *context, struct ua *ua)
{
	if (ua == nullptr)
		return;
	auto *c = is_real(context) ? ctx_of(context) : &real_context;
	// Marks the agent as retiring while ua_destroy runs, so code called from inside it can
	// recognise the agent. The earlier value is put back rather than cleared, which keeps nested
	// destroys correct.
	struct ua *previous = c->retiring_account_ua;
	c->retiring_account_ua = ua;
	(void)ua_destroy(ua);
	c->retiring_account_ua = previous;
}

// The extra keepalive timer serves the accounts with ids above 1, so it is cancelled once no slot
// holds such an id.
void extra_timer_cancel_when_unused()
{
	for (const auto &e : product_accounts)
		if (e.id > 1)
			return;
	product_extra_keepalive_timer_cancel();
}

// Id 0 unbinds the agent and ids from 1 to kProductAccounts bind it; anything larger is ignored. A
// new agent takes slot id - 1, so id 3 goes to index 2, while an agent that is already bound keeps
// its slot and only its id and flags change.
void real_ua_bind(void *context, struct ua *ua, uint32_t account_id,
		  uint32_t flags)
{
	if (ua == nullptr || account_id > kProductAccounts)
		return;
	auto *c = is_real(context) ? ctx_of(context) : &real_context;
	product_account_entry_t *entry = product_account_find(ua);
	if (account_id == 0) {
		if (entry != nullptr) {
			// The main keepalive belongs to account 1 or to the probing agent, so it stops only
			// when one of these is unbound.
			if (c->product_probe_ua == ua || entry->id == 1)
				product_keepalive_stop();
			entry_keepalive_close(*entry);
			*entry = product_account_entry_t{};
		}
		else if (c->product_probe_ua == ua) {
			product_keepalive_stop();
		}
		extra_timer_cancel_when_unused();
		return;
	}
	// A new binding of account 1 must not report the result of the agent that held it before.
	if (account_id == 1) {
		latest_registration_result.store(0);
		latest_register_response_code.store(0);
	}
	if (entry == nullptr)
		entry = &product_accounts[account_id - 1];
	// The entry is rewritten whole: a keepalive socket it held (another
	// agent's, or this agent's under its former id) is closed first
	// rather than lost.
	entry_keepalive_close(*entry);
	*entry = product_account_entry_t{};
	entry->ua = ua;
	entry->id = account_id;
	entry->flags = flags;
	// 0 is a valid descriptor, so "no socket" has to be written as -1 explicitly.
	entry->keepalive_fd = -1;
}

int32_t real_ua_last_result(void *, struct ua *ua)
{
	const product_account_entry_t *e =
		ua != nullptr ? product_account_find(ua) : nullptr;
	// Accounts from 2 up report their own result. Account 1, a null agent and an unbound agent all
	// get the shared latest result.
	if (e != nullptr && e->id >= 2)
		return e->last_result;
	return latest_registration_result.load();
}

} // namespace

// --- Tables ------------------------------------------------------------------------

const sip_core_baresip_api_v1_t real_api = {
	.struct_size = sizeof(sip_core_baresip_api_v1_t),
	.abi_version = 2,
	.credential_wipe_verified = 1,
	.runtime_activation_verified = 1,
	.context = &real_context,
	.dbg_disable = real_dbg_disable,
	.conf_configure_buf = real_conf_configure_buf,
	.conf_config = real_conf_config,
	.conf_close = real_conf_close,
	.baresip_init = real_baresip_init,
	.baresip_close = real_baresip_close,
	.ua_init = real_ua_init,
	.ua_close = real_ua_close,
	.bevent_register = real_bevent_register,
	.bevent_unregister = real_bevent_unregister,
	.ua_alloc = real_ua_alloc,
	.ua_account = real_ua_account,
	.account_set_auth_user = real_account_set_auth_user,
	.account_set_auth_pass = real_account_set_auth_pass,
	.account_set_regint = real_account_set_regint,
	.account_set_mwi = real_account_set_mwi,
	.account_set_call_transfer = real_account_set_call_transfer,
	.account_set_video_codecs = real_account_set_video_codecs,
	.ua_update_account = real_ua_update_account,
	.ua_register = real_ua_register,
	.ua_isregistered = real_ua_isregistered,
	.uag_set_exit_handler = real_uag_set_exit_handler,
	.ua_stop_all = real_ua_stop_all,
	.stop_timer_start = real_stop_timer_start,
	.stop_timer_cancel = real_stop_timer_cancel,
	.ua_unregister = real_ua_unregister,
	.reserved = {0, 0, 0},
};
// Stops the build when a slot is added or removed, or when pointers are not 8 bytes wide, so the
// table cannot change size unnoticed.
static_assert(sizeof(sip_core_baresip_api_v1_t) == 256);

// Busy and dial pairs share the same retain and release functions, so a change to real_pair_retain
// affects both paths.
const sip_core_baresip_call_api_v1_t real_call_api = {
	.struct_size = sizeof(sip_core_baresip_call_api_v1_t),
	.abi_version = 4,
	.call_mode = 1,
	.busy_lifecycle_verified = 1,
	.busy_action_verified = 1,
	.dial_ownership_verified = 1,
	.context = &real_context,
	.call_dial = real_call_dial,
	.call_accept = real_call_accept,
	.call_reject = real_call_reject,
	.call_hangup = real_call_hangup,
	.call_set_muted = real_call_set_muted,
	.call_send_dtmf = real_call_send_dtmf,
	.call_event_ingress = real_call_event_ingress,
	.busy_pair_retain = real_pair_retain,
	.busy_pair_release = real_pair_release,
	.busy_candidate_validate = real_busy_candidate_validate,
	.busy_action = real_busy_action,
	.busy_timer_start = real_busy_timer_start,
	.busy_timer_cancel = real_busy_timer_cancel,
	.dial_pair_retain = real_pair_retain,
	.dial_pair_validate = real_dial_pair_validate,
	.dial_pair_release = real_pair_release,
};
// Six 4-byte fields and 17 pointers of 8 bytes: 24 + 136 = 160.
static_assert(sizeof(sip_core_baresip_call_api_v1_t) == 160);

const sip_core_baresip_accounts_api_v1_t real_accounts_api = {
	.struct_size = sizeof(sip_core_baresip_accounts_api_v1_t),
	.abi_version = 1,
	.context = &real_context,
	.raw_event_ua = real_raw_event_ua,
	.ua_destroy = real_ua_destroy,
	.ua_bind = real_ua_bind,
	.ua_last_result = real_ua_last_result,
};
// Two 4-byte fields and five pointers of 8 bytes: 8 + 40 = 48.
static_assert(sizeof(sip_core_baresip_accounts_api_v1_t) == 48);

// --- Shared helpers ----------------------------------------------------------------

void registration_start_status(const char *step, int err)
{
	// Once the record is terminal, later errors are dropped, so it keeps the step that failed
	// first until registration_diag_reset starts a new attempt.
	if (registration_diag.terminal != 0)
		return;
	// A step name always fits the field; truncation is harmless.
	(void)std::snprintf(registration_diag.start_step,
			    sizeof(registration_diag.start_step), "%s", step);
	// Step and error code are in the record before it is made terminal, so they are there when
	// registration_diag_terminal runs.
	registration_diag.start_errno = err;
	registration_diag_terminal(SIP_CORE_RESULT_BACKEND_ERROR);
}

product_account_entry_t *product_account_find(const struct ua *ua)
{
	// The id is tested as well because free slots hold a null agent; without that test, looking up
	// null would return a free slot.
	for (auto &e : product_accounts)
		if (e.ua == ua && e.id != 0)
			return &e;
	return nullptr;
}

// --- Creation ----------------------------------------------------------------------

namespace {

// Creates the backend over the call tables, then the core over the backend, then attaches the
// accounts table to the core. Each failure undoes what was built before it, and the first failing
// result is returned.
sip_core_result_t product_create_internal(
	const sip_core_baresip_media_nat_config_v1_t *media_nat,
	const sip_core_baresip_audio_config_v1_t *audio,
	const sip_core_allocator_v1_t *allocator,
	sip_core_baresip_owner_event_h owner_event_handler,
	void *owner_event_argument, sip_core_t **out_core)
{
	if (out_core == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	*out_core = nullptr;
	sip_core_backend_ops_v1_t ops{};
	sip_core_backend_call_ops_v1_t call_ops{};
	void *backend = nullptr;

	// The audio configuration alone decides the variant. With audio, media_nat may still be null;
	// without audio, both may be null, as in sip_core_baresip_product_create.
	sip_core_result_t r =
		audio != nullptr
			? sip_core_baresip_backend_create_with_calls_and_media_v1(
				  &real_api, &real_call_api, media_nat, audio,
				  allocator, owner_event_handler,
				  owner_event_argument, &ops, &call_ops,
				  &backend)
			: sip_core_baresip_backend_create_with_calls_and_media_nat_v1(
				  &real_api, &real_call_api, media_nat,
				  allocator, owner_event_handler,
				  owner_event_argument, &ops, &call_ops,
				  &backend);
	if (r == SIP_CORE_RESULT_OK) {
		r = sip_core_create_internal_with_calls(
			1, &ops, &call_ops, backend, allocator, out_core);
		// No core exists to take over the backend, so it is destroyed here through its own table.
		if (r != SIP_CORE_RESULT_OK) {
			if (ops.destroy != nullptr)
				ops.destroy(backend);
		}
		else {
			r = sip_core_baresip_backend_accounts_attach_v1(
				*out_core, &real_accounts_api);
			// The core exists by now, so the cleanup goes through sip_core_destroy on the caller's
			// pointer and not through the backend directly.
			if (r != SIP_CORE_RESULT_OK)
				sip_core_destroy(out_core);
		}
	}
	// Reached on success and failure alike, so the backend pointer and the function tables do not
	// stay behind on the stack.
	sip_core_secure_clear(&backend, sizeof(backend));
	sip_core_secure_clear(&ops, sizeof(ops));
	sip_core_secure_clear(&call_ops, sizeof(call_ops));
	return r;
}

} // namespace

extern "C" sip_core_result_t sip_core_baresip_product_create(
	const sip_core_allocator_v1_t *allocator,
	sip_core_baresip_owner_event_h owner_event_handler,
	void *owner_event_argument, sip_core_t **out_core)
{
	return product_create_internal(nullptr, nullptr, allocator,
				       owner_event_handler,
				       owner_event_argument, out_core);
}

extern "C" sip_core_result_t sip_core_baresip_product_create_with_media_nat_v1(
	const sip_core_baresip_media_nat_config_v1_t *media_nat,
	const sip_core_allocator_v1_t *allocator,
	sip_core_baresip_owner_event_h owner_event_handler,
	void *owner_event_argument, sip_core_t **out_core)
{
	// A null configuration is refused here, although product_create_internal would accept it; a
	// caller without one uses sip_core_baresip_product_create.
	if (media_nat == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	return product_create_internal(media_nat, nullptr, allocator,
				       owner_event_handler,
				       owner_event_argument, out_core);
}

extern "C" sip_core_result_t sip_core_baresip_product_create_with_media_v1(
	const sip_core_baresip_media_nat_config_v1_t *media_nat,
	const sip_core_baresip_audio_config_v1_t *audio,
	const sip_core_allocator_v1_t *allocator,
	sip_core_baresip_owner_event_h owner_event_handler,
	void *owner_event_argument, sip_core_t **out_core)
{
	// Only the audio configuration is required. A null here would silently select the variant
	// without audio settings, while a null media_nat is passed on as it is.
	if (audio == nullptr)
		return SIP_CORE_RESULT_INVALID_ARGUMENT;
	return product_create_internal(media_nat, audio, allocator,
				       owner_event_handler,
				       owner_event_argument, out_core);
}
