/*
 * SIP message decoding and header lookup.
 *
 * The decoder never copies: every slice of a decoded message points into
 * the received buffer, which the message keeps referenced.  Each header
 * (or each element of a comma-separated header) is one small object that
 * sits in the message's header hash; the line list keeps the physical
 * lines in order for the code that copies headers into replies.
 */
#include <string.h>
#include <ctype.h>
#include <strings.h>
#include "sip.h"

enum {
	HDR_HASH_SIZE = 32,
	/* A start line that does not parse may still be arriving (stream
	 * transports); only past this much data is it certainly bad. */
	START_LINE_MAX = 8192,
};

static inline bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

static inline bool is_lws(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

static void pl_trim_lws(struct pl *pl)
{
	while (pl->l && is_lws(pl->p[0])) {
		++pl->p;
		--pl->l;
	}
	while (pl->l && is_lws(pl->p[pl->l - 1]))
		--pl->l;
}

/* ASCII only: header names are tokens, and the locale's tolower costs a
 * call per character. */
static inline uint8_t ascii_lower(char c)
{
	return (c >= 'A' && c <= 'Z') ? (uint8_t)(c + ('a' - 'A')) : (uint8_t)c;
}

static uint32_t joaat_lower(const char *s, size_t len)
{
	uint32_t h = 0;

	for (size_t i = 0; i < len; i++) {
		h += ascii_lower(s[i]);
		h += h << 10;
		h ^= h >> 6;
	}
	h += h << 3;
	h ^= h >> 11;
	h += h << 15;

	return h;
}

enum sip_hdrid sip_hdrid_of(const char *name, size_t len)
{
	if (!name || !len)
		return SIP_HDR_NONE;

	if (len == 1) {
		switch (tolower((unsigned char)name[0])) {
		case 'a':
			return SIP_HDR_ACCEPT_CONTACT;
		case 'b':
			return SIP_HDR_REFERRED_BY;
		case 'c':
			return SIP_HDR_CONTENT_TYPE;
		case 'd':
			return SIP_HDR_REQUEST_DISPOSITION;
		case 'e':
			return SIP_HDR_CONTENT_ENCODING;
		case 'f':
			return SIP_HDR_FROM;
		case 'i':
			return SIP_HDR_CALL_ID;
		case 'j':
			return SIP_HDR_REJECT_CONTACT;
		case 'k':
			return SIP_HDR_SUPPORTED;
		case 'l':
			return SIP_HDR_CONTENT_LENGTH;
		case 'm':
			return SIP_HDR_CONTACT;
		case 'n':
			return SIP_HDR_IDENTITY_INFO;
		case 'o':
			return SIP_HDR_EVENT;
		case 'r':
			return SIP_HDR_REFER_TO;
		case 's':
			return SIP_HDR_SUBJECT;
		case 't':
			return SIP_HDR_TO;
		case 'u':
			return SIP_HDR_ALLOW_EVENTS;
		case 'v':
			return SIP_HDR_VIA;
		case 'x':
			return SIP_HDR_SESSION_EXPIRES;
		case 'y':
			return SIP_HDR_IDENTITY;
		default:
			return SIP_HDR_NONE;
		}
	}

	if ((name[0] == 'x' || name[0] == 'X') && name[1] == '-')
		return SIP_HDR_NONE;

	return (enum sip_hdrid)(joaat_lower(name, len) & 0xfff);
}

/* Header kinds that SIP defines as comma-separated lists */
static bool hdr_is_list(enum sip_hdrid id)
{
	switch (id) {
	case SIP_HDR_ERROR_INFO:
	case SIP_HDR_ALLOW_EVENTS:
	case SIP_HDR_SUPPORTED:
	case SIP_HDR_CONTACT:
	case SIP_HDR_ACCEPT_CONTACT:
	case SIP_HDR_ALERT_INFO:
	case SIP_HDR_RECORD_ROUTE:
	case SIP_HDR_REJECT_CONTACT:
	case SIP_HDR_SECURITY_VERIFY:
	case SIP_HDR_CONTENT_ENCODING:
	case SIP_HDR_CALL_INFO:
	case SIP_HDR_ROUTE:
	case SIP_HDR_ACCEPT_ENCODING:
	case SIP_HDR_SECURITY_SERVER:
	case SIP_HDR_P_ASSOCIATED_URI:
	case SIP_HDR_UNSUPPORTED:
	case SIP_HDR_P_MEDIA_AUTHORIZATION:
	case SIP_HDR_P_REFUSED_URI_LIST:
	case SIP_HDR_P_ASSERTED_IDENTITY:
	case SIP_HDR_P_PREFERRED_IDENTITY:
	case SIP_HDR_SECURITY_CLIENT:
	case SIP_HDR_PERMISSION_MISSING:
	case SIP_HDR_IN_REPLY_TO:
	case SIP_HDR_RESOURCE_PRIORITY:
	case SIP_HDR_SERVICE_ROUTE:
	case SIP_HDR_ACCEPT_RESOURCE_PRIORITY:
	case SIP_HDR_WARNING:
	case SIP_HDR_ALLOW:
	case SIP_HDR_HISTORY_INFO:
	case SIP_HDR_P_EARLY_MEDIA:
	case SIP_HDR_PATH:
	case SIP_HDR_ACCEPT_LANGUAGE:
	case SIP_HDR_AUTHENTICATION_INFO:
	case SIP_HDR_TRIGGER_CONSENT:
	case SIP_HDR_ACCEPT:
	case SIP_HDR_CONTENT_LANGUAGE:
	case SIP_HDR_PROXY_REQUIRE:
	case SIP_HDR_REQUEST_DISPOSITION:
	case SIP_HDR_REASON:
	case SIP_HDR_P_VISITED_NETWORK_ID:
	case SIP_HDR_REQUIRE:
	case SIP_HDR_VIA:
		return true;

	default:
		return false;
	}
}

/*
 * Every decoded message gets a random 64-bit tag (the To tag of our
 * replies and the local tag of a dialog it starts).  One call into the
 * random source costs more than decoding a whole message, so the tags
 * are drawn in batches; each one is taken out of the batch as it is
 * handed over, so no tag stays behind in memory.  Decoding may run on
 * more than one thread, hence one batch per thread.
 */
enum {
	MSG_TAG_BATCH = 32
};

static uint64_t msg_tag_draw(void)
{
	static _Thread_local uint64_t batch[MSG_TAG_BATCH];
	static _Thread_local unsigned left;
	uint64_t tag;

	if (!left) {
		rand_bytes((uint8_t *)batch, sizeof(batch));
		left = MSG_TAG_BATCH;
	}

	--left;
	tag = batch[left];
	batch[left] = 0;

	return tag;
}

/* Key in the header hash: the id, or the name's hash for "X-" headers */
static uint32_t hdr_key(enum sip_hdrid id, const char *name, size_t len)
{
	return id == SIP_HDR_NONE ? hash_joaat_ci(name, len) : (uint32_t)id;
}

static void hdr_destructor(void *arg)
{
	struct sip_hdr *hdr = arg;

	list_unlink(&hdr->le);
	list_unlink(&hdr->he);
}

static void destructor(void *arg)
{
	struct sip_msg *msg = arg;

	/* A header in both lists holds one reference for each. */
	hash_flush(msg->hdrht);
	mem_deref(msg->hdrht);
	list_flush(&msg->hdrl);
	mem_deref(msg->sock);
	mem_deref(msg->mb);
}

static int hdr_add(struct sip_msg *msg, const struct pl *name,
		   enum sip_hdrid id, const char *p, size_t l, bool in_hash,
		   bool in_lines)
{
	struct sip_hdr *hdr;

	hdr = mem_zalloc(sizeof(*hdr), hdr_destructor);
	if (!hdr)
		return ENOMEM;

	hdr->name = *name;
	hdr->val.p = p;
	hdr->val.l = l;
	hdr->id = id;

	if (in_hash)
		hash_append(msg->hdrht, hdr_key(id, name->p, name->l), &hdr->he,
			    hdr);

	if (in_lines)
		list_append(&msg->hdrl, &hdr->le, in_hash ? mem_ref(hdr) : hdr);

	return 0;
}

static bool ctype_char(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
	       (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '+' ||
	       c == '_';
}

/* Content-Type: "type/subtype" and either nothing or ";params" after it
 * is split here; any other form goes to libre's decoder, so the result
 * is always libre's. */
static int ctype_decode(struct msg_ctype *ctype, const struct pl *val)
{
	const char *p = val->p, *end = val->p + val->l, *slash, *sub;

	while (p < end && ctype_char(*p))
		++p;
	if (p == val->p || p >= end || *p != '/')
		return msg_ctype_decode(ctype, val);

	slash = p++;
	sub = p;
	while (p < end && ctype_char(*p))
		++p;
	if (p == sub || (p < end && *p != ';'))
		return msg_ctype_decode(ctype, val);

	sip_pl_set(&ctype->type, val->p, (size_t)(slash - val->p));
	sip_pl_set(&ctype->subtype, sub, (size_t)(p - sub));
	sip_pl_set(&ctype->params, p, (size_t)(end - p));

	return 0;
}

/* Fills the message's own fields from a header value. */
static int hdr_decode_field(struct sip_msg *msg, enum sip_hdrid id,
			    const struct pl *val, bool *via_done)
{
	int err;

	switch (id) {
	case SIP_HDR_VIA:
		if (*via_done)
			return 0;
		*via_done = true;
		return sip_via_decode(&msg->via, val);

	case SIP_HDR_TO:
		err = sip_addr_decode((struct sip_addr *)&msg->to, val);
		if (err)
			return err;
		(void)sip_param_find(&msg->to.params, "tag", NULL,
				     &msg->to.tag);
		msg->to.val = *val;
		return 0;

	case SIP_HDR_FROM:
		err = sip_addr_decode((struct sip_addr *)&msg->from, val);
		if (err)
			return err;
		(void)sip_param_find(&msg->from.params, "tag", NULL,
				     &msg->from.tag);
		msg->from.val = *val;
		return 0;

	case SIP_HDR_CSEQ:
		return sip_cseq_decode(&msg->cseq, val);

	case SIP_HDR_RACK:
		return sip_rack_decode(&msg->rack, val);

	case SIP_HDR_CONTENT_TYPE:
		return ctype_decode(&msg->ctyp, val);

	case SIP_HDR_RSEQ:
		msg->rel_seq = pl_u32(val);
		return 0;

	case SIP_HDR_CALL_ID:
		msg->callid = *val;
		return 0;

	case SIP_HDR_MAX_FORWARDS:
		msg->maxfwd = *val;
		return 0;

	case SIP_HDR_EXPIRES:
		msg->expires = *val;
		return 0;

	case SIP_HDR_CONTENT_LENGTH:
		msg->clen = *val;
		return 0;

	default:
		return 0;
	}
}

/* Splits a list value at commas outside double quotes. */
static int hdr_add_list(struct sip_msg *msg, const struct pl *name,
			enum sip_hdrid id, const struct pl *val, bool *via_done)
{
	const bool each_line = (id == SIP_HDR_VIA || id == SIP_HDR_ROUTE);
	const char *p = val->p, *end = val->p + val->l, *start = p;
	bool quoted = false;
	unsigned n = 0;
	int err;

	for (;; p++) {
		struct pl elem;

		if (p < end) {
			if (quoted) {
				if (*p == '\\' && p + 1 < end)
					++p;
				else if (*p == '"')
					quoted = false;
				continue;
			}
			if (*p == '"') {
				quoted = true;
				continue;
			}
			if (*p != ',')
				continue;
		}

		elem.p = start;
		elem.l = (size_t)(p - start);
		pl_trim_lws(&elem);

		/* Empty elements carry nothing; a list with none at all
		 * still counts as one (empty) header. */
		if (elem.l || (p >= end && !n)) {
			if (!elem.l)
				elem = *val;

			err = hdr_add(msg, name, id, elem.p, elem.l, true,
				      each_line);
			if (err)
				return err;

			err = hdr_decode_field(msg, id, &elem, via_done);
			if (err)
				return err;
			++n;
		}

		if (p >= end)
			break;

		start = p + 1;
	}

	if (!each_line)
		return hdr_add(msg, name, id, val->p, val->l, false, true);

	return 0;
}

static int hdr_commit(struct sip_msg *msg, const struct pl *name,
		      const struct pl *val, bool *via_done)
{
	enum sip_hdrid id = sip_hdrid_of(name->p, name->l);
	int err;

	if (hdr_is_list(id))
		return hdr_add_list(msg, name, id, val, via_done);

	err = hdr_add(msg, name, id, val->p, val->l, true, true);
	if (err)
		return err;

	return hdr_decode_field(msg, id, val, via_done);
}

/* Token of the start line: at least one character, no blank or line end */
static const char *start_token(const char *p, const char *end)
{
	while (p < end && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
		++p;
	return p;
}

static int status_decode(uint16_t *scode, const struct pl *pl)
{
	uint32_t v = 0;

	if (!pl->l || pl->l > 5)
		return EBADMSG;

	for (size_t i = 0; i < pl->l; i++) {
		if (pl->p[i] < '0' || pl->p[i] > '9')
			return EBADMSG;
		v = v * 10 + (uint32_t)(pl->p[i] - '0');
	}

	/* A status that does not fit the 16-bit field is no status. */
	if (v == 0 || v > UINT16_MAX)
		return EBADMSG;

	*scode = (uint16_t)v;
	return 0;
}

int sip_msg_decode(struct sip_msg **msgp, struct mbuf *mb)
{
	struct pl tok1, tok2, tok3;
	const char *p, *end, *q;
	struct sip_msg *msg;
	struct pl name = PL_INIT, val = PL_INIT;
	bool pending = false, via_done = false;
	size_t left;
	int err;

	if (!msgp || !mb)
		return EINVAL;

	p = (const char *)mbuf_buf(mb);
	left = mbuf_get_left(mb);
	end = p + left;

	/* Start line: TOKEN SP TOKEN SP TEXT *CR LF */
	q = start_token(p, end);
	if (q == p || q >= end || *q != ' ')
		goto badstart;
	sip_pl_set(&tok1, p, (size_t)(q - p));

	p = q + 1;
	q = start_token(p, end);
	if (q == p || q >= end || *q != ' ')
		goto badstart;
	sip_pl_set(&tok2, p, (size_t)(q - p));

	p = q + 1;
	q = p;
	while (q < end && *q != '\r' && *q != '\n')
		++q;
	sip_pl_set(&tok3, p, (size_t)(q - p));
	while (q < end && *q == '\r')
		++q;
	if (q >= end || *q != '\n')
		goto badstart;
	p = q + 1;

	msg = mem_zalloc(sizeof(*msg), destructor);
	if (!msg)
		return ENOMEM;

	err = hash_alloc(&msg->hdrht, HDR_HASH_SIZE);
	if (err)
		goto out;

	msg->tag = msg_tag_draw();
	msg->mb = mem_ref(mb);
	msg->req = (0 == pl_strcmp(&tok3, "SIP/2.0"));

	if (msg->req) {
		msg->met = tok1;
		msg->ruri = tok2;
		msg->ver = tok3;

		if (sip_uri_decode(&msg->uri, &msg->ruri)) {
			err = EBADMSG;
			goto out;
		}
	}
	else {
		msg->ver = tok1;
		msg->reason = tok3;

		err = status_decode(&msg->scode, &tok2);
		if (err)
			goto out;
	}

	/* Header lines, up to the empty line */
	for (;;) {
		const char *lf = memchr(p, '\n', (size_t)(end - p));
		const char *le;

		if (!lf) {
			err = ENODATA;
			goto out;
		}

		le = lf;
		while (le > p && le[-1] == '\r')
			--le;

		if (le == p) {
			if (pending) {
				err = hdr_commit(msg, &name, &val, &via_done);
				if (err)
					goto out;
			}
			p = lf + 1;
			break;
		}

		if (is_blank(*p)) {
			/* Folded line: continues the previous value */
			const char *s = p, *e = le;

			if (!pending) {
				err = EBADMSG;
				goto out;
			}

			while (s < e && is_blank(*s))
				++s;
			while (e > s && is_blank(e[-1]))
				--e;

			if (e > s) {
				if (!val.l)
					val.p = s;
				val.l = (size_t)(e - val.p);
			}
		}
		else {
			const char *colon, *s, *e;

			if (pending) {
				err = hdr_commit(msg, &name, &val, &via_done);
				if (err)
					goto out;
				pending = false;
			}

			colon = memchr(p, ':', (size_t)(le - p));
			if (!colon) {
				err = EBADMSG;
				goto out;
			}

			e = colon;
			while (e > p && is_blank(e[-1]))
				--e;
			if (e == p) {
				err = EBADMSG;
				goto out;
			}
			sip_pl_set(&name, p, (size_t)(e - p));

			s = colon + 1;
			e = le;
			while (s < e && is_blank(*s))
				++s;
			while (e > s && is_blank(e[-1]))
				--e;
			sip_pl_set(&val, s, (size_t)(e - s));

			pending = true;
		}

		p = lf + 1;
	}

	mb->pos = (size_t)((const uint8_t *)p - mb->buf);

out:
	if (err)
		mem_deref(msg);
	else
		*msgp = msg;

	return err;

badstart:
	return left <= START_LINE_MAX ? ENODATA : EBADMSG;
}

const struct sip_hdr *sip_msg_hdr(const struct sip_msg *msg, enum sip_hdrid id)
{
	return sip_msg_hdr_apply(msg, true, id, NULL, NULL);
}

const struct sip_hdr *sip_msg_hdr_apply(const struct sip_msg *msg, bool fwd,
					enum sip_hdrid id, sip_hdr_h *h,
					void *arg)
{
	struct list *lst;
	struct le *le;

	if (!msg || id == SIP_HDR_NONE)
		return NULL;

	lst = hash_list(msg->hdrht, (uint32_t)id);
	le = fwd ? list_head(lst) : list_tail(lst);

	for (; le; le = fwd ? le->next : le->prev) {
		const struct sip_hdr *hdr = le->data;

		if (hdr->id != id)
			continue;

		if (!h || h(hdr, msg, arg))
			return hdr;
	}

	return NULL;
}

const struct sip_hdr *sip_msg_xhdr(const struct sip_msg *msg, const char *name)
{
	return sip_msg_xhdr_apply(msg, true, name, NULL, NULL);
}

const struct sip_hdr *sip_msg_xhdr_apply(const struct sip_msg *msg, bool fwd,
					 const char *name, sip_hdr_h *h,
					 void *arg)
{
	struct list *lst;
	struct le *le;
	size_t len;

	if (!msg || !name)
		return NULL;

	len = strlen(name);
	if (!len)
		return NULL;

	lst = hash_list(msg->hdrht, hash_joaat_ci(name, len));
	le = fwd ? list_head(lst) : list_tail(lst);

	for (; le; le = fwd ? le->next : le->prev) {
		const struct sip_hdr *hdr = le->data;

		if (pl_strcasecmp(&hdr->name, name))
			continue;

		if (!h || h(hdr, msg, arg))
			return hdr;
	}

	return NULL;
}

static bool count_handler(const struct sip_hdr *hdr, const struct sip_msg *msg,
			  void *arg)
{
	uint32_t *n = arg;
	(void)hdr;
	(void)msg;

	++(*n);
	return false;
}

uint32_t sip_msg_hdr_count(const struct sip_msg *msg, enum sip_hdrid id)
{
	uint32_t n = 0;

	(void)sip_msg_hdr_apply(msg, true, id, count_handler, &n);
	return n;
}

uint32_t sip_msg_xhdr_count(const struct sip_msg *msg, const char *name)
{
	uint32_t n = 0;

	(void)sip_msg_xhdr_apply(msg, true, name, count_handler, &n);
	return n;
}

static bool value_handler(const struct sip_hdr *hdr, const struct sip_msg *msg,
			  void *arg)
{
	(void)msg;
	return 0 == pl_strcasecmp(&hdr->val, (const char *)arg);
}

bool sip_msg_hdr_has_value(const struct sip_msg *msg, enum sip_hdrid id,
			   const char *value)
{
	if (!value)
		return false;

	return NULL !=
	       sip_msg_hdr_apply(msg, true, id, value_handler, (void *)value);
}

bool sip_msg_xhdr_has_value(const struct sip_msg *msg, const char *name,
			    const char *value)
{
	if (!value)
		return false;

	return NULL != sip_msg_xhdr_apply(msg, true, name, value_handler,
					  (void *)value);
}

void sip_msg_dump(const struct sip_msg *msg)
{
	struct le *le;

	if (!msg)
		return;

	for (uint32_t i = 0; i < HDR_HASH_SIZE; i++) {
		le = list_head(hash_list(msg->hdrht, i));
		for (; le; le = le->next) {
			const struct sip_hdr *hdr = le->data;

			(void)re_printf("%02u '%r'='%r'\n", i, &hdr->name,
					&hdr->val);
		}
	}

	for (le = list_head(&msg->hdrl); le; le = le->next) {
		const struct sip_hdr *hdr = le->data;

		(void)re_printf("%02u '%r'='%r'\n", hdr->id, &hdr->name,
				&hdr->val);
	}
}

/*
 * Parameter lists: ";name[=value]" repeated, blanks allowed around the
 * separators, values may be quoted strings.
 */
bool sip_param_find(const struct pl *params, const char *name, struct pl *span,
		    struct pl *val)
{
	const char *p, *end;
	size_t nlen;

	if (!params || !params->p || !name)
		return false;

	nlen = strlen(name);
	p = params->p;
	end = params->p + params->l;

	while (p < end) {
		const char *semi, *ns, *ne, *vs = NULL, *ve = NULL;

		while (p < end && *p != ';')
			++p;
		if (p >= end)
			break;

		semi = p++;
		while (p < end && is_lws(*p))
			++p;
		ns = p;
		while (p < end && *p != '=' && *p != ';' && !is_lws(*p))
			++p;
		ne = p;
		while (p < end && is_lws(*p))
			++p;

		if (p < end && *p == '=') {
			++p;
			while (p < end && is_lws(*p))
				++p;
			vs = p;
			if (p < end && *p == '"') {
				++p;
				while (p < end && *p != '"') {
					if (*p == '\\' && p + 1 < end)
						++p;
					++p;
				}
				if (p < end)
					++p;
			}
			else {
				while (p < end && *p != ';' && !is_lws(*p))
					++p;
			}
			ve = p;
		}

		if ((size_t)(ne - ns) == nlen &&
		    0 == strncasecmp(ns, name, nlen)) {
			if (span)
				sip_pl_set(span, semi, (size_t)(p - semi));
			if (val) {
				if (vs)
					sip_pl_set(val, vs, (size_t)(ve - vs));
				else
					sip_pl_set(val, ne, 0);
			}
			return true;
		}
	}

	return false;
}
