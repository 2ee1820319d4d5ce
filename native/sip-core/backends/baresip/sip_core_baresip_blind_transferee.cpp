// Blind transfer, the side that is transferred: the peer of the current
// call sends a REFER, we dial the referred party ourselves, report its
// progress with NOTIFYs and, once it answers, make it the core's current
// call in place of the old one. An attended REFER holds the old call first
// and gives it its media back when the transfer fails (the restore, which
// the transferring side uses too).
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <re_sipevent.h>
#include <zintaro/sip_core.h>

#include "sip_core_internal.h"

namespace {

constexpr uint64_t kEndedMs = 35000;
constexpr uint64_t kHoldMs = 15000;
constexpr uint64_t kRestoreMs = 15000;
// Longer than kRestoreMs because the hold offer may still be open when the transfer fails, and the
// restore has to wait for that exchange to end before it can send its own.
constexpr uint64_t kRestoreAfterHoldMs = 45000;
constexpr uint32_t kSubscriptionSeconds = 60;
constexpr size_t kReferToMax = 768;
constexpr size_t kReferredByMax = 384;
constexpr size_t kReplacesMax = 511;
constexpr size_t kHeaderNameMax = 64;
constexpr uint32_t kIdentityWithheld = 2;

// getrandom may deliver fewer bytes than asked or be interrupted, so the loop continues until the
// buffer is full. Any other failure returns false and the partly filled buffer must not be used.
bool kernel_random(uint8_t *out, size_t size)
{
	size_t done = 0;
	while (done < size) {
		const ssize_t n = getrandom(out + done, size - done, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}

// A pl is not terminated, so the lengths are compared before the bytes. The match is
// case-sensitive, and a null on either side is no match.
bool pl_equal_text(const struct pl *pl, const char *s)
{
	return pl != nullptr && pl->p != nullptr && s != nullptr &&
	       pl->l == std::strlen(s) && std::memcmp(pl->p, s, pl->l) == 0;
}

// Phase 0 counts as active too, so callers also check the direction or that the event belongs to a
// bound call. blind_complete leaves this range by publishing phase 3.
bool active_phase()
{
	return blind.phase <= 2;
}

const char *count_name(uint32_t n)
{
	return n == 0 ? "NONE" : n == 1 ? "ONE" : "MULTIPLE";
}

// Drops one trailing dot as well, so "Example.org." equals "example.org". The cast is needed
// because std::tolower is undefined for negative values.
std::string lower(std::string_view s)
{
	std::string out(s);
	for (char &c : out)
		c = static_cast<char>(
			std::tolower(static_cast<unsigned char>(c)));
	if (!out.empty() && out.back() == '.')
		out.pop_back();
	return out;
}

// The account's host and port (5060 when it names none).
bool account_host(struct ua *ua, std::string *host, unsigned *port)
{
	// Each step passes a null on, so a missing agent, account or URI ends in false with both
	// outputs untouched. The host is stored lower-cased, and whatever is compared with it must go
	// through lower too.
	const struct account *acc = ua != nullptr ? ua_account(ua) : nullptr;
	const struct uri *luri = acc != nullptr ? account_luri(acc) : nullptr;
	if (luri == nullptr || !pl_isset(&luri->host))
		return false;
	*host = lower(std::string_view(luri->host.p, luri->host.l));
	*port = luri->port != 0 ? luri->port : 5060;
	return true;
}

// Unlike blind_number it takes no '+' and sets no upper length; empty text is false.
bool all_digits(const struct pl &pl)
{
	if (pl.l == 0)
		return false;
	for (size_t i = 0; i < pl.l; ++i)
		if (!std::isdigit(static_cast<unsigned char>(pl.p[i])))
			return false;
	return true;
}

// Parameters of a Refer-To URI other than the two the dial accepts.
bool params_safe(const struct pl &params)
{
	std::string_view rest(params.p, params.l);
	while (!rest.empty()) {
		// Each parameter must bring its own leading ';' here. An empty list passes, and so does a
		// repeated parameter.
		if (rest.front() != ';')
			return false;
		rest.remove_prefix(1);
		const size_t end = rest.find(';');
		const std::string p = lower(rest.substr(0, end));
		if (p != "transport=udp" && p != "user=phone")
			return false;
		rest = end == std::string_view::npos ? std::string_view()
						     : rest.substr(end);
	}
	return true;
}

int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// Percent-decodes `in`; false for a broken escape, a byte that is not
// printable or more than `max` bytes.
bool percent_decode(std::string_view in, size_t max, std::string *out)
{
	out->clear();
	for (size_t i = 0; i < in.size(); ++i) {
		char c = in[i];
		if (c == '%') {
			if (i + 2 >= in.size())
				return false;
			const int h = hex_value(in[i + 1]);
			const int l = hex_value(in[i + 2]);
			if (h < 0 || l < 0)
				return false;
			c = static_cast<char>(h * 16 + l);
			i += 2;
		}
		// The check covers plain and decoded bytes alike, so "%0a" cannot bring in a line break.
		// The size is tested before the append, which holds the output to max bytes.
		const unsigned char u = static_cast<unsigned char>(c);
		if (u < 0x20 || u >= 0x7f || out->size() >= max)
			return false;
		out->push_back(c);
	}
	return true;
}

// The shape line of a received REFER (and the URI note of its Refer-To).
void shape_note(const struct sip_msg *msg, struct ua *ua)
{
	// The note tells only classes and counts, never the received text. It is sent before the
	// header checks, so a REFER refused by those still leaves its shape in the trace.
	const uint32_t refer_tos = sip_msg_hdr_count(msg, SIP_HDR_REFER_TO);
	const uint32_t bys = sip_msg_hdr_count(msg, SIP_HDR_REFERRED_BY);
	const struct sip_hdr *h = sip_msg_hdr(msg, SIP_HDR_REFER_TO);
	const char *shape = "MISSING", *scheme = "NONE", *host = "NONE",
		   *user = "NONE", *port = "NONE", *params = "NONE";
	bool headers = false;
	struct sip_addr addr {};
	if (h != nullptr && h->val.l >= kReferToMax) {
		shape = "LONG";
	}
	else if (h != nullptr && sip_addr_decode(&addr, &h->val) != 0) {
		// A bare number is not a decodable address but is a valid target, so it gets its own shape
		// instead of INVALID.
		shape = blind_number(std::string_view(h->val.p, h->val.l))
				? "NUMBER"
				: "INVALID";
	}
	else if (h != nullptr) {
		shape = "URI";
		const struct uri &u = addr.uri;
		scheme = pl_strcasecmp(&u.scheme, "sip") == 0	 ? "SIP"
			 : pl_strcasecmp(&u.scheme, "sips") == 0 ? "SIPS"
								 : "OTHER";
		std::string account;
		unsigned account_port = 5060;
		// When the account has no usable host nothing can be ALLOWED, and the port is compared
		// with 5060.
		const bool known = account_host(ua, &account, &account_port);
		if (pl_isset(&u.host)) {
			if (known &&
			    lower(std::string_view(u.host.p, u.host.l)) ==
				    account)
				host = "ALLOWED";
			else if (!pl_isset(&u.user) && all_digits(u.host))
				host = "NUMBER";
			else
				host = "FOREIGN";
		}
		if (pl_isset(&u.user))
			user = blind_number(
				       std::string_view(u.user.p, u.user.l))
				       ? "NUMBER"
				       : "OTHER";
		const std::string_view whole(addr.auri.p, addr.auri.l);
		const size_t at = whole.find('@');
		const std::string_view hostport =
			at == std::string_view::npos ? whole
						     : whole.substr(at + 1);
		const bool port_text = hostport.find(':') !=
					       std::string_view::npos &&
				       hostport.front() != '[';
		if (u.port != 0)
			port = u.port == account_port || u.port == 5060
				       ? "ACCOUNT"
				       : "OTHER";
		else if (port_text)
			port = "INVALID";
		if (pl_isset(&u.params))
			params = params_safe(u.params) ? "SAFE" : "OTHER";
		headers = pl_isset(&u.headers);
	}
	char line[320];
	(void)std::snprintf(
		line, sizeof(line),
		"BLIND_REFER shape=%s count=%s scheme=%s host=%s user=%s "
		"port=%s params=%s headers=%s replaces=%s by=%s",
		shape, count_name(refer_tos), scheme, host, user, port, params,
		headers ? "T" : "N",
		sip_msg_hdr_count(msg, SIP_HDR_REPLACES) != 0 ? "T" : "N",
		count_name(bys));
	sip_core_baresip_note_send(line);
	// A decoded address passes on only its URI, without display name or header parameters.
	// Otherwise the raw value goes in, and an overlong one is left out.
	if (h != nullptr && h->val.l < kReferToMax) {
		if (std::strcmp(shape, "URI") == 0)
			blind_uri_categories(addr.auri.p, addr.auri.l, "RX");
		else
			blind_uri_categories(h->val.p, h->val.l, "RX");
	}
}

// Answers a REFER and, when why is given, notes the reason first. A null why sends only the
// response.
void refuse(const struct sip_msg *msg, const char *why, uint16_t scode,
	    const char *reason)
{
	if (why != nullptr) {
		char line[64];
		(void)std::snprintf(line, sizeof(line), "BLIND_REFER reject=%s",
				    why);
		sip_core_baresip_note_send(line);
	}
	blind_respond(msg, scode, reason);
}

// The notifier of our 202 closed: an error ends an attended transfer that
// still needs its final report. A NOTIFY refused by the referrer (481: it
// no longer knows the subscription) is such an error as much as one that
// was never answered; going on would ring the target only to drop it once
// it answers, as the final report can no longer be sent.
void notifier_closed(int err, const struct sip_msg *msg, void *arg)
{
	// The argument is the transfer's id, not a pointer to its state, so a late close from an
	// earlier transfer no longer matches and is ignored.
	const uint64_t id = reinterpret_cast<uint64_t>(arg);
	if (id != blind.id || blind.direction != 2 || blind.stopping)
		return;
	// mem_deref returns null, which clears the field; from then on blind_notify reports ENOENT
	// instead of using a dead notifier.
	blind.notifier =
		static_cast<struct sipnot *>(mem_deref(blind.notifier));
	const bool failed = err != 0 || (msg != nullptr && msg->scode >= 300);
	if (failed && blind.attended && active_phase())
		blind_fail(503);
}

const char *final_reason(uint32_t code)
{
	switch (code) {
	case 408:
		return "Request Timeout";
	case 486:
		return "Busy Here";
	case 487:
		return "Request Terminated";
	default:
		return "Transfer Failed";
	}
}

// The pointer to the old call stays set after the call has closed, because its close event may
// still have to be raised. Code that wants to send on the call must therefore ask here.
struct call *old_call_open()
{
	return blind.original != nullptr && !blind.original_closed
		       ? blind.original
		       : nullptr;
}

// Sends the hold (sendonly) or the return (sendrecv) offer of the old call.
int offer_direction(struct call *call, enum sdp_dir dir)
{
	// The direction must be set first, as call_modify builds its offer from it. A zero result only
	// means the offer is under way; the outcome arrives through blind_sdp_answered or
	// blind_modify_result.
	call_set_media_direction(call, dir, SDP_INACTIVE);
	return call_modify(call);
}

void raise_close(struct call *call, const char *text)
{
	(void)bevent_call_emit(BEVENT_CALL_CLOSED, call, "%s", text);
}

} // namespace

// Scans the URI headers of a Refer-To for Replaces. False for a Replaces
// that is empty, repeated, undecodable or malformed.
bool blind_refer_replaces(std::string_view headers, std::string *replaces)
{
	// An empty result together with true means that no Replaces was found, which the caller reads
	// as a blind transfer.
	replaces->clear();
	bool seen = false;
	std::string_view rest = headers;
	if (!rest.empty() && rest.front() == '?')
		rest.remove_prefix(1);
	while (!rest.empty()) {
		const size_t end = rest.find('&');
		const std::string_view pair = rest.substr(0, end);
		rest = end == std::string_view::npos ? std::string_view()
						     : rest.substr(end + 1);
		const size_t eq = pair.find('=');
		std::string name;
		// A name with a broken escape, an unprintable byte or more than 64 characters is skipped
		// rather than refused, so unrelated headers do not spoil the REFER.
		if (!percent_decode(pair.substr(0, eq), kHeaderNameMax, &name))
			continue;
		if (lower(name) != "replaces")
			continue;
		// "Replaces=" has eq at 8 and a size of 9, so eq + 1 reaches the end and the empty value
		// is refused. A bare "Replaces" has no '=' and fails as well.
		if (seen || eq == std::string_view::npos ||
		    eq + 1 >= pair.size())
			return false;
		seen = true;
		// The same decoding and value rules as the Replaces that a
		// consultation writes and an incoming INVITE is matched by.
		char value[kReplacesMax + 1];
		size_t n = 0;
		if (!replaces_decode(pair.substr(eq + 1), value, sizeof(value),
				     &n) ||
		    !replaces_parts(std::string_view(value, n), nullptr))
			return false;
		replaces->assign(value, n);
	}
	return true;
}

// Being a pointer, the source can be exchanged; blind_cancel_token_make treats null as a failure
// to get random bytes.
bool (*blind_random_source)(uint8_t *out, size_t size) = kernel_random;

// Makes 32 lower-case hex digits, the form blind_cancel_token_body accepts. On failure the token
// is empty: blind_notify then sends a plain status, and blind_cancel_receipt accepts no cancel.
bool blind_cancel_token_make(char token[33])
{
	uint8_t raw[16];
	token[0] = '\0';
	if (blind_random_source == nullptr || !blind_random_source(raw, 16))
		return false;
	// The 16 bytes are packed into two 64-bit values, first byte highest. The fixed width keeps
	// leading zeros: bytes 00 and 01 at the start print as "0001", and the length stays 32.
	unsigned long long hi = 0, lo = 0;
	for (int i = 0; i < 8; ++i) {
		hi = hi << 8 | raw[i];
		lo = lo << 8 | raw[8 + i];
	}
	(void)std::snprintf(token, 33, "%016llx%016llx", hi, lo);
	return true;
}

// Codes below 200 keep the subscription active; a 2xx or a failure terminates it and so must be
// the last report. ENOENT means there is no subscription left to report on.
int blind_notify(uint32_t code)
{
	if (blind.notifier == nullptr)
		return ENOENT;
	if (code < 200) {
		// The token takes the place of the reason phrase, so the body is still a plain status line
		// to a peer that does not know it.
		if (blind.cancel_token[0] != '\0')
			return sipevent_notifyf(
				blind.notifier, nullptr, SIPEVENT_ACTIVE,
				SIPEVENT_NORESOURCE, 0,
				"SIP/2.0 %u quorVanex-cancel-subscribe-v2=%s\r\n",
				code, blind.cancel_token);
		return sipevent_notifyf(blind.notifier, nullptr,
					SIPEVENT_ACTIVE, SIPEVENT_NORESOURCE, 0,
					"SIP/2.0 %u %s\r\n", code,
					code == 100   ? "Trying"
					: code == 180 ? "Ringing"
						      : "OK");
	}
	if (code < 300) {
		struct sip_dialog *dlg =
			blind.target != nullptr
				? call_product_dialog_v1(blind.target)
				: nullptr;
		// Success may be reported only while the target is answered and open, so
		// target_established has to be set before this is called with 200.
		if (!blind.target_established || blind.target_closed ||
		    dlg == nullptr)
			return EPROTO;
		// The CSeq line comes from our own dialog with the target. It is what lets
		// blind_fragment_body on the other side report target_answer.
		return sipevent_notifyf(blind.notifier, nullptr,
					SIPEVENT_TERMINATED,
					SIPEVENT_NORESOURCE, 0,
					"SIP/2.0 %u %s\r\nCSeq: %u INVITE\r\n",
					200u, "OK", sip_dialog_lseqinv(dlg));
	}
	return sipevent_notifyf(blind.notifier, nullptr, SIPEVENT_TERMINATED,
				SIPEVENT_NORESOURCE, 0, "SIP/2.0 %u %s\r\n",
				code, final_reason(code));
}

void blind_dial_target()
{
	blind.hold_pending = false;
	// ua_connect raises the OUTGOING event before it returns, and blind_transferee_event binds
	// that call as the target only while this flag is set.
	blind.dialing = true;
	struct call *call = nullptr;
	const int err = ua_connect(blind.ua, &call, nullptr, blind.target_uri,
				   VIDMODE_OFF);
	blind.dialing = false;
	// A null target after a successful connect means the event did not bind the call, so the
	// transfer could not follow it and has to fail.
	if (err != 0 || call == nullptr || blind.target == nullptr)
		blind_fail(500);
}

void blind_complete()
{
	// Can be called at any time: it does nothing until all conditions hold, and promoted stops a
	// second run. An attended transfer also waits for final_notify_sent, so the old call is not
	// given up before the final report is out.
	if (blind.direction != 2 || !blind.target_established ||
	    blind.original == nullptr || blind.target == nullptr ||
	    blind.target_closed || blind.promoted || blind.stopping ||
	    (blind.attended && !blind.final_notify_sent))
		return;
	sip_core_t *core = internal_route.core;
	if (core == nullptr ||
	    sip_core_baresip_blind_promote(
		    core, blind.original, blind.target,
		    call_product_instance_id_v1(blind.target)) != 0) {
		blind_fail(500);
		return;
	}
	// Set before the old call is hung up below, because blind_transferee_event consumes the old
	// call's CLOSED on the strength of this flag.
	blind.promoted = true;
	blind_publish(3, 200);
	blind.deadline = tmr_jiffies() + kEndedMs;
	product_select_media(blind.target);
	// Only a blind transfer ends the old call here; an attended one leaves it open at this point.
	if (!blind.attended && old_call_open() != nullptr)
		blind_hang_up(blind.original);
}

// Handles a REFER for the current call. It returns false only without a message; otherwise the
// request has been answered, whether the transfer began or not.
extern "C" bool sip_product_blind_refer_v1(struct sip *,
					   const struct sip_msg *msg)
{
	if (msg == nullptr)
		return false;
	sip_core_t *core = internal_route.core;
	struct call *call = core != nullptr
				    ? sip_core_baresip_blind_current(core)
				    : nullptr;
	struct sip_dialog *dlg = call != nullptr ? call_product_dialog_v1(call)
						 : nullptr;
	struct ua *ua = call != nullptr ? call_get_ua(call) : nullptr;
	if (dlg == nullptr || !sip_dialog_cmp(dlg, msg) ||
	    !ua_req_check_origin(ua, msg)) {
		refuse(msg, "DIALOG_OR_ORIGIN", 481,
		       "Call/Transaction Does Not Exist");
		return true;
	}
	// The check in libre also stores the new sequence number, so it comes after the tests that tie
	// the request to this dialog.
	if (!sip_dialog_rseq_valid(dlg, msg)) {
		refuse(msg, nullptr, 500, "Server Internal Error");
		return true;
	}
	// One transfer at a time: a running one, an unfinished restore of the old call or a
	// consultation gives 491. A finished transfer in phase 3 does not block.
	if (blind.phase == 1 || blind.phase == 2 || blind.restore_pending ||
	    consult_active()) {
		refuse(msg, "STATE", 491, "Request Pending");
		return true;
	}
	shape_note(msg, ua);
	const struct sip_hdr *h = sip_msg_hdr(msg, SIP_HDR_REFER_TO);
	// The Replaces of an attended transfer belongs inside the Refer-To URI; one as a header of the
	// REFER itself is refused.
	if (sip_msg_hdr_count(msg, SIP_HDR_REFER_TO) != 1 || h == nullptr ||
	    sip_msg_hdr_count(msg, SIP_HDR_REPLACES) != 0) {
		refuse(msg, "HEADERS", 403, "Forbidden");
		return true;
	}
	char user[65], uri[768];
	if (!blind_target(ua, h->val.p, h->val.l, user, uri)) {
		refuse(msg, nullptr, 403, "Forbidden");
		return true;
	}
	struct sip_addr addr {};
	std::string replaces;
	// A bare number does not decode as an address. It leaves replaces empty, and the REFER goes on
	// as a blind transfer.
	if (sip_addr_decode(&addr, &h->val) == 0 &&
	    pl_isset(&addr.uri.headers) &&
	    !blind_refer_replaces(std::string_view(addr.uri.headers.p,
						   addr.uri.headers.l),
				  &replaces)) {
		refuse(msg, nullptr, 403, "Forbidden");
		return true;
	}
	const bool attended = !replaces.empty();
	// In an attended transfer a number in the display name replaces the user shown for the target;
	// the URI to dial stays as it is. blind_number limits the text to 16 characters, so it fits.
	if (attended && pl_isset(&addr.dname)) {
		struct pl name = addr.dname;
		if (name.l >= 2 && name.p[0] == '"' &&
		    name.p[name.l - 1] == '"') {
			++name.p;
			name.l -= 2;
		}
		const std::string_view v(name.p, name.l);
		if (blind_number(v))
			(void)std::snprintf(user, sizeof(user), "%.*s",
					    static_cast<int>(v.size()),
					    v.data());
	}

	// The fields of blind are filled only after blind_begin has succeeded. Direction 2 is the
	// value that the event, tick and cancel code here tests for.
	int err = blind_begin(call, 2, user, uri, core->call);
	if (err == 0) {
		(void)std::snprintf(blind.replaces, sizeof(blind.replaces),
				    "%s", replaces.c_str());
		blind.attended = attended;
		// Kept because the Event id of a later cancel is compared with this number in
		// blind_cancel_receipt.
		blind.refer_cseq = msg->cseq.num;
		if (msg->from.uri.user.l <= 128)
			(void)std::snprintf(
				blind.by, sizeof(blind.by), "%.*s",
				static_cast<int>(msg->from.uri.user.l),
				msg->from.uri.user.p);
		const struct sip_hdr *by =
			sip_msg_hdr(msg, SIP_HDR_REFERRED_BY);
		struct sip_addr by_addr {};
		// Referred-By is optional. If it is repeated, too long, not a sip URI or carries URI
		// headers it is skipped, and the transfer continues.
		if (sip_msg_hdr_count(msg, SIP_HDR_REFERRED_BY) == 1 &&
		    by != nullptr && sip_addr_decode(&by_addr, &by->val) == 0 &&
		    by_addr.auri.l < kReferredByMax &&
		    pl_strcasecmp(&by_addr.uri.scheme, "sip") == 0 &&
		    !pl_isset(&by_addr.uri.headers))
			(void)std::snprintf(blind.referred_by,
					    sizeof(blind.referred_by), "%.*s",
					    static_cast<int>(by_addr.auri.l),
					    by_addr.auri.p);
		const struct account *acc = ua_account(ua);
		// Sends the 202 and creates the notifier in one step. The id travels as the callback
		// argument so that notifier_closed can tell this transfer from a later one.
		err = sipevent_accept(
			&blind.notifier, blind.socket, msg, blind.dialog,
			nullptr, 202, "Accepted", kSubscriptionSeconds,
			kSubscriptionSeconds, kSubscriptionSeconds,
			ua_cuser(ua), "message/sipfrag", blind_auth,
			const_cast<struct account *>(acc), true,
			notifier_closed, reinterpret_cast<void *>(blind.id),
			nullptr);
	}
	// Also covers a failed blind_begin. refer_accepted is still false here, and
	// blind_transferee_failed needs it before it hangs up the old call of a blind transfer.
	if (err != 0) {
		blind_respond(msg, 500, "Server Internal Error");
		blind_fail(500);
		return true;
	}
	// A REFER subscription needs a first NOTIFY at once, so 100 goes out before the hold or the
	// dial starts.
	blind.refer_accepted = true;
	(void)blind_notify(100);
	blind_publish(1, 100);
	if (call_audio(call) != nullptr)
		audio_stop(call_audio(call));
	// Only a call with media in both directions is put on hold first; any other goes straight to
	// dialling.
	if (blind.attended && blind.original_sendrecv) {
		// While an offer/answer exchange is open no new offer may go
		// out, and a session change would only update our own media:
		// the hold cannot be sent, and the next answer would be taken
		// for its answer.
		if (!call_refresh_allowed(call)) {
			blind_fail(500);
			return true;
		}
		// Both flags are set before the offer leaves: hold_pending makes the handlers accept its
		// outcome, and held makes blind_transferee_restore_queue bring the media back even if
		// sending fails.
		blind.hold_pending = true;
		blind.held = true;
		blind.restore_deadline = tmr_jiffies() + kHoldMs;
		if (offer_direction(call, SDP_SENDONLY) != 0) {
			blind_fail(500);
			return true;
		}
		blind_note("BLIND_RESTORE stage=HOLD_OFFER code=%u", 0);
		// The dial does not happen here. blind_transferee_tick starts it once the hold has been
		// answered.
		return true;
	}
	blind_dial_target();
	return true;
}

void blind_cancel_receipt(const struct sip_msg *msg)
{
	const struct sip_hdr *x = sip_msg_xhdr(msg, "X-Quorvanex-Cancel");
	const struct sip_hdr *e = sip_msg_hdr(msg, SIP_HDR_EXPIRES);
	// A cancel counts only while the target has not answered, or while the hold before the dial is
	// open. Dialog, origin, event id and token must all match, with a single "Expires: 0" and no
	// body; each mismatch gets the same 481.
	const bool accepted =
		blind.direction == 2 && active_phase() && !blind.stopping &&
		blind.dialog != nullptr && sip_dialog_cmp(blind.dialog, msg) &&
		ua_req_check_origin(blind.ua, msg) &&
		old_call_open() != nullptr &&
		(blind.target != nullptr || blind.hold_pending) &&
		!blind.target_closed && !blind.target_established &&
		blind.cancel_token[0] != '\0' &&
		blind_event_id_is(msg, blind.refer_cseq) &&
		sip_msg_xhdr_count(msg, "X-Quorvanex-Cancel") == 1 &&
		x != nullptr && pl_equal_text(&x->val, blind.cancel_token) &&
		sip_msg_hdr_count(msg, SIP_HDR_EXPIRES) == 1 && e != nullptr &&
		pl_strcmp(&e->val, "0") == 0 && blind_no_body(msg);
	if (!accepted) {
		blind_respond(msg, 481, "Subscription Does Not Exist");
		return;
	}
	// Tested last because it stores the sequence number; a refused cancel must not move it.
	if (!sip_dialog_rseq_valid(blind.dialog, msg)) {
		blind_respond(msg, 500, "Server Internal Error");
		return;
	}
	(void)sip_treplyf(nullptr, nullptr, uag_sip(), msg, false, 200, "OK",
			  "Expires: 0\r\nContent-Length: 0\r\n\r\n");
	blind_note("BLIND_CANCEL stage=RECEIVED code=%u", 200);
	// The cancel has its 200 before this ends the transfer.
	blind_fail(487);
}

// Prepares the return of the old call's media after a failed attended transfer and sends nothing
// itself; blind_restore_tick does the work. Without a target and without a hold there is nothing
// to undo.
void blind_transferee_restore_queue()
{
	if (!blind.attended || old_call_open() == nullptr)
		return;
	if (blind.target != nullptr) {
		struct sip_dialog *dlg = call_product_dialog_v1(blind.target);
		// Keeps a reference to the target's dialog so that blind_session_closed can recognise its
		// end, for which the restore waits. An existing entry is left alone, which avoids a second
		// reference.
		if (dlg != nullptr && blind.closing_dialog == nullptr) {
			blind.closing_dialog =
				static_cast<struct sip_dialog *>(mem_ref(dlg));
			blind.closing_pending = true;
		}
	}
	else if (!blind.held) {
		return;
	}
	// The deadline depends on hold_pending and must be computed before that flag is cleared below.
	blind.restore_pending = true;
	blind.restore_deadline = tmr_jiffies() + (blind.hold_pending
							  ? kRestoreAfterHoldMs
							  : kRestoreMs);
	// The hold's outcome is spent on this failure; what follows answers
	// the restore.
	blind.hold_pending = false;
	blind.restore_error = 0;
	blind.restore_answer = false;
	blind.restore_submitted = false;
	std::lock_guard<std::mutex> g(blind_lock);
	blind_shared.media_busy = true;
}

// Reports the failure, then settles the old call. It relies on blind_transferee_restore_queue
// having run before: with no restore queued, an attended transfer just restarts the audio that the
// REFER stopped.
void blind_transferee_failed(uint32_t code)
{
	(void)blind_notify(code);
	if (blind.attended) {
		if (!blind.restore_pending && old_call_open() != nullptr)
			(void)call_update_media(blind.original);
		return;
	}
	if (!blind.refer_accepted || blind.original == nullptr)
		return;
	// The peer has already closed the old call and that event was withheld from the core, so the
	// tick raises it now. A call that is still open is hung up instead.
	if (blind.original_closed)
		blind.terminal_pending = true;
	else
		blind_hang_up(blind.original);
}

void blind_transferee_tick(uint64_t now)
{
	if (blind.direction != 2 || blind.stopping)
		return;
	// The answer handlers only record what happened; the transfer moves on from here. An error
	// outranks the deadline and the deadline outranks an answer, so an answer seen too late still
	// ends in 408.
	if (blind.hold_pending && active_phase()) {
		if (blind.restore_error != 0) {
			blind_fail(blind.restore_error);
		}
		else if (now >= blind.restore_deadline) {
			blind_fail(408);
		}
		else if (blind.hold_answer) {
			blind_note("BLIND_RESTORE stage=HELD code=%u", 200);
			// The old call can close while the hold is being answered; the target is not dialled
			// then.
			if (blind.original_closed)
				blind_fail(487);
			else
				blind_dial_target();
		}
	}
	if (blind.terminal_pending) {
		// Cleared before the event is raised, so a tick entered from its handlers cannot raise it
		// again.
		blind.terminal_pending = false;
		if (blind.original != nullptr)
			raise_close(blind.original, "Transfer failed");
	}
}

// Drives the restore for both directions: waits until an offer may go out, sends it once, then
// ends with READY or FAILED.
void blind_restore_tick(uint64_t now)
{
	if (!blind.restore_pending)
		return;
	auto done = [](const char *stage, unsigned code) {
		blind.restore_pending = false;
		char line[64];
		(void)std::snprintf(line, sizeof(line),
				    "BLIND_RESTORE stage=%s code=%u", stage,
				    code);
		sip_core_baresip_note_send(line);
	};
	struct call *call = old_call_open();
	// With the old call gone there is nothing to restore, and the wait ends without a note.
	if (call == nullptr) {
		blind.restore_pending = false;
		return;
	}
	const struct sdp_media *m =
		call_audio(call) != nullptr
			? stream_sdpmedia(audio_strm(call_audio(call)))
			: nullptr;
	// The transferring side only refreshes a call that is in normal two-way use. A consultation, a
	// hold or another local direction cancels the refresh rather than overriding it.
	if (blind.direction == 1 && !blind.restore_submitted &&
	    (consult_active() || call_is_onhold(call) || m == nullptr ||
	     sdp_media_ldir(m) != SDP_SENDRECV)) {
		blind_note("BLIND_RESTORE stage=REFRESH_SKIPPED code=%u", 0);
		blind.restore_pending = false;
		return;
	}
	// While another offer/answer exchange is open the call module would
	// skip the re-INVITE and only update the media, so the restore waits
	// for the exchange to finish (or for its deadline).
	if (!blind.restore_submitted && !blind.closing_pending &&
	    blind.target == nullptr && now >= blind.restore_not_before &&
	    now < blind.restore_deadline && call_refresh_allowed(call) &&
	    (blind.direction != 1 ||
	     (m != nullptr && sdp_media_rdir(m) == SDP_SENDRECV))) {
		blind.restore_submitted = true;
		// The first deadline limited the wait for a chance to send; the answer now gets a full
		// period of its own.
		blind.restore_deadline = now + kRestoreMs;
		int err;
		if (blind.original_sendrecv) {
			err = offer_direction(call, SDP_SENDRECV);
		}
		else {
			// The old call was not in two-way use before, so no offer is sent: its media is only
			// restarted, and this counts as answered at once.
			err = call_update_media(call);
			if (err == 0)
				blind.restore_answer = true;
		}
		if (err != 0)
			blind.restore_error = 500;
		blind_note(blind.direction == 1 ? "BLIND_RESTORE "
						  "stage=REFRESH_OFFER code=%u"
			   : blind.original_sendrecv
				   ? "BLIND_RESTORE stage=OFFER code=%u"
				   : "BLIND_RESTORE stage=HELD code=%u",
			   0);
	}
	// Checked in this order, an error from sending ends the restore within the same tick. Running
	// out of time gives 408, whether the offer was never sent or never answered.
	if (blind.restore_error != 0)
		done(blind.restore_error == 200 ? "READY" : "FAILED",
		     blind.restore_error);
	else if (blind.restore_submitted && blind.restore_answer)
		done("READY", 200);
	else if (now >= blind.restore_deadline)
		done(blind.restore_answer ? "READY" : "FAILED",
		     blind.restore_answer ? 200 : 408);
}

void blind_sdp_answered(struct call *call)
{
	if (call == nullptr || call != blind.original || blind.id == 0)
		return;
	if (blind.hold_pending && !blind.hold_answer) {
		const struct sdp_media *m =
			call_audio(call) != nullptr
				? stream_sdpmedia(audio_strm(call_audio(call)))
				: nullptr;
		// libre keeps the remote direction as seen from our side, so a peer that answers recvonly
		// shows as SDP_SENDONLY. Any other answer means the peer did not accept the hold, and 488
		// ends the transfer at the next tick.
		const bool held = m != nullptr &&
				  sdp_media_ldir(m) == SDP_SENDONLY &&
				  (sdp_media_rdir(m) == SDP_SENDONLY ||
				   sdp_media_rdir(m) == SDP_INACTIVE);
		if (held)
			blind.hold_answer = true;
		else
			blind.restore_error = 488;
		return;
	}
	if (blind.restore_pending && blind.restore_submitted)
		blind.restore_answer = true;
}

void blind_modify_result(struct call *call, struct sip_dialog *, bool failed,
			 unsigned code)
{
	if (!failed || call == nullptr || call != blind.original ||
	    blind.id == 0)
		return;
	// Only a failure of the offer still being waited for counts; one that arrives after the answer
	// leaves the result alone.
	if ((blind.hold_pending && !blind.hold_answer) ||
	    (blind.restore_pending && blind.restore_submitted &&
	     !blind.restore_answer))
		blind.restore_error = code;
}

namespace {

bool hidden_user(std::string_view user)
{
	const std::string u = lower(user);
	return u == "anonymous" || u == "restricted" || u == "private" ||
	       u == "unavailable";
}

// The target's own answer may name it: a number in its To display name
// becomes the target user, unless either side's identity is withheld.
void answer_identity(struct call *call, const struct sip_msg *msg)
{
	struct sip_dialog *dlg = call_product_dialog_v1(call);
	// Nothing is changed when the target user is already a number. The answer must belong to our
	// own outgoing dialog, by Call-ID and by our tag in From, and neither the old nor the new user
	// may be one of the hidden names.
	if (blind_number(blind.target_user) || !blind.refer_accepted ||
	    (blind.phase != 1 && blind.phase != 2) || blind.target_closed ||
	    blind.stopping || blind.promoted || !call_is_outgoing(call) ||
	    dlg == nullptr ||
	    !pl_equal_text(&msg->callid, sip_dialog_callid(dlg)) ||
	    !pl_equal_text(&msg->from.tag, sip_dialog_ltag(dlg)) ||
	    !pl_isset(&msg->to.tag) || hidden_user(blind.target_user) ||
	    hidden_user(
		    std::string_view(msg->to.uri.user.p, msg->to.uri.user.l)))
		return;
	// If the peer of the old call withheld its identity, the target's name is not taken over
	// either.
	sip_core_incoming_identity_t original{};
	if (sip_core_baresip_read_identity(blind.original, &original) == 0 &&
	    original.privacy == kIdentityWithheld)
		return;
	sip_core_incoming_identity_t answered{};
	identity_capture(&answered, msg, blind.ua);
	if (answered.privacy == kIdentityWithheld || !pl_isset(&msg->to.dname))
		return;
	struct pl name = msg->to.dname;
	if (name.l >= 2 && name.p[0] == '"' && name.p[name.l - 1] == '"') {
		++name.p;
		name.l -= 2;
	}
	const std::string_view v(name.p, name.l);
	if (blind_number(v))
		(void)std::snprintf(blind.target_user,
				    sizeof(blind.target_user), "%.*s",
				    static_cast<int>(v.size()), v.data());
}

} // namespace

void blind_answer(struct call *call, const struct sip_msg *msg)
{
	if (call == nullptr || msg == nullptr || msg->scode < 200 ||
	    msg->scode > 299 || blind.id == 0)
		return;
	// Only the target's answer can name it. Every 2xx then goes on to blind_sdp_answered, which
	// drops those that are not for the old call.
	if (call == blind.target && blind.direction == 2)
		answer_identity(call, msg);
	blind_sdp_answered(call);
}

void blind_session_closed(struct sip_dialog *dlg)
{
	// Comparing pointers is enough because closing_dialog holds a reference, so the address cannot
	// be given to another dialog meanwhile.
	if (dlg == nullptr || dlg != blind.closing_dialog ||
	    !blind.restore_pending || !blind.closing_pending)
		return;
	blind.closing_pending = false;
	blind_note("BLIND_RESTORE stage=SESSION_CLOSED code=%u", 0);
}

bool blind_transferee_event(enum bevent_ev ev, struct call *call)
{
	if (call == nullptr)
		return false;
	if (ev == BEVENT_CALL_OUTGOING && blind.dialing &&
	    blind.target == nullptr) {
		// Takes a reference of its own, so the pointer stays valid after the call module lets go
		// of the call.
		blind.target = static_cast<struct call *>(mem_ref(call));
		return true;
	}
	const bool going = active_phase() && !blind.stopping;
	if (call == blind.target) {
		// Read before the switch because blind_complete can set it there. The ESTABLISHED event
		// that leads to the promotion is thus still consumed, and only later events of the target
		// are passed on.
		const bool promoted = blind.promoted;
		switch (ev) {
		case BEVENT_CALL_RINGING:
		case BEVENT_CALL_PROGRESS: {
			// A late 180 after the target's 200 reports nothing.
			if (!going || blind.phase > 2 ||
			    blind.target_established)
				break;
			const uint32_t code = ev == BEVENT_CALL_RINGING ? 180
									: 183;
			// A 183 can come with early media, so the audio is brought up to date before the
			// progress is reported.
			if (code == 183)
				(void)call_update_media(call);
			(void)blind_notify(code);
			blind_publish(2, code);
			break;
		}
		case BEVENT_CALL_ESTABLISHED:
			// Must precede blind_notify(200), which returns EPROTO while this is false. A lost
			// report fails only an attended transfer; a blind one completes regardless.
			blind.target_established = true;
			if (!going)
				break;
			if (blind_notify(200) != 0 && blind.attended)
				blind_fail(503);
			else
				blind_complete();
			break;
		case BEVENT_CALL_CLOSED: {
			blind.target_closed = true;
			// After the promotion the target is the current call, so its end also takes down an
			// old call that is still open.
			if (promoted && old_call_open() != nullptr)
				blind_hang_up(blind.original);
			const uint16_t scode = call_scode(call);
			// A refusal passes its own code on, such as 486. A target that closed without one, for
			// example with code 0, is reported as 487.
			if (going)
				blind_fail(scode >= 300 ? scode : 487);
			break;
		}
		default:
			break;
		}
		return !promoted;
	}
	if (call != blind.original || ev != BEVENT_CALL_CLOSED ||
	    blind.original_closed)
		return false;
	blind.original_closed = true;
	if (blind.promoted)
		return true;
	const sip_core_t *core = internal_route.core;
	const bool by_user = core != nullptr && (core->call.flags & 0x080) != 0;
	// The referrer's BYE does not end a blind transfer: the core learns
	// of the old call's end through the promotion or the failure.
	if (!blind.attended && going && !by_user)
		return true;
	// If the target has answered, the transfer may still complete at this moment; otherwise the
	// loss of the old call ends it.
	if (going) {
		blind_complete();
		if (!blind.promoted) {
			blind_fail(487);
			// This CLOSED event is itself passed on by the false result, so the one that
			// blind_transferee_failed may have queued would be a second.
			blind.terminal_pending = false;
		}
	}
	return blind.promoted;
}

// Returns true when the hang-up has been dealt with here. This applies only to a blind transfer
// whose old call the peer has closed while the core still shows it.
bool blind_hangup_diverted(struct call *call)
{
	if (call == nullptr || call != blind.original || blind.direction != 2 ||
	    blind.attended || !active_phase() || !blind.original_closed)
		return false;
	// The peer has ended this call already: there is nothing to send. The
	// transfer ends with 487, unless it is being stopped: blind_fail
	// leaves such a transfer to its stop.
	blind_fail(487);
	return true;
}

// Until the promotion the user still operates the old call, so its mute state is copied to the
// target and holds when the target takes over.
void blind_mute_follow(struct call *call, bool muted)
{
	if (call == nullptr || call != blind.original || blind.direction != 2 ||
	    !active_phase() || blind.target == nullptr || blind.target_closed ||
	    call_audio(blind.target) == nullptr)
		return;
	audio_mute(call_audio(blind.target), muted);
}

bool blind_transferee_target(const struct call *call)
{
	if (call == nullptr || blind.direction != 2 || blind.attended)
		return false;
	// The media paths see the target's OUTGOING event before this file
	// binds the call: while we dial, the next outgoing call is the target.
	return blind.target == call ||
	       (blind.dialing && blind.target == nullptr);
}
