/*
 * Outgoing sessions: the INVITE and its responses.
 */
#include <ctype.h>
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

/* Runs once the transport and the local address are known, since the Contact and the description
   depend on them. The Contact is written to mb; Content-Type, Content-Length and the body go into
   a separate buffer handed back through contp. An error is returned before *contp is set. */
static int invite_send_handler(enum sip_transp tp, struct sa *src,
			       const struct sa *dst, struct mbuf *mb,
			       struct mbuf **contp, void *arg)
{
	struct sipsess *sess = arg;
	struct sip_contact contact;
	struct mbuf *cont;
	bool body;
	int err;

	/* The session was given up during its first send, so nothing more may be built for it. */
	if (sess->product_call_tx_construction_aborted)
		return ECONNABORTED;

	/* The description is made anew for each send, so a resend after a 401 or a redirect fits the
	   address then in use. The old one is replaced only if the handler succeeded. */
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

	/* The write results are ORed together and only compared with zero afterwards: err is 0 only if
	   all writes worked. The combined value need not be a single error code. */
	err |= mbuf_printf(cont, "Content-Length: %zu\r\n\r\n",
			   body ? mbuf_get_left(sess->desc) : (size_t)0);
	if (body)
		err |= mbuf_write_mem(cont, mbuf_buf(sess->desc),
				      mbuf_get_left(sess->desc));
	if (err) {
		mem_deref(cont);
		return err;
	}

	/* Writing left the position at the end. It goes back to the start so that the whole buffer
	   counts as still to be sent. */
	cont->pos = 0;
	*contp = cont;

	/* Only an INVITE with a body opens an offer. Without one the state stays NONE, and
	   provisional() and success() take a body in the response as the peer's offer. */
	if (body)
		sess->neg_state = SDP_NEG_LOCAL_OFFER;

	return 0;
}

static void invite_resp_handler(int err, const struct sip_msg *msg, void *arg);

/* A call's INVITE goes through the gate with a lease of its own. */
static int invite_product_call(struct sipsess *sess)
{
	struct sip_product_call_tx_context ctx;
	int err, cerr;

	memset(&ctx, 0, sizeof(ctx));

	err = sip_product_call_tx_context_init(
		sess->sip, &ctx, &sess->product_call_tx_capability,
		SIP_PRODUCT_CALL_TX_ROLE_INVITE);
	if (err)
		return err;

	err = sip_drequestf_product_call(
		&sess->req, sess->sip, true, "INVITE", sess->dlg, 0, NULL,
		invite_send_handler, invite_resp_handler, sess, &ctx, "%b",
		sess->hdrs ? mbuf_buf(sess->hdrs) : NULL,
		sess->hdrs ? mbuf_get_left(sess->hdrs) : (size_t)0);

	/* The context is closed whether or not the send worked. A send error takes precedence; an
	   error from closing is returned only after a good send. */
	cerr = sip_product_call_tx_context_close(sess->sip, &ctx);

	return err ? err : cerr;
}

/* reset_ls is true for the first INVITE only. Resends after a redirect or a challenge pass false,
   so the loop check in invite_resp_handler covers the whole series of attempts. */
int sipsess_invite(struct sipsess *sess, bool reset_ls)
{
	if (reset_ls)
		sip_loopstate_reset(&sess->ls);

	sess->modify_pending = false;

	if (sess->product_call_tx_holder)
		return invite_product_call(sess);

	return sip_drequestf(
		&sess->req, sess->sip, true, "INVITE", sess->dlg, 0, sess->auth,
		invite_send_handler, invite_resp_handler, sess, "%b",
		sess->hdrs ? mbuf_buf(sess->hdrs) : NULL,
		sess->hdrs ? mbuf_get_left(sess->hdrs) : (size_t)0);
}

/* Handles responses from 101 to 199 for a session that has not ended. An unreliable one is only
   reported, with a body passed on as an early answer. A reliable one moves the negotiation forward
   and is acknowledged with a PRACK. */
static void provisional(struct sipsess *sess, const struct sip_msg *msg)
{
	struct mbuf *answer = NULL;
	bool body = sipsess_has_body(msg->mb);
	int err = 0;

	sess->provrecv = true;

	/* A Contact and a To tag are needed to set up an early dialog. The first such response creates
	   it and later ones update it. */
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

		/* The state stays at LOCAL_OFFER, because this response is not acknowledged. The body of
		   the 2xx is therefore still taken as the answer. */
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

	/* The first reliable response sets the number, and each later one must be exactly one higher.
	   After 7, only 8 is taken; a repeated 7 or an early 9 is dropped above, without a PRACK. */
	sess->rel_seq = msg->rel_seq;

	/* Neither side has made an offer, although this INVITE had none and a reliable response has to
	   bring it. The session ends. */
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

	/* The PRACK names the response by the INVITE's CSeq and the reliable sequence number, and
	   carries our answer if the peer made the offer. It is not sent when a handler failed. */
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

/* Completes an ordinary session in a fixed order: dialog, negotiation, ACK, then the report to the
   application. Errors from the first two steps are held back until the ACK has been sent. */
static void success(struct sipsess *sess, const struct sip_msg *msg)
{
	struct mbuf *answer = NULL;
	int err;

	err = sip_dialog_established(sess->dlg)
		      ? sip_dialog_update(sess->dlg, msg)
		      : sip_dialog_create(sess->dlg, msg);

	/* Set even if the dialog step failed, since the peer has accepted the call. From now on
	   sipsess_modify uses a re-INVITE. The extra header lines were kept only for resending the
	   first INVITE. */
	sess->established = true;
	sess->hdrs = mem_deref(sess->hdrs);

	/* If a reliable provisional already completed the negotiation, the state is DONE and a body in
	   the 2xx is ignored. */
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
		/* The earlier error is the cause worth reporting, so a failed ACK counts only if
		   everything before it went well. */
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

	/* A waiting change goes out before estabh is called. It needs sess->desc, which is released
	   only if no change is waiting. */
	if (sess->modify_pending)
		(void)sipsess_reinvite(sess, true);
	else
		sess->desc = mem_deref(sess->desc);

	sess->estabh(msg, sess->arg);
}

/*
 * A call's 2xx: it must answer our offer; the gate hears of it before the
 * ACK goes out through the gate.
 */
static void success_product_call(struct sipsess *sess,
				 const struct sip_msg *msg)
{
	struct sip_product_call_tx_context ctx;
	int err, cerr;

	memset(&ctx, 0, sizeof(ctx));

	err = sip_dialog_established(sess->dlg)
		      ? sip_dialog_update(sess->dlg, msg)
		      : sip_dialog_create(sess->dlg, msg);
	if (err)
		goto out;

	/* The INVITE of a call always needs an SDP answer in the 2xx. A missing body, no open offer or
	   another content type ends the session with EBADMSG. */
	if (!sipsess_has_body(msg->mb) ||
	    sess->neg_state != SDP_NEG_LOCAL_OFFER ||
	    !msg_ctype_cmp(&msg->ctyp, "application", "sdp")) {
		err = EBADMSG;
		goto out;
	}

	/* The context used for sending the INVITE was closed right after the send, so reporting the
	   2xx needs a new one. It is closed before the ACK, even if the report failed. */
	err = sip_product_call_tx_context_init(
		sess->sip, &ctx, &sess->product_call_tx_capability,
		SIP_PRODUCT_CALL_TX_ROLE_INVITE);
	if (err)
		goto out;

	err = sip_product_call_tx_context_observe(
		sess->sip, &ctx, msg, SIP_PRODUCT_CALL_TX_PHASE_FINAL_2XX,
		sess->product_call_tx_dialog_serial);
	cerr = sip_product_call_tx_context_close(sess->sip, &ctx);
	if (!err)
		err = cerr;
	if (err)
		goto out;

	err = sipsess_ack_product_call(sess->sock, sess->dlg, msg->cseq.num,
				       &sess->product_call_tx_capability, msg);
	if (err)
		goto out;

	/* Reached only after the ACK went out without error. Unlike success(), the session does not
	   count as established before that point. */
	sess->hdrs = mem_deref(sess->hdrs);
	sess->established = true;
	sess->neg_state = SDP_NEG_DONE;
	err = sess->answerh(msg, sess->arg);

out:
	/* The application may already have ended the session; invite_end then only gives back the
	   reference instead of ending it twice. */
	if (err) {
		invite_end(sess, err, msg);
		return;
	}

	if (sess->terminated) {
		/* hung up meanwhile: the destructor sends BYE */
		sipsess_release_wait(sess);
		return;
	}

	sess->desc = mem_deref(sess->desc);
	sess->estabh(msg, sess->arg);
}

/* Without a redirect handler the session follows the redirect itself: the dialog takes its new
   target from the response and the INVITE is sent again. With a handler, the application gets the
   Contact URI and this session ends. */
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
	/* The URI string lives only for the duration of the handler call; a handler that needs it
	   longer must copy it. */
	mem_deref(uri);

	sipsess_terminate(sess, 0, msg);
}

/* Sorts the INVITE's outcomes, and the order matters: errors first, then responses that do not
   fit, then provisionals and 2xx. The test for an ended session comes after the 2xx, because even
   then a 2xx needs its ACK. */
static void invite_resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	struct sipsess *sess = arg;

	/* An outcome without response and without error would reach the
	 * close handler as a clean end with no status, a failed INVITE
	 * reported as a normal close: it ends the session with EINVAL. */
	if (err || !msg) {
		invite_end(sess, err ? err : EINVAL, msg);
		return;
	}

	/* Refuses a response when the loop check trips, when it does not match the dialog, or when its
	   CSeq is not that of the last INVITE, as with a late response to an earlier attempt. */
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
		/* Reliable provisionals are not part of a call's exchange. */
		if (sess->product_call_tx_holder && msg->scode > 100 &&
		    sip_msg_hdr_has_value(msg, SIP_HDR_REQUIRE, "100rel")) {
			sess->provrecv = true;
			if (!sess->terminated)
				sipsess_terminate(sess, EACCES, msg);
			return;
		}

		/* A 100 changes nothing. For a session that has already ended, a later provisional is only
		   noted in provrecv and no handler is called. */
		if (msg->scode > 100 && !sess->terminated)
			provisional(sess, msg);
		else if (msg->scode > 100)
			sess->provrecv = true;
		return;
	}

	if (msg->scode < 300) {
		if (sess->product_call_tx_holder)
			success_product_call(sess, msg);
		else
			success(sess, msg);
		return;
	}

	/* No redirection, no authentication for a call. */
	if (sess->product_call_tx_holder) {
		invite_end(sess, EACCES, msg);
		return;
	}

	/* An ended session must not follow a redirect or answer a challenge, as either would send a
	   new INVITE. It only gives back its reference. */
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
		/* EAUTH is passed on as 0, so the close handler sees the 401 or 407 itself as the reason
		   rather than a local error. */
		if (err)
			sipsess_terminate(sess, err == EAUTH ? 0 : err, msg);
		return;
	}

	sipsess_terminate(sess, 0, msg);
}

/* Header text of a call may carry no credentials and no reliable
 * provisionals, in any letter case. */
static bool call_headers_ok(const struct mbuf *hdrs)
{
	static const char *const refused[] = {"authorization:", "100rel"};
	/* Searches the whole buffer up to its end, whatever the read position. The caller must pass an
	   existing buffer. */
	const uint8_t *p = hdrs->buf;
	const size_t n = hdrs->end;

	for (size_t k = 0; k < 2; k++) {
		const size_t l = strlen(refused[k]);

		/* Writing the bound as i + l <= n avoids a subtraction that could wrap: with 5 bytes of
		   text and a 6-byte word, 0 + 6 <= 5 fails and the loop does not run. */
		for (size_t i = 0; i + l <= n; i++) {
			size_t j = 0;

			/* Setting bit 0x20 turns a capital letter into a small one, 'A' (0x41) into 'a'
			   (0x61); digits and the colon are compared unchanged. A match may start anywhere, so
			   "Proxy-Authorization:" is refused as well. */
			while (j < l &&
			       (p[i + j] |
				(uint8_t)(isalpha(p[i + j]) ? 0x20 : 0)) ==
				       (uint8_t)refused[k][j])
				++j;
			if (j == l)
				return false;
		}
	}

	return true;
}

/* The capability-bound session's lease and the owner state it needs. */
static int take_lease(struct sipsess *sess,
		      const struct sip_product_call_tx_capability_v1 *cap)
{
	struct sip_product_call_tx_owner_snapshot_v1 snap;
	int err;

	err = sip_product_call_tx_capability_acquire_v1(
		sess->sip, cap, &sess->product_call_tx_capability);
	if (err)
		return err;

	/* Set as soon as the lease is held, even if the checks below fail. This flag is what sends the
	   INVITE and the BYE through the gate. */
	sess->product_call_tx_holder = true;

	err = sip_product_call_tx_owner_snapshot_v1(
		sess->sip, &sess->product_call_tx_capability, &snap);
	if (err)
		return err;

	/* Owned, nothing sent yet, the owner and this session only. */
	if (snap.state != 1 || snap.holders != 2 || !snap.gate_locked ||
	    snap.gate_poisoned || snap.callback_depth || snap.pending_kind ||
	    snap.staged || snap.pending || snap.gate_prior_actions ||
	    snap.last_transaction_serial || !snap.dialog_serial)
		return EACCES;

	/* Known to be non-zero after the check above. success_product_call passes it on when it
	   reports the 2xx. */
	sess->product_call_tx_dialog_serial = snap.dialog_serial;

	return 0;
}

/* Common part of both connect functions; cap decides between an ordinary session and a call. The
   variable arguments come as a pointer to the caller's va_list and are read only if fmt is set. */
static int connect_v(struct sipsess **sessp, struct sipsess_sock *sock,
		     const struct sip_product_call_tx_capability_v1 *cap,
		     const char *to_uri, const char *from_name,
		     const char *from_uri, const char *cuser,
		     const char *routev[], uint32_t routec, const char *ctype,
		     sip_auth_h *authh, void *aarg, bool aref,
		     const char *callid, sipsess_desc_h *desch,
		     sipsess_offer_h *offerh, sipsess_answer_h *answerh,
		     sipsess_progr_h *progrh, sipsess_estab_h *estabh,
		     sipsess_info_h *infoh, sipsess_refer_h *referh,
		     sipsess_close_h *closeh, void *arg, const char *fmt,
		     va_list *ap)
{
	struct sipsess *sess = NULL;
	int err;

	if (!sessp || !sock || !to_uri || !from_uri || !cuser || !ctype)
		return EINVAL;

	if (!cap && sock->product_call_client_only)
		return EACCES;

	/* Sockets and sessions must match: a client-only socket takes only calls with a capability,
	   and such a call needs that kind of socket. It must also start on the loop thread, use
	   exactly "application/sdp", have a description handler and bring no authentication. */
	if (cap &&
	    (!sipsess_on_loop_thread() || !sock->product_call_client_only ||
	     strcmp(ctype, "application/sdp") || authh || aarg || !desch ||
	     aref))
		return EACCES;

	err = sipsess_alloc(&sess, sock, cuser, ctype, NULL, cap ? NULL : authh,
			    cap ? NULL : aarg, cap ? false : aref, desch,
			    offerh, answerh, progrh, estabh, infoh, referh,
			    closeh, arg);
	if (err)
		return err;

	if (cap) {
		err = take_lease(sess, cap);
		if (err)
			goto out;
	}

	if (fmt) {
		sess->hdrs = mbuf_alloc(256);
		if (!sess->hdrs) {
			err = ENOMEM;
			goto out;
		}

		err = mbuf_vprintf(sess->hdrs, fmt, *ap);
		if (err)
			goto out;

		/* The INVITE prints the text from the current position, so without going back to the start
		   it would carry no extra header lines. */
		sess->hdrs->pos = 0;

		if (cap) {
			if (!call_headers_ok(sess->hdrs)) {
				err = EACCES;
				goto out;
			}
		}
		else {
			/* Reliable provisionals are used only if the caller's own header text names them, for
			   example with "Supported: 100rel". Unlike the check for calls, this search is
			   case-sensitive. */
			sess->rel100_supported = NULL != memmem(sess->hdrs->buf,
								sess->hdrs->end,
								"100rel", 6);
		}
	}

	/* Marks the side that started the session; glare_retry then picks the 3000 ms wait. */
	sess->owner = true;

	err = sip_dialog_alloc(&sess->dlg, to_uri, to_uri, from_name, from_uri,
			       routev, routec);
	if (err)
		goto out;

	/* A NULL or empty callid keeps the Call-ID that the dialog already has. */
	if (callid && *callid) {
		err = sip_dialog_set_callid(sess->dlg, callid);
		if (err)
			goto out;
	}

	/* The table key is computed from the Call-ID, so the session may be entered only after a
	   Call-ID given by the caller has been set. */
	hash_append(sock->ht_sess, hash_joaat_str(sip_dialog_callid(sess->dlg)),
		    &sess->he, sess);

	if (!cap) {
		err = sipsess_invite(sess, true);
		goto out;
	}

	/* Should the last reference go from inside the first send (the
	 * description handler), the destructor takes it back and the
	 * session is released here, once the send has returned. */
	sess->product_call_tx_constructing = true;
	err = sipsess_invite(sess, true);
	sess->product_call_tx_constructing = false;

	/* The session is released here and not handed over, so *sessp is not set on this path. If the
	   send itself reported success, the caller still gets ECONNABORTED. */
	if (sess->product_call_tx_construction_aborted) {
		sess->terminated = 2;
		mem_deref(sess);
		return err ? err : ECONNABORTED;
	}

out:
	return sipsess_handover(sess, sessp, err);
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
	va_list ap;
	int err;

	va_start(ap, fmt);
	err = connect_v(sessp, sock, NULL, to_uri, from_name, from_uri, cuser,
			routev, routec, ctype, authh, aarg, aref, callid, desch,
			offerh, answerh, progrh, estabh, infoh, referh, closeh,
			arg, fmt, &ap);
	va_end(ap);

	return err;
}

int sipsess_connect_product_call_v1(
	struct sipsess **sessp, struct sipsess_sock *sock,
	const struct sip_product_call_tx_capability_v1 *capability,
	const char *to_uri, const char *from_name, const char *from_uri,
	const char *cuser, const char *routev[], uint32_t routec,
	const char *ctype, sip_auth_h *authh, void *aarg, bool aref,
	const char *callid, sipsess_desc_h *desch, sipsess_offer_h *offerh,
	sipsess_answer_h *answerh, sipsess_progr_h *progrh,
	sipsess_estab_h *estabh, sipsess_info_h *infoh, sipsess_refer_h *referh,
	sipsess_close_h *closeh, void *arg, const char *fmt, ...)
{
	va_list ap;
	int err;

	/* connect_v takes a NULL capability to mean an ordinary session. Without this check, a call
	   lacking its capability could go out that way, past the gate. */
	if (!capability)
		return EINVAL;

	va_start(ap, fmt);
	err = connect_v(sessp, sock, capability, to_uri, from_name, from_uri,
			cuser, routev, routec, ctype, authh, aarg, aref, callid,
			desch, offerh, answerh, progrh, estabh, infoh, referh,
			closeh, arg, fmt, &ap);
	va_end(ap);

	return err;
}
