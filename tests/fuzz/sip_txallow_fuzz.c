/*
 * libFuzzer target: the outbound allow-list.  Besides memory errors it
 * checks what the allow-list promises its callers: the buffer's position
 * and reference count are left as they were, the same bytes always get
 * the same answer, nothing it admits breaks the wire-form rules, and
 * nothing it admits, read here without the stack's decoder, carries a
 * method, a status, a reason or a body outside the admitted set.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <re.h>

static bool wire_form_plain(const uint8_t *p, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (p[i] == '\n' && (i == 0 || p[i - 1] != '\r'))
			return false;
		if (p[i] == '\r' && (i + 1 >= n || p[i + 1] != '\n'))
			return false;
		if (p[i] == 0x7f || (p[i] < 0x20 && p[i] != '\t' &&
				     p[i] != '\r' && p[i] != '\n'))
			return false;
	}

	return true;
}

/* The message read on its own, without the stack's decoder: the start
 * line's method or status and reason, the CSeq method and the body. */
struct plain_msg {
	bool response;
	const uint8_t *method, *reason, *cseq_method;
	size_t method_len, reason_len, cseq_method_len;
	unsigned status;
	size_t body_len;
};

static bool text_is(const uint8_t *p, size_t n, const char *s)
{
	return n == strlen(s) && 0 == memcmp(p, s, n);
}

static bool blank(uint8_t c)
{
	return c == ' ' || c == '\t';
}

static const uint8_t *line_end(const uint8_t *p, const uint8_t *end)
{
	while (p + 1 < end && !(p[0] == '\r' && p[1] == '\n'))
		++p;
	return p + 1 < end ? p : end;
}

static bool read_plain(const uint8_t *data, size_t size, struct plain_msg *m)
{
	const uint8_t *end = data + size;
	const uint8_t *eol = line_end(data, end);
	const uint8_t *p;

	memset(m, 0, sizeof(*m));
	if (eol == end)
		return false;

	if (eol - data >= 12 && 0 == memcmp(data, "SIP/2.0 ", 8)) {
		m->response = true;
		for (p = data + 8; p < data + 11; p++) {
			if (*p < '0' || *p > '9')
				return false;
			m->status = m->status * 10 + (unsigned)(*p - '0');
		}
		if (*p != ' ')
			return false;
		m->reason = p + 1;
		m->reason_len = (size_t)(eol - m->reason);
	}
	else {
		m->method = data;
		for (p = data; p < eol && *p != ' '; p++)
			;
		m->method_len = (size_t)(p - data);
	}

	/* Header lines up to the empty one. */
	for (p = eol + 2; p < end;) {
		const uint8_t *next = line_end(p, end);
		const uint8_t *colon = p, *name_end, *v;

		if (next == end)
			return false;
		if (next == p) {
			m->body_len = (size_t)(end - (next + 2));
			return true;
		}

		while (colon < next && *colon != ':')
			++colon;
		name_end = colon;
		while (name_end > p && blank(name_end[-1]))
			--name_end;

		if (colon < next && !m->cseq_method && name_end - p == 4 &&
		    0 == strncasecmp((const char *)p, "CSeq", 4)) {
			v = colon + 1;
			while (v < next &&
			       (blank(*v) || (*v >= '0' && *v <= '9')))
				++v;
			m->cseq_method = v;
			while (v < next && !blank(*v))
				++v;
			m->cseq_method_len = (size_t)(v - m->cseq_method);
		}
		p = next + 2;
	}

	return false;
}

/* What the stack may send without the feature layer's hooks: the requests
 * of registration and of one call, and a callee's few replies. */
static bool in_admitted_set(const struct plain_msg *m)
{
	static const char *const methods[] = {"REGISTER", "INVITE", "ACK",
					      "BYE", "CANCEL"};
	bool invite;

	if (!m->response) {
		for (size_t i = 0; i < sizeof(methods) / sizeof(methods[0]);
		     i++) {
			if (text_is(m->method, m->method_len, methods[i]))
				return m->body_len == 0 ||
				       text_is(m->method, m->method_len,
					       "INVITE");
		}
		return false;
	}

	if (!m->cseq_method)
		return false;

	invite = text_is(m->cseq_method, m->cseq_method_len, "INVITE");
	if (text_is(m->cseq_method, m->cseq_method_len, "BYE") &&
	    m->status == 481)
		return text_is(m->reason, m->reason_len,
			       "Call Does Not Exist") &&
		       m->body_len == 0;
	if (!invite) {
		return (text_is(m->cseq_method, m->cseq_method_len, "BYE") ||
			text_is(m->cseq_method, m->cseq_method_len,
				"CANCEL")) &&
		       m->status == 200 &&
		       text_is(m->reason, m->reason_len, "OK") &&
		       m->body_len == 0;
	}

	switch (m->status) {
	case 200:
		return text_is(m->reason, m->reason_len, "OK") ||
		       text_is(m->reason, m->reason_len, "Answering");
	case 180:
		return text_is(m->reason, m->reason_len, "Ringing") &&
		       m->body_len == 0;
	case 486:
		return text_is(m->reason, m->reason_len, "Busy Here") &&
		       m->body_len == 0;
	case 487:
		return text_is(m->reason, m->reason_len,
			       "Request Terminated") &&
		       m->body_len == 0;
	case 488:
		return m->reason_len > 0 && m->body_len == 0;
	case 491:
		return text_is(m->reason, m->reason_len, "Request Pending") &&
		       m->body_len == 0;
	case 500:
		return text_is(m->reason, m->reason_len,
			       "Server Internal Error") &&
		       m->body_len == 0;
	default:
		return false;
	}
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct plain_msg plain;
	struct mbuf *mb;
	int err, again;

	/* A few bytes of headroom before the datagram, as senders leave. */
	mb = mbuf_alloc(size + 8);
	if (!mb)
		return 0;

	(void)mbuf_fill(mb, 0xa5, 3);
	(void)mbuf_write_mem(mb, data, size);
	mb->pos = 3;

	err = sip_product_tx_message_validate_v1(mb);
	if (mb->pos != 3 || mem_nrefs(mb) != 1)
		abort();

	again = sip_product_tx_message_validate_v1(mb);
	if (again != err)
		abort();

	if (!err) {
		if (size == 0 || size > SIP_PRODUCT_TX_MESSAGE_MAX)
			abort();
		if (!wire_form_plain(data, size))
			abort();
		if (!sip_product_tx_method_allowed_v1("REGISTER", -1))
			abort();
		if (!read_plain(data, size, &plain) || !in_admitted_set(&plain))
			abort();
	}
	else if (err != EBADMSG && err != ENOMEM) {
		abort();
	}

	mem_deref(mb);

	return 0;
}
