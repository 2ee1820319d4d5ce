/*
 * Plain initial INVITE: the one incoming request form that the product's
 * session listener may take on without a feature claiming it.  The check
 * works on the decoded message and on the exact datagram it came from,
 * so that nothing the decoder tolerated (folded or repeated headers,
 * comma lists, compact names mixed with full ones, stray bytes) slips
 * through.
 */
#include <string.h>
#include <strings.h>
#include "sip.h"
#include "sip_util.h"

/* Classifies one decoded request as a plain initial INVITE or rejects it, in ordered groups of
   checks where the first failure ends the work. The decoded fields are compared with the raw
   bytes, or decoded a second time, so that both views must agree. The order matters: slices are
   shown to lie in the header block before the line checks read around them, and the once-only
   headers are counted before later steps use their pointers without a null test. The input is only
   read and no state is kept between calls. */
static bool pl_eq(const struct pl *a, const struct pl *b)
{
	/* Two empty slices are equal whatever their pointers, and memcmp is not reached with a null
	   pointer. */
	return a->l == b->l && (a->l == 0 || 0 == memcmp(a->p, b->p, a->l));
}

static bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

static bool inside(const struct pl *pl, const uint8_t *lo, const uint8_t *hi)
{
	const uint8_t *p = (const uint8_t *)pl->p;

	/* An empty slice may have no pointer at all, or stand at any position up to and including hi,
	   since it covers no byte. */
	if (!pl->l)
		return !p || (p >= lo && p <= hi);

	return p && p >= lo && p + pl->l <= hi;
}

/* Refuses blanks, control bytes and bytes above 0x7e; an empty slice passes. */
static bool visible(const struct pl *pl)
{
	for (size_t i = 0; i < pl->l; i++) {
		const uint8_t c = (uint8_t)pl->p[i];

		if (c < 0x21 || c > 0x7e)
			return false;
	}

	return true;
}

static bool has_byte(const struct pl *pl, char c)
{
	return pl->l && memchr(pl->p, c, pl->l) != NULL;
}

/* A decimal number without leading zero that fits 32 bits */
static bool u32_strict(const char *p, size_t l, uint32_t *v)
{
	uint64_t n = 0;

	/* Ten digits are enough for UINT32_MAX, and the cap keeps n far below the 64-bit limit. "70"
	   gives 70 and "0" gives 0, but "070" is refused, as is 4294967296 by the range test below. */
	if (!l || l > 10 || (p[0] == '0' && l > 1))
		return false;

	for (size_t i = 0; i < l; i++) {
		if (p[i] < '0' || p[i] > '9')
			return false;
		n = n * 10 + (uint64_t)(p[i] - '0');
	}

	if (n > UINT32_MAX)
		return false;

	*v = (uint32_t)n;
	return true;
}

static bool name_chars_ok(const struct pl *name)
{
	if (!name->l)
		return false;

	for (size_t i = 0; i < name->l; i++) {
		const char c = name->p[i];

		if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
		      (c >= '0' && c <= '9') || c == '-'))
			return false;
	}

	return true;
}

static bool name_forbidden(const struct pl *name)
{
	/* "r" and "b" are the compact forms of Refer-To and Referred-By, so the short spelling is no
	   way around the list. The comparison ignores case. */
	static const char *names[] = {"b",
				      "r",
				      "Replaces",
				      "Join",
				      "Target-Dialog",
				      "In-Reply-To",
				      "Refer-To",
				      "Referred-By",
				      "Refer-Sub",
				      "Require",
				      "Proxy-Require",
				      "Record-Route",
				      "Route"};

	for (size_t i = 0; i < ARRAY_SIZE(names); i++) {
		if (0 == pl_strcasecmp(name, names[i]))
			return true;
	}

	return false;
}

/* The header kinds that must appear exactly once, full and compact name */
static const struct {
	/* The id is the decoder's view of the header and the two names are its spelling; step 6 counts
	   by both. */
	enum sip_hdrid id;
	const char *name;
	const char *compact;
} once[] = {
	{SIP_HDR_TO, "To", "t"},
	{SIP_HDR_FROM, "From", "f"},
	{SIP_HDR_CALL_ID, "Call-ID", "i"},
	{SIP_HDR_CSEQ, "CSeq", NULL},
	{SIP_HDR_CONTACT, "Contact", "m"},
	{SIP_HDR_CONTENT_TYPE, "Content-Type", "c"},
	{SIP_HDR_CONTENT_LENGTH, "Content-Length", "l"},
	{SIP_HDR_MAX_FORWARDS, "Max-Forwards", NULL},
};

static bool named(const struct pl *name, const char *full, const char *compact)
{
	return 0 == pl_strcasecmp(name, full) ||
	       (compact && 0 == pl_strcasecmp(name, compact));
}

/* The one line of a header, written plainly: "name:", blanks, value,
 * blanks, CR LF, starting at the beginning of a line. */
static bool line_plain(const struct sip_hdr *hdr, const uint8_t *wire,
		       const uint8_t *hdr_end)
{
	const char *p = hdr->name.p + hdr->name.l;
	/* A header without a value pointer is treated as empty right after the colon, so the blank
	   scan starts and ends there. */
	const char *v = hdr->val.p ? hdr->val.p : p + 1;
	const char *end = (const char *)hdr_end;

	/* Reading the byte before the name is in bounds because the name was shown to lie inside the
	   datagram and does not start at its first byte. */
	if ((const uint8_t *)hdr->name.p != wire && hdr->name.p[-1] != '\n')
		return false;

	if (p >= end || *p != ':')
		return false;

	/* Only blanks may stand between colon and value. A later value of a comma list fails here, as
	   the earlier value lies in between. */
	for (++p; p < v; p++) {
		if (!is_blank(*p))
			return false;
	}

	p = v + hdr->val.l;
	while (p < end && is_blank(*p))
		++p;

	return p + 1 < end && p[0] == '\r' && p[1] == '\n';
}

/* Matches on the spelling, not on the decoder's id, and returns NULL with a count of 0 when
   nothing matches. */
static const struct sip_hdr *first_named(const struct sip_msg *msg,
					 const char *full, const char *compact,
					 uint32_t *count)
{
	const struct sip_hdr *first = NULL;
	struct le *le;

	*count = 0;
	for (le = list_head(&msg->hdrl); le; le = le->next) {
		const struct sip_hdr *hdr = le->data;

		if (!named(&hdr->name, full, compact))
			continue;

		if (!first)
			first = hdr;
		++*count;
	}

	return first;
}

/* How many times a parameter called name appears in a parameter list */
static uint32_t param_count(const struct pl *params, const char *name)
{
	const char *p = params->p, *end = params->p + params->l;
	const size_t len = strlen(name);
	uint32_t n = 0;

	while (p && p < end) {
		const char *s;

		/* Names are looked for only after a semicolon, and the whole name must match, ignoring
		   case: ";branch=a;BRANCH=b" counts 2 for "branch", while ";branchx=a" counts 0. */
		if (*p++ != ';')
			continue;

		while (p < end && is_blank(*p))
			++p;
		s = p;
		while (p < end && *p != '=' && *p != ';' && !is_blank(*p))
			++p;

		if ((size_t)(p - s) == len && 0 == strncasecmp(s, name, len))
			++n;
	}

	return n;
}

/* Decodes the top Via again and requires the same branch, sent-by and transport as the message
   already holds, so later users of msg->via work with what is on the wire. */
static bool via_ok(const struct sip_msg *msg)
{
	const struct sip_hdr *top;
	struct sip_via via;
	const struct pl *br;

	top = sip_msg_hdr(msg, SIP_HDR_VIA);
	if (!top || sip_via_decode(&via, &top->val))
		return false;

	br = &via.branch;
	/* Seven bytes are the RFC 3261 magic cookie, and a length of at least 8 demands something
	   after it. */
	if (br->l < 8 || strncmp(br->p, "z9hG4bK", 7))
		return false;

	if (param_count(&via.params, "branch") != 1 || via.tp != SIP_TRANSP_UDP)
		return false;

	return pl_eq(&via.branch, &msg->via.branch) &&
	       pl_eq(&via.sentby, &msg->via.sentby) && via.tp == msg->via.tp;
}

/* Decodes the header afresh and compares URI and parameters byte for byte with the copy stored in
   the message. */
static bool addr_same(const struct sip_msg *msg, enum sip_hdrid id,
		      const struct sip_taddr *own)
{
	const struct sip_hdr *hdr = sip_msg_hdr(msg, id);
	struct sip_addr addr;

	if (!hdr || sip_addr_decode(&addr, &hdr->val))
		return false;

	return pl_eq(&addr.auri, &own->auri) &&
	       pl_eq(&addr.params, &own->params);
}

/* Counts a URI parameter and leaves the value of its last occurrence in last. A parameter without
   "=" is counted with an empty value; with no match last is untouched, so the caller must look at
   n first. The return value carries no information. */
static bool uri_param_count(const struct pl *params, const char *name,
			    uint32_t *n, struct pl *last)
{
	const char *p = params->p, *end = params->p + params->l;
	const size_t len = strlen(name);

	*n = 0;
	while (p && p < end) {
		const char *s, *e;

		if (*p++ != ';')
			continue;

		s = p;
		while (p < end && *p != '=' && *p != ';')
			++p;
		e = p;

		if ((size_t)(e - s) == len && 0 == strncasecmp(s, name, len)) {
			++*n;
			last->p = NULL;
			last->l = 0;
			if (p < end && *p == '=') {
				last->p = ++p;
				while (p < end && *p != ';')
					++p;
				last->l = (size_t)(p - last->p);
			}
		}
	}

	return true;
}

static bool contact_ok(const struct sip_msg *msg)
{
	const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_CONTACT);
	struct sip_addr addr;
	struct pl tval = PL_INIT;
	uint32_t n;

	if (!hdr || sip_addr_decode(&addr, &hdr->val))
		return false;

	if (pl_strcasecmp(&addr.uri.scheme, "sip"))
		return false;
	if (!pl_isset(&addr.uri.user) || !pl_isset(&addr.uri.host))
		return false;
	/* URI headers are refused twice, by the decoded field and by a raw search for the question
	   mark. */
	if (pl_isset(&addr.uri.headers) || has_byte(&addr.auri, '?'))
		return false;
	if (!visible(&addr.uri.params) || !visible(&addr.params))
		return false;

	(void)uri_param_count(&addr.uri.params, "maddr", &n, &tval);
	if (n)
		return false;
	(void)uri_param_count(&addr.uri.params, "method", &n, &tval);
	if (n)
		return false;
	(void)uri_param_count(&addr.uri.params, "transport", &n, &tval);
	/* An absent transport is fine. A single one must be "udp" in any case, so a bare ";transport"
	   with its empty value is refused. */
	if (n > 1 || (n == 1 && pl_strcasecmp(&tval, "udp")))
		return false;

	return true;
}

/* Takes exactly number, blanks, INVITE. With "314 INVITE" the digit scan stops after three bytes,
   314 must equal the decoded number, and the six bytes left must be the method in capitals with
   nothing after it. */
static bool cseq_ok(const struct sip_msg *msg, const struct sip_hdr *hdr)
{
	const char *p = hdr->val.p, *end = hdr->val.p + hdr->val.l;
	const char *s = p;
	uint32_t num;

	while (p < end && *p >= '0' && *p <= '9')
		++p;

	if (!u32_strict(s, (size_t)(p - s), &num) || num != msg->cseq.num)
		return false;

	if (p >= end || !is_blank(*p))
		return false;
	while (p < end && is_blank(*p))
		++p;

	return end - p == 6 && 0 == memcmp(p, "INVITE", 6);
}

enum sip_product_uas_candidate_v1 sip_product_uas_candidate_classify_v1(
	const struct sip_msg *msg, const uint8_t *wire, size_t wire_size)
{
	const enum sip_product_uas_candidate_v1 reject =
		SIP_PRODUCT_UAS_CANDIDATE_REJECT;
	const uint8_t *hdr_end = NULL;
	const struct sip_hdr *hdr;
	size_t body, lead;
	struct le *le;
	uint32_t n, v;

	/* 1: the datagram and the message kind */
	if (!msg || !wire || wire_size < 1 ||
	    wire_size > SIP_PRODUCT_TX_MESSAGE_MAX)
		return reject;
	if (!sip_product_tx_wire_form_ok(wire, wire_size))
		return reject;
	if (!msg->req || msg->tp != SIP_TRANSP_UDP ||
	    msg->via.tp != SIP_TRANSP_UDP)
		return reject;
	if (!pl_is(&msg->met, "INVITE") || !pl_is(&msg->cseq.met, "INVITE") ||
	    !pl_is(&msg->ver, "SIP/2.0"))
		return reject;

	/* 2: addresses and identifiers */
	if (pl_strcasecmp(&msg->uri.scheme, "sip") ||
	    !pl_isset(&msg->uri.user) || !pl_isset(&msg->uri.host) ||
	    pl_isset(&msg->uri.headers))
		return reject;
	if (!pl_isset(&msg->to.auri) || !pl_isset(&msg->from.auri) ||
	    !pl_isset(&msg->from.tag) || !pl_isset(&msg->callid) ||
	    !pl_isset(&msg->via.branch))
		return reject;

	/* 3: this very datagram, a header block and a body */
	for (size_t i = 0; i + 3 < wire_size; i++) {
		/* The first empty line ends the header block; hdr_end points just past it, at the first
		   body byte. */
		if (!memcmp(wire + i, "\r\n\r\n", 4)) {
			hdr_end = wire + i + 4;
			break;
		}
	}
	/* A datagram that ends with the empty line has no body and is refused. */
	if (!hdr_end || hdr_end >= wire + wire_size)
		return reject;

	body = (size_t)(wire + wire_size - hdr_end);
	/* The message buffer must be positioned at this same address, not at an equal copy, with the
	   same number of bytes left. This ties the decoded message to wire, and the pointer
	   comparisons below depend on it. */
	if (!msg->mb || mbuf_buf(msg->mb) != hdr_end ||
	    mbuf_get_left(msg->mb) != body)
		return reject;

	if (!inside(&msg->met, wire, hdr_end) ||
	    !inside(&msg->ruri, wire, hdr_end) ||
	    !inside(&msg->ver, wire, hdr_end))
		return reject;

	for (le = list_head(&msg->hdrl); le; le = le->next) {
		hdr = le->data;

		if (!inside(&hdr->name, wire, hdr_end) ||
		    !inside(&hdr->val, wire, hdr_end))
			return reject;

		/* 4: plain names, nothing that joins, replaces or routes */
		if (!name_chars_ok(&hdr->name) || name_forbidden(&hdr->name))
			return reject;
	}

	/* 5: the request line as decoded */
	if (has_byte(&msg->ruri, '?'))
		return reject;
	/* 7 is the length of "INVITE " and 10 that of " SIP/2.0" with its line end. A URI of 15 bytes
	   gives 32, which must fit the header block before the comparisons read that far. */
	lead = 7 + msg->ruri.l + 10;
	if (lead > (size_t)(hdr_end - wire) || memcmp(wire, "INVITE ", 7) ||
	    msg->ruri.p != (const char *)wire + 7 ||
	    memcmp(wire + 7 + msg->ruri.l, " SIP/2.0\r\n", 10))
		return reject;

	/* 6: the headers that appear once, each on a plain line */
	for (size_t i = 0; i < ARRAY_SIZE(once); i++) {
		hdr = first_named(msg, once[i].name, once[i].compact, &n);
		/* Both counts must be 1, so a header that the decoder and the name search see differently
		   is refused. */
		if (n != 1 || sip_msg_hdr_count(msg, once[i].id) != 1)
			return reject;
		if (!line_plain(hdr, wire, hdr_end))
			return reject;
	}

	hdr = first_named(msg, "Via", "v", &n);
	/* Via may repeat, but at least one must exist and both ways of counting must agree. */
	if (!hdr || n != sip_msg_hdr_count(msg, SIP_HDR_VIA))
		return reject;
	for (le = list_head(&msg->hdrl); le; le = le->next) {
		hdr = le->data;
		if (named(&hdr->name, "Via", "v") &&
		    !line_plain(hdr, wire, hdr_end))
			return reject;
	}

	/* 7: top Via */
	if (!via_ok(msg))
		return reject;

	/* 8: To without tag, From with one */
	if (pl_isset(&msg->to.tag) ||
	    param_count(&msg->from.params, "tag") != 1)
		return reject;
	if (!addr_same(msg, SIP_HDR_TO, &msg->to) ||
	    !addr_same(msg, SIP_HDR_FROM, &msg->from))
		return reject;

	/* 9: Contact */
	if (!contact_ok(msg))
		return reject;

	/* 10: CSeq, Max-Forwards, Content-Type, Content-Length */
	hdr = first_named(msg, "CSeq", NULL, &n);
	/* Step 6 found exactly one CSeq, so hdr is not null here; the same holds for the three headers
	   looked up below. */
	if (!cseq_ok(msg, hdr))
		return reject;

	hdr = first_named(msg, "Max-Forwards", NULL, &n);
	if (!u32_strict(hdr->val.p, hdr->val.l, &v) || v < 1 || v > 255)
		return reject;

	hdr = first_named(msg, "Content-Type", "c", &n);
	if (pl_strcasecmp(&hdr->val, "application/sdp"))
		return reject;

	hdr = first_named(msg, "Content-Length", "l", &n);
	if (!hdr->val.l)
		return reject;
	{
		size_t clen = 0;

		for (size_t i = 0; i < hdr->val.l; i++) {
			const char c = hdr->val.p[i];

			if (c < '0' || c > '9')
				return reject;
			/* Stops before the multiplication could wrap, leaving room for one more digit of up to
			   9. Leading zeros are accepted here, unlike in u32_strict. */
			if (clen > (SIZE_MAX - 9) / 10)
				return reject;
			clen = clen * 10 + (size_t)(c - '0');
		}
		/* The length must match exactly: 600 bytes received with the body starting at offset 458
		   require a value of 142. */
		if (clen != body)
			return reject;
	}

	return SIP_PRODUCT_UAS_CANDIDATE_PLAIN_INITIAL_INVITE;
}
