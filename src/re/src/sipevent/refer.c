/*
 * Subscriber of a REFER sent inside an existing dialog (RFC 3515): the
 * REFER's implicit subscription and the NOTIFYs that report on it.
 */
#include <string.h>
#include "sipevent.h"

/* Sends a REFER within a dialog and follows the subscription it creates. sipevent_drefer builds a
   sipsub, links it into the socket's table and sends through refer_send; refer_resp_handler
   answers challenges by sending again and closes on failure. Incoming NOTIFYs enter at
   sipsub_notify_recv, which finds the sipsub, passes the message to the notify handler and closes
   once the state is terminated. Both paths end in sub_close, which runs the close handler at most
   once. */
static void sub_destructor(void *arg)
{
	struct sipsub *sub = arg;

	hash_unlink(&sub->he);
	mem_deref(sub->req);
	mem_deref(sub->dlg);
	mem_deref(sub->auth);
	mem_deref(sub->hdrs);
	mem_deref(sub->cuser);
	mem_deref(sub->sock);
	mem_deref(sub->sip);
}

static void sub_close(struct sipsub *sub, int err, const struct sip_msg *msg,
		      const struct sipevent_substate *ss)
{
	sipsub_close_h *closeh = sub->closeh;

	sub->terminated = true;
	sub->closeh = NULL;
	/* Unlinked at once, while the owner may still hold the object, so that the table no longer
	   leads to an ended subscription. */
	hash_unlink(&sub->he);

	if (closeh)
		closeh(err, msg, ss, sub->arg);
}

static int contact_handler(enum sip_transp tp, struct sa *src,
			   const struct sa *dst, struct mbuf *mb,
			   struct mbuf **contp, void *arg)
{
	struct sipsub *sub = arg;
	struct sip_contact contact;
	(void)dst;
	(void)contp;

	sip_contact_set(&contact, sub->cuser, src, tp);

	return mbuf_printf(mb, "%H", sip_contact_print, &contact);
}

static int refer_send(struct sipsub *sub);

static void refer_resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	struct sipsub *sub = arg;

	if (!err && msg && msg->scode < 200)
		return;

	/* A terminating NOTIFY can overtake the response to the REFER and close the subscription
	   first. */
	if (sub->terminated)
		return;

	if (!err && msg && msg->scode < 300)
		return; /* accepted: the NOTIFYs tell the rest */

	if (!err && msg && (msg->scode == 401 || msg->scode == 407) &&
	    !sip_request_loops(&sub->ls, msg->scode)) {
		err = sip_auth_authenticate(sub->auth, msg);
		if (!err && !refer_send(sub))
			return;
		/* With EAUTH turned into 0, the close handler sees the peer's 401 or 407 as the outcome
		   rather than a local error. */
		if (err == EAUTH)
			err = 0;
	}

	sub_close(sub, err, msg, NULL);
}

static int refer_send(struct sipsub *sub)
{
	/* the NOTIFYs carry this CSeq number as their id */
	sub->id = sip_dialog_lseq(sub->dlg);

	return sip_drequestf(&sub->req, sub->sip, true, "REFER", sub->dlg, 0,
			     sub->auth, contact_handler, refer_resp_handler,
			     sub, "%bContent-Length: 0\r\n\r\n",
			     mbuf_buf(sub->hdrs), mbuf_get_left(sub->hdrs));
}

void sipsub_notify_recv(struct sipevent_sock *sock, const struct sip_msg *msg)
{
	const struct sip_hdr *hdr;
	struct sipevent_event evt;
	struct sipevent_substate ss;
	struct sipsub *sub;

	hdr = sip_msg_hdr(msg, SIP_HDR_EVENT);
	if (!hdr || sipevent_event_decode(&evt, &hdr->val)) {
		(void)sip_reply(sock->sip, msg, 489, "Bad Event");
		return;
	}

	sub = sipsub_find(sock, msg, &evt);
	if (!sub || sub->terminated) {
		(void)sip_reply(sock->sip, msg, 481,
				"Subscription Does Not Exist");
		return;
	}

	hdr = sip_msg_hdr(msg, SIP_HDR_SUBSCRIPTION_STATE);
	if (!hdr || sipevent_substate_decode(&ss, &hdr->val)) {
		(void)sip_reply(sock->sip, msg, 400, "Bad Subscription-State");
		return;
	}

	/* Checked before the 200 and the handlers, so that a NOTIFY with a stale CSeq does not reach
	   the application. */
	if (!sip_dialog_rseq_valid(sub->dlg, (struct sip_msg *)msg)) {
		(void)sip_reply(sock->sip, msg, 500, "Server Internal Error");
		return;
	}

	(void)sip_reply(sock->sip, msg, 200, "OK");

	/* Either handler may drop the owner's reference; this one keeps sub valid until the function
	   is done with it. */
	mem_ref(sub);

	if (sub->notifyh)
		sub->notifyh(sock->sip, msg, sub->arg);

	if (ss.state == SIPEVENT_TERMINATED && !sub->terminated)
		sub_close(sub, 0, msg, &ss);

	mem_deref(sub);
}

/* fmt must yield complete header lines, such as Refer-To, each ending in CRLF, since refer_send
   puts Content-Length right behind them. On an error *subp is not written. */
int sipevent_drefer(struct sipsub **subp, struct sipevent_sock *sock,
		    struct sip_dialog *dlg, const char *cuser,
		    sip_auth_h *authh, void *aarg, bool aref,
		    sipsub_notify_h *notifyh, sipsub_close_h *closeh, void *arg,
		    const char *fmt, ...)
{
	struct sipsub *sub;
	va_list ap;
	int err;

	if (!subp || !sock || !dlg || !cuser || !fmt)
		return EINVAL;

	sub = mem_zalloc(sizeof(*sub), sub_destructor);
	if (!sub)
		return ENOMEM;

	sub->dlg = mem_ref(dlg);
	sub->sock = mem_ref(sock);
	sub->sip = mem_ref(sock->sip);
	sub->notifyh = notifyh;
	sub->closeh = closeh;
	sub->arg = arg;

	hash_append(sock->ht_sub, hash_joaat_str(sip_dialog_callid(dlg)),
		    &sub->he, sub);

	err = sip_auth_alloc(&sub->auth, authh, aarg, aref);
	if (!err)
		err = str_dup(&sub->cuser, cuser);
	if (err)
		goto out;

	sub->hdrs = mbuf_alloc(256);
	if (!sub->hdrs) {
		err = ENOMEM;
		goto out;
	}

	va_start(ap, fmt);
	err = mbuf_vprintf(sub->hdrs, fmt, ap);
	va_end(ap);
	if (err)
		goto out;

	/* The headers are read from here at each send and kept for the object's life, because a
	   challenge makes refer_send use them again. */
	sub->hdrs->pos = 0;

	err = refer_send(sub);

out:
	if (err)
		mem_deref(sub);
	else
		*subp = sub;

	return err;
}
