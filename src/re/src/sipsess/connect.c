/*
 * Outgoing sessions: the INVITE and its responses.
 */
#include <string.h>
#include "sipsess.h"

/* Ends the session for the INVITE's outcome: a session that already
 * ended only gives back the reference it kept for the INVITE. */
static void invite_end(struct sipsess *sess, int err, const struct sip_msg *msg)
{
	if (sess->terminated)
		sipsess_release_wait(sess);
	else
		sipsess_terminate(sess, err, msg);
}

static int invite_send_handler(enum sip_transp tp, struct sa *src,
			       const struct sa *dst, struct mbuf *mb,
			       struct mbuf **contp, void *arg)
{
	struct sipsess *sess = arg;
	struct sip_contact contact;
	struct mbuf *cont;
	bool body;
	int err;

	if (sess->desch) {
		struct mbuf *desc = NULL;

		err = sess->desch(&desc, src, dst, sess->arg);
		if (err)
			return err;

		mem_deref(sess->desc);
		sess->desc = desc;
	}

	sip_contact_set(&contact, sess->cuser, src, tp);
	err = mbuf_printf(mb, "%H", sip_contact_print, &contact);
	if (err)
		return err;

	cont = mbuf_alloc(1024);
	if (!cont)
		return ENOMEM;

	body = sipsess_has_body(sess->desc);

	if (body)
		err = mbuf_printf(cont, "Content-Type: %s\r\n", sess->ctype);

	err |= mbuf_printf(cont, "Content-Length: %zu\r\n\r\n",
			   body ? mbuf_get_left(sess->desc) : (size_t)0);
	if (body)
		err |= mbuf_write_mem(cont, mbuf_buf(sess->desc),
				      mbuf_get_left(sess->desc));
	if (err) {
		mem_deref(cont);
		return err;
	}

	cont->pos = 0;
	*contp = cont;

	if (body)
		sess->neg_state = SDP_NEG_LOCAL_OFFER;

	return 0;
}

static void invite_resp_handler(int err, const struct sip_msg *msg, void *arg);

int sipsess_invite(struct sipsess *sess, bool reset_ls)
{
	if (reset_ls)
		sip_loopstate_reset(&sess->ls);

	sess->modify_pending = false;

	return sip_drequestf(
		&sess->req, sess->sip, true, "INVITE", sess->dlg, 0, sess->auth,
		invite_send_handler, invite_resp_handler, sess, "%b",
		sess->hdrs ? mbuf_buf(sess->hdrs) : NULL,
		sess->hdrs ? mbuf_get_left(sess->hdrs) : (size_t)0);
}

static void provisional(struct sipsess *sess, const struct sip_msg *msg)
{
	struct mbuf *answer = NULL;
	bool body = sipsess_has_body(msg->mb);
	int err = 0;

	sess->provrecv = true;

	if (sip_msg_hdr(msg, SIP_HDR_CONTACT) && pl_isset(&msg->to.tag)) {
		err = sip_dialog_established(sess->dlg)
			      ? sip_dialog_update(sess->dlg, msg)
			      : sip_dialog_create(sess->dlg, msg);
		if (err) {
			sipsess_terminate(sess, err, msg);
			return;
		}
	}

	if (!sip_msg_hdr_has_value(msg, SIP_HDR_REQUIRE, "100rel") ||
	    !sess->rel100_supported) {
		sess->progrh(msg, sess->arg);

		if (body && sess->neg_state == SDP_NEG_LOCAL_OFFER) {
			err = sess->answerh(msg, sess->arg);
			if (err)
				sipsess_terminate(sess, err, msg);
		}
		return;
	}

	/* reliable provisional */
	if (sess->rel_seq && msg->rel_seq != sess->rel_seq + 1)
		return;

	sess->rel_seq = msg->rel_seq;

	if (sess->neg_state == SDP_NEG_NONE && !body) {
		sipsess_terminate(sess, 0, msg);
		return;
	}

	sess->progrh(msg, sess->arg);

	if (body) {
		if (sess->neg_state == SDP_NEG_LOCAL_OFFER) {
			sess->neg_state = SDP_NEG_DONE;
			err = sess->answerh(msg, sess->arg);
		}
		else if (sess->neg_state == SDP_NEG_NONE) {
			sess->neg_state = SDP_NEG_REMOTE_OFFER;
			err = sess->offerh(&answer, msg, sess->arg);
		}
	}

	if (!err)
		err = sipsess_prack(sess, msg->cseq.num, msg->rel_seq,
				    &msg->cseq.met, answer);

	if (err) {
		mem_deref(answer);
		sipsess_terminate(sess, err, msg);
		return;
	}

	if (sipsess_has_body(answer) && sess->neg_state == SDP_NEG_REMOTE_OFFER)
		sess->neg_state = SDP_NEG_DONE;

	mem_deref(answer);
	sess->desc = mem_deref(sess->desc);
}

static void success(struct sipsess *sess, const struct sip_msg *msg)
{
	struct mbuf *answer = NULL;
	int err;

	err = sip_dialog_established(sess->dlg)
		      ? sip_dialog_update(sess->dlg, msg)
		      : sip_dialog_create(sess->dlg, msg);

	sess->established = true;
	sess->hdrs = mem_deref(sess->hdrs);

	if (!err && sipsess_has_body(msg->mb)) {
		if (sess->neg_state == SDP_NEG_LOCAL_OFFER) {
			sess->neg_state = SDP_NEG_DONE;
			err = sess->answerh(msg, sess->arg);
		}
		else if (sess->neg_state == SDP_NEG_NONE) {
			sess->neg_state = SDP_NEG_REMOTE_OFFER;
			err = sess->offerh(&answer, msg, sess->arg);
		}
	}

	/* The 2xx is acknowledged whatever became of it. */
	{
		int aerr = sipsess_ack(sess->sock, sess->dlg, msg->cseq.num,
				       sess->auth, sess->ctype, answer);
		if (!err)
			err = aerr;
	}

	/* no offer on either side: nothing to negotiate, no session */
	if (err ||
	    (sess->neg_state == SDP_NEG_NONE && !sipsess_has_body(msg->mb))) {
		mem_deref(answer);
		invite_end(sess, err, msg);
		return;
	}

	if (sipsess_has_body(answer) && sess->neg_state == SDP_NEG_REMOTE_OFFER)
		sess->neg_state = SDP_NEG_DONE;

	mem_deref(answer);

	if (sess->terminated) {
		/* hung up meanwhile: the destructor sends BYE */
		sipsess_release_wait(sess);
		return;
	}

	if (sess->modify_pending)
		(void)sipsess_reinvite(sess, true);
	else
		sess->desc = mem_deref(sess->desc);

	sess->estabh(msg, sess->arg);
}

static void redirect(struct sipsess *sess, const struct sip_msg *msg)
{
	const struct sip_hdr *hdr;
	struct sip_addr addr;
	char *uri = NULL;
	int err;

	if (!sess->redirecth) {
		err = sip_dialog_update(sess->dlg, msg);
		if (!err)
			err = sipsess_invite(sess, false);
		if (err)
			sipsess_terminate(sess, err, msg);
		return;
	}

	hdr = sip_msg_hdr(msg, SIP_HDR_CONTACT);
	if (!hdr || sip_addr_decode(&addr, &hdr->val) ||
	    pl_strdup(&uri, &addr.auri)) {
		sipsess_terminate(sess, EBADMSG, msg);
		return;
	}

	sess->redirecth(msg, uri, sess->arg);
	mem_deref(uri);

	sipsess_terminate(sess, 0, msg);
}

static void invite_resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	struct sipsess *sess = arg;

	if (err || !msg) {
		invite_end(sess, err ? err : EINVAL, msg);
		return;
	}

	if (sip_request_loops(&sess->ls, msg->scode) ||
	    !sip_dialog_cmp_half(sess->dlg, msg) ||
	    msg->cseq.num != sip_dialog_lseqinv(sess->dlg)) {
		/* the reference kept for the INVITE goes with its final
		 * response only */
		if (msg->scode >= 200)
			invite_end(sess, 0, msg);
		else if (!sess->terminated) {
			/* keep the request for its CANCEL: it is calling us */
			sess->provrecv = true;
			sipsess_terminate(sess, 0, msg);
		}
		return;
	}

	if (msg->scode < 200) {
		if (msg->scode > 100 && !sess->terminated)
			provisional(sess, msg);
		else if (msg->scode > 100)
			sess->provrecv = true;
		return;
	}

	if (msg->scode < 300) {
		success(sess, msg);
		return;
	}

	if (sess->terminated) {
		sipsess_release_wait(sess);
		return;
	}

	if (msg->scode < 400) {
		redirect(sess, msg);
		return;
	}

	if (msg->scode == 401 || msg->scode == 407) {
		err = sip_auth_authenticate(sess->auth, msg);
		if (!err)
			err = sipsess_invite(sess, false);
		if (err)
			sipsess_terminate(sess, err == EAUTH ? 0 : err, msg);
		return;
	}

	sipsess_terminate(sess, 0, msg);
}

int sipsess_connect(struct sipsess **sessp, struct sipsess_sock *sock,
		    const char *to_uri, const char *from_name,
		    const char *from_uri, const char *cuser,
		    const char *routev[], uint32_t routec, const char *ctype,
		    sip_auth_h *authh, void *aarg, bool aref,
		    const char *callid, sipsess_desc_h *desch,
		    sipsess_offer_h *offerh, sipsess_answer_h *answerh,
		    sipsess_progr_h *progrh, sipsess_estab_h *estabh,
		    sipsess_info_h *infoh, sipsess_refer_h *referh,
		    sipsess_close_h *closeh, void *arg, const char *fmt, ...)
{
	struct sipsess *sess = NULL;
	int err;

	if (!sessp || !sock || !to_uri || !from_uri || !cuser || !ctype)
		return EINVAL;

	err = sipsess_alloc(&sess, sock, cuser, ctype, NULL, authh, aarg, aref,
			    desch, offerh, answerh, progrh, estabh, infoh,
			    referh, closeh, arg);
	if (err)
		return err;

	if (fmt) {
		va_list ap;

		sess->hdrs = mbuf_alloc(256);
		if (!sess->hdrs) {
			err = ENOMEM;
			goto out;
		}

		va_start(ap, fmt);
		err = mbuf_vprintf(sess->hdrs, fmt, ap);
		va_end(ap);
		if (err)
			goto out;

		sess->hdrs->pos = 0;
		sess->rel100_supported = NULL != memmem(sess->hdrs->buf,
							sess->hdrs->end,
							"100rel", 6);
	}

	sess->owner = true;

	err = sip_dialog_alloc(&sess->dlg, to_uri, to_uri, from_name, from_uri,
			       routev, routec);
	if (err)
		goto out;

	if (callid && *callid) {
		err = sip_dialog_set_callid(sess->dlg, callid);
		if (err)
			goto out;
	}

	hash_append(sock->ht_sess, hash_joaat_str(sip_dialog_callid(sess->dlg)),
		    &sess->he, sess);

	err = sipsess_invite(sess, true);

out:
	return sipsess_handover(sess, sessp, err);
}
