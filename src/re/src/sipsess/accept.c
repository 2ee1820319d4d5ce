/*
 * Incoming sessions: accepting an INVITE, further provisionals, the
 * answer, rejection and CANCEL.
 */
#include "sipsess.h"

/* Serves an incoming INVITE up to its final response. sipsess_accept creates the session, its
   dialog and transaction, and sends the first reply, either provisional or 2xx. After a
   provisional, sipsess_progress sends more of them, and sipsess_answer or sipsess_reject gives the
   final one; these need the transaction and the stored INVITE and return EINVAL without them. A
   CANCEL reaches cancel_handler, which replies 487 to the INVITE and ends the session with
   ECONNRESET unless it has already terminated. */
static void cancel_handler(void *arg)
{
	struct sipsess *sess = arg;
	/* still owned by the transaction, which outlives its final reply */
	const struct sip_msg *cancel = sip_strans_cancel_msg(sess->st);

	(void)sip_treply(&sess->st, sess->sip, sess->msg, 487,
			 "Request Terminated");

	sess->peerterm = true;

	if (sess->terminated)
		return;

	sipsess_terminate(sess, ECONNRESET, cancel);
}

int sipsess_accept(struct sipsess **sessp, struct sipsess_sock *sock,
		   const struct sip_msg *msg, uint16_t scode,
		   const char *reason, enum rel100_mode rel100,
		   const char *cuser, const char *ctype, struct mbuf *desc,
		   sip_auth_h *authh, void *aarg, bool aref,
		   sipsess_offer_h *offerh, sipsess_answer_h *answerh,
		   sipsess_estab_h *estabh, sipsess_info_h *infoh,
		   sipsess_refer_h *referh, sipsess_close_h *closeh, void *arg,
		   const char *fmt, ...)
{
	struct sipsess *sess = NULL;
	va_list ap;
	int err;

	/* A 100 is refused because it cannot establish a dialog, and codes from 300 up belong to
	   sipsess_reject. */
	if (!sessp || !sock || !msg || scode < 101 || scode > 299 || !reason ||
	    !cuser || !ctype)
		return EINVAL;

	err = sipsess_alloc(&sess, sock, cuser, ctype, NULL, authh, aarg, aref,
			    NULL, offerh, answerh, NULL, estabh, infoh, referh,
			    closeh, arg);
	if (err)
		return err;

	/* Must precede the hash_append, whose key is the dialog's Call-ID. */
	err = sip_dialog_accept(&sess->dlg, msg);
	if (err)
		goto out;

	hash_append(sock->ht_sess, hash_joaat_str(sip_dialog_callid(sess->dlg)),
		    &sess->he, sess);

	/* Held for the session because later replies are built from this INVITE. */
	sess->msg = mem_ref((void *)msg);

	err = sip_strans_alloc(&sess->st, sock->sip, msg, cancel_handler, sess);
	if (err)
		goto out;

	/* A body in the INVITE counts as the peer's offer; this is recorded before the reply functions
	   run. */
	if (sipsess_has_body(msg->mb))
		sess->neg_state = SDP_NEG_REMOTE_OFFER;

	va_start(ap, fmt);
	if (scode < 200)
		err = sipsess_reply_1xx(sess, msg, scode, reason, rel100, desc,
					fmt, &ap);
	else
		err = sipsess_reply_2xx(sess, msg, scode, reason, desc, fmt,
					&ap);
	va_end(ap);

out:
	return sipsess_handover(sess, sessp, err);
}

int sipsess_progress(struct sipsess *sess, uint16_t scode, const char *reason,
		     enum rel100_mode rel100, struct mbuf *desc,
		     const char *fmt, ...)
{
	va_list ap;
	int err;

	if (!sess || !sess->st || !sess->msg || scode < 101 || scode > 199)
		return EINVAL;

	va_start(ap, fmt);
	err = sipsess_reply_1xx(sess, sess->msg, scode, reason, rel100, desc,
				fmt, &ap);
	va_end(ap);

	return err;
}

int sipsess_answer(struct sipsess *sess, uint16_t scode, const char *reason,
		   struct mbuf *desc, const char *fmt, ...)
{
	va_list ap;
	int err;

	if (!sess || !sess->st || !sess->msg || scode < 200 || scode > 299)
		return EINVAL;

	va_start(ap, fmt);
	err = sipsess_reply_2xx(sess, sess->msg, scode, reason, desc, fmt, &ap);
	va_end(ap);

	return err;
}

int sipsess_reject(struct sipsess *sess, uint16_t scode, const char *reason,
		   const char *fmt, ...)
{
	va_list ap;
	int err;

	if (!sess || !sess->st || !sess->msg || scode < 300 || !reason)
		return EINVAL;

	va_start(ap, fmt);
	if (fmt) {
		char *hdrs = NULL;

		/* The headers are expanded first and then passed through "%s", so a percent sign in the
		   result is not read as a directive. The text must bring its own Content-Length and the
		   closing blank line. */
		err = re_vsdprintf(&hdrs, fmt, ap);
		if (!err)
			err = sip_treplyf(&sess->st, NULL, sess->sip, sess->msg,
					  false, scode, reason, "%s", hdrs);
		mem_deref(hdrs);
	}
	else {
		err = sip_treply(&sess->st, sess->sip, sess->msg, scode,
				 reason);
	}
	va_end(ap);

	return err;
}
