/*
 * Strict parser of a call datagram.
 *
 * The call transmit gate reads the exact bytes about to be sent and
 * admits only the one plain form the call's own requests take: no
 * authentication, no extensions, each identity header once, written in
 * full, with the body exactly as long as announced.
 */
#include <string.h>
#include <strings.h>
#include "sip.h"

/* These values index both the known table and the per-header counters, so a new header goes before
   H_COUNT and needs a table row and a case in header(). */
enum hdr_id {
	H_VIA,
	H_FROM,
	H_TO,
	H_CALLID,
	H_CSEQ,
	H_CLEN,
	H_CTYPE,
	H_MAXFWD,
	H_COUNT
};

static const struct {
	const char *full;
	/* Zero marks a header with no short form; header() tests for it before comparing. */
	char compact;
} known[H_COUNT] = {
	[H_VIA] = {"Via", 'v'},
	[H_FROM] = {"From", 'f'},
	[H_TO] = {"To", 't'},
	[H_CALLID] = {"Call-ID", 'i'},
	[H_CSEQ] = {"CSeq", 0},
	[H_CLEN] = {"Content-Length", 'l'},
	[H_CTYPE] = {"Content-Type", 'c'},
	[H_MAXFWD] = {"Max-Forwards", 0},
};

/* Never part of a call datagram, whatever their spelling; "k" is the
 * compact form of Supported. */
static const char *const refused[] = {"Authorization", "Proxy-Authorization",
				      "Require",       "Proxy-Require",
				      "Supported",     "k"};

static bool visible(uint8_t c)
{
	return c > 0x20 && c < 0x7f;
}

/* An empty range passes, even with a null pointer, so callers that need content check the length
   themselves. Space, control bytes and bytes from 0x7f up fail. */
bool product_call_tx_visible(const uint8_t *p, size_t n)
{
	if (!p && n)
		return false;

	for (size_t i = 0; i < n; i++) {
		if (!visible(p[i]))
			return false;
	}

	return true;
}

static bool name_is(const uint8_t *p, size_t n, const char *name)
{
	return strlen(name) == n && 0 == strncasecmp((const char *)p, name, n);
}

static bool has_byte(const uint8_t *p, size_t n, uint8_t c)
{
	return n && memchr(p, c, n) != NULL;
}

/* Decimal without leading zeros (a lone "0" only when zero_ok), at most
 * max. */
static bool decimal(const uint8_t *p, size_t n, uint64_t max, bool zero_ok,
		    uint64_t *out)
{
	uint64_t v = 0;

	/* Twenty digits is the length of the largest 64-bit value. */
	if (!n || n > 20)
		return false;
	if (p[0] == '0' && (n > 1 || !zero_ok))
		return false;

	for (size_t i = 0; i < n; i++) {
		if (p[i] < '0' || p[i] > '9')
			return false;
		/* Tests before multiplying, so v can neither pass max nor wrap. With max 255 and v 25, a
		   next digit 5 gives 250 / 10 = 25 and is accepted, while 6 gives 249 / 10 = 24 and is
		   refused. The subtraction needs max to be at least 9. */
		if (v > (max - (uint64_t)(p[i] - '0')) / 10)
			return false;
		v = v * 10 + (uint64_t)(p[i] - '0');
	}

	*out = v;

	return true;
}

/*
 * Looks for parameter `name` in ";a=b;c=d".  A parameter found without
 * case must be written exactly as asked, once, with '=' and a non-empty
 * value.  A missing parameter is fine unless required.
 */
static bool param(const uint8_t *p, size_t n, const char *name, bool required,
		  struct product_call_tx_bytes *val)
{
	const size_t nl = strlen(name);
	size_t i = 0;
	int count = 0;

	val->p = NULL;
	val->n = 0;

	while (i < n) {
		size_t s, e, eq;

		/* The scan below stops on a semicolon or at the end, so this can fail only on the first
		   byte, when something else precedes the parameters. */
		if (p[i] != ';')
			return false;
		s = ++i;
		while (i < n && p[i] != ';')
			++i;
		e = i;

		while (s < e && p[s] == ' ')
			++s;
		while (e > s && p[e - 1] == ' ')
			--e;

		eq = s;
		while (eq < e && p[eq] != '=')
			++eq;

		/* Other parameters are skipped without a check of their values. */
		if (eq - s != nl ||
		    strncasecmp((const char *)p + s, name, nl) != 0)
			continue;

		/* For "tag", this refuses a second tag, "TAG=x", a bare ";tag" and an empty ";tag=". A
		   found value is therefore never empty, and a zero length in val means absent. */
		if (++count > 1 || memcmp(p + s, name, nl) != 0 || eq >= e ||
		    eq + 1 >= e)
			return false;

		val->p = p + eq + 1;
		val->n = e - eq - 1;
	}

	return count == 1 || (!required && count == 0);
}

/* name-addr with '>' and parameters after it; tag required or not */
static bool addr_value(const uint8_t *p, size_t n, bool tag_required,
		       struct product_call_tx_bytes *tag)
{
	const uint8_t *lt, *gt;
	size_t rest;

	/* A comma could join several addresses in one header line, which the count in header() would
	   not notice. */
	if (has_byte(p, n, ','))
		return false;

	lt = memchr(p, '<', n);
	if (!lt)
		return false;
	gt = memchr(lt, '>', n - (size_t)(lt - p));
	/* The distance is 1 for "<>", so at least one byte must stand between the brackets. */
	if (!gt || gt - lt < 2)
		return false;

	rest = n - (size_t)(gt + 1 - p);

	if (!param(gt + 1, rest, "tag", tag_required, tag))
		return false;

	return tag->n == 0 || (tag->n <= SIP_PRODUCT_CALL_TX_TAG_MAX &&
			       product_call_tx_visible(tag->p, tag->n));
}

static bool via_value(const uint8_t *p, size_t n,
		      struct product_call_tx_bytes *branch)
{
	static const char pfx[] = "SIP/2.0/UDP ";
	const size_t pl = sizeof(pfx) - 1;
	const uint8_t *semi;

	if (n <= pl || memcmp(p, pfx, pl) != 0 || has_byte(p, n, ','))
		return false;

	semi = memchr(p + pl, ';', n - pl);
	if (!semi || semi == p + pl)
		return false;

	if (!param(semi, n - (size_t)(semi - p), "branch", true, branch))
		return false;

	/* Seven bytes are the fixed prefix that RFC 3261 gives branches, so a length of 8 demands at
	   least one byte of its own. The length test also keeps memcmp in bounds. */
	return branch->n >= 8 && branch->n <= SIP_PRODUCT_CALL_TX_BRANCH_MAX &&
	       0 == memcmp(branch->p, "z9hG4bK", 7) &&
	       product_call_tx_visible(branch->p, branch->n);
}

/* Splits "314 INVITE" into the number 314 and the method "INVITE". Zero and leading zeros are
   refused, and the method runs to the end of the value, so a further word fails on its space. */
static bool cseq_value(const uint8_t *p, size_t n, uint32_t *num,
		       struct product_call_tx_bytes *met)
{
	size_t i = 0;
	uint64_t v;

	while (i < n && p[i] >= '0' && p[i] <= '9')
		++i;
	if (!decimal(p, i, UINT32_MAX, false, &v))
		return false;
	if (i >= n || p[i] != ' ')
		return false;
	while (i < n && p[i] == ' ')
		++i;
	if (i >= n || !product_call_tx_visible(p + i, n - i))
		return false;

	*num = (uint32_t)v;
	met->p = p + i;
	met->n = n - i;

	return true;
}

/* Checks one line without its CRLF and stores what it finds in the view as pointers into the
   caller's buffer. Returns 0 or EBADMSG. */
static int header(struct product_call_tx_wire_view *v, unsigned count[],
		  const uint8_t *p, size_t n, uint64_t *clen)
{
	const uint8_t *name = p, *val;
	size_t nl = 0, vl;
	uint64_t num;
	int id = -1;

	while (nl < n && ((p[nl] >= 'A' && p[nl] <= 'Z') ||
			  (p[nl] >= 'a' && p[nl] <= 'z') ||
			  (p[nl] >= '0' && p[nl] <= '9') || p[nl] == '-'))
		++nl;
	/* A line starting with a space, as a folded continuation does, has an empty name and fails
	   here, as does a space before the colon. */
	if (!nl || nl >= n || p[nl] != ':')
		return EBADMSG;

	val = p + nl + 1;
	vl = n - nl - 1;
	while (vl && *val == ' ') {
		++val;
		--vl;
	}
	while (vl && val[vl - 1] == ' ')
		--vl;
	if (!vl)
		return EBADMSG;

	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		if (name_is(name, nl, refused[i]))
			return EBADMSG;
	}

	for (int i = 0; i < H_COUNT; i++) {
		/* Matching is loose on purpose: "v" or "via" must be recognised as Via so that the exact
		   comparison below can refuse it. With an exact match here, such a line would pass as an
		   unknown header and escape the count. */
		if (name_is(name, nl, known[i].full) ||
		    (nl == 1 && known[i].compact &&
		     (name[0] | 0x20) == known[i].compact)) {
			id = i;
			break;
		}
	}
	if (id < 0)
		return 0; /* passes unexamined */

	if (nl != strlen(known[id].full) || memcmp(name, known[id].full, nl))
		return EBADMSG;
	if (++count[id] > 1)
		return EBADMSG;

	switch (id) {
	case H_VIA:
		return via_value(val, vl, &v->via_branch) ? 0 : EBADMSG;

	case H_FROM:
		return addr_value(val, vl, true, &v->from_tag) ? 0 : EBADMSG;

	case H_TO:
		return addr_value(val, vl, false, &v->to_tag) ? 0 : EBADMSG;

	case H_CALLID:
		if (has_byte(val, vl, ',') || !product_call_tx_visible(val, vl))
			return EBADMSG;
		v->call_id.p = val;
		v->call_id.n = vl;
		return 0;

	case H_CSEQ:
		return cseq_value(val, vl, &v->cseq, &v->cseq_method) ? 0
								      : EBADMSG;

	case H_CLEN:
		/* Zero is accepted for a message without a body. */
		return decimal(val, vl, SIP_PRODUCT_TX_MESSAGE_MAX, true, clen)
			       ? 0
			       : EBADMSG;

	case H_CTYPE:
		if (vl != 15 || memcmp(val, "application/sdp", 15))
			return EBADMSG;
		v->content_type_sdp = true;
		return 0;

	/* Accepts 1 to 255; the number itself is not kept. */
	case H_MAXFWD:
		return decimal(val, vl, 255, false, &num) ? 0 : EBADMSG;

	default:
		return EBADMSG;
	}
}

/* On success the view points into buf, which must outlive it. A failure may leave the view partly
   filled, so use it only after a return of 0. EINVAL means a null view; other refusals give
   EBADMSG. */
int product_call_tx_wire_parse(const uint8_t *buf, size_t n,
			       struct product_call_tx_wire_view *v)
{
	static const char ver[] = " SIP/2.0";
	unsigned count[H_COUNT] = {0};
	const uint8_t *p, *end, *sp, *eol;
	uint64_t clen = 0;
	int err;

	if (!v)
		return EINVAL;

	memset(v, 0, sizeof(*v));

	if (!buf || n < 1 || n > SIP_PRODUCT_TX_MESSAGE_MAX)
		return EBADMSG;

	if (!sip_product_tx_wire_form_ok(buf, n))
		return EBADMSG;

	/* HTAB is allowed by the general line rules, not here. */
	for (size_t i = 0; i < n; i++) {
		/* This covers the body too. Bytes from 0x80 up pass here and are refused later just in the
		   fields that must be visible ASCII. */
		if ((buf[i] < 0x20 && buf[i] != '\r' && buf[i] != '\n') ||
		    buf[i] == 0x7f)
			return EBADMSG;
	}

	end = buf + n;
	eol = memchr(buf, '\r', n);
	if (!eol)
		return EBADMSG;

	/* Request line: METHOD SP Request-URI " SIP/2.0" CRLF */
	sp = memchr(buf, ' ', (size_t)(eol - buf));
	if (!sp || sp == buf ||
	    !product_call_tx_visible(buf, (size_t)(sp - buf)))
		return EBADMSG;
	v->method.p = buf;
	v->method.n = (size_t)(sp - buf);

	p = sp + 1;
	sp = memchr(p, ' ', (size_t)(eol - p));
	if (!sp)
		return EBADMSG;
	v->request_uri.p = p;
	v->request_uri.n = (size_t)(sp - p);
	/* The length test comes first so that four bytes exist to compare. The scheme must be
	   lowercase. */
	if (v->request_uri.n <= 3 || memcmp(p, "sip:", 4) ||
	    !product_call_tx_visible(p, v->request_uri.n))
		return EBADMSG;
	/* The rest of the line, from the second space, must be exactly these eight bytes, so trailing
	   text or a third word fails. */
	if ((size_t)(eol - sp) != sizeof(ver) - 1 ||
	    memcmp(sp, ver, sizeof(ver) - 1))
		return EBADMSG;

	/* Header lines up to the empty line */
	p = eol + 2;
	for (;;) {
		/* The data ended before an empty line closed the headers. */
		if (p >= end)
			return EBADMSG;

		eol = memchr(p, '\r', (size_t)(end - p));
		if (!eol)
			return EBADMSG;

		if (eol == p) {
			p += 2;
			break;
		}

		err = header(v, count, p, (size_t)(eol - p), &clen);
		if (err)
			return err;

		p = eol + 2;
	}

	/* header() has already refused repeats, so this finds missing headers. Content-Type may be
	   absent, leaving content_type_sdp false. The checks below depend on this one: it ensures that
	   clen and cseq_method were really set. */
	for (int i = 0; i < H_COUNT; i++) {
		if (i != H_CTYPE && count[i] != 1)
			return EBADMSG;
	}

	v->body_offset = (size_t)(p - buf);
	v->body_size = n - v->body_offset;
	v->body = p;

	/* Both a short and an overlong body fail: an announced 120 needs exactly 120 bytes after the
	   empty line. */
	if (clen != v->body_size)
		return EBADMSG;

	if (v->cseq_method.n != v->method.n ||
	    memcmp(v->cseq_method.p, v->method.p, v->method.n))
		return EBADMSG;

	return 0;
}
