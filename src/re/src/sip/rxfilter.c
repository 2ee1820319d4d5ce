/*
 * Receive dispatch with the inbound request filter.
 *
 * A single-call user agent needs only a handful of request forms: an
 * initial INVITE with SDP, a re-INVITE of a live session, ACK, CANCEL and
 * BYE.  Anything else reaches the stack only when the transfer feature
 * claims it.  A request that is not admitted is dropped silently: no
 * reply, no listener, no transaction.
 */
#include <stdio.h>
#include <string.h>
#include "sip.h"
#include "sip_util.h"

struct rxview {
	const struct sip_msg *msg;
	struct named clen, ctype;
	size_t body;
};

static bool methods_are(const struct sip_msg *msg, const char *met)
{
	return pl_is(&msg->met, met) && pl_is(&msg->cseq.met, met);
}

static bool has_to_tag(const struct sip_msg *msg)
{
	return pl_isset(&msg->to.tag);
}

/* INVITE with SDP; the To tag tells an initial one from a re-INVITE. */
static bool invite_form(const struct rxview *v)
{
	const struct sip_msg *msg = v->msg;

	return methods_are(msg, "INVITE") && v->body > 0 && v->ctype.first &&
	       sip_msg_hdr_count(msg, SIP_HDR_CONTACT) == 1 &&
	       v->ctype.count == 1 &&
	       sip_msg_hdr_count(msg, SIP_HDR_CONTENT_TYPE) == 1 &&
	       0 == pl_strcasecmp(&v->ctype.first->val, "application/sdp");
}

/* ACK, CANCEL, BYE: no body at all */
static bool empty_form(const struct rxview *v)
{
	return v->body == 0 && v->clen.first &&
	       pl_is(&v->clen.first->val, "0") && v->ctype.count == 0 &&
	       sip_msg_hdr_count(v->msg, SIP_HDR_CONTENT_TYPE) == 0;
}

static bool reinvite_claimed(struct sip *sip, const struct sip_msg *msg)
{
	struct le *le;

	if (!sipsess_product_reinvite_match_v1)
		return false;

	/* Sessions live on the loop's thread; elsewhere nothing matches. */
	if (re_thread_check(false))
		return false;

	for (le = list_head(&sip->lsnrl); le; le = le->next) {
		const struct sip_lsnr *lsnr = le->data;

		if (!lsnr->req)
			continue;

		if (sipsess_product_reinvite_match_v1(sip, lsnr->msgh,
						      lsnr->arg, msg))
			return true;
	}

	return false;
}

static bool standard_form(struct sip *sip, const struct rxview *v)
{
	const struct sip_msg *msg = v->msg;

	if (invite_form(v))
		return has_to_tag(msg) ? reinvite_claimed(sip, msg) : true;

	if (methods_are(msg, "ACK"))
		return has_to_tag(msg) && empty_form(v);

	if (methods_are(msg, "CANCEL"))
		return !has_to_tag(msg) && empty_form(v);

	if (methods_are(msg, "BYE"))
		return has_to_tag(msg) && empty_form(v);

	return false;
}

static bool admitted(struct sip *sip, const struct sip_msg *msg)
{
	struct rxview v;

	memset(&v, 0, sizeof(v));
	v.msg = msg;
	v.clen = named_hdr(msg, "Content-Length");
	v.ctype = named_hdr(msg, "Content-Type");
	v.body = msg->mb ? mbuf_get_left(msg->mb) : 0;

	if (msg->tp != SIP_TRANSP_UDP || msg->via.tp != SIP_TRANSP_UDP)
		return false;

	if (!pl_is(&msg->ver, "SIP/2.0"))
		return false;

	if (!pl_isset(&msg->uri.user) || !pl_isset(&msg->uri.host))
		return false;

	if (!pl_isset(&msg->from.tag) || !pl_isset(&msg->callid) ||
	    !pl_isset(&msg->via.branch) || !msg->mb)
		return false;

	if (sip_msg_hdr_count(msg, SIP_HDR_VIA) < 1 ||
	    sip_msg_hdr_count(msg, SIP_HDR_TO) != 1 ||
	    sip_msg_hdr_count(msg, SIP_HDR_FROM) != 1 ||
	    sip_msg_hdr_count(msg, SIP_HDR_CALL_ID) != 1 ||
	    sip_msg_hdr_count(msg, SIP_HDR_CSEQ) != 1)
		return false;

	if (v.clen.count != 1)
		return false;

	if (standard_form(sip, &v)) {
		/* The feature layer sees every standard request too; its
		 * answer does not matter here. */
		if (sip_product_blind_receive_v1)
			(void)sip_product_blind_receive_v1(msg);
		return true;
	}

	return sip_product_blind_receive_v1 &&
	       sip_product_blind_receive_v1(msg);
}

static void dispatch(struct sip *sip, const struct sip_msg *msg)
{
	struct le *le = list_head(&sip->lsnrl);

	while (le) {
		struct sip_lsnr *lsnr = le->data;

		le = le->next;

		if (lsnr->req != msg->req)
			continue;

		if (lsnr->msgh(msg, lsnr->arg))
			return;
	}

	if (msg->req) {
		(void)re_fprintf(stderr, "unhandled request from %J: %r %r\n",
				 &msg->src, &msg->met, &msg->ruri);

		if (!pl_strcmp(&msg->met, "CANCEL"))
			(void)sip_reply(sip, msg, 481,
					"Transaction Does Not Exist");
		else
			(void)sip_reply(sip, msg, 501, "Not Implemented");
	}
	else {
		(void)re_fprintf(stderr,
				 "unhandled response from %J: %u %r (%r)\n",
				 &msg->src, msg->scode, &msg->reason,
				 &msg->cseq.met);
	}
}

void sip_recv(struct sip *sip, const struct sip_msg *msg, size_t start)
{
	(void)start;

	if (!sip || !msg)
		return;

	if (!msg->req) {
		dispatch(sip, msg);
		return;
	}

	if (!admitted(sip, msg))
		return;

	if (!pl_isset(&msg->to.auri) || !pl_isset(&msg->from.auri) ||
	    !pl_isset(&msg->cseq.met) || !pl_isset(&msg->callid) ||
	    !pl_isset(&msg->via.branch)) {
		(void)sip_reply(sip, msg, 400, "Bad Request");
		return;
	}

	if (pl_casecmp(&msg->cseq.met, &msg->met)) {
		(void)sip_reply(sip, msg, 400, "Bad Request");
		return;
	}

	dispatch(sip, msg);
}

bool sip_product_uas_request_blocked_v1(const struct sip_msg *msg)
{
	return !msg || msg->req;
}
