// Inside the product feature layer: the adapter context behind the three
// function tables, the account binding table, the registration start
// bookkeeping, and the entry points of the features that observe or
// claim user-agent events. C++ only; everything runs on the worker.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sys/socket.h>
#include <sys/types.h>
#include <string>
#include <string_view>

#include <re.h>
#include <baresip.h>

#include "sip_core_baresip_api.h"
#include "sip_core_baresip_backend.h"
#include "sip_core_hold_music.h"
#include "sip_core_baresip_trace.h"
#include "sip_core_baresip_trace_state.hpp"

struct sip_core_baresip_real_context {
	struct tmr stop_timer;
	struct tmr busy_timer;
	struct ua *retiring_account_ua;
	// Primary registrar keepalive and path probe (the parts the hub and
	// the binding table touch).
	struct ua *product_probe_ua;
	uint32_t product_probe_quiet;
	uint32_t product_probe_quiet_action;
	uint32_t product_probe_retry_index;
	struct tmr product_keepalive_timer;
	uint32_t product_keepalive_timer_initialized;
	struct sockaddr_storage product_keepalive_destination;
	socklen_t product_keepalive_destination_length;
	int product_keepalive_socket_fd;
	uint32_t product_keepalive_socket_seen;
	int product_probe_receive_fd;
	uint64_t product_keepalive_packets;
	uint64_t product_keepalive_last_send_boottime_ms;
	uint32_t product_keepalive_active;
	char product_probe_uri[512];
	char product_probe_from[512];
	char product_probe_via[256];
	char product_probe_call_id[48];
	uint32_t product_probe_attempt;
	uint64_t product_probe_sent_ms;
	bool product_probe_quiet_stopping;
	uint64_t product_probe_register_not_before_ms;
	sip_core_baresip_event_h event_handler;
	sip_core_baresip_raw_event_h raw_event_handler;
	void *event_argument;
	sip_core_baresip_exit_h exit_handler;
	void *exit_argument;
	uint64_t exit_epoch;
	sip_core_baresip_timer_h timer_handler;
	void *timer_argument;
	sip_core_baresip_busy_timer_h busy_timer_handler;
	void *busy_timer_argument;
	uint64_t busy_timer_epoch;
	uint32_t event_registered;
	uint32_t timer_initialized;
	uint32_t busy_timer_initialized;
	uint32_t modules_loaded;
};

extern sip_core_baresip_real_context real_context;

// The three tables handed to the backend, all carrying real_context.
extern const sip_core_baresip_api_v1_t real_api;
extern const sip_core_baresip_call_api_v1_t real_call_api;
extern const sip_core_baresip_accounts_api_v1_t real_accounts_api;

struct product_account_entry_t {
	struct ua *ua;
	uint32_t id;
	uint32_t flags; // bit 0: incoming calls allowed
	int32_t last_result;
	struct sa registered;
	struct sa pending;
	bool registered_valid;
	bool pending_valid;
	uint64_t request_network_revision;
	uint64_t registered_network_revision;
	uint8_t keepalive_destination[128];
	uint32_t keepalive_destination_length;
	int keepalive_fd;
};

constexpr size_t kProductAccounts = 10;
extern product_account_entry_t product_accounts[kProductAccounts];

extern std::atomic<int32_t> latest_registration_result;
extern std::atomic<uint32_t> latest_register_response_code;

// What the current registration attempt looked like on the wire and
// which start step failed; written on the worker.
struct product_registration_diag_t {
	uint32_t terminal;
	char start_step[24];
	int start_errno;
	bool succeeded;
	bool credentials;
	bool request_seen;
	uint64_t success_ms;
	uint32_t challenges;
	uint32_t response_cseq;
	uint32_t response_code;
	uint32_t request_cseq;
	uint32_t request_call_id;
	char *nonce;
	size_t nonce_size;
	const char *stale;
	const char *changed;
	const char *algorithm;
	const char *qop;
};
extern product_registration_diag_t registration_diag;

// The INVITE the gate is admitting, while it admits one.
struct product_incoming_scope_t {
	const struct sip_msg *msg;
	bool busy;
};
extern product_incoming_scope_t *product_incoming_scope;

extern struct sipsess_sock *z004_authenticated_call_socket;

// Starts the diagnostic record of a new attempt; records the first
// failing start step of the attempt.
void registration_diag_reset();
void registration_start_status(const char *step, int err);

// The call recorder's audio filter, registered while the library is up,
// and whether it is.
extern struct aufilt recorder_filter;
extern std::atomic<bool> recorder_available;

// Closes an entry's keepalive socket and forgets its registrar.
void entry_keepalive_close(product_account_entry_t &e);

// Entry of a user agent: first entry with it and a non-zero id.
product_account_entry_t *product_account_find(const struct ua *ua);

// The event hub, installed as the library's exclusive event handler.
void real_event_handler(enum bevent_ev ev, struct bevent *event,
			void *argument);

// Synthetic audio devices "z006sine" and "z006null".
int z006_devices_register();
void z006_devices_release();
bool z006_devices_registered();

// --- Steps of later features ---------------------------------------------
// Each is a placeholder until its feature lands; the tests replace the
// whole set with recording stand-ins.

// Registration diagnostics and results.
void registration_diag_terminal(int32_t result);
void capture_registration_result(enum bevent_ev ev, struct bevent *event);

// Registrar keepalive and path probe.
void product_keepalive_stop();
void product_keepalive_start();
void product_extra_keepalives_stop();
void product_extra_keepalive_timer_cancel();
bool product_keepalive_socket_seen();
bool product_probe_quiet_stopping();
void product_probe_wait_for_path(struct ua *ua);
void product_diag_nonce_release();

// Internal routing.
void internal_registration_event(enum bevent_ev ev);
// The internal-line network revision; false while no network is set.
bool internal_network_revision(uint64_t *revision);

// --- Internal routing, registrar keepalive and registration results -------

enum internal_route_reason : uint32_t {
	ROUTE_ADDED = 0,
	ROUTE_OFF = 1,
	ROUTE_NO_PUBLIC_IP = 2,
	ROUTE_NO_SUBNET = 3,
	ROUTE_CUSTOM = 4,
	ROUTE_NOT_INTERNAL = 5,
	ROUTE_CITY_ROUTE = 6,
	ROUTE_NO_CORE = 7,
	ROUTE_ACCOUNT = 8,
	ROUTE_HEADER_ERROR = 9,
	ROUTE_NO_NET = 10,
	ROUTE_INVALID_NET = 11,
	ROUTE_BUSY = 12,
	ROUTE_UNCONFIRMED = 13,
	ROUTE_INVALID_CITY = 14,
	ROUTE_TARGET = 15,
	ROUTE_SAME_NET = 16,
	ROUTE_CITY_ORIGIN = 17,
	ROUTE_IDENTITY = 18,
	ROUTE_REDIRECT = 19,
	ROUTE_REPLY_ERROR = 20,
};
inline const char *internal_route_reason_name(uint32_t reason)
{
	static constexpr const char *kNames[] = {
		"ADDED",       "OFF",	       "NO_PUBLIC_IP", "NO_SUBNET",
		"CUSTOM",      "NOT_INTERNAL", "CITY_ROUTE",   "NO_CORE",
		"ACCOUNT",     "HEADER_ERROR", "NO_NET",       "INVALID_NET",
		"BUSY",	       "UNCONFIRMED",  "INVALID_CITY", "TARGET",
		"SAME_NET",    "CITY_ORIGIN",  "IDENTITY",     "REDIRECT",
		"REPLY_ERROR",
	};
	return reason < sizeof(kNames) / sizeof(kNames[0]) ? kNames[reason]
							   : "UNKNOWN";
}

struct internal_account_settings_t {
	bool profile;
	bool enabled;
	bool confirmed;
	char extension[7];
	char city[17];
};

// Account 1 and the network description Java reports.
struct internal_settings_t {
	internal_account_settings_t account;
	char local_ip[16];
	uint32_t prefix;
	uint32_t net_source;
	uint64_t network;
	uint64_t network_revision;
	uint64_t revision;
	uint64_t manual_generation;
	uint64_t manual_call_id;
	char manual_city[17];
};

// Written by Java threads, read by the worker: always under the lock.
extern std::mutex internal_settings_lock;
extern internal_settings_t internal_settings;
extern internal_account_settings_t internal_extra[kProductAccounts - 1];

// Dial state, learned public address and the tick's own fields; worker
// (and the socket interposers for the learning steps).
struct internal_route_t {
	sip_core_t *core;
	struct tmr timer;
	sip_core_baresip_owner_event_h notify;
	void *notify_arg;
	uint64_t generation;
	uint64_t call_id;
	uint64_t instance;
	uint64_t revision;
	bool internal_dial;
	internal_route_reason net_reason;
	char net[28];
	char next_city[17];
	sipsess_close_h *close_handler;
	void *close_argument;
	struct sa pending;
	struct sa registered;
	bool pending_valid;
	bool registered_valid;
	char register_id[256];
	char branch[128];
	size_t register_id_size;
	size_t branch_size;
	uint32_t cseq;
	uint64_t request_network_revision;
	uint64_t registered_network_revision;
	uint64_t registered_ms;
	uint64_t noted_network_revision;
};
extern internal_route_t internal_route;

// Milliseconds of CLOCK_BOOTTIME; the timers' virtual clock while a test
// runs one.
uint64_t product_boottime_ms();

// Profile and internal routing switched on for this account (2..10, any
// other id reads account 1).
bool internal_enabled_for(uint32_t account_id);
// The same-network key of the user agent's account into net ("v1;" and 24
// hex digits); false with the reason why none could be built.
bool internal_net_key(struct ua *ua, char net[28],
		      internal_route_reason *reason);
// "ROUTE_OUT" after an INVITE connect attempt, with the reason that
// internal_route_out_reason gives for the call's account.
void internal_route_note(bool header_added, internal_route_reason reason);
internal_route_reason internal_route_out_reason(bool header_added,
						uint32_t account_id);
// The same-network decision on an initial INVITE; true when it answered
// the INVITE itself and the gate ends.
bool internal_incoming(struct ua *ua, const struct sip_msg *msg);
// The identity record handed to the busy handler for a refused internal
// INVITE: marked reserved (refused with an alternative route).
void internal_busy_identity(uint32_t account_id, const struct sip_msg *msg,
			    sip_core_incoming_identity_t &id);
// Close handler in front of the internal call's own one.
void internal_close(int err, const struct sip_msg *msg, void *arg);
// Attach and detach: forget every dial and learned address.
void internal_route_reset();
// The tick's routing step: network note, continue or cancel a reroute.
void internal_route_tick_step(sip_core_t *core);

// Public-address learning of the primary account from its REGISTER
// traffic, and of an extra account's slot.
void internal_register_learn(bool outgoing, const struct sip_msg *msg);
void internal_extra_register_learn(product_account_entry_t &entry,
				   bool outgoing, const struct sip_msg *msg);

// Owned by the INVITE gate: hands a refused caller's identity to the
// runtime's busy handler, when one is installed.
void product_busy_incoming_notify(const sip_core_incoming_identity_t *id);

// The result of a registration event of this user agent (nullptr: the
// primary account) with the event's text.
void registration_result_event(enum bevent_ev ev, struct ua *ua,
			       const char *text);

// The REGISTER learning and the probe answer fed by the socket
// interposers: sip_core_baresip_interposers.hpp.

// Transfers, consultation, hold, waiting.
void blind_stop();
// True when hanging up this call must instead fail the pending transfer
// (the peer already closed it); the transfer is failed with 487 then.
bool blind_hangup_diverted(struct call *call);
// Further calls that follow the call's mute state.
void blind_mute_follow(struct call *call, bool muted);
void consult_mute_follow(struct call *call, bool muted);
// The call that carries the digits of this call: itself, or the
// consultation target; NULL with *busy set when that target cannot.
struct call *consult_dtmf_target(struct call *call, bool *busy);
void system_hold_call_closed(struct call *call);
bool waiting_event(enum bevent_ev ev, struct bevent *event);
bool replacement_event(enum bevent_ev ev, struct bevent *event);
bool consult_event(enum bevent_ev ev, struct bevent *event);
bool blind_event(enum bevent_ev ev, struct bevent *event);

// Media paths, recorder, statistics and traces.
void media_watchdog_call_closed(struct call *call);
void rtp_stats_reset();
void z006_rtp_event(enum bevent_ev ev, struct bevent *event);
// z003_dtmf_rx_trace, z003_ice_gathered_trace, z003_trace_unfollow,
// z016_dtmf_sent_write: sip_core_baresip_trace_state.hpp.

// The wire trace's live dialogs (SIP worker only): the remote target and
// first route of the dialog with this Call-ID among every user agent's
// calls, the blind transfer and the consultation; installed as the dialog
// observation's source (z198_live_dialog_h) at start-up.
bool z198_live_dialog_find(const char *callid, size_t callid_length,
			   char target[1024], bool *target_fits,
			   char next_hop[1024], bool *next_hop_fits);

// --- Incoming INVITE gate, caller identities, display names -------------

// The session socket's connection handler; `arg` is the address of the
// product session socket.
void product_identity_conn_handler(const struct sip_msg *msg, void *arg);

// Identities of live incoming calls by call instance id: four entries,
// never evicting.
struct product_identity_entry_t {
	uint64_t instance; // 0: free
	sip_core_incoming_identity_t identity;
};
constexpr size_t kProductIdentities = 4;
extern product_identity_entry_t product_identities[kProductIdentities];
// Stores in the first entry that is free or holds the instance already;
// false when all four hold other calls.
bool product_identities_store(uint64_t call_instance_id,
			      const sip_core_incoming_identity_t &identity);
void product_identities_forget(uint64_t call_instance_id);
void product_identities_wipe();

// The caller identity of an INVITE received by `ua` (NULL: none found);
// the record is zeroed first.
void identity_capture(sip_core_incoming_identity_t *identity,
		      const struct sip_msg *msg, struct ua *ua);

// The runtime's busy notice (worker thread only).
extern sip_core_baresip_busy_incoming_h product_busy_handler;
extern void *product_busy_argument;

// --- Outgoing call: dial, session interposer, socket interposers ---------
#include <mutex>
#include <string_view>

#include "sip_core_baresip_interposers.hpp"

// Every INVITE session of the program: checked for the product's shape,
// then sent from the product's session socket with only its header lines.
// Both take exactly the arguments of libre's sipsess_connect.
extern "C" decltype(sipsess_connect) __wrap_sipsess_connect;
extern "C" decltype(sipsess_connect) __real_sipsess_connect;

// The call adapter's dial slot: dial string to request URI, then the call.
int real_call_dial(void *context, struct ua *ua, const uint8_t *target,
		   uint32_t target_size, struct call **out_call);

// The lines toward a transfer target: "Referred-By" (only for a URI of
// visible characters without angle brackets or quotes), then "Replaces"
// and "Require" when a Replaces value is held. False when they do not fit
// (out is wiped then).
bool product_transfer_lines(char *out, size_t size,
			    std::string_view referred_by,
			    std::string_view replaces);
bool product_referred_by_writable(std::string_view uri);

// Display names of accounts 1..10 (NUL-terminated; entry 0 is also the
// default), written from Java threads, read by the INVITE interposer.
constexpr size_t kProductDisplayNameSize = 65;
extern char product_display_name[kProductAccounts][kProductDisplayNameSize];
extern std::mutex product_display_name_lock;

// Steps of other features that the gate calls.
// Incoming replacement: admits the INVITE as the replacement of the
// current call, or answers it 481 itself.
void product_replaces_receive(const struct sip_msg *msg,
			      struct sipsess_sock *sock);
// True when the account has an internal-line profile.
bool internal_profile_for(uint32_t account_id);
// Call waiting: whether this initial INVITE may become the waiting call;
// the admission around the session layer's handling of it.
bool waiting_can_admit(const struct sip_msg *msg, struct ua *ua);
void waiting_admit_begin(struct ua *ua,
			 const sip_core_incoming_identity_t &identity);
void waiting_admit_end(const struct sip_msg *msg);

// The consultation record (worker thread only); the dial reads `target`.
struct consult_record_t {
	struct call *original;
	struct call *target;
	struct sip_dialog *closing_dialog;
	struct ua *ua;
	uint64_t generation;
	uint64_t call_id;
	uint64_t id;
	uint64_t deadline;
	uint64_t refer_id;
	uint64_t target_instance;
	unsigned phase, outcome, reason, code;
	unsigned return_reason, return_code;
	unsigned modify_failure, modify_failure_phase;
	char target_user[65];
	char target_uri[384];
	bool dialing, original_closed, target_closed, held, established,
		refer_submitted, stopping, hold_answer, resume_answer,
		returning, resume_submitted, closing_pending,
		platform_completed;
};
extern consult_record_t consult;
// --- Hold music and LAN direct media paths -------------------------------
// A held call plays the melody only toward a peer learned on our private
// subnet (and silence otherwise); calls made by a transfer redirect their
// RTP to a peer learned the same way.

struct hold_music_path {
	struct call *call; // NULL: free
	uint64_t instance;
	uint64_t candidate_ms;	   // * time of the last candidate packet
	uint64_t network_revision; // internal network when established
	struct udp_helper *helper; // *
	struct sa local;
	struct sa remote;     // * SDP remote
	struct sa candidate;  // * learned LAN peer
	uint32_t mask;	      // local netmask, host order
	uint32_t ssrc;	      // * announced in the remote SDP
	uint16_t sequence;    // *
	unsigned consecutive; // *
	unsigned mode;	      // 0 capture, 1 silence, 2 melody
	bool established;
	bool learning, observing, direct, sending, seen_rtp; // *
	uint8_t payload[128]; // * PCMA/PCMU payload types of the remote
};
// Fields marked * are shared with the UDP helpers under hold_music_lock.
extern hold_music_path hold_music_paths[2];
extern std::mutex hold_music_lock;

struct media_return_path {
	struct call *call;
	uint64_t instance;
	uint64_t candidate_ms;
	struct udp_helper *helper;
	struct sa local;
	struct sa remote;
	struct sa candidate;
	uint32_t mask;
	uint32_t ssrc;
	uint16_t sequence;
	unsigned consecutive;
	bool established, ready, learned;
	uint8_t payload[128];	    // every payload type of the SDP
	uint8_t audio_payload[128]; // PCMA and PCMU
};
extern media_return_path media_return[2];
extern std::mutex media_return_lock;

// What the helpers need of an RTP datagram.
struct rtp_packet_info {
	uint8_t pt;
	uint16_t sequence;
	uint32_t ssrc;
};
// RTP version 2 whose padding (when flagged) is non-zero and shorter
// than the payload.
bool rtp_packet_check(const uint8_t *p, size_t n, rtp_packet_info *info);
// 10/8, 172.16/12, 192.168/16 or loopback.
bool media_return_private(const struct sa *addr);
// Netmask (host order) of the interface holding this IPv4 address; 0
// unless found, non-zero and contiguous.
uint32_t media_return_mask(const struct sa *local);
bool netmask_contiguous(uint32_t mask);
// A decimal 32-bit number followed by a space or the end.
bool ssrc_attribute_parse(const char *value, uint32_t *ssrc);
// The call is among the user agents' calls with this instance id.
bool call_present(const struct call *call, uint64_t instance);

// UDP helpers on a call's RTP socket (arg: the path); receive always lets
// the datagram through.
bool hold_music_receive(struct sa *src, struct mbuf *mb, void *arg);
bool hold_music_send(int *err, struct sa *dst, struct mbuf *mb, void *arg);
bool media_return_receive(struct sa *src, struct mbuf *mb, void *arg);
bool media_return_send(int *err, struct sa *dst, struct mbuf *mb, void *arg);

bool hold_music_direct(const struct call *call);
unsigned hold_music_mode(struct call *call);
void hold_music_event(enum bevent_ev ev, struct bevent *event);
void hold_music_tick();
void hold_music_reset();
void media_return_event(enum bevent_ev ev, struct bevent *event);
void media_return_reset();

// Read from features not built yet (placeholders answer "not active").
bool consult_active();
struct call *consult_original();
unsigned consult_phase();
bool consult_held();
bool consult_returning();
bool system_hold_active();
// The recorder slot that records this audio records its local side as
// silence from now on (local_suppress).
// Transfer rules for a referrer URI on this account (host rule, target).
bool blind_referrer_allowed(struct ua *ua, std::string_view uri);
// The outgoing call to the target of an accepted, non-attended incoming
// REFER (also at its OUTGOING event, before the transfer binds it).
bool blind_transferee_target(const struct call *call);
// The incoming call that replaces our current call.
bool replacement_target(const struct call *call);
// --- Call recorder ---------------------------------------------------------------
// What the feature tick sees of the core's current call for the recorder.
struct recorder_current {
	bool attached;	     // a core is attached
	uint64_t generation; // its current call's pair and state
	uint64_t call_id;
	uint32_t state;
	struct call *call; // the backend's current call, or NULL
	uint64_t instance;
	struct audio *audio;
	bool local_quiet; // the call sends hold music or silence
};

// Ends recordings of the closed call (reason 2).
void recorder_event(enum bevent_ev ev, struct bevent *event);
// The library closes: every recording ends (reason 5).
void recorder_close_slots();
// Tick step: binds pending recordings to the current call's audio,
// refreshes local suppression and ends recordings whose call is gone.
void recorder_tick(sip_core_t *core);
void recorder_tick_with(const recorder_current &current);
// The hold-music source was selected for this audio: its local side is
// recorded as silence from now on.
void recorder_hold_music_selected(const struct audio *au);

// Asked by the recorder (placeholders until hold music and consultation
// land): the call sends hold music or silence instead of the microphone;
// the call is the original call of a running consult transfer.
bool hold_music_local_quiet(const struct call *call);
bool consult_original_call(const struct call *call);

// --- RTP statistics ---------------------------------------------------------------
// The counted values, their lock and the counting by the socket wrappers:
// sip_core_baresip_interposers.hpp.
// Measures `call` from now on (nothing when NULL), all values zero.
void product_select_media(struct call *call);
// The consultation's selected audio call while `call` is the original
// call of a running consult transfer; NULL otherwise (placeholder until
// consultation lands).
struct call *consult_audio_call(struct call *call);

// --- Media watchdog ----------------------------------------------------------------
// Tick step: follows the core's established current call, probes it after
// 15 s without media and hangs it up after 30 s.
void media_watchdog_tick(sip_core_t *core);
// The same on what the tick read: the core (NULL detached), the backend's
// current call and the core's current-call pair.
struct media_watchdog_view {
	sip_core_t *core;
	struct call *call;
	uint64_t generation;
	uint64_t call_id;
};
void media_watchdog_step(const media_watchdog_view &view);
// Forgets the watched call and any probe in flight.
void media_watchdog_reset();
// The outbound allow-list's questions: may the watchdog's probe leave now,
// and is this OPTIONS request that probe in the watched call's dialog.
bool media_watchdog_probe_allowed();
bool media_watchdog_probe_valid(const struct sip_msg *msg);

// Asked by the watchdog (placeholders until the features land): system
// hold or a consult transfer is active; the blind transfer's phase (0
// idle); the call is one of the consult calls while the transfer's
// completion runs; the transfer feature's credentials for an account.
bool system_hold_active();
bool consult_active();
uint32_t blind_transfer_phase();
bool consult_completion_call(const struct call *call);
int blind_auth(char **username, char **password, const char *realm,
	       void *account);
// --- Feature tick, blind transfer and its shared blocks -------------------
// The tick's own state lives in internal_route (declared with the routing
// feature above).
// The timer handler of the 100 ms feature tick (the argument is unused).
void internal_route_tick(void *argument);

// Steps of other features run by the tick or reset by the attach; each
// owner replaces its placeholder.
void system_hold_tick(sip_core_t *core);
void waiting_tick(sip_core_t *core);
void consult_tick(sip_core_t *core);
void recorder_tick(sip_core_t *core);
void media_watchdog_tick(sip_core_t *core);
void media_watchdog_reset();
void consult_reset();
void replacement_reset();
void system_hold_reset();
void waiting_reset();
// An internal-routing profile is set for some account, and the operator's
// registrar name and address (empty when unset).
bool internal_profile_any();
const char *internal_registrar_name();
const char *internal_registrar_address();

// The consultation's shared block (its feature fills it); the blind start
// reads it under consult_lock, taken after blind_lock.
struct consult_shared_t {
	uint8_t snapshot[256];
	uint64_t serial;
	uint64_t revision;
	uint64_t generation;
	uint64_t call_id;
	uint64_t id;
	uint32_t command;
	char target[65];
};
extern std::mutex consult_lock;
extern consult_shared_t consult_shared;

// Shared block of the transfer, guarded by blind_lock.
struct blind_shared_t {
	uint8_t snapshot[256];
	uint64_t revision;
	uint64_t serial;
	uint64_t generation;
	uint64_t call_id;
	uint64_t cancel_id;
	char pending[65];
	bool queued;
	bool media_busy;
};
extern std::mutex blind_lock;
extern blind_shared_t blind_shared;

// The transfer record; worker thread only. All zero while idle.
struct blind_record_t {
	struct call *original;
	struct call *target;
	struct sip_dialog *dialog;
	struct sip_dialog *closing_dialog;
	struct sipevent_sock *socket;
	struct sipnot *notifier;
	struct sip_request *cancel_request;
	struct sip_auth *cancel_auth;
	struct ua *ua;
	uint64_t generation;
	uint64_t call_id;
	uint64_t id;
	uint64_t deadline;
	uint64_t cancel_deadline;
	uint32_t direction;
	uint32_t phase;
	uint32_t code;
	uint32_t refer_cseq;
	unsigned auth_requests;
	unsigned cancel_auth_requests;
	char cancel_token[33];
	bool cancel_pending;
	bool cancel_failed;
	bool refer_rejected;
	bool replacement_incoming;
	bool attended;
	bool terminal_pending;
	bool refer_accepted;
	char target_user[65];
	char target_uri[768];
	char by[129];
	char referred_by[384];
	char replaces[512];
	bool dialing;
	bool original_closed;
	bool target_closed;
	bool stopping;
	bool promoted;
	bool final_notify_sent;
	bool target_established;
	bool restore_pending;
	bool restore_submitted;
	bool restore_answer;
	bool closing_pending;
	bool original_sendrecv;
	bool hold_pending;
	bool hold_answer;
	bool held;
	uint64_t restore_deadline;
	uint64_t restore_not_before;
	unsigned restore_error;
	// REFER CSeq numbers seen by the send check (authentication rounds).
	uint32_t refer_cseqs[3];
	unsigned refer_cseq_count;
};
extern blind_record_t blind;

enum blind_user_class {
	BLIND_USER_NONE,
	BLIND_USER_NUMBER,
	BLIND_USER_NUMBER_LONG,
	BLIND_USER_ALPHA,
	BLIND_USER_ALNUM,
	BLIND_USER_IDENTIFIER,
	BLIND_USER_OTHER,
};
// The account a target is checked against: its host as written in the
// local URI and its port (0: none).
struct blind_account_uri_t {
	const char *host;
	unsigned port;
};
// The registrar name/address pair counts as one host only with a profile.
struct blind_host_rules_t {
	bool profile;
	const char *registrar_name;
	const char *registrar_address;
};
// '+'? and 1 to 15 digits.
bool blind_number(std::string_view text);
blind_user_class blind_user_kind(std::string_view user);
const char *blind_user_kind_name(blind_user_class kind);
// A message/sipfrag body (or a message's body) as a transfer reports it.
bool blind_fragment_body(const uint8_t *body, size_t size, uint16_t *status,
			 bool *target_answer);
bool blind_fragment(const struct sip_msg *msg, uint16_t *status,
		    bool *target_answer);
// The cancel token of a provisional report, when the body carries one.
bool blind_cancel_token_body(const uint8_t *body, size_t size, char token[33]);
// The URI note line, and its emission on the note channel.
std::string blind_uri_note(std::string_view uri, const char *stage);
void blind_uri_categories(const char *uri, size_t size, const char *stage);
// Target validation; a refusal emits its note and answers false.
bool blind_target_for(const blind_account_uri_t &account,
		      const blind_host_rules_t &rules, std::string_view text,
		      char user_out[65], char uri_out[768]);
bool blind_target(struct ua *ua, const char *text, size_t size,
		  char user_out[65], char uri_out[768]);
// A referrer's URI passes the same host, port and user rules as a target,
// quietly (no refusal note).
bool blind_referrer_allowed_for(const blind_account_uri_t &account,
				const blind_host_rules_t &rules,
				std::string_view uri);
// A transfer of this call to the checked user and URI (the record is reset
// first; attended when blind.attended is set after the begin), and its
// REFER in the first free subscription slot.
int blind_begin(struct call *call, uint32_t direction, const char *user,
		const char *uri,
		const struct sip_core_call_storage &call_state);
int blind_subscribe();
// Publication of phase and code (snapshot rebuilt, note emitted).
void blind_publish(uint32_t phase, uint32_t code);
void blind_fail(uint32_t code);
void blind_reset();
// Wipes both published transfer snapshots and their queued requests.
void blind_snapshots_wipe();
// Hooks the SIP stack consults for the transfer's messages.
extern "C" {
bool sip_product_blind_method_v1(const char *method, int method_length);
bool sip_product_blind_validate_v1(const struct sip_msg *msg);
bool sip_product_blind_receive_v1(const struct sip_msg *msg);
}
// One run of the transfer's tick step.
void blind_tick(sip_core_t *core);
// The send interposer's look at a datagram leaving the SIP socket.
void blind_wire_sent(const uint8_t *data, size_t size);

// --- Consult transfer and Replaces -----------------------------------------
// The parts of a Replaces value (views into the parsed text).
struct replaces_parts_t {
	std::string_view call_id;
	std::string_view to_tag;
	std::string_view from_tag;
};
// A Replaces value as accepted here: Call-ID, then exactly "to-tag" and
// "from-tag" (any case, once each); false (and *out empty) otherwise.
bool replaces_parts(std::string_view value, replaces_parts_t *out);
// Percent-decodes a URI header value into out (NUL-terminated); false on a
// broken escape, a decoded byte outside 0x21..0x7E or no room.
bool replaces_decode(std::string_view in, char *out, size_t size,
		     size_t *length);
// Writes every byte but letters, digits, '-', '.', '_' as %XX (upper case);
// false when it does not fit (out is emptied then).
bool replaces_escape(std::string_view in, char *out, size_t size,
		     size_t *length);

// The consultation and the incoming replacement (worker thread).
struct replacement_record_t {
	struct call *original;
	struct call *target;
	struct ua *ua;
	bool accepted, established, old_closed, target_closed, promoted,
		stopping, answered;
	uint64_t deadline;
	char peer[65];
};
extern replacement_record_t replacement;
// Publication of a consultation phase (flags, snapshot, note).
void consult_publish(unsigned phase, unsigned outcome, unsigned reason,
		     unsigned code);
// The attended REFER of this transfer id got its final 2xx: enters platform
// completion when the consultation waits in phase 7 for it, the hold
// music of `original` is not going direct and no cancel token is known.
bool consult_platform_enter(uint64_t transfer_id);
// Platform completion is holding both legs (starts stay refused).
bool consult_platform_running();
// Steps of the transfer's other side and of system hold that the session
// hooks feed first (placeholders until they land): a 2xx answer of a call,
// the outcome of a re-INVITE (its 2xx comes after its SDP was applied) and
// the end of a session's dialog.
void blind_answer(struct call *call, const struct sip_msg *msg);
// --- Blind transfer, the transferred side, and the restore ----------------
// Helpers the two sides share (worker thread).
void blind_note(const char *fmt, unsigned value);
void blind_hang_up(struct call *call);
void blind_respond(const struct sip_msg *msg, uint16_t scode,
		   const char *reason);
bool blind_event_refer(const struct sip_msg *msg, struct pl *id);
bool blind_event_id_is(const struct sip_msg *msg, uint32_t value);
bool blind_no_body(const struct sip_msg *msg);
void blind_ensure_listener();
// The source of the cancel token's 128 random bits (a test may replace it
// with one that fails); false when it could not deliver.
extern bool (*blind_random_source)(uint8_t *out, size_t size);
// 32 lower-case hex digits from the random source; false (and an empty
// token) when the source failed.
bool blind_cancel_token_make(char token[33]);
// The Replaces value among a Refer-To's URI headers ("?" optional), percent-
// decoded into *replaces (empty when there is none); false for one that is
// empty, repeated, badly escaped, not printable, over 511 bytes or not a
// Replaces value. Other headers are ignored.
bool blind_refer_replaces(std::string_view headers, std::string *replaces);
// Receiving a REFER in the current call's dialog; always answers it.
extern "C" bool sip_product_blind_refer_v1(struct sip *sip,
					   const struct sip_msg *msg);
// NOTIFY to the referrer with a sipfrag of this status (ENOENT without a
// notifier, EPROTO for a 2xx the target dialog cannot back).
int blind_notify(uint32_t code);
void blind_dial_target();
// Makes an answered target the core's current call (promotion check).
void blind_complete();
// A refer SUBSCRIBE in a dialog: the referrer cancels our transfer.
void blind_cancel_receipt(const struct sip_msg *msg);
// Effects of a failure on the transferred side, before and after its
// publication.
void blind_transferee_restore_queue();
void blind_transferee_failed(uint32_t code);
// Tick work: hold sequence and deferred close; the restore of both sides.
void blind_transferee_tick(uint64_t now);
void blind_restore_tick(uint64_t now);
// Call events while this side is transferred; true swallows the event.
bool blind_transferee_event(enum bevent_ev ev, struct call *call);
// Fed by the session hooks (the consultation owns them): a 2xx answer of a
// call (answer identity, then hold or restore), the outcome of a re-INVITE,
// and the end of a session's dialog.
void blind_answer(struct call *call, const struct sip_msg *msg);
// A call's re-INVITE got its 2xx and its SDP is applied.
void blind_sdp_answered(struct call *call);
void blind_modify_result(struct call *call, struct sip_dialog *dlg, bool failed,
			 unsigned code);
void blind_session_closed(struct sip_dialog *dlg);
void system_hold_answer(struct call *call, const struct sip_msg *msg);
void system_hold_modify_result(struct sip_dialog *dialog, int err,
			       uint16_t status);
// --- System hold, call waiting and the audio gate -------------------------
// System hold (worker thread): the answer of a held call's re-INVITE and
// its outcome, fed by the consultation's answer and re-INVITE hooks.
void system_hold_answer(struct call *call, const struct sip_msg *msg);
void system_hold_modify_result(struct sip_dialog *dialog, int err,
			       uint16_t status);

// Call waiting: the per-account policy (accounts 1..10) written from any
// thread; whether a call is the waiting one or one is being admitted.
extern std::atomic<bool> waiting_notify_policy[kProductAccounts];
bool waiting_call(const struct call *call);
bool waiting_admitting();
// The 768-byte waiting snapshot, rebuilt whole (under `lock` when given).
constexpr size_t kWaitingSnapshotSize = 768;
void waiting_snapshot_write(uint8_t *out, uint64_t generation, uint64_t token,
			    uint32_t account, uint32_t state, uint32_t code,
			    uint64_t call_id,
			    const sip_core_incoming_identity_t &identity,
			    std::mutex *lock);

// The audio gate's questions about one call, and its answer.
struct audio_gate_view {
	bool present;
	bool terminated;
	bool waiting_call;	// the waiting call itself
	bool admitting;		// a waiting call is being admitted
	bool current;		// the backend's system-current call
	bool system_hold;	// a system hold is active
	bool sendonly;		// local audio direction
	bool completion_leg;	// a consultation leg in platform completion
	bool consult_original;	// original of an active consultation
	bool hold_music_direct; // its hold music goes to a LAN peer
	bool replaced_original; // original of an open replacement
	bool blind_original_incoming; // incoming transfer, phase 0 to 2
};
bool audio_gate_decide(const audio_gate_view &view);

// Asked of the consultation's replacement (placeholders until it lands): a
// replacement is pending; the call is the original of a replacement whose
// target is open.
bool replacement_pending();
bool replacement_original(const struct call *call);
extern "C" void sip_product_consult_modify_result_v1(void *arg,
						     struct sip_dialog *dlg,
						     int err, uint16_t scode);
extern "C" void sip_product_consult_session_closed_v1(struct sip_dialog *dlg);
