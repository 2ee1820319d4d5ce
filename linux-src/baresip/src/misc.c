/*
 * Small helpers: custom headers, STUN URIs, SDP media, RTP timestamps
 * and secrets.
 */
#include <string.h>
#include <strings.h>
#include "core.h"

/* Takes the address of the pointer so it can be cleared: mem_deref() returns NULL, so a second
   call does nothing. Null input is accepted. */
void secret_free(char **strp)
{
	if (!strp || !*strp)
		return;

	/* Wipe before releasing, as the bytes can't be reached afterwards. strlen() stops at the first
	   NUL, so only text secrets are covered in full. */
	mem_secclean(*strp, strlen(*strp));
	*strp = mem_deref(*strp);
}

/* Replaces the string owned by *dst. A null or empty src clears it to NULL, so readers need to
   test only for NULL. */
int str_dup_replace(char **dst, const char *src)
{
	char *s = NULL;
	int err;

	if (!dst)
		return EINVAL;

	if (str_isset(src)) {
		err = str_dup(&s, src);
		if (err)
			return err;
	}

	/* The old string goes only after the copy succeeded: a failed copy leaves *dst unchanged, and
	   src may point into the old string. */
	mem_deref(*dst);
	*dst = s;

	return 0;
}

/* Custom headers: name and value are kept in one text "name\0value". */

struct custom_hdr {
	struct le le;
	char *buf;
	/* name and val point into buf and own nothing; they are valid only as long as the entry lives. */
	struct pl name;
	struct pl val;
};

static void custom_hdr_destructor(void *arg)
{
	struct custom_hdr *h = arg;

	list_unlink(&h->le);
	mem_deref(h->buf);
}

/* Accepts a non-empty name of printable ASCII without separators. Where char is signed, bytes
   above 127 are negative and fail the first comparison. */
static bool header_token_ok(const char *s)
{
	if (!s || !*s)
		return false;

	for (; *s; s++) {
		/* a header name is a token: no separators, no controls */
		if (*s <= ' ' || *s >= 127 || strchr("()<>@,;:\\\"/[]?={}", *s))
			return false;
	}

	return true;
}

/* Formats the value, checks it and appends one entry to hdrs. The list is touched last, so a
   failure leaves it as it was. A repeated name gives a second entry and replaces nothing. */
int custom_hdrs_add(struct list *hdrs, const char *name, const char *fmt, ...)
{
	struct custom_hdr *h;
	char *value = NULL;
	va_list ap;
	size_t nlen;
	int err;

	if (!hdrs || !name || !fmt)
		return EINVAL;

	if (!header_token_ok(name))
		return EINVAL;

	va_start(ap, fmt);
	err = re_vsdprintf(&value, fmt, ap);
	va_end(ap);
	if (err)
		return err;

	/* a line break would let a value start a header of its own */
	if (strpbrk(value, "\r\n")) {
		mem_deref(value);
		return EINVAL;
	}

	h = mem_zalloc(sizeof(*h), custom_hdr_destructor);
	if (!h) {
		mem_deref(value);
		return ENOMEM;
	}

	nlen = strlen(name);
	err = re_sdprintf(&h->buf, "%s%c%s", name, '\0', value);
	mem_deref(value);
	if (err) {
		/* The destructor copes with this half-built entry: it is zeroed, not yet in a list, and
		   its buf may be NULL. */
		mem_deref(h);
		return err;
	}

	/* For "X-Foo" and "bar" nlen is 5, so the NUL is at offset 5 and the value starts at offset 6
	   with length 3. */
	h->name.p = h->buf;
	h->name.l = nlen;
	h->val.p = h->buf + nlen + 1;
	h->val.l = strlen(h->val.p);

	list_append(hdrs, &h->le, h);

	return 0;
}

/* Makes a terminated copy of the name, which custom_hdrs_add() needs. The value travels as an
   argument of "%r", so a percent sign in it is plain text. */
int custom_hdrs_add_pl(struct list *hdrs, const struct pl *name,
		       const struct pl *val)
{
	char *n = NULL;
	int err;

	err = pl_strdup(&n, name);
	if (err)
		return err;

	err = custom_hdrs_add(hdrs, n, "%r", val);
	mem_deref(n);

	return err;
}

static int copy_handler(const struct pl *name, const struct pl *val, void *arg)
{
	return custom_hdrs_add_pl(arg, name, val);
}

/* Appends copies of the src entries to dst, keeping what dst already holds. An error stops the
   copy, and entries added before it stay in dst. A null src gives EINVAL. */
int custom_hdrs_copy(struct list *dst, const struct list *src)
{
	if (!dst)
		return EINVAL;

	return custom_hdrs_apply(src, copy_handler, dst);
}

/* Calls h for the entries in list order and stops at its first non-zero result, which becomes the
   return value. The next link is read after the call, so h must not free the current entry. */
int custom_hdrs_apply(const struct list *hdrs, custom_hdrs_h *h, void *arg)
{
	if (!hdrs || !h)
		return EINVAL;

	for (struct le *le = hdrs->head; le; le = le->next) {
		const struct custom_hdr *hdr = le->data;
		int err = h(&hdr->name, &hdr->val, arg);

		if (err)
			return err;
	}

	return 0;
}

static int print_handler(const struct pl *name, const struct pl *val, void *arg)
{
	struct re_printf *pf = arg;

	return re_hprintf(pf, "%r: %r\r\n", name, val);
}

int custom_hdrs_print(struct re_printf *pf, const struct list *custom_hdrs)
{
	if (!custom_hdrs)
		return 0;

	return custom_hdrs_apply(custom_hdrs, print_handler, pf);
}

/* STUN URI: "stun:host[:port]", "stuns:", "turn:", "turns:" */

static void stunuri_destructor(void *arg)
{
	struct stun_uri *su = arg;

	mem_deref(su->host);
}

/* Splits the URI in place with pointer and length pairs, and allocates only once scheme and host
   are accepted. *sup is written on success only. An unknown scheme gives ENOTSUP, a malformed URI
   EINVAL. */
int stunuri_decode(struct stun_uri **sup, const struct pl *pl)
{
	static const struct {
		const char *name;
		enum stun_scheme scheme;
		uint16_t port;
	} schemes[] = {
		{"stun", STUN_SCHEME_STUN, 3478},
		{"stuns", STUN_SCHEME_STUNS, 5349},
		{"turn", STUN_SCHEME_TURN, 3478},
		{"turns", STUN_SCHEME_TURNS, 5349},
	};
	struct pl scheme, rest, host, port = PL_INIT;
	struct stun_uri *su;
	size_t i;
	int err;

	if (!sup || !pl || !pl->l)
		return EINVAL;

	/* re_regex() can match in the middle of the text, so the scheme must also start at the first
	   byte. */
	if (re_regex(pl->p, pl->l, "[a-z]+:[^]+", &scheme, &rest) ||
	    scheme.p != pl->p)
		return EINVAL;

	for (i = 0; i < ARRAY_SIZE(schemes); i++) {
		if (!pl_strcasecmp(&scheme, schemes[i].name))
			break;
	}
	if (i == ARRAY_SIZE(schemes))
		return ENOTSUP;

	/* host, optionally ":port"; a query such as "?transport=" ends it */
	{
		const char *q = pl_strchr(&rest, '?');

		if (q)
			rest.l = (size_t)(q - rest.p);
	}

	/* Brackets keep the colons of an IPv6 address apart from the port: "[::1]:3479" gives host
	   "::1" and port "3479". Only a colon may follow the closing bracket. */
	host = rest;
	if (rest.l && rest.p[0] == '[') {
		const char *e = pl_strchr(&rest, ']');

		if (!e)
			return EINVAL;
		host.p = rest.p + 1;
		host.l = (size_t)(e - host.p);
		if (e + 1 < rest.p + rest.l) {
			if (e[1] != ':')
				return EINVAL;
			port.p = e + 2;
			port.l = (size_t)(rest.p + rest.l - port.p);
		}
	}
	else {
		const char *c = pl_strrchr(&rest, ':');

		if (c) {
			host.l = (size_t)(c - rest.p);
			port.p = c + 1;
			port.l = (size_t)(rest.p + rest.l - port.p);
		}
	}

	if (!host.l)
		return EINVAL;

	su = mem_zalloc(sizeof(*su), stunuri_destructor);
	if (!su)
		return ENOMEM;

	su->scheme = schemes[i].scheme;
	su->port = schemes[i].port;
	su->proto = IPPROTO_UDP;

	/* port.p stays NULL when no port was given, and the scheme's default holds. "host:" sets
	   port.p with length 0 and is refused. */
	if (port.p) {
		uint32_t v = 0;

		/* Five digits give at most 99999, so v can't overflow before the range check below. */
		if (!port.l || port.l > 5)
			err = EINVAL;
		else {
			err = 0;
			for (size_t k = 0; k < port.l; k++) {
				if (port.p[k] < '0' || port.p[k] > '9')
					err = EINVAL;
				v = v * 10 + (uint32_t)(port.p[k] - '0');
			}
			if (!v || v > 65535)
				err = EINVAL;
		}
		if (err)
			goto out;

		su->port = (uint16_t)v;
	}

	err = pl_strdup(&su->host, &host);

out:
	if (err)
		mem_deref(su);
	else
		*sup = su;

	return err;
}

int stunuri_set_host(struct stun_uri *su, const char *host)
{
	if (!su || !host)
		return EINVAL;

	su->host = mem_deref(su->host);

	return str_dup(&su->host, host);
}

int stunuri_set_port(struct stun_uri *su, uint16_t port)
{
	if (!su)
		return EINVAL;

	su->port = port;

	return 0;
}

const char *stunuri_scheme_name(enum stun_scheme scheme)
{
	switch (scheme) {
	case STUN_SCHEME_STUN:
		return "stun";
	case STUN_SCHEME_STUNS:
		return "stuns";
	case STUN_SCHEME_TURN:
		return "turn";
	case STUN_SCHEME_TURNS:
		return "turns";
	default:
		return "?";
	}
}

int stunuri_print(struct re_printf *pf, const struct stun_uri *su)
{
	if (!su)
		return 0;

	return re_hprintf(pf, "%s:%s:%u", stunuri_scheme_name(su->scheme),
			  su->host, su->port);
}

/* SDP */

bool sdp_media_has_media(const struct sdp_media *m)
{
	if (!m)
		return false;

	/* port 0 disables the media line (RFC 3264) */
	if (!sdp_media_rport(m))
		return false;

	/* A null name accepts whatever remote format there is, so the result tells whether at least
	   one exists. */
	return sdp_media_rformat(m, NULL) != NULL;
}

/* RTP timestamps (32-bit, wrapping) */

int timestamp_wrap(uint32_t ts_new, uint32_t ts_old)
{
	int32_t delta;

	if (ts_new < ts_old) {
		delta = (int32_t)(ts_new - ts_old);

		if (delta > 0)
			return 1; /* forward past the 32-bit end */
	}
	else if ((int32_t)(ts_old - ts_new) > 0) {
		return -1; /* backward across the end */
	}

	return 0;
}

/* Starts a new measurement at rtp_ts; timestamp_duration() returns 0 until is_set is true. */
void timestamp_set(struct timestamp_recv *ts, uint32_t rtp_ts)
{
	if (!ts)
		return;

	ts->first = rtp_ts;
	ts->last = rtp_ts;
	ts->is_set = true;
	ts->num_wraps = 0;
}

uint64_t timestamp_calc_extended(uint32_t num_wraps, uint32_t ts)
{
	return (uint64_t)num_wraps * 0x100000000ULL + ts;
}

/* With first 0xfffffff0, last 0x10 and one wrap, the extended value is 0x100000010 and the
   duration 32 ticks. */
uint64_t timestamp_duration(const struct timestamp_recv *ts)
{
	uint64_t last;

	if (!ts || !ts->is_set)
		return 0;

	last = timestamp_calc_extended(ts->num_wraps, ts->last);

	return last - ts->first;
}

double timestamp_calc_seconds(uint64_t ts, uint32_t clock_rate)
{
	if (!clock_rate)
		return 0.0;

	return (double)ts / (double)clock_rate;
}

/* multipart/mixed body (RFC 2046): keep only its application/sdp part */

static const uint8_t *find_mem(const uint8_t *p, size_t n, const char *s,
			       size_t sl)
{
	return memmem(p, n, s, sl);
}

/* Goes through the header lines of one part. A part without a Content-Type line is not taken as
   SDP. */
static bool part_is_sdp(const uint8_t *hdr, size_t n)
{
	size_t i = 0;

	while (i < n) {
		const uint8_t *eol = find_mem(hdr + i, n - i, "\r\n", 2);
		size_t len = eol ? (size_t)(eol - (hdr + i)) : n - i;
		struct pl line = {(const char *)hdr + i, len};
		struct pl name, val;

		if (!re_regex(line.p, line.l, "[^:]+:[ \t]*[^]+", &name, NULL,
			      &val) &&
		    name.p == line.p) {
			/* Drop blanks before the colon, so "Content-Type : x" still matches. */
			while (name.l && (name.p[name.l - 1] == ' ' ||
					  name.p[name.l - 1] == '\t'))
				--name.l;

			/* "c" is the compact SIP form of Content-Type. The type has 15 characters, and the one
			   after it must end the type, so "application/sdpfrag" doesn't match. */
			if ((!pl_strcasecmp(&name, "Content-Type") ||
			     !pl_strcasecmp(&name, "c")) &&
			    val.l >= 15 &&
			    !strncasecmp(val.p, "application/sdp", 15) &&
			    (val.l == 15 || val.p[15] == ';' ||
			     val.p[15] == ' ' || val.p[15] == '\t'))
				return true;
		}

		/* Skips the line and its CRLF. For a last line without CRLF this passes n and ends the
		   loop. */
		i += len + 2;
	}

	return false;
}

/* Copies nothing: on success pos and end of mb are narrowed to the SDP part, the first one if
   there are several. On an error mb is unchanged. */
int sdp_decode_multipart(const struct pl *ctype_prm, struct mbuf *mb)
{
	char delim[80];
	struct pl bnd;
	const uint8_t *buf, *p, *end;
	size_t dl;
	const char *b;

	if (!ctype_prm || !mb)
		return EINVAL;

	/* boundary="..." or boundary=... among the parameters */
	b = NULL;
	/* The bound keeps the nine compared characters inside the parameters, which need not be
	   NUL-terminated. */
	for (size_t i = 0; i + 9 <= ctype_prm->l; i++) {
		if (!strncasecmp(ctype_prm->p + i, "boundary=", 9)) {
			b = ctype_prm->p + i + 9;
			break;
		}
	}
	if (!b)
		return EBADMSG;

	bnd.p = b;
	bnd.l = (size_t)(ctype_prm->p + ctype_prm->l - b);
	if (bnd.l && bnd.p[0] == '"') {
		const char *q;

		++bnd.p;
		--bnd.l;
		q = pl_strchr(&bnd, '"');
		if (!q)
			return EBADMSG;
		bnd.l = (size_t)(q - bnd.p);
	}
	else {
		size_t n = 0;

		while (n < bnd.l && bnd.p[n] != ';' && bnd.p[n] != ' ' &&
		       bnd.p[n] != '\t')
			++n;
		bnd.l = n;
	}

	/* RFC 2046: 1 to 70 characters */
	if (!bnd.l || bnd.l > 70)
		return EBADMSG;

	/* At most 2 + 70 characters plus the NUL, 73 bytes, so delim has room. */
	if (re_snprintf(delim, sizeof(delim), "--%r", &bnd) < 0)
		return EBADMSG;
	dl = strlen(delim);

	buf = mbuf_buf(mb);
	end = buf + mbuf_get_left(mb);

	/* Text before the first delimiter is skipped. */
	p = find_mem(buf, (size_t)(end - buf), delim, dl);

	while (p) {
		const uint8_t *hdr, *body, *next;

		p += dl;

		/* the closing delimiter ends the body */
		if (end - p >= 2 && p[0] == '-' && p[1] == '-')
			break;

		/* rest of the delimiter line */
		hdr = find_mem(p, (size_t)(end - p), "\r\n", 2);
		if (!hdr)
			break;
		hdr += 2;

		body = find_mem(hdr, (size_t)(end - hdr), "\r\n\r\n", 4);
		if (body) {
			body += 4;
		}
		else if (end - hdr >= 2 && hdr[0] == '\r' && hdr[1] == '\n') {
			body = hdr + 2; /* a part without headers */
		}
		else {
			break;
		}

		/* A part counts only if another delimiter follows it, so a truncated last part is not
		   used. */
		next = find_mem(body, (size_t)(end - body), delim, dl);
		if (!next)
			break;

		if (part_is_sdp(hdr, (size_t)(body - hdr))) {
			/* the CRLF before the delimiter belongs to it */
			const uint8_t *bend = next;

			if (bend - body >= 2 && bend[-2] == '\r' &&
			    bend[-1] == '\n')
				bend -= 2;

			mb->end = (size_t)(bend - mb->buf);
			mb->pos = (size_t)(body - mb->buf);

			return 0;
		}

		/* The delimiter that ended this part also opens the next one. */
		p = next;
	}

	return EBADMSG;
}
