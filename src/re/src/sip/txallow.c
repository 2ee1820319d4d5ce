/*
 * Outbound allow-list.
 *
 * Every datagram the stack sends must be one of a short list of exact
 * forms: REGISTER, the INVITE exchange of a single call (INVITE, CANCEL,
 * ACK, BYE and the few responses a callee gives) and whatever the
 * transfer feature approves through its hooks.  The finished bytes are
 * parsed here, so what is checked is what goes to the wire.
 */
#include <string.h>
#include <strings.h>
#include "sip.h"
#include "sip_util.h"

bool sip_product_tx_method_allowed_v1(const char *method, int method_length)
{
	size_t len;

	if (!method || method_length < -1)
		return false;

	len = method_length == -1 ? strlen(method) : (size_t)method_length;

	if (len == 8 && 0 == memcmp(method, "REGISTER", 8))
		return true;

	if (sip_product_blind_method_v1 &&
	    sip_product_blind_method_v1(method, (int)len))
		return true;

	if (len == 6)
		return 0 == memcmp(method, "INVITE", 6) ||
		       0 == memcmp(method, "CANCEL", 6);

	if (len == 3)
		return 0 == memcmp(method, "ACK", 3) ||
		       0 == memcmp(method, "BYE", 3);

	return false;
}

/* No bare CR or LF, no folded lines, no control bytes but HTAB. */
bool sip_product_tx_wire_form_ok(const uint8_t *p, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		const uint8_t c = p[i];

		if (c == '\r') {
			if (i + 1 >= n || p[i + 1] != '\n')
				return false;
			++i;
			if (i + 1 < n && (p[i + 1] == ' ' || p[i + 1] == '\t'))
				return false;
			continue;
		}

		if (c == '\n' || c == 0x7f || (c < 0x20 && c != '\t'))
			return false;
	}

	return true;
}

/*
 * The decoder reads a status code of more digits ("0486" as 486); what
 * leaves must carry it as RFC 3261 writes it: "SIP/2.0", one blank, three
 * digits, one blank.
 */
static bool status_code_exact(const uint8_t *p, size_t n)
{
	return n >= 12 && 0 == memcmp(p, "SIP/2.0 ", 8) && p[8] >= '0' &&
	       p[8] <= '9' && p[9] >= '0' && p[9] <= '9' && p[10] >= '0' &&
	       p[10] <= '9' && p[11] == ' ';
}

/* "digits, blanks, method" with nothing after the method */
static bool cseq_raw_ok(const struct sip_hdr *hdr, const struct pl *met)
{
	const char *p, *end;

	if (!hdr || !met->p || !met->l)
		return false;

	p = hdr->val.p;
	end = p + hdr->val.l;

	if (p >= end || *p < '0' || *p > '9')
		return false;
	while (p < end && *p >= '0' && *p <= '9')
		++p;

	if (p >= end || (*p != ' ' && *p != '\t'))
		return false;
	while (p < end && (*p == ' ' || *p == '\t'))
		++p;

	return (size_t)(end - p) == met->l && 0 == memcmp(p, met->p, met->l);
}

/* Decimal digits only, at least one, equal to the body size */
static bool clen_matches(const struct sip_hdr *hdr, size_t body)
{
	size_t v = 0;

	if (!hdr || !hdr->val.l)
		return false;

	for (size_t i = 0; i < hdr->val.l; i++) {
		const char c = hdr->val.p[i];

		if (c < '0' || c > '9')
			return false;
		if (v > (SIZE_MAX - (size_t)(c - '0')) / 10)
			return false;
		v = v * 10 + (size_t)(c - '0');
	}

	return v == body;
}

struct view {
	const struct sip_msg *msg;
	size_t body;
	struct named cseq, clen, ctype;
};

static bool no_content_type(const struct view *v)
{
	return v->ctype.count == 0 &&
	       sip_msg_hdr_count(v->msg, SIP_HDR_CONTENT_TYPE) == 0;
}

static bool one_content_type(const struct view *v)
{
	return v->ctype.count == 1 &&
	       sip_msg_hdr_count(v->msg, SIP_HDR_CONTENT_TYPE) == 1;
}

static bool empty_form(const struct view *v)
{
	return v->body == 0 && v->clen.first &&
	       pl_is(&v->clen.first->val, "0") && no_content_type(v);
}

static bool sdp_form(const struct view *v)
{
	return v->body > 0 && v->ctype.first &&
	       clen_matches(v->clen.first, v->body) && one_content_type(v) &&
	       sip_msg_hdr_count(v->msg, SIP_HDR_CONTACT) == 1 &&
	       0 == pl_strcasecmp(&v->ctype.first->val, "application/sdp");
}

static bool one_each(const struct sip_msg *msg, const enum sip_hdrid *ids,
		     size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (sip_msg_hdr_count(msg, ids[i]) != 1)
			return false;
	}

	return true;
}

static int check_request(const struct view *v)
{
	static const enum sip_hdrid dialog_ids[] = {SIP_HDR_VIA, SIP_HDR_TO,
						    SIP_HDR_FROM,
						    SIP_HDR_CALL_ID,
						    SIP_HDR_MAX_FORWARDS};
	const struct sip_msg *msg = v->msg;
	const struct pl *met = &msg->met;
	bool approved, standard;

	if (v->cseq.count != 1 || sip_msg_hdr_count(msg, SIP_HDR_CSEQ) != 1)
		return EBADMSG;
	if (v->clen.count != 1 ||
	    sip_msg_hdr_count(msg, SIP_HDR_CONTENT_LENGTH) != 1)
		return EBADMSG;

	if (pl_is(met, "REGISTER")) {
		if (!cseq_raw_ok(v->cseq.first, met))
			return EBADMSG;
		if (!pl_is(&v->clen.first->val, "0") || v->body)
			return EBADMSG;
		return 0;
	}

	approved = sip_product_blind_validate_v1 &&
		   sip_product_blind_validate_v1(msg);

	standard = pl_is(met, "INVITE") || pl_is(met, "CANCEL") ||
		   pl_is(met, "ACK") || pl_is(met, "BYE");
	if (!standard && !approved)
		return EBADMSG;

	if (msg->cseq.met.l != met->l ||
	    memcmp(msg->cseq.met.p, met->p, met->l))
		return EBADMSG;
	if (!cseq_raw_ok(v->cseq.first, met))
		return EBADMSG;

	if (!one_each(msg, dialog_ids, ARRAY_SIZE(dialog_ids)))
		return EBADMSG;

	if (!clen_matches(v->clen.first, v->body))
		return EBADMSG;

	if (approved && (pl_is(met, "REFER") || pl_is(met, "SUBSCRIBE") ||
			 pl_is(met, "OPTIONS")))
		return (v->body == 0 && no_content_type(v)) ? 0 : EBADMSG;

	if (pl_is(met, "INVITE"))
		return sdp_form(v) ? 0 : EBADMSG;

	if (approved)
		return (v->body > 0 && one_content_type(v)) ? 0 : EBADMSG;

	return (v->body == 0 && no_content_type(v)) ? 0 : EBADMSG;
}

enum resp_form {
	FORM_REFUSED,
	FORM_EMPTY,
	FORM_SDP,
};

static enum resp_form response_form(const struct sip_msg *msg)
{
	const struct pl *cmet = &msg->cseq.met;
	const struct pl *reason = &msg->reason;

	if (sip_product_blind_validate_v1 && sip_product_blind_validate_v1(msg))
		return FORM_EMPTY;

	if (pl_is(cmet, "INVITE")) {
		switch (msg->scode) {
		case 180:
			if (pl_is(reason, "Ringing"))
				return FORM_EMPTY;
			break;

		case 486:
			if (pl_is(reason, "Busy Here"))
				return FORM_EMPTY;
			break;

		case 487:
			if (pl_is(reason, "Request Terminated"))
				return FORM_EMPTY;
			break;

		case 488:
			if (reason->l > 0)
				return FORM_EMPTY;
			break;

		case 491:
			if (pl_is(reason, "Request Pending"))
				return FORM_EMPTY;
			break;

		case 500:
			if (pl_is(reason, "Server Internal Error"))
				return FORM_EMPTY;
			break;

		case 200:
			if (pl_is(reason, "OK") || pl_is(reason, "Answering"))
				return FORM_SDP;
			break;

		default:
			break;
		}

		return FORM_REFUSED;
	}

	if ((pl_is(cmet, "BYE") || pl_is(cmet, "CANCEL")) &&
	    msg->scode == 200 && pl_is(reason, "OK"))
		return FORM_EMPTY;

	/* A BYE for a dialog this side no longer knows gets its definitive
	 * answer; without it the peer retransmits for 32 s and its proxy
	 * reports a timeout, although the call is over on both sides. */
	if (pl_is(cmet, "BYE") && msg->scode == 481 &&
	    pl_is(reason, "Call Does Not Exist"))
		return FORM_EMPTY;

	return FORM_REFUSED;
}

static int check_response(const struct view *v)
{
	static const enum sip_hdrid ids[] = {SIP_HDR_TO, SIP_HDR_FROM,
					     SIP_HDR_CALL_ID};
	const struct sip_msg *msg = v->msg;

	if (sip_msg_hdr_count(msg, SIP_HDR_VIA) < 1)
		return EBADMSG;
	if (!one_each(msg, ids, ARRAY_SIZE(ids)))
		return EBADMSG;
	if (v->cseq.count != 1 || sip_msg_hdr_count(msg, SIP_HDR_CSEQ) != 1)
		return EBADMSG;
	if (!cseq_raw_ok(v->cseq.first, &msg->cseq.met))
		return EBADMSG;
	if (v->clen.count != 1 ||
	    sip_msg_hdr_count(msg, SIP_HDR_CONTENT_LENGTH) != 1)
		return EBADMSG;

	switch (response_form(msg)) {
	case FORM_EMPTY:
		return empty_form(v) ? 0 : EBADMSG;

	case FORM_SDP:
		return sdp_form(v) ? 0 : EBADMSG;

	default:
		return EBADMSG;
	}
}

int sip_product_tx_message_validate_v1(const struct mbuf *message)
{
	/* The decoder takes a reference and moves the position; both are
	 * undone before returning, so the caller's buffer is unchanged. */
	struct mbuf *mb = (struct mbuf *)message;
	struct sip_msg *msg = NULL;
	struct view v;
	size_t pos;
	int err;

	if (!mb || mb->pos > mb->end || mb->end > mb->size || !mb->buf)
		return EINVAL;

	if (mb->end == 0 || mb->pos == mb->end)
		return EBADMSG;

	if (mb->end - mb->pos > SIP_PRODUCT_TX_MESSAGE_MAX)
		return EBADMSG;

	if (!sip_product_tx_wire_form_ok(mb->buf + mb->pos, mb->end - mb->pos))
		return EBADMSG;

	pos = mb->pos;
	err = sip_msg_decode(&msg, mb);
	if (err) {
		mb->pos = pos;
		return err == ENOMEM ? ENOMEM : EBADMSG;
	}

	memset(&v, 0, sizeof(v));
	v.msg = msg;
	v.body = mbuf_get_left(mb);
	v.cseq = named_hdr(msg, "CSeq");
	v.clen = named_hdr(msg, "Content-Length");
	v.ctype = named_hdr(msg, "Content-Type");

	if (!pl_is(&msg->ver, "SIP/2.0") ||
	    (!msg->req && !status_code_exact(mb->buf + pos, mb->end - pos)))
		err = EBADMSG;
	else if (msg->req)
		err = check_request(&v);
	else
		err = check_response(&v);

	mem_deref(msg);
	mb->pos = pos;

	return err;
}
