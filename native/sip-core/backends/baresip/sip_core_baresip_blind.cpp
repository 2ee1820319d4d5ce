// Blind transfer by REFER, the side that transfers: the shared block that
// Java queues into, the published snapshot, the message hooks of the SIP
// stack, the in-dialog NOTIFY listener and the transfer's tick step.
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"
#include "sip_core_baresip_trace.h"

#include <cstdio>
#include <cstring>

#include <re_sipevent.h>
#include <zintaro/sip_core.h>

#include "sip_core_internal.h"

// Carries one call transfer at a time from a queued request to a published result. Callers leave a
// start or a cancel in blind_shared under blind_lock; blind_tick takes it out, checks it against
// the current call and sends the REFER. The answer and the NOTIFY reports then move the record
// through phases 1 and 2 (running), 3 (accepted), 4 (failed) or 5 (ended without a report), and
// blind_publish copies each step into a 256-byte snapshot that readers fetch under the lock.
// Subscription slots hold their own references and outlive the record, so callbacks compare
// transfer ids before they touch it.
blind_record_t blind;
std::mutex blind_lock;
blind_shared_t blind_shared;
// Where both locks are needed, blind_lock is taken first and consult_lock inside it, as
// blind_start and blind_snapshots_wipe do. The opposite order elsewhere could deadlock with them.
std::mutex consult_lock;
consult_shared_t consult_shared;

// The format must consume exactly one unsigned value. Text beyond 95 characters is cut off by
// snprintf.
void blind_note(const char *fmt, unsigned a)
{
	char line[96];
	(void)std::snprintf(line, sizeof(line), fmt, a);
	sip_core_baresip_note_send(line);
}

// Hangs a leg up through its agent, so that its close reaches the event
// hub and the backend like any other.
void blind_hang_up(struct call *call)
{
	ua_hangup(call_get_ua(call), call, 0, nullptr);
}

void blind_respond(const struct sip_msg *msg, uint16_t scode,
		   const char *reason)
{
	(void)sip_treply(nullptr, uag_sip(), msg, scode, reason);
}

namespace {

constexpr uint32_t kMagic = 0x31525442;
// All these spans are milliseconds added to tmr_jiffies(). This one bounds a running transfer from
// blind_begin; when it runs out, blind_tick fails the transfer with 408.
constexpr uint64_t kTransferMs = 45000;
// Time an ended record is kept before blind_tick resets it. It is also the wait for a final report
// once the transferred call has closed by itself.
constexpr uint64_t kEndedMs = 35000;
constexpr uint64_t kPlatformEndedMs = 65000;
// First lifetime of a subscription slot. An expires value in a NOTIFY replaces it.
constexpr uint64_t kSlotMs = 60000;
constexpr uint64_t kCancelMs = 8000;
constexpr uint64_t kRestoreDelayMs = 1500;
constexpr uint64_t kRestoreMs = 15000;
constexpr size_t kSlots = 8;
constexpr size_t kReplies = 8;

// A slot with id 0 is free. The references belong to the slot, so a late answer or NOTIFY can
// still be handled after blind_reset has emptied the record; s.id == blind.id tells whether the
// slot still speaks for the current transfer.
struct blind_subscription {
	struct sipsub *request;
	struct sip_request *direct_request;
	struct sip_auth *auth;
	struct sipevent_sock *socket;
	struct sip_dialog *dialog;
	struct ua *ua;
	uint64_t id;
	uint64_t deadline;
	// CSeq number of the REFER as it went out, filled in by validate_request. NOTIFYs with an
	// Event id are matched against it.
	uint32_t refer_cseq;
	// Only a mark: expire_slots releases the slot on the next tick, so the callbacks that hold a
	// pointer to the slot do not free it under themselves.
	bool closed;
	bool direct;
	// The subscription's end was reported. It is kept apart from closed because that NOTIFY can
	// overtake the answer to a plain REFER.
	bool terminated;
	unsigned auth_requests;
};
blind_subscription blind_subscriptions[kSlots];

// Product requests received, so that our answers to them can be approved.
struct blind_reply {
	char callid[256];
	char branch[128];
	uint32_t cseq;
	int method; // 0 NOTIFY, 1 REFER, 2 SUBSCRIBE, 3 INVITE with Replaces
	bool used;
};
blind_reply blind_replies[kReplies];
// Write position in the ring of eight: the ninth recorded request overwrites the first.
unsigned blind_reply_next;

struct sip_lsnr *blind_notify_listener;

// Writes the low byte first whatever the machine's byte order, so 487 (0x1E7) becomes E7 01 00 00.
// The snapshot readers rely on this layout.
void put32(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; ++i)
		p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t *p, uint16_t v)
{
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
}
void put64(uint8_t *p, uint64_t v)
{
	for (int i = 0; i < 8; ++i)
		p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
	       static_cast<uint32_t>(p[2]) << 16 |
	       static_cast<uint32_t>(p[3]) << 24;
}
uint64_t get64(const uint8_t *p)
{
	return static_cast<uint64_t>(get32(p)) |
	       static_cast<uint64_t>(get32(p + 4)) << 32;
}

// For our own running transfer: 1 while a cancel token is held, plus 2 while a cancel is under
// way, and 4 once it has failed. A token alone gives 1, a cancel in progress 3, a failed one 4.
// sip_core_baresip_blind_cancel accepts exactly 1, so a second cancel is refused.
uint32_t snapshot_flags()
{
	if (blind.direction == 1 && (blind.phase == 1 || blind.phase == 2)) {
		uint32_t f = 0;
		if (blind.cancel_token[0] != '\0' && !blind.cancel_failed)
			f |= 1;
		if (blind.cancel_pending)
			f |= 2;
		if (blind.cancel_failed)
			f |= 4;
		return f;
	}
	if (blind.direction == 2 && blind.phase == 3 &&
	    blind.replacement_incoming)
		return 8;
	return 0;
}

// Whole snapshot from the record; the caller holds blind_lock.
void snapshot_build_locked()
{
	uint8_t *s = blind_shared.snapshot;
	std::memset(s, 0, sizeof(blind_shared.snapshot));
	put32(s, kMagic);
	put16(s + 4, 1);
	put16(s + 6, 256);
	put32(s + 8, blind.direction);
	put32(s + 12, blind.phase);
	put32(s + 16, blind.code);
	put32(s + 20, snapshot_flags());
	// The revision counter lives outside the snapshot bytes, so the memset above does not restart
	// it and every build gets a new number.
	put64(s + 24, ++blind_shared.revision);
	put64(s + 32, blind.id);
	put64(s + 40, blind.generation);
	put64(s + 48, blind.call_id);
	// The two texts are stored without a terminator: up to 64 bytes from offset 64 and up to 128
	// bytes from offset 128, which fills the 256 bytes exactly. Readers must use the lengths at
	// offsets 56 and 60.
	const size_t ulen = strnlen(blind.target_user, 64);
	const size_t blen = strnlen(blind.by, 128);
	put32(s + 56, static_cast<uint32_t>(ulen));
	put32(s + 60, static_cast<uint32_t>(blen));
	std::memcpy(s + 64, blind.target_user, ulen);
	std::memcpy(s + 128, blind.by, blen);
}

// The counter sits in the shared block, which blind_reset leaves alone except for media_busy, so a
// new transfer does not reuse the id that an old slot or a late cancel answer still carries. Takes
// blind_lock, so the caller must not hold it.
uint64_t next_transfer_id()
{
	std::lock_guard<std::mutex> g(blind_lock);
	return ++blind_shared.serial;
}

// Exact, case-sensitive comparison. A header part that is absent (null pointer) matches nothing,
// not even an empty string.
bool pl_equal_str(const struct pl *pl, const char *s)
{
	return pl != nullptr && s != nullptr && pl->p != nullptr &&
	       pl->l == std::strlen(s) && std::memcmp(pl->p, s, pl->l) == 0;
}

// Call-ID, local tag in From and remote tag in To equal the dialog's.
bool in_dialog_out(const struct sip_msg *msg, const struct sip_dialog *dlg)
{
	return dlg != nullptr &&
	       pl_equal_str(&msg->callid, sip_dialog_callid(dlg)) &&
	       pl_equal_str(&msg->from.tag, sip_dialog_ltag(dlg)) &&
	       pl_equal_str(&msg->to.tag, sip_dialog_rtag(dlg));
}

} // namespace

bool blind_no_body(const struct sip_msg *msg)
{
	return sip_msg_hdr_count(msg, SIP_HDR_CONTENT_TYPE) == 0 &&
	       (msg->mb == nullptr || mbuf_get_left(msg->mb) == 0);
}

// The one Event header's package is "refer"; *id set when it has an id.
bool blind_event_refer(const struct sip_msg *msg, struct pl *id)
{
	if (sip_msg_hdr_count(msg, SIP_HDR_EVENT) != 1)
		return false;
	const struct sip_hdr *h = sip_msg_hdr(msg, SIP_HDR_EVENT);
	struct sipevent_event se;
	if (h == nullptr || sipevent_event_decode(&se, &h->val) != 0 ||
	    pl_strcasecmp(&se.event, "refer") != 0)
		return false;
	if (id != nullptr)
		*id = se.id;
	return true;
}

// The id is required here, unlike in notify_received, where a NOTIFY may leave it out. Ten digits
// is the length of the largest 32-bit number, 4294967295.
bool blind_event_id_is(const struct sip_msg *msg, uint32_t value)
{
	struct pl id = PL_INIT;
	return blind_event_refer(msg, &id) && pl_isset(&id) &&
	       pl_u32(&id) == value && id.l <= 10;
}

namespace {

bool sipfrag_type(const struct sip_msg *msg)
{
	return sip_msg_hdr_count(msg, SIP_HDR_CONTENT_TYPE) == 1 &&
	       msg_ctype_cmp(&msg->ctyp, "message", "sipfrag");
}

// Refuses control bytes, NUL included, and DEL; bytes from 0x80 up pass. Without a NUL inside, the
// copies in blind_reply can later be compared as C strings.
bool printable(const struct pl *pl)
{
	for (size_t i = 0; i < pl->l; ++i) {
		const unsigned char c = static_cast<unsigned char>(pl->p[i]);
		if (c < 0x20 || c == 0x7f)
			return false;
	}
	return true;
}

// Phase 0, the empty record, counts as active too, so callers must also check an id, a direction
// or a token before they act.
bool active_phase()
{
	return blind.phase <= 2;
}

// mem_deref accepts null and returns null, so this also works on a slot that blind_subscribe
// filled only in part. The final assignment sets id to 0 and thereby frees the slot.
void slot_clear(blind_subscription &s)
{
	s.request = static_cast<struct sipsub *>(mem_deref(s.request));
	s.direct_request =
		static_cast<struct sip_request *>(mem_deref(s.direct_request));
	s.auth = static_cast<struct sip_auth *>(mem_deref(s.auth));
	s.socket = static_cast<struct sipevent_sock *>(mem_deref(s.socket));
	s.dialog = static_cast<struct sip_dialog *>(mem_deref(s.dialog));
	s.ua = static_cast<struct ua *>(mem_deref(s.ua));
	s = blind_subscription{};
}

} // namespace

// The account's credentials for the transfer's and the media probe's
// challenges.
int blind_auth(char **user, char **password, const char *realm, void *arg)
{
	return account_auth(static_cast<const struct account *>(arg), user,
			    password, realm);
}

// The transfer's phase as the media watchdog sees it (worker thread).
uint32_t blind_transfer_phase()
{
	return blind.phase;
}

namespace {

// The Contact of our in-dialog requests: the agent's contact user at the
// address the request leaves from, among the headers after the Via.
int contact_write(struct ua *ua, const struct sa *src, struct mbuf *hdrs)
{
	if (ua == nullptr || ua_cuser(ua) == nullptr)
		return EINVAL;
	return mbuf_printf(hdrs, "Contact: <sip:%s@%J>\r\n", ua_cuser(ua), src);
}

// Takes the agent from the slot, not from the record, because the slot's request may still be in
// flight when the record already belongs to another transfer.
int slot_contact(enum sip_transp, struct sa *src, const struct sa *,
		 struct mbuf *hdrs, struct mbuf **, void *arg)
{
	return contact_write(static_cast<blind_subscription *>(arg)->ua, src,
			     hdrs);
}

int cancel_contact(enum sip_transp, struct sa *src, const struct sa *,
		   struct mbuf *hdrs, struct mbuf **, void *)
{
	return contact_write(blind.ua, src, hdrs);
}

void direct_response(int err, const struct sip_msg *msg, void *arg);

// Sends the first REFER and also each repeat after a challenge; s.auth carries what the challenge
// taught from one to the next. The target is read from the record, so the slot must belong to the
// current transfer. The format has to end with Content-Length and the blank line that closes the
// headers.
int send_direct_refer(blind_subscription &s)
{
	s.direct_request =
		static_cast<struct sip_request *>(mem_deref(s.direct_request));
	const struct account *acc = ua_account(s.ua);
	return sip_drequestf(
		&s.direct_request, uag_sip(), true, "REFER", s.dialog, 0,
		s.auth, slot_contact, direct_response, &s,
		"Refer-To: <%s>\r\nReferred-By: <%s>\r\nContent-Length: "
		"0\r\n\r\n",
		blind.target_uri, acc != nullptr ? account_aor(acc) : "");
}

// Judges a plain REFER by its answer: provisional answers are skipped, a challenge is answered,
// 202 means success and everything else ends the transfer.
void direct_response(int err, const struct sip_msg *msg, void *arg)
{
	blind_subscription &s = *static_cast<blind_subscription *>(arg);
	if (msg != nullptr && msg->scode < 200)
		return;
	s.direct_request = nullptr; // freed by the stack after this answer
	// The answer may belong to a transfer that has since ended or been replaced. Then only the
	// slot is closed and the record stays as it is.
	const bool current = s.id == blind.id && active_phase() &&
			     !blind.stopping && blind.direction == 1;
	auto finish = [&](uint32_t code, bool rejected) {
		s.closed = true;
		if (current) {
			if (rejected)
				blind.refer_rejected = true;
			blind_fail(code);
		}
	};
	if (err != 0 || msg == nullptr) {
		finish(408, false);
		return;
	}
	if (current && (msg->scode == 401 || msg->scode == 407)) {
		// Two challenges are answered: the counter reaches 1 and 2 and the REFER is repeated. The
		// third makes it 3 and fails the transfer with the 401 or 407 itself.
		if (++s.auth_requests >= 3) {
			finish(msg->scode, true);
			return;
		}
		if (sip_auth_authenticate(s.auth, msg) != 0 ||
		    send_direct_refer(s) != 0)
			finish(msg->scode, true);
		return;
	}
	if (msg->scode != 202) {
		// A 603 is published as 603 and counts as a rejection. A 2xx other than 202, such as 200,
		// becomes 500 and does not.
		const uint32_t code = msg->scode >= 300 ? msg->scode : 500;
		finish(code, msg->scode >= 300);
		return;
	}
	// A terminating NOTIFY that came before this 202 left the slot open on purpose; now nothing
	// more is expected of it.
	if (s.terminated)
		s.closed = true;
	if (!current)
		return;
	// Phase 3 is set before the hang-up, so that blind_event sees an ended transfer when the call
	// closes and does not take the close for a failure.
	blind_publish(3, 202);
	blind.deadline = tmr_jiffies() + kEndedMs;
	if (blind.original != nullptr && !blind.original_closed)
		blind_hang_up(blind.original);
}

// Finds the slot a report belongs to, answers it, and lets it move the record only if the slot is
// an attended REFER of the current running transfer.
void notify_received(const struct sip_msg *msg)
{
	struct pl id = PL_INIT;
	(void)blind_event_refer(msg, &id);
	const uint64_t now = tmr_jiffies();
	blind_subscription *match = nullptr;
	unsigned matches = 0;
	for (blind_subscription &s : blind_subscriptions) {
		if (s.id == 0 || s.closed || now > s.deadline ||
		    s.dialog == nullptr || !sip_dialog_cmp(s.dialog, msg) ||
		    (s.ua != nullptr && !ua_req_check_origin(s.ua, msg)))
			continue;
		// A report may omit the Event id and is then matched by dialog alone. If it has one, it
		// must be the CSeq of the slot's REFER.
		if (pl_isset(&id) && (id.l > 10 || pl_u32(&id) != s.refer_cseq))
			continue;
		match = &s;
		++matches;
	}
	// Two open slots in the same dialog also end here when the report has no id, since nothing
	// tells which one is meant.
	if (matches != 1) {
		blind_respond(msg, 481, "Subscription Does Not Exist");
		return;
	}
	blind_subscription &s = *match;
	// The answer goes out before the content is judged: a report with a bad body is still
	// acknowledged, while the transfer itself fails below. A repeated or outdated sequence number
	// is acknowledged and then ignored.
	blind_respond(msg, 200, "OK");
	if (!sip_dialog_rseq_valid(s.dialog, msg))
		return;
	(void)sip_dialog_update(s.dialog, msg);
	bool invalid = sip_msg_hdr_count(msg, SIP_HDR_SUBSCRIPTION_STATE) != 1;
	struct sipevent_substate ss {};
	if (!invalid) {
		const struct sip_hdr *h =
			sip_msg_hdr(msg, SIP_HDR_SUBSCRIPTION_STATE);
		invalid = sipevent_substate_decode(&ss, &h->val) != 0;
	}
	const bool terminated = !invalid && ss.state == SIPEVENT_TERMINATED;
	if (terminated) {
		s.terminated = true;
		// While the answer to a plain REFER is outstanding the slot stays open; direct_response
		// closes it when that answer arrives.
		if (!(s.direct && s.direct_request != nullptr))
			s.closed = true;
	}
	else if (!invalid && pl_isset(&ss.expires)) {
		// The subscriber's lifetime is capped at one hour. An expires of 600 moves the deadline to
		// now + 600000 ms.
		uint32_t e = pl_u32(&ss.expires);
		if (e > 3600)
			e = 3600;
		s.deadline = now + static_cast<uint64_t>(e) * 1000;
	}
	// A plain REFER is judged by its answer alone: its reports are only
	// acknowledged.
	if (s.direct || s.id != blind.id || blind.phase > 2 || blind.stopping ||
	    blind.direction != 1)
		return;
	if (invalid || !sipfrag_type(msg)) {
		blind_fail(500);
		return;
	}
	uint16_t code = 0;
	bool target_answer = false;
	if (!blind_fragment(msg, &code, &target_answer)) {
		blind_fail(500);
		return;
	}
	if (code >= 200 && terminated) {
		if (code >= 300) {
			// The referee did not take the call over: the held
			// call gets its media back once the failure settled.
			if (blind.attended && blind.original_sendrecv &&
			    !consult_active() && blind.original != nullptr &&
			    !blind.original_closed) {
				// restore_pending also stops blind_tick from acting on the record's deadline, so
				// the references needed for the restore stay alive until it is done.
				blind.restore_pending = true;
				blind.restore_not_before = now +
							   kRestoreDelayMs;
				blind.restore_deadline = now + kRestoreMs;
				{
					std::lock_guard<std::mutex> g(
						blind_lock);
					// Set at once, not on the next tick, so that a start queued in between is
					// refused with -12.
					blind_shared.media_busy = true;
				}
				blind_note("BLIND_RESTORE stage=REFRESH_QUEUED "
					   "code=%u",
					   0);
			}
			blind_fail(code);
			return;
		}
		// The platform may finish an attended transfer itself: both
		// legs stay up, muted, until the consultation's own timeout.
		if (blind.attended && consult_platform_enter(blind.id)) {
			blind_publish(3, code);
			blind.deadline = now + kPlatformEndedMs;
			return;
		}
		blind_publish(3, code);
		blind.deadline = now + kEndedMs;
		if (blind.original != nullptr && !blind.original_closed)
			blind_hang_up(blind.original);
		return;
	}
	if (code < 200 && !terminated) {
		// The first token offered is kept. A later report can repeat it but cannot replace it with
		// another.
		char token[33];
		if (blind_cancel_token_body(mbuf_buf(msg->mb),
					    mbuf_get_left(msg->mb), token) &&
		    (blind.cancel_token[0] == '\0' ||
		     std::strcmp(token, blind.cancel_token) == 0))
			std::memcpy(blind.cancel_token, token, sizeof(token));
		// 180 gives phase 2 and any other provisional code phase 1, so a 100 after a 180 goes back
		// to 1. Publishing also happens when just the token is new, which turns the cancel flag
		// on.
		blind_publish(code == 180 ? 2 : 1, code);
		return;
	}
	// Reached when code and subscription disagree: a provisional code such as 180 with a
	// terminated subscription, or a final one such as 200 while it is still active.
	blind_fail(500);
}

// Returning false passes the request on to the stack's other listeners, so a NOTIFY for another
// event package is left to them.
bool listener(const struct sip_msg *msg, void *)
{
	if (pl_strcmp(&msg->met, "NOTIFY") == 0) {
		if (!blind_event_refer(msg, nullptr))
			return false;
		notify_received(msg);
		return true;
	}
	if (pl_strcmp(&msg->met, "SUBSCRIBE") == 0 &&
	    blind_event_refer(msg, nullptr)) {
		blind_cancel_receipt(msg);
		return true;
	}
	return false;
}

} // namespace

// Cheap to repeat: blind_tick calls it on every step with a core, so registration is retried until
// the SIP stack exists. blind_stop drops the listener again.
void blind_ensure_listener()
{
	struct sip *sip = uag_sip();
	if (blind_notify_listener == nullptr && sip != nullptr)
		(void)sip_listen(&blind_notify_listener, sip, true, listener,
				 nullptr);
}

namespace {

void cancel_response(int err, const struct sip_msg *msg, void *arg);

// Ends the REFER's subscription with Expires 0 and proves the right to do so with the token. The
// callback gets the transfer id instead of a pointer, because the record is overwritten in place
// by the next transfer. cancel_auth is kept between calls so that a repeat can answer the
// challenge.
int send_cancel()
{
	const struct account *acc = ua_account(blind.ua);
	if (blind.cancel_auth == nullptr &&
	    sip_auth_alloc(&blind.cancel_auth, blind_auth,
			   const_cast<struct account *>(acc), true) != 0)
		return ENOMEM;
	blind.cancel_request = static_cast<struct sip_request *>(
		mem_deref(blind.cancel_request));
	return sip_drequestf(
		&blind.cancel_request, uag_sip(), true, "SUBSCRIBE",
		blind.dialog, 0, blind.cancel_auth, cancel_contact,
		cancel_response, reinterpret_cast<void *>(blind.id),
		"Event: refer;id=%u\r\nExpires: 0\r\nX-Quorvanex-Cancel: "
		"%s\r\nContent-Length: 0\r\n\r\n",
		blind.refer_cseq, blind.cancel_token);
}

// Publishes the same phase and code again because the flags have changed, from 3 to 4. The
// transfer itself goes on.
void cancel_failed()
{
	blind.cancel_pending = false;
	blind.cancel_failed = true;
	blind_publish(blind.phase, blind.code);
}

void cancel_response(int err, const struct sip_msg *msg, void *arg)
{
	// This check must come before cancel_request is cleared: with a stale answer that handle may
	// already belong to a newer transfer.
	if (reinterpret_cast<uint64_t>(arg) != blind.id || blind.stopping ||
	    !active_phase())
		return;
	if (msg != nullptr && msg->scode < 200 && err == 0)
		return;
	blind.cancel_request = nullptr;
	if (err == 0 && msg != nullptr &&
	    (msg->scode == 401 || msg->scode == 407) &&
	    blind.cancel_auth_requests < 2) {
		++blind.cancel_auth_requests;
		if (sip_auth_authenticate(blind.cancel_auth, msg) == 0 &&
		    send_cancel() == 0)
			return;
	}
	const unsigned code = (err != 0 || msg == nullptr) ? 408 : msg->scode;
	blind_note("BLIND_CANCEL stage=RESPONSE code=%u", code);
	// After a 200 cancel_pending stays set, since the outcome comes with a later NOTIFY. If none
	// ends the transfer within 8 s, blind_tick marks the cancel as failed. Any other code fails it
	// now.
	if (code != 200 && blind.cancel_pending)
		cancel_failed();
}

void run_cancel(uint64_t cancel_id)
{
	// An id of 0 means nothing was queued. The conditions are tested again here because the
	// transfer may have moved on between the request and this tick.
	if (cancel_id == 0 || cancel_id != blind.id || blind.direction != 1 ||
	    !active_phase() || blind.cancel_token[0] == '\0' ||
	    blind.cancel_pending || blind.cancel_failed ||
	    blind.original == nullptr || blind.original_closed)
		return;
	// Must be set before sending: the method and validation hooks approve a SUBSCRIBE only while a
	// cancel is pending.
	blind.cancel_pending = true;
	blind.cancel_deadline = tmr_jiffies() + kCancelMs;
	blind_publish(blind.phase, blind.code);
	if (send_cancel() != 0) {
		blind_note("BLIND_CANCEL stage=SUBMIT code=%u", 500);
		cancel_failed();
		return;
	}
	blind_note("BLIND_CANCEL stage=SUBMIT code=%u", 0);
}

// The end of an attended REFER's subscription as the event module sees
// it: only the REFER's own failure ends it here, the NOTIFYs come to the
// listener.
void sub_closed(int err, const struct sip_msg *msg,
		const struct sipevent_substate *, void *arg)
{
	blind_subscription &s = *static_cast<blind_subscription *>(arg);
	if (s.closed)
		return;
	s.closed = true;
	if (s.id != blind.id || !active_phase() || blind.stopping)
		return;
	if (err == 0 && msg != nullptr && msg->scode >= 300) {
		blind.refer_rejected = true;
		blind_fail(msg->scode);
		return;
	}
	// 408 when the REFER got no usable answer, 500 when the subscription ended without either an
	// error or a refusal.
	blind_fail(err != 0 ? 408 : 500);
}

} // namespace

// Takes references to the call, its agent and dialog and publishes phase 1.
int blind_begin(struct call *call, uint32_t direction, const char *user,
		const char *uri, const sip_core_call_storage_t &c)
{
	// Any previous transfer is ended and released first. On an error the references taken so far
	// stay in the record until the next blind_reset; run_start follows up with blind_fail.
	blind_reset();
	blind.stopping = false;
	struct sip_dialog *dlg = call_product_dialog_v1(call);
	if (dlg == nullptr)
		return EINVAL;
	blind.original = static_cast<struct call *>(mem_ref(call));
	blind.ua = static_cast<struct ua *>(mem_ref(call_get_ua(call)));
	blind.dialog = static_cast<struct sip_dialog *>(mem_ref(dlg));
	const struct sdp_media *m =
		call_audio(call) != nullptr
			? stream_sdpmedia(audio_strm(call_audio(call)))
			: nullptr;
	// Remembers whether media ran both ways and the call was not on hold. After a failed attended
	// transfer, media is restored only for such a call.
	blind.original_sendrecv = m != nullptr && !call_is_onhold(call) &&
				  sdp_media_ldir(m) == SDP_SENDRECV &&
				  sdp_media_rdir(m) == SDP_SENDRECV;
	blind.direction = direction;
	blind.generation = c.runtime_generation;
	blind.call_id = c.call_id;
	blind.id = next_transfer_id();
	(void)std::snprintf(blind.target_user, sizeof(blind.target_user), "%s",
			    user);
	(void)std::snprintf(blind.target_uri, sizeof(blind.target_uri), "%s",
			    uri);
	blind.deadline = tmr_jiffies() + kTransferMs;
	// A token that could be guessed would let anybody in the dialog end
	// the transfer: without a working random source there is none.
	if (direction == 2 && !blind_cancel_token_make(blind.cancel_token))
		return EIO;
	blind_ensure_listener();
	const int err = sipevent_listen(&blind.socket, uag_sip(), 4, 4, nullptr,
					nullptr);
	if (err != 0)
		return err;
	blind_publish(1, 100);
	return 0;
}

// Puts the transfer into a free slot and sends the REFER, a plain one through send_direct_refer
// and an attended one through the event module, whose end arrives in sub_closed. EBUSY means all
// eight slots are still held by earlier transfers.
int blind_subscribe()
{
	blind_subscription *s = nullptr;
	for (blind_subscription &slot : blind_subscriptions)
		if (slot.id == 0) {
			s = &slot;
			break;
		}
	if (s == nullptr)
		return EBUSY;
	s->id = blind.id;
	s->deadline = tmr_jiffies() + kSlotMs;
	s->dialog = static_cast<struct sip_dialog *>(mem_ref(blind.dialog));
	s->ua = static_cast<struct ua *>(mem_ref(blind.ua));
	s->socket = static_cast<struct sipevent_sock *>(mem_ref(blind.socket));
	s->direct = !blind.attended;
	const struct account *acc = ua_account(blind.ua);
	int err;
	if (s->direct) {
		err = sip_auth_alloc(&s->auth, blind_auth,
				     const_cast<struct account *>(acc), true);
		if (err == 0)
			err = send_direct_refer(*s);
	}
	else if (!blind_number(blind.target_user)) {
		err = EINVAL;
	}
	else {
		err = sipevent_drefer(
			&s->request, blind.socket, blind.dialog,
			ua_cuser(blind.ua), blind_auth,
			const_cast<struct account *>(acc), true, nullptr,
			sub_closed, s,
			"Refer-To: \"%s\" <%s>\r\nReferred-By: <%s>\r\n",
			blind.target_user, blind.target_uri,
			acc != nullptr ? account_aor(acc) : "");
	}
	if (err != 0)
		slot_clear(*s);
	return err;
}

namespace {

// Reports a start that was queued but cannot run. The caller already got 0 from blind_start, so
// the refusal is shown as a new transfer id in phase 4 with code 481, without holding any call.
void fail_at_once(uint64_t generation, uint64_t call_id, const char *text)
{
	blind_reset();
	blind.stopping = false;
	blind.direction = 1;
	blind.generation = generation;
	blind.call_id = call_id;
	blind.id = next_transfer_id();
	(void)std::snprintf(blind.target_user, sizeof(blind.target_user), "%s",
			    text);
	blind.deadline = tmr_jiffies() + kEndedMs;
	blind_publish(4, 481);
}

void run_start(sip_core_t *core, uint64_t generation, uint64_t call_id,
	       const char *text)
{
	struct call *call = core != nullptr
				    ? sip_core_baresip_blind_current(core)
				    : nullptr;
	// The call may have ended or changed since the start was queued, so generation and call id
	// must still match the core's current call.
	if (call == nullptr || core->call.runtime_generation != generation ||
	    core->call.call_id != call_id || blind.phase == 1 ||
	    blind.phase == 2) {
		fail_at_once(generation, call_id, text);
		return;
	}
	char user[65], uri[768];
	if (!blind_target(call_get_ua(call), text, std::strlen(text), user,
			  uri)) {
		fail_at_once(generation, call_id, text);
		return;
	}
	if (blind_begin(call, 1, user, uri, core->call) != 0 ||
	    blind_subscribe() != 0)
		blind_fail(500);
}

void reply_record(const struct sip_msg *msg, int method)
{
	// The limits leave room for a terminator: at most 255 bytes of Call-ID and 127 of branch. The
	// entry is zeroed before the copy, which supplies it.
	if (msg->callid.l >= 256 || msg->via.branch.l >= 128 ||
	    !printable(&msg->callid) || !printable(&msg->via.branch))
		return;
	blind_reply &r = blind_replies[blind_reply_next % kReplies];
	blind_reply_next = (blind_reply_next + 1) % kReplies;
	r = blind_reply{};
	std::memcpy(r.callid, msg->callid.p, msg->callid.l);
	std::memcpy(r.branch, msg->via.branch.p, msg->via.branch.l);
	r.cseq = msg->cseq.num;
	r.method = method;
	r.used = true;
}

// A match does not use the entry up, so a repeated answer to the same request is approved as well.
bool reply_matches(const struct sip_msg *msg, int method)
{
	for (const blind_reply &r : blind_replies)
		if (r.used && r.method == method && r.cseq == msg->cseq.num &&
		    pl_equal_str(&msg->callid, r.callid) &&
		    pl_equal_str(&msg->via.branch, r.branch))
			return true;
	return false;
}

// Allows three different CSeq numbers per transfer, enough for the first REFER and two repeats
// after challenges. With 11, 12 and 13 recorded, 14 is refused but 12 still passes, so checking
// one message twice, as blind_wire_sent does, costs nothing.
bool refer_cseq_counted(uint32_t cseq)
{
	for (unsigned i = 0; i < blind.refer_cseq_count; ++i)
		if (blind.refer_cseqs[i] == cseq)
			return true;
	if (blind.refer_cseq_count >= 3)
		return false;
	blind.refer_cseqs[blind.refer_cseq_count++] = cseq;
	return true;
}

bool validate_request(const struct sip_msg *msg)
{
	// The media probe is not part of the transfer's dialog, so it must be decided before the
	// dialog check.
	if (pl_strcmp(&msg->met, "OPTIONS") == 0)
		return media_watchdog_probe_valid(msg);
	if (blind.stopping || !in_dialog_out(msg, blind.dialog))
		return false;
	if (pl_strcmp(&msg->met, "REFER") == 0) {
		if (blind.direction != 1 || !active_phase() ||
		    sip_msg_hdr_count(msg, SIP_HDR_REFER_TO) != 1)
			return false;
		const struct sip_hdr *h = sip_msg_hdr(msg, SIP_HDR_REFER_TO);
		struct sip_addr addr;
		if (h == nullptr || sip_addr_decode(&addr, &h->val) != 0 ||
		    !pl_equal_str(&addr.auri, blind.target_uri) ||
		    !refer_cseq_counted(msg->cseq.num))
			return false;
		// The number is known only once the stack has built the REFER. It is stored in the record
		// for the cancel's Event id and in the slot for matching reports.
		blind.refer_cseq = msg->cseq.num;
		for (blind_subscription &s : blind_subscriptions)
			if (s.id == blind.id && s.id != 0)
				s.refer_cseq = msg->cseq.num;
		return true;
	}
	if (pl_strcmp(&msg->met, "SUBSCRIBE") == 0) {
		const struct sip_hdr *x =
			sip_msg_xhdr(msg, "X-Quorvanex-Cancel");
		const struct sip_hdr *e = sip_msg_hdr(msg, SIP_HDR_EXPIRES);
		return blind.direction == 1 && active_phase() &&
		       blind.cancel_pending && blind.cancel_token[0] != '\0' &&
		       sip_msg_xhdr_count(msg, "X-Quorvanex-Cancel") == 1 &&
		       x != nullptr &&
		       pl_equal_str(&x->val, blind.cancel_token) &&
		       sip_msg_hdr_count(msg, SIP_HDR_EXPIRES) == 1 &&
		       e != nullptr && pl_strcmp(&e->val, "0") == 0 &&
		       blind_event_id_is(msg, blind.refer_cseq) &&
		       blind_no_body(msg);
	}
	if (pl_strcmp(&msg->met, "NOTIFY") == 0) {
		return blind.direction == 2 &&
		       blind_event_id_is(msg, blind.refer_cseq) &&
		       sipfrag_type(msg) &&
		       blind_fragment(msg, nullptr, nullptr);
	}
	return false;
}

// Maps the answer to the method codes of blind_reply and approves it if such a request was
// recorded. For INVITE only refusals are covered, and 420 is allowed for INVITE alone.
bool validate_response(const struct sip_msg *msg)
{
	int method;
	if (pl_strcmp(&msg->cseq.met, "NOTIFY") == 0)
		method = 0;
	else if (pl_strcmp(&msg->cseq.met, "REFER") == 0)
		method = 1;
	else if (pl_strcmp(&msg->cseq.met, "SUBSCRIBE") == 0)
		method = 2;
	else if (pl_strcmp(&msg->cseq.met, "INVITE") == 0 && msg->scode >= 300)
		method = 3;
	else
		return false;
	switch (msg->scode) {
	case 200:
	case 202:
	case 400:
	case 403:
	case 481:
	case 491:
	case 500:
	case 503:
		break;
	case 420:
		if (method != 3)
			return false;
		break;
	default:
		return false;
	}
	return reply_matches(msg, method);
}

void expire_slots(uint64_t now)
{
	for (blind_subscription &s : blind_subscriptions) {
		if (s.id == 0)
			continue;
		const bool expired = !s.closed && now > s.deadline;
		if (!s.closed && !expired)
			continue;
		// The transfer is failed before the slot is cleared, because clearing sets the id to 0 and
		// the link to the record would be lost.
		if (expired && s.id == blind.id && active_phase() &&
		    !blind.stopping)
			blind_fail(408);
		slot_clear(s);
	}
}

} // namespace

namespace {

// The account's host as its local URI writes it (empty when it has none)
// and its port (0: none).
unsigned account_of(struct ua *ua, char (&host)[256])
{
	const struct account *acc = ua != nullptr ? ua_account(ua) : nullptr;
	const struct uri *luri = acc != nullptr ? account_luri(acc) : nullptr;
	host[0] = '\0';
	// A host of 256 bytes or more does not fit with its terminator and is treated as no host at
	// all.
	if (luri == nullptr || !pl_isset(&luri->host) ||
	    luri->host.l >= sizeof(host))
		return 0;
	std::memcpy(host, luri->host.p, luri->host.l);
	host[luri->host.l] = '\0';
	return luri->port;
}

blind_host_rules_t host_rules()
{
	return blind_host_rules_t{internal_profile_any(),
				  internal_registrar_name(),
				  internal_registrar_address()};
}

} // namespace

bool blind_target(struct ua *ua, const char *text, size_t size,
		  char user_out[65], char uri_out[768])
{
	char host[256];
	const unsigned port = account_of(ua, host);
	return blind_target_for(blind_account_uri_t{host, port}, host_rules(),
				std::string_view(text != nullptr ? text : "",
						 text != nullptr ? size : 0),
				user_out, uri_out);
}

bool blind_referrer_allowed(struct ua *ua, std::string_view uri)
{
	char host[256];
	const unsigned port = account_of(ua, host);
	return blind_referrer_allowed_for(blind_account_uri_t{host, port},
					  host_rules(), uri);
}

// Updates the record, then the snapshot. It takes blind_lock, which is not recursive, so no caller
// may hold it; the note is sent after the lock is released.
void blind_publish(uint32_t phase, uint32_t code)
{
	blind.phase = phase;
	blind.code = code;
	{
		std::lock_guard<std::mutex> g(blind_lock);
		snapshot_build_locked();
	}
	char line[96];
	(void)std::snprintf(line, sizeof(line),
			    "BLIND_TRANSFER direction=%u phase=%u code=%u",
			    blind.direction, phase, code);
	sip_core_baresip_note_send(line);
}

// Does nothing once the transfer has ended, so the first failure is the one that stays visible.
// Codes from 300 to 699 are published as they are, 487 for instance; others such as 200 become
// 500.
void blind_fail(uint32_t code)
{
	if (blind.stopping || blind.phase > 2)
		return;
	const uint32_t published = code >= 300 && code <= 699 ? code : 500;
	if (blind.direction == 2)
		blind_transferee_restore_queue();
	blind_publish(4, published);
	if (blind.target != nullptr && !blind.target_closed)
		blind_hang_up(blind.target);
	if (blind.direction == 2)
		blind_transferee_failed(published);
	// The failed record is kept for 35 s, during which closing legs are still recognised; then
	// blind_tick resets it.
	blind.deadline = tmr_jiffies() + kEndedMs;
}

void blind_reset()
{
	// Set before anything is released, because hanging up or dropping a request can run callbacks,
	// and those leave the record alone while this is set.
	blind.stopping = true;
	// Letting go of a request in flight abandons it.
	blind.cancel_request = static_cast<struct sip_request *>(
		mem_deref(blind.cancel_request));
	blind.cancel_auth =
		static_cast<struct sip_auth *>(mem_deref(blind.cancel_auth));
	// An ended transfer may still own a leg: after a promotion that is the original call,
	// otherwise the target. Running transfers hang up nothing here. The published snapshot is left
	// unchanged.
	if (blind.phase > 2) {
		if (blind.promoted && blind.original != nullptr &&
		    !blind.original_closed)
			blind_hang_up(blind.original);
		else if (!blind.promoted && blind.target != nullptr &&
			 !blind.target_closed)
			blind_hang_up(blind.target);
	}
	mem_deref(blind.socket);
	mem_deref(blind.notifier);
	mem_deref(blind.dialog);
	mem_deref(blind.closing_dialog);
	mem_deref(blind.original);
	mem_deref(blind.target);
	mem_deref(blind.ua);
	blind = blind_record_t{};
	std::lock_guard<std::mutex> g(blind_lock);
	blind_shared.media_busy = false;
}

void blind_stop()
{
	consult_reset();
	replacement_reset();
	blind_reset();
	std::lock_guard<std::mutex> g(blind_lock);
	blind_shared.queued = false;
	blind_shared.pending[0] = '\0';
	blind_shared.generation = 0;
	blind_shared.call_id = 0;
	blind_shared.cancel_id = 0;
	// The record is already empty, so a transfer that was running is ended directly in the
	// snapshot, as phase 4 with 487, and its ids stay readable. blind_publish cannot be used here,
	// since the lock is held and it would write an empty record.
	const uint32_t phase = get32(blind_shared.snapshot + 12);
	if (blind_shared.snapshot[0] != 0 && (phase == 1 || phase == 2)) {
		uint8_t *s = blind_shared.snapshot;
		put32(s + 12, 4);
		put32(s + 16, 487);
		put32(s + 20, 0);
		put64(s + 24, ++blind_shared.revision);
	}
	for (blind_subscription &s : blind_subscriptions)
		slot_clear(s);
	blind_notify_listener = static_cast<struct sip_lsnr *>(
		mem_deref(blind_notify_listener));
	std::memset(blind_replies, 0, sizeof(blind_replies));
	blind_reply_next = 0;
}

// One step of the transfer: expired slots first, then a queued cancel, then a queued start, then
// timeouts and release of closed legs.
void blind_tick(sip_core_t *core)
{
	if (core != nullptr)
		blind_ensure_listener();
	const uint64_t now = tmr_jiffies();
	expire_slots(now);
	uint64_t cancel_id, generation = 0, call_id = 0;
	bool queued;
	char pending[65] = "";
	{
		// Commands are copied out and cleared under the lock but carried out after it is released,
		// because running them publishes and takes the same lock again.
		std::lock_guard<std::mutex> g(blind_lock);
		cancel_id = blind_shared.cancel_id;
		blind_shared.cancel_id = 0;
		queued = blind_shared.queued;
		if (queued) {
			generation = blind_shared.generation;
			call_id = blind_shared.call_id;
			std::memcpy(pending, blind_shared.pending,
				    sizeof(pending));
			blind_shared.queued = false;
			blind_shared.pending[0] = '\0';
		}
	}
	run_cancel(cancel_id);
	if (blind.cancel_pending && active_phase() &&
	    now >= blind.cancel_deadline)
		cancel_failed();
	if (queued)
		run_start(core, generation, call_id, pending);
	if (active_phase() && blind.id != 0 && !blind.stopping)
		blind_complete();
	blind_transferee_tick(now);
	// The closed original is kept while the transfer runs, since original_closed together with the
	// pointer still decides how it ends.
	if (blind.phase > 2 && blind.original != nullptr &&
	    blind.original_closed)
		blind.original =
			static_cast<struct call *>(mem_deref(blind.original));
	if (blind.target != nullptr && blind.target_closed)
		blind.target =
			static_cast<struct call *>(mem_deref(blind.target));
	blind_restore_tick(now);
	if (blind.closing_dialog != nullptr && !blind.restore_pending)
		blind.closing_dialog = static_cast<struct sip_dialog *>(
			mem_deref(blind.closing_dialog));
	{
		// A queued restore or a platform completion keeps starts out
		// until it has finished.
		const bool busy = blind.restore_pending ||
				  consult_platform_running();
		std::lock_guard<std::mutex> g(blind_lock);
		if (!busy)
			blind_shared.media_busy = false;
	}
	if (!blind.restore_pending && blind.id != 0 && blind.deadline != 0 &&
	    now >= blind.deadline) {
		// An ended record is simply dropped. A running attended transfer whose original call has
		// closed gets phase 5 instead of a failure, since no report came to say how it ended.
		// Anything else timed out with 408.
		if (blind.phase > 2)
			blind_reset();
		else if (blind.attended && blind.direction == 1 &&
			 blind.original_closed) {
			blind_publish(5, 0);
			blind_reset();
		}
		else
			blind_fail(408);
	}
}

bool blind_event(enum bevent_ev ev, struct bevent *event)
{
	if (blind.id == 0)
		return false;
	struct call *call = bevent_get_call(event);
	if (blind.direction == 2)
		return blind_transferee_event(ev, call);
	if (ev != BEVENT_CALL_CLOSED || blind.original == nullptr)
		return false;
	if (call != blind.original || blind.original_closed)
		return false;
	blind.original_closed = true;
	// With by_user set the transfer fails at once with 487. Otherwise the close may belong to the
	// transfer, so the final report gets another 35 s to arrive. The false returned lets the event
	// go on to its other handlers.
	if (blind.direction == 1 && active_phase() && !blind.stopping) {
		const sip_core_t *core = internal_route.core;
		const bool by_user = core != nullptr &&
				     (core->call.flags & 0x080) != 0;
		if (by_user)
			blind_fail(487);
		else
			blind.deadline = tmr_jiffies() + kEndedMs;
	}
	return false;
}

void blind_wire_sent(const uint8_t *data, size_t size)
{
	// The audio threads send their RTP through here too: only a SIP
	// request, which the SIP thread sends, may look at the record.
	if (data == nullptr || size < 7)
		return;
	const bool refer = std::memcmp(data, "REFER ", 6) == 0;
	const bool notify_sent = std::memcmp(data, "NOTIFY ", 7) == 0;
	if ((!refer && !notify_sent) || blind.dialog == nullptr)
		return;
	// A NOTIFY is of interest only on the transferred side and until the final one has been seen.
	const bool notify = notify_sent && blind.direction == 2 &&
			    !blind.final_notify_sent;
	if (!refer && !notify)
		return;
	// The decoded message keeps a reference to its buffer, so the buffer
	// must be a counted heap object, not a view over the datagram.
	struct mbuf *mb = mbuf_alloc(size);
	if (mb == nullptr)
		return;
	struct sip_msg *msg = nullptr;
	// Writing leaves the buffer position at its end, so it must go back to 0 before decoding.
	const bool decoded = mbuf_write_mem(mb, data, size) == 0 &&
			     (mb->pos = 0, sip_msg_decode(&msg, mb) == 0);
	mem_deref(mb);
	if (!decoded)
		return;
	uint16_t status = 0;
	// A report with a status of 200 or more that really went out is the last one; provisional
	// reports leave the flag unset.
	if (notify && msg->req && sip_product_blind_validate_v1(msg) &&
	    blind_fragment(msg, &status, nullptr) && status >= 200)
		blind.final_notify_sent = true;
	if (refer && msg->req && sip_product_blind_validate_v1(msg)) {
		const struct sip_hdr *h = sip_msg_hdr(msg, SIP_HDR_REFER_TO);
		struct sip_addr addr;
		if (h != nullptr && sip_addr_decode(&addr, &h->val) == 0)
			blind_uri_categories(addr.auri.p, addr.auri.l, "TX");
	}
	mem_deref(msg);
}

extern "C" bool sip_product_blind_method_v1(const char *method,
					    int method_length)
{
	if (method == nullptr)
		return false;
	// A negative length means the method name is terminated by a NUL.
	const size_t n = method_length < 0 ? std::strlen(method)
					   : static_cast<size_t>(method_length);
	const std::string_view m(method, n);
	// Every seven-letter method is settled here, which in effect means OPTIONS, since it does not
	// depend on a transfer. The others below need a live dialog.
	if (n == 7)
		return m == "OPTIONS" && media_watchdog_probe_allowed();
	if (blind.stopping || blind.dialog == nullptr)
		return false;
	if (m == "REFER" || m == "NOTIFY")
		return true;
	return m == "SUBSCRIBE" && blind.direction == 1 && blind.cancel_pending;
}

extern "C" bool sip_product_blind_receive_v1(const struct sip_msg *msg)
{
	// The request's method must equal the one in its CSeq; pl_cmp returns nonzero when they
	// differ.
	if (msg == nullptr || !msg->req || pl_cmp(&msg->met, &msg->cseq.met))
		return false;
	const bool body = msg->mb != nullptr && mbuf_get_left(msg->mb) > 0;
	const size_t body_size = msg->mb != nullptr ? mbuf_get_left(msg->mb)
						    : 0;
	const uint32_t ctypes = sip_msg_hdr_count(msg, SIP_HDR_CONTENT_TYPE);
	int method = -1;
	if (pl_strcmp(&msg->met, "INVITE") == 0) {
		// Only an INVITE outside any dialog, so without a To tag, that carries exactly one
		// Content-Type, SDP, and a body qualifies.
		if (sip_msg_hdr_count(msg, SIP_HDR_REPLACES) > 0 &&
		    !pl_isset(&msg->to.tag) && ctypes == 1 &&
		    msg_ctype_cmp(&msg->ctyp, "application", "sdp") && body)
			method = 3;
	}
	else if (pl_strcmp(&msg->met, "REFER") == 0) {
		if (!body && ctypes == 0)
			method = 1;
	}
	else if (pl_strcmp(&msg->met, "SUBSCRIBE") == 0) {
		if (pl_isset(&msg->to.tag) && blind_event_refer(msg, nullptr) &&
		    !body && ctypes == 0)
			method = 2;
	}
	else if (pl_strcmp(&msg->met, "NOTIFY") == 0) {
		if (pl_isset(&msg->to.tag) && blind_event_refer(msg, nullptr) &&
		    body_size <= 4096)
			method = 0;
	}
	if (method < 0 || msg->callid.l >= 256 || msg->via.branch.l >= 128 ||
	    !printable(&msg->callid) || !printable(&msg->via.branch))
		return false;
	// Recorded so that validate_response can later approve our answer to exactly this request.
	reply_record(msg, method);
	return true;
}

extern "C" bool sip_product_blind_validate_v1(const struct sip_msg *msg)
{
	if (msg == nullptr)
		return false;
	return msg->req ? validate_request(msg) : validate_response(msg);
}

// Only queues the start and touches nothing but the shared blocks, so it need not run on the
// worker. -1 is a bad argument, -12 means a transfer or consultation is busy, and 0 means queued;
// success or failure then appears in the snapshot.
extern "C" int sip_core_baresip_blind_start(uint64_t generation,
					    uint64_t call_id,
					    const uint8_t *target,
					    uint32_t size)
{
	if (generation == 0 || call_id == 0 || target == nullptr ||
	    !blind_number(std::string_view(
		    reinterpret_cast<const char *>(target), size)))
		return -1;
	std::lock_guard<std::mutex> g(blind_lock);
	if (blind_shared.queued || blind_shared.media_busy)
		return -12;
	const uint32_t phase = get32(blind_shared.snapshot + 12);
	if (phase == 1 || phase == 2)
		return -12;
	{
		std::lock_guard<std::mutex> c(consult_lock);
		const uint32_t cphase = get32(consult_shared.snapshot + 8);
		const uint32_t cflags = get32(consult_shared.snapshot + 20);
		if (consult_shared.command != 0 ||
		    (cphase >= 1 && cphase <= 10) ||
		    (cphase == 15 && (cflags & 0x21) != 0))
			return -12;
	}
	std::memcpy(blind_shared.pending, target, size);
	blind_shared.pending[size] = '\0';
	blind_shared.generation = generation;
	blind_shared.call_id = call_id;
	blind_shared.queued = true;
	return 0;
}

// Queues a cancel for the transfer the caller saw in the snapshot. Every refusal is -3: ids that
// no longer match, no running transfer of our own, flags other than 1, or a cancel already
// waiting.
extern "C" int sip_core_baresip_blind_cancel(uint64_t generation,
					     uint64_t call_id,
					     uint64_t transfer_id)
{
	if (generation == 0 || call_id == 0 || transfer_id == 0)
		return -3;
	std::lock_guard<std::mutex> g(blind_lock);
	const uint8_t *s = blind_shared.snapshot;
	const uint32_t phase = get32(s + 12);
	if (s[0] == 0 || get32(s + 8) != 1 || (phase != 1 && phase != 2) ||
	    get32(s + 20) != 1 || blind_shared.cancel_id != 0 ||
	    get64(s + 32) != transfer_id || get64(s + 40) != generation ||
	    get64(s + 48) != call_id)
		return -3;
	blind_shared.cancel_id = transfer_id;
	return 0;
}

extern "C" void sip_core_baresip_blind_snapshot(uint8_t *out)
{
	if (out == nullptr)
		return;
	std::lock_guard<std::mutex> g(blind_lock);
	std::memcpy(out, blind_shared.snapshot, 256);
	// Byte 0 is the low byte of the magic number and nonzero in any built snapshot, so 0 means
	// none was built since the last wipe. The reader then gets a valid header with revision and
	// phase 0.
	if (out[0] == 0) {
		std::memset(out, 0, 256);
		put32(out, kMagic);
		put16(out + 4, 1);
		put16(out + 6, 256);
	}
}

// Java and the attach wipe the published snapshots together.
void blind_snapshots_wipe()
{
	{
		// The transfer and revision counters are not reset, so numbers handed out after a wipe
		// still differ from those before it.
		std::lock_guard<std::mutex> g(blind_lock);
		std::memset(blind_shared.snapshot, 0,
			    sizeof(blind_shared.snapshot));
		blind_shared.generation = 0;
		blind_shared.call_id = 0;
		blind_shared.pending[0] = '\0';
		blind_shared.queued = false;
		std::lock_guard<std::mutex> c(consult_lock);
		std::memset(consult_shared.snapshot, 0,
			    sizeof(consult_shared.snapshot));
		consult_shared.command = 0;
		consult_shared.generation = 0;
		consult_shared.call_id = 0;
		consult_shared.id = 0;
		consult_shared.target[0] = '\0';
	}
}
