// The event hub: every event of the user-agent library passes here. The
// product features observe it in a fixed order, the call features may
// claim events of their own calls, and what is left reaches the backend,
// registration events mapped, everything else raw.
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"
#include "sip_core_baresip_trace.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int32_t kRegisterTimedOut = -15;

bool is_registration(enum bevent_ev ev)
{
	return ev == BEVENT_REGISTERING || ev == BEVENT_REGISTER_OK ||
	       ev == BEVENT_REGISTER_FAIL || ev == BEVENT_UNREGISTERING;
}

// Codes handed to event_handler. 0 means not mapped and sends the event down the raw path, so no
// mapped event may use it.
uint32_t map_event(enum bevent_ev ev)
{
	switch (ev) {
	case BEVENT_REGISTERING:
		return 1;
	case BEVENT_REGISTER_OK:
		return 2;
	case BEVENT_REGISTER_FAIL:
		return 3;
	case BEVENT_UNREGISTERING:
		return 4;
	case BEVENT_CREATE:
		return 5;
	default:
		return 0;
	}
}

bool text_is(const struct bevent *event, const char *want)
{
	const char *t = event != nullptr ? bevent_get_text(event) : nullptr;
	return t != nullptr && std::strcmp(t, want) == 0;
}

// Public-address state of an extra account's entry.
void product_extra_registration_event(enum bevent_ev ev,
				      product_account_entry_t &e)
{
	// The pending address becomes the registered one only if the network has not changed since the
	// request: sent at revision 4 and confirmed at 5, it is not valid.
	if (ev == BEVENT_REGISTER_OK) {
		uint64_t revision = 0;
		const bool network = internal_network_revision(&revision);
		e.registered_valid = e.pending_valid && network &&
				     e.request_network_revision == revision;
		e.registered_network_revision = e.request_network_revision;
		if (e.registered_valid)
			e.registered = e.pending;
		e.pending_valid = false;
	}
	else if (ev == BEVENT_REGISTER_FAIL || ev == BEVENT_UNREGISTERING) {
		e.registered_valid = false;
		e.pending_valid = false;
	}
}

void call_closed(struct call *call)
{
	if (call == nullptr)
		return;
	const uint16_t code = call_scode(call);
	if (code <= 999) {
		char note[48];
		const int n = std::snprintf(note, sizeof(note),
					    "CALL_RESULT code=%u",
					    static_cast<unsigned>(code));
		// A note that did not fit the buffer is dropped, not sent cut off.
		if (n > 0 && static_cast<size_t>(n) < sizeof(note))
			sip_core_baresip_note_send(note);
	}
	const uint64_t instance = call_product_instance_id_v1(call);
	// Instance 0 stands for no id, so there is nothing to forget or unfollow.
	if (instance != 0) {
		product_identities_forget(instance);
		z003_trace_unfollow(instance);
	}
}

// Registration reactions of the primary account's registrar keepalive;
// false when the event ends here.
bool primary_registration(sip_core_baresip_real_context *c, enum bevent_ev ev,
			  struct ua *ua)
{
	switch (ev) {
	case BEVENT_UNREGISTERING:
		// Here the keepalive is left running and the event goes no further, so neither the call
		// features nor the backend see it.
		if (product_probe_quiet_stopping())
			return false;
		product_keepalive_stop();
		return true;
	case BEVENT_REGISTER_FAIL:
		// A timeout after the keepalive socket was seen starts a wait for the path and hides the
		// failure, unless a probe is set that is not quiet. Other failures stop the keepalive and
		// are passed on.
		if ((c->product_probe_ua == nullptr ||
		     c->product_probe_quiet != 0) &&
		    product_keepalive_socket_seen() &&
		    latest_registration_result.load() == kRegisterTimedOut) {
			product_probe_wait_for_path(ua);
			return false;
		}
		product_keepalive_stop();
		return true;
	case BEVENT_REGISTER_OK:
		// Success ends any quiet probing and starts its retries from the first step again; this
		// user agent becomes the one probed.
		c->product_probe_quiet = 0;
		c->product_probe_quiet_action = 0;
		c->product_probe_retry_index = 0;
		c->product_probe_ua = ua;
		product_keepalive_start();
		return true;
	default:
		return true;
	}
}

void real_event_dispatch(enum bevent_ev ev, struct bevent *event,
			 void *argument, struct ua *ua)
{
	auto *c = static_cast<sip_core_baresip_real_context *>(argument);
	if (c == nullptr)
		return;
	const uint32_t mapped = map_event(ev);
	// A mapped event without an event_handler is dropped; it does not fall back to the raw
	// handler.
	if (mapped != 0) {
		if (c->event_handler != nullptr)
			c->event_handler(c->event_argument, mapped, ua);
	}
	else if (c->raw_event_handler != nullptr) {
		c->raw_event_handler(c->event_argument,
				     static_cast<uint32_t>(ev), event);
	}
}

} // namespace

// The order matters: observers run first, then the primary registration and the call features,
// either of which may end the event, and the backend comes last.
void real_event_handler(enum bevent_ev ev, struct bevent *event, void *argument)
{
	struct ua *ua = event != nullptr ? bevent_get_ua(event) : nullptr;
	struct call *call = event != nullptr ? bevent_get_call(event) : nullptr;

	// Registration events of an account being retired stop before any observer, so they cannot
	// alter the state of the other accounts. Its other events still pass.
	if (is_registration(ev) && ua != nullptr &&
	    real_context.retiring_account_ua == ua)
		return;

	if (ev == BEVENT_CALL_DTMF_START && text_is(event, "1"))
		z003_dtmf_rx_trace();
	if (ev == BEVENT_CALL_CLOSED && call != nullptr) {
		system_hold_call_closed(call);
		media_watchdog_call_closed(call);
	}

	product_account_entry_t *entry =
		ua != nullptr ? product_account_find(ua) : nullptr;
	// Ids from 2 up are the extra accounts. An event with no user agent, or one without an entry,
	// takes the primary path.
	const bool extra = entry != nullptr && entry->id >= 2;
	if (extra) {
		product_extra_registration_event(ev, *entry);
	}
	else {
		internal_registration_event(ev);
	}

	media_return_event(ev, event);
	hold_music_event(ev, event);
	recorder_event(ev, event);

	// The message pointer ties the failure to the request now in scope, so a 486 for another
	// request does not mark it busy.
	if (ev == BEVENT_SIPSESS_FAILED && product_incoming_scope != nullptr &&
	    event != nullptr &&
	    bevent_get_msg(event) == product_incoming_scope->msg &&
	    text_is(event, "486 Max Calls"))
		product_incoming_scope->busy = true;

	capture_registration_result(ev, event);
	z006_rtp_event(ev, event);

	// Runs after the observers above, so the call's identity is still there while they handle the
	// close.
	if (ev == BEVENT_CALL_CLOSED) {
		call_closed(call);
	}
	else if (ev == BEVENT_CALL_INCOMING) {
		z003_ice_gathered_trace();
	}
	else if (argument == &real_context && !extra) {
		if (!primary_registration(&real_context, ev, ua))
			return;
	}

	// The first feature that returns true claims the event: those after it are not asked and the
	// backend does not get it.
	if (waiting_event(ev, event) || replacement_event(ev, event) ||
	    consult_event(ev, event) || blind_event(ev, event))
		return;

	real_event_dispatch(ev, event, argument, ua);
}
