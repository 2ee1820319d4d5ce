// The dialog observation of the wire trace (DIALOG_WIRE lines).
//
// For up to eight dialogs per attachment it remembers the Contacts, Route
// sets, tags and CSeq numbers seen in each direction, and writes for every
// message of such a dialog only how these compare with what came before
// and with what stood before the dialog's first REFER. No value itself
// ever reaches the file; the remembered values are wiped when the trace
// is detached or attached again.
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_trace.h"
#include "sip_core_baresip_trace_state.hpp"

#include <cstdio>
#include <cstring>
#include <string_view>

#include <re.h>

namespace {

// The slot index becomes the leg letter in the written line, so eight slots give the legs A to H.
constexpr size_t kDialogSlots = 8;
constexpr size_t kTagSize = 256;
constexpr size_t kUriSize = 1024; // 1 to 1023 characters and the NUL
constexpr size_t kRouteSize = 2048;
constexpr size_t kMaxDatagram = 65535;
// These two values index the two-element arrays of a slot, so each direction has its own Contact,
// Route set and CSeq history.
constexpr int kIncoming = 0;
constexpr int kOutgoing = 1;

// What is remembered for one dialog. An all-zero record is an empty slot: callid[0] == 0 marks it
// free and the known flags start false, so clearing the bytes is a complete reset.
struct z198_dialog_categories {
	char callid[256];
	char local_tag[kTagSize];
	char remote_tag[kTagSize];
	char contact[2][kUriSize];
	// The before_ fields are filled once, at the first REFER seen in either direction, and stay
	// fixed until the wipe.
	char before_contact[2][kUriSize];
	char route[2][kRouteSize];
	char before_target[kUriSize];
	char before_next_hop[kUriSize];
	bool route_known[2];
	bool before_contact_known[2];
	bool before_target_known;
	bool before_next_hop_known;
	bool transfer;
	bool final_notify;
	// Sticky: once a value did not fit, later lines of this dialog also end in
	// BOUNDED_FIELD_OVERFLOW until the slots are wiped.
	bool overflow;
	bool tags_confirmed;
	uint32_t cseq[2];
	bool cseq_known[2];
};

z198_dialog_categories z198_dialogs[kDialogSlots];
bool z198_dialog_slots_full = false;
// Asked from observe, which runs under the trace lock, so the handler must not take that lock
// itself. While it is null, the words that need a live dialog read UNKNOWN.
z198_live_dialog_h z198_live_source = nullptr;

// The result points into the message buffer and has no terminating NUL. It is valid only as long
// as the message is, which is why anything kept longer goes through store.
std::string_view view(const struct pl &pl)
{
	return pl.p != nullptr ? std::string_view(pl.p, pl.l)
			       : std::string_view{};
}

std::string_view stored(const char *text, size_t size)
{
	return std::string_view(text, strnlen(text, size));
}

// Copies a value of 1 to size-1 bytes; false (nothing stored) otherwise.
template <size_t N>
bool store(char (&to)[N], std::string_view value)
{
	// The check comes before the clear, so a refused value leaves the one stored earlier
	// untouched.
	if (value.empty() || value.size() >= N)
		return false;
	// The copy below writes no terminator. The cleared rest of the array supplies it, and stored()
	// relies on that to find the length.
	sip_core_secure_clear(to, N);
	std::memcpy(to, value.data(), value.size());
	return true;
}

// The compare words: the current value against a remembered reference.
const char *compare(std::string_view reference, bool known,
		    std::string_view current, bool present)
{
	// Absence is tested first: a value missing from this message reads ABSENT even when no
	// reference is known either.
	if (!present)
		return "ABSENT";
	if (!known)
		return "UNKNOWN";
	return reference == current ? "SAME" : "CHANGED";
}

const char *status_word(unsigned code)
{
	if (code < 200)
		return "PROVISIONAL";
	switch (code) {
	case 200:
		return "OK";
	case 202:
		return "ACCEPTED";
	case 404:
		return "NOT_FOUND";
	case 408:
		return "TIMEOUT";
	case 481:
		return "NO_DIALOG";
	default:
		// Codes without a word of their own fall into two groups: 204 gives SUCCESS, while 302 and
		// 486 both give FAILURE.
		return code < 300 ? "SUCCESS" : "FAILURE";
	}
}

bool observed_method(std::string_view m)
{
	static constexpr std::string_view kMethods[] = {
		"INVITE", "ACK",       "BYE",	 "CANCEL",  "REFER",
		"NOTIFY", "SUBSCRIBE", "UPDATE", "OPTIONS",
	};
	for (std::string_view k : kMethods)
		if (m == k)
			return true;
	return false;
}

// The live dialog's remote target and first route, as the SIP worker
// knows them right now.
struct Live {
	// Both texts mean something only when found is true, and each only when its fits flag is true
	// as well. The sizes must match the 1024 bytes the live source writes.
	char target[kUriSize];
	char next_hop[kUriSize];
	bool found;
	bool target_fits;
	bool next_hop_fits;
};

// The status code of a message/sipfrag NOTIFY body ("SIP/2.0 ", a digit
// 1 to 6, two digits and a blank); 0 for anything else.
unsigned notify_code(const struct sip_msg *msg)
{
	if (!msg->req || pl_strcmp(&msg->met, "NOTIFY") != 0 ||
	    pl_strcasecmp(&msg->ctyp.type, "message") != 0 ||
	    pl_strcasecmp(&msg->ctyp.subtype, "sipfrag") != 0)
		return 0;
	// After decoding, the buffer position stands at the start of the body, so this view covers the
	// body and not the headers.
	const std::string_view body(
		reinterpret_cast<const char *>(mbuf_buf(msg->mb)),
		mbuf_get_left(msg->mb));
	// Twelve bytes are the 8 of the version and blank, three digits and the closing blank.
	// "SIP/2.0 200 OK" passes and yields 2 * 100 + 0 * 10 + 0 = 200. The length test must come
	// first because the later ones index up to body[11].
	if (body.size() < 12 || body.substr(0, 8) != "SIP/2.0 " ||
	    body[8] < '1' || body[8] > '6' || body[9] < '0' || body[9] > '9' ||
	    body[10] < '0' || body[10] > '9' || body[11] != ' ')
		return 0;
	return static_cast<unsigned>((body[8] - '0') * 100 +
				     (body[9] - '0') * 10 + (body[10] - '0'));
}

struct RouteSet {
	char text[kRouteSize];
	size_t length;
	bool present;
	bool overflow;
};

bool gather_route(const struct sip_hdr *hdr, const struct sip_msg *,
		  void *argument)
{
	auto *set = static_cast<RouteSet *>(argument);
	set->present = true;
	if (set->overflow)
		return false;
	// The value, its newline and a NUL must all fit. With 2000 bytes gathered, a value of 46 gives
	// 2047 and is taken, while one of 47 gives 2048 and overflows. Returning true ends the walk
	// over the headers.
	if (set->length + hdr->val.l + 1 >= sizeof(set->text)) {
		set->overflow = true;
		return true;
	}
	std::memcpy(set->text + set->length, hdr->val.p, hdr->val.l);
	set->length += hdr->val.l;
	// The newline keeps header boundaries in the comparison, so the same text split differently
	// over Route headers counts as a change.
	set->text[set->length++] = '\n';
	set->text[set->length] = '\0';
	return false;
}

struct Words {
	const char *contact_previous;
	const char *contact_before_refer;
	const char *contact_live;
};

// Step 6: the one Contact of this message against those remembered.
Words contact_words(z198_dialog_categories &d, const struct sip_msg *msg,
		    bool outgoing, const Live &live)
{
	const int dir = outgoing ? kOutgoing : kIncoming;
	// An outgoing Contact is our own address, while the live target is the remote side's, so the
	// two are not compared and the word is NA.
	const char *na_or = outgoing ? "NA" : nullptr;
	const uint32_t count = sip_msg_hdr_count(msg, SIP_HDR_CONTACT);
	if (count == 0)
		return {"ABSENT", "ABSENT", na_or ? na_or : "ABSENT"};
	struct sip_addr addr {};
	const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_CONTACT);
	// More than one Contact gives no single value to compare, so it is reported as INVALID and the
	// remembered Contact stays as it was.
	if (count > 1 || hdr == nullptr ||
	    sip_addr_decode(&addr, &hdr->val) != 0 || addr.auri.l == 0)
		return {"INVALID", "INVALID", na_or ? na_or : "INVALID"};
	const std::string_view uri = view(addr.auri);
	if (uri.size() >= kUriSize) {
		d.overflow = true;
		return {"OVERFLOW", "OVERFLOW", na_or ? na_or : "OVERFLOW"};
	}
	Words w{};
	// These words must be worked out before the store further down. Afterwards the remembered
	// Contact is this message's own and the answer would be SAME each time.
	w.contact_previous = compare(stored(d.contact[dir], kUriSize),
				     d.contact[dir][0] != '\0', uri, true);
	w.contact_before_refer =
		compare(stored(d.before_contact[dir], kUriSize),
			d.before_contact_known[dir], uri, true);
	if (outgoing)
		w.contact_live = "NA";
	else if (live.found && !live.target_fits)
		w.contact_live = "OVERFLOW";
	else
		w.contact_live = compare(stored(live.target, kUriSize),
					 live.found, uri, true);
	(void)store(d.contact[dir], uri);
	return w;
}

// Step 10: a request's CSeq number against the last of its direction.
const char *cseq_word(z198_dialog_categories &d, bool outgoing, uint32_t num)
{
	const int dir = outgoing ? kOutgoing : kIncoming;
	const char *word;
	// With 7 remembered, 7 is REPEAT, 8 is NEXT, 12 is ADVANCED and 5 is REGRESSED. REGRESSED
	// returns at once without storing, so a late or reordered request does not lower the
	// reference. An ACK or CANCEL carries its INVITE's number and so often reads REPEAT.
	if (!d.cseq_known[dir])
		word = "FIRST";
	else if (num == d.cseq[dir])
		word = "REPEAT";
	else if (num < d.cseq[dir])
		return "REGRESSED";
	else if (num == d.cseq[dir] + 1)
		word = "NEXT";
	else
		word = "ADVANCED";
	d.cseq[dir] = num;
	d.cseq_known[dir] = true;
	return word;
}

// Finds the dialog's slot; only an INVITE request opens one.
z198_dialog_categories *slot_for(std::string_view callid, bool invite_request,
				 size_t &index)
{
	for (size_t i = 0; i < kDialogSlots; ++i) {
		if (stored(z198_dialogs[i].callid, 256) == callid) {
			index = i;
			return &z198_dialogs[i];
		}
	}
	// A message that does not open a dialog, or a Call-ID that cannot be stored whole with its
	// NUL, is left out here, before the capacity line can be written.
	if (!invite_request || callid.size() >= 256)
		return nullptr;
	for (size_t i = 0; i < kDialogSlots; ++i) {
		// Slots are not released when a call ends, only by the wipe, so a leg letter keeps its
		// meaning for the whole attachment.
		if (z198_dialogs[i].callid[0] == '\0') {
			(void)store(z198_dialogs[i].callid, callid);
			index = i;
			return &z198_dialogs[i];
		}
	}
	// The flag limits the capacity line to one per attachment, however many further dialogs
	// appear.
	if (!z198_dialog_slots_full) {
		z198_dialog_slots_full = true;
		static const char kFull[] =
			"DIALOG_WIRE observation=CAPACITY_EXCEEDED\n";
		(void)z003_write_all(z003_trace_fd, kFull, sizeof(kFull) - 1);
	}
	return nullptr;
}

void observe(const struct sip_msg *msg, bool outgoing)
{
	const std::string_view callid = view(msg->callid);
	// The method is taken from CSeq because a response has no method of its own there; CSeq names
	// the request it answers.
	const std::string_view method = view(msg->cseq.met);
	// The empty Call-ID must be refused here: in slot_for it would compare equal to a free slot.
	if (callid.empty() || !observed_method(method))
		return;
	const bool request = msg->req;
	size_t index = 0;
	z198_dialog_categories *slot = slot_for(
		callid, request && pl_strcmp(&msg->met, "INVITE") == 0, index);
	if (slot == nullptr)
		return;
	z198_dialog_categories &d = *slot;

	// Step 3: tags, confirmed by the first 2xx to an INVITE.
	const bool from_is_local = outgoing == request;
	// From names the sender of the request. It is therefore local for a request we send and for a
	// response we receive, and remote in the other two cases.
	const std::string_view local =
		view(from_is_local ? msg->from.tag : msg->to.tag);
	const std::string_view remote =
		view(from_is_local ? msg->to.tag : msg->from.tag);
	// Only the first such answer sets the tags. Provisional answers, which may come from several
	// forks, do not, and a later 2xx cannot replace them, so a changed tag shows up as CHANGED.
	if (!d.tags_confirmed && !request && msg->scode >= 200 &&
	    msg->scode < 300 && method == "INVITE" && !local.empty() &&
	    !remote.empty()) {
		if (local.size() < kTagSize && remote.size() < kTagSize) {
			(void)store(d.local_tag, local);
			(void)store(d.remote_tag, remote);
			d.tags_confirmed = true;
		}
		else {
			// Neither tag is stored unless both fit, so both keep reading UNKNOWN when present.
			d.overflow = true;
		}
	}
	const char *local_word = compare(stored(d.local_tag, kTagSize),
					 d.tags_confirmed, local,
					 !local.empty());
	const char *remote_word = compare(stored(d.remote_tag, kTagSize),
					  d.tags_confirmed, remote,
					  !remote.empty());

	// Step 4: the live dialog, asked of the SIP worker only.
	Live live{};
	// The Call-ID is passed with its length because it is not NUL-terminated. The fits flags start
	// false in the zeroed struct, so a source that finds nothing leaves no usable value behind.
	if (z198_live_source != nullptr)
		live.found = z198_live_source(callid.data(), callid.size(),
					      live.target, &live.target_fits,
					      live.next_hop,
					      &live.next_hop_fits);
	const std::string_view live_target =
		live.found && live.target_fits ? stored(live.target, kUriSize)
					       : std::string_view{};

	// Step 5: the first REFER freezes what stood before it.
	if (request && method == "REFER" && !d.transfer) {
		// This has to stand before step 6: the REFER's own Contact would otherwise be stored first
		// and end up in the snapshot of what came before it.
		d.transfer = true;
		for (int i = 0; i < 2; ++i) {
			std::memcpy(d.before_contact[i], d.contact[i],
				    kUriSize);
			d.before_contact_known[i] = d.contact[i][0] != '\0';
		}
		// store refuses an empty text, so a live dialog without a target or route leaves the
		// matching known flag false.
		d.before_target_known = live.found && live.target_fits &&
					store(d.before_target, live_target);
		d.before_next_hop_known =
			live.found && live.next_hop_fits &&
			store(d.before_next_hop,
			      stored(live.next_hop, kUriSize));
	}

	// Step 6: Contact.
	const Words contact = contact_words(d, msg, outgoing, live);

	// Step 7: request URI against the other side's Contact.
	const char *ruri_contact = "NA";
	const char *ruri_before = "NA";
	const char *ruri_live = "NA";
	if (request) {
		// A request is addressed to the Contact the other side gave, so the reference is the
		// opposite direction's. Step 6 stored this message's Contact under its own direction and
		// did not disturb it.
		const int other = outgoing ? kIncoming : kOutgoing;
		const std::string_view ruri = view(msg->ruri);
		ruri_contact = compare(stored(d.contact[other], kUriSize),
				       d.contact[other][0] != '\0', ruri, true);
		ruri_before = compare(stored(d.before_contact[other], kUriSize),
				      d.before_contact_known[other], ruri,
				      true);
		if (outgoing)
			ruri_live = live.found && !live.target_fits
					    ? "OVERFLOW"
					    : compare(live_target, live.found,
						      ruri, true);
	}

	// Step 8: the live dialog against the one before the REFER.
	const char *target_word = "UNKNOWN";
	if (live.found)
		target_word =
			!live.target_fits
				? "OVERFLOW"
				: compare(stored(d.before_target, kUriSize),
					  d.before_target_known, live_target,
					  true);
	const char *next_hop_word = "UNKNOWN";
	// A missing route on either side, or a live one that did not fit, gives UNKNOWN here and not
	// CHANGED or OVERFLOW.
	if (live.found && live.next_hop_fits && live.next_hop[0] != '\0' &&
	    d.before_next_hop_known && d.before_next_hop[0] != '\0')
		next_hop_word = stored(d.before_next_hop, kUriSize) ==
						stored(live.next_hop, kUriSize)
					? "SAME"
					: "CHANGED";

	// Step 9: the Route set of a request.
	const char *route_word = "NA";
	const char *route_presence = "NA";
	if (request) {
		const int dir = outgoing ? kOutgoing : kIncoming;
		RouteSet set{};
		(void)sip_msg_hdr_apply(msg, true, SIP_HDR_ROUTE, gather_route,
					&set);
		route_presence = set.present ? "PRESENT" : "ABSENT";
		if (set.overflow) {
			route_word = "OVERFLOW";
			d.overflow = true;
		}
		else {
			// An empty set is compared like any other: if Route headers were there before and are
			// gone now, the word is CHANGED and the presence ABSENT.
			route_word = compare(
				stored(d.route[dir], kRouteSize),
				d.route_known[dir],
				std::string_view(set.text, set.length), true);
			// Until the first REFER the reference moves along with each request of this direction.
			// From the REFER on, which step 5 has already marked, it stays frozen. A direction
			// with no earlier request keeps reading UNKNOWN.
			if (!d.transfer) {
				sip_core_secure_clear(d.route[dir], kRouteSize);
				std::memcpy(d.route[dir], set.text, set.length);
				d.route_known[dir] = true;
			}
		}
		sip_core_secure_clear(&set, sizeof(set));
	}

	// Step 10: CSeq.
	const char *cseq = request ? cseq_word(d, outgoing, msg->cseq.num)
				   : "RESPONSE";

	// Step 11: NOTIFY and the transfer stage.
	const unsigned notify = notify_code(msg);
	const char *stage;
	// "SIP/2.0 100 Trying" gives 100 and leaves the stage at REFER_PENDING, while 200 or 486 ends
	// it. A further final NOTIFY reads FINAL_NOTIFY again; other messages after it read
	// AFTER_FINAL_NOTIFY.
	if (notify >= 200) {
		d.final_notify = true;
		stage = "FINAL_NOTIFY";
	}
	else if (d.final_notify) {
		stage = "AFTER_FINAL_NOTIFY";
	}
	else {
		stage = d.transfer ? "REFER_PENDING" : "BEFORE_REFER";
	}

	// Steps 12 and 13.
	const unsigned status = request ? 0u : msg->scode;
	char line[1024];
	const int n = std::snprintf(
		line, sizeof(line),
		"DIALOG_WIRE leg=%c direction=%s stage=%s method=%.*s "
		"response=%s status=%u notify_code=%u notify=%s "
		"contact_previous=%s contact_before_refer=%s contact_live=%s "
		"request_uri_contact=%s request_uri_before_refer=%s "
		"request_uri_live=%s live_target_before_refer=%s "
		"live_next_hop_before_refer=%s route_before_refer=%s "
		"route_presence=%s cseq=%s local_tag=%s remote_tag=%s "
		"observation=%s\n",
		static_cast<char>('A' + index), outgoing ? "TX" : "RX", stage,
		static_cast<int>(method.size()), method.data(),
		request ? "REQUEST" : status_word(status), status, notify,
		notify == 0 ? "NA" : status_word(notify),
		contact.contact_previous, contact.contact_before_refer,
		contact.contact_live, ruri_contact, ruri_before, ruri_live,
		target_word, next_hop_word, route_word, route_presence, cseq,
		local_word, remote_word,
		d.overflow ? "BOUNDED_FIELD_OVERFLOW" : "COMPLETE");
	// snprintf returns the length it needed, so a value at or above the buffer size means a cut
	// line. Such a line is not written, and the trace is marked failed.
	if (n < 0 || static_cast<size_t>(n) >= sizeof(line))
		z003_trace_failed = 1;
	else
		(void)z003_write_all(z003_trace_fd, line,
				     static_cast<size_t>(n));
	sip_core_secure_clear(line, sizeof(line));
	sip_core_secure_clear(&live, sizeof(live));
}

} // namespace

void z198_dialogs_wipe()
{
	sip_core_secure_clear(z198_dialogs, sizeof(z198_dialogs));
	z198_dialog_slots_full = false;
}

// The caller holds the trace lock, because observe writes through z003_write_all and changes the
// shared slots. A datagram that cannot be copied or decoded is passed over without a line.
void z198_dialog_observe(bool outgoing, const uint8_t *packet, size_t size)
{
	if (packet == nullptr || size == 0 || size > kMaxDatagram)
		return;
	struct mbuf *mb = mbuf_alloc(size);
	if (mb == nullptr)
		return;
	struct sip_msg *msg = nullptr;
	if (mbuf_write_mem(mb, packet, size) == 0) {
		// Writing moved the position to the end, and the decoder reads from the position, so it is
		// set back to the start.
		mb->pos = 0;
		if (sip_msg_decode(&msg, mb) == 0)
			observe(msg, outgoing);
	}
	// The message refers to the copied bytes, so it is released before they are wiped. It may
	// still be null here, which mem_deref accepts.
	mem_deref(msg);
	// The copy held the whole message: wipe it before it is freed.
	sip_core_secure_clear(mb->buf, mb->size);
	mem_deref(mb);
}

extern "C" void z198_live_dialog_source_set(z198_live_dialog_h source)
{
	// The lock keeps the source from being swapped while an observation is using it.
	std::lock_guard<std::mutex> lock(z003_trace_lock);
	z198_live_source = source;
}
