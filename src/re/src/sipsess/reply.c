/*
 * Replies to an incoming INVITE: provisional (also reliable, RFC 3262) and
 * 2xx responses, kept and retransmitted until ACK or PRACK arrives, and the
 * 2xx replies to PRACK and UPDATE.
 */
#include <string.h>
#include "sipsess.h"

/* Milliseconds. The cap applies to replies without an RSeq, that is to the 2xx; reliable
   provisionals keep doubling their interval. */
enum {
	RETRANS_FIRST = 500,
	RETRANS_CAP_2XX = 4000,
};

/* Freeing a reply is how it is acknowledged: it leaves the session's list and both timers stop.
   The reference to the request is held until now because retransmission needs its socket,
   transport and source address. */
static void reply_destructor(void *arg)
{
	struct sipsess_reply *reply = arg;

	list_unlink(&reply->le);
	tmr_cancel(&reply->tmr);
	tmr_cancel(&reply->tmrg);
	mem_deref((void *)reply->msg);
	mem_deref(reply->mb);
}

static void retransmit_handler(void *arg)
{
	struct sipsess_reply *reply = arg;
	uint64_t delay;

	/* Rewound so that the whole message goes out again. */
	reply->mb->pos = 0;
	(void)sip_send(reply->sess->sip, reply->msg->sock, reply->msg->tp,
		       &reply->msg->src, reply->mb);

	++reply->txc;
	/* The first timer runs 500 ms. After the first retransmission txc is 1 and the delay 1000,
	   then 2000, then 4000, where a 2xx stays. The shift stops at 16 so that a growing count
	   cannot overflow the value. */
	delay = reply->txc < 16 ? (uint64_t)RETRANS_FIRST << reply->txc
				: (uint64_t)RETRANS_FIRST << 16;
	if (!reply->rel_seq && delay > RETRANS_CAP_2XX)
		delay = RETRANS_CAP_2XX;

	tmr_start(&reply->tmrg, delay, retransmit_handler, reply);
}

/* Runs when neither ACK nor PRACK arrived within SIPSESS_REPLY_LIFETIME. What follows depends on
   whether the session has already ended and whether the reply was final. */
static void lifetime_handler(void *arg)
{
	struct sipsess_reply *reply = arg;
	struct sipsess *sess = reply->sess;

	if (sess->terminated) {
		/* A 2xx never acknowledged still confirms the dialog; the
		 * peer may think the call is up, so it is ended with a BYE
		 * (RFC 3261 13.3.1.4), as for a live session below. */
		if (reply->scode >= 200)
			sess->established = true;
		/* The reply must be off the list before the emptiness test, or the last one would never
		   trigger the closing decision. */
		mem_deref(reply);
		if (list_isempty(&sess->replyl))
			sipsess_replies_done(sess);
		return;
	}

	/* A final reply, or any reply in an established session, means that the peer may consider the
	   call up. Marking it established makes the termination send a BYE. */
	if (reply->scode >= 200 || sess->established) {
		sess->established = true;
		/* Freed before terminating, so that termwait does not wait for a reply that has just been
		   given up. */
		mem_deref(reply);
		sipsess_terminate(sess, ETIMEDOUT, NULL);
		return;
	}

	/* A reliable provisional that was never PRACKed: the INVITE gets
	 * 504 and the session ends.  Left alive it would refuse every later
	 * answer (the provisional still counts as waiting) and its owner
	 * would never learn that the call is gone. */
	if (reply->awaiting_prack && sess->prack_waiting_cnt > 0)
		--sess->prack_waiting_cnt;

	/* The 504 has to precede sipsess_terminate, which would answer a still open INVITE with 486. */
	if (sess->st) {
		(void)sip_treply(&sess->st, sess->sip, sess->msg, 504,
				 "Timeout");
	}

	mem_deref(reply);
	sipsess_terminate(sess, ETIMEDOUT, NULL);
}

/* The list takes no reference of its own: the one created here belongs to the record's place in
   the list, and whoever finishes the reply drops it. On failure *replyp is untouched, so callers
   start with NULL. */
static int reply_alloc(struct sipsess_reply **replyp, struct sipsess *sess,
		       const struct sip_msg *msg, uint16_t scode)
{
	struct sipsess_reply *reply;

	reply = mem_zalloc(sizeof(*reply), reply_destructor);
	if (!reply)
		return ENOMEM;

	list_append(&sess->replyl, &reply->le, reply);
	reply->seq = msg->cseq.num;
	reply->msg = mem_ref((void *)msg);
	reply->sess = sess;
	reply->scode = scode;

	*replyp = reply;

	return 0;
}

static void reply_timers_start(struct sipsess_reply *reply)
{
	tmr_start(&reply->tmr, SIPSESS_REPLY_LIFETIME, lifetime_handler, reply);

	/* A reliable transport needs no repetition from here, but the lifetime timer runs in either
	   case. */
	if (!sip_transp_reliable(reply->msg->tp))
		tmr_start(&reply->tmrg, RETRANS_FIRST, retransmit_handler,
			  reply);
}

static int extra_headers(char **hdrsp, const char *fmt, va_list *ap)
{
	va_list aq;
	int err;

	*hdrsp = NULL;

	if (!fmt || !ap)
		return 0;

	/* The caller's argument list is copied, because formatting consumes it and the caller still
	   owns the original. */
	va_copy(aq, *ap);
	err = re_vsdprintf(hdrsp, fmt, aq);
	va_end(aq);

	return err;
}

/* Sends one response; the body is left out when desc is NULL. */
static int send_reply(struct sipsess *sess, struct sip_strans **stp,
		      struct mbuf **mbp, const struct sip_msg *msg,
		      uint16_t scode, const char *reason, const char *lines,
		      const char *hdrs, struct mbuf *desc)
{
	const bool body = sipsess_has_body(desc);
	struct sip_contact contact;

	/* The Contact uses the address the request was sent to, so the peer's later requests come back
	   to the same place. */
	sip_contact_set(&contact, sess->cuser, &msg->dst, msg->tp);
	return sip_treplyf(stp, mbp, sess->sip, msg, true, scode, reason,
			   "%H"
			   "%s"
			   "%s"
			   "%s%s%s"
			   "Content-Length: %zu\r\n"
			   "\r\n"
			   "%b",
			   sip_contact_print, &contact, hdrs ? hdrs : "",
			   lines ? lines : "", body ? "Content-Type: " : "",
			   body ? sess->ctype : "", body ? "\r\n" : "",
			   body ? mbuf_get_left(desc) : (size_t)0,
			   body ? mbuf_buf(desc) : NULL,
			   body ? mbuf_get_left(desc) : (size_t)0);
}

/* Answers an INVITE with a stored, retransmitted 2xx, or a PRACK or UPDATE with a reply that is
   not kept. EAGAIN means that a reliable provisional still waits for its PRACK, and the caller may
   try again after it. */
int sipsess_reply_2xx(struct sipsess *sess, const struct sip_msg *msg,
		      uint16_t scode, const char *reason, struct mbuf *desc,
		      const char *fmt, va_list *ap)
{
	struct sipsess_reply *reply = NULL;
	char *hdrs = NULL;
	struct le *le;
	bool body;
	int err;

	if (!sess || !msg || !reason)
		return EINVAL;

	err = extra_headers(&hdrs, fmt, ap);
	if (err)
		return err;

	if (pl_strcmp(&msg->met, "INVITE")) {
		/* PRACK and UPDATE: a transaction of their own */
		if (sess->neg_state != SDP_NEG_REMOTE_OFFER)
			desc = NULL;

		err = send_reply(sess, NULL, NULL, msg, scode, reason, NULL,
				 hdrs, desc);
		if (!err && sipsess_has_body(desc) && sipsess_has_body(msg->mb))
			sess->neg_state = SDP_NEG_DONE;

		goto out;
	}

	/* With no offer seen so far the 2xx has to carry ours, so a missing body is refused. */
	if (sess->neg_state == SDP_NEG_NONE && !sipsess_has_body(desc)) {
		err = EINVAL;
		goto out;
	}

	/* Offer and answer have already been exchanged, for example in a reliable provisional, so the
	   body is not repeated. */
	if (sess->neg_state == SDP_NEG_DONE)
		desc = NULL;

	if (sess->prack_waiting_cnt > 0) {
		err = EAGAIN;
		goto out;
	}

	body = sipsess_has_body(desc);

	err = reply_alloc(&reply, sess, msg, scode);
	if (err)
		goto fail;

	err = send_reply(sess, &sess->st, &reply->mb, msg, scode, reason, NULL,
			 hdrs, desc);
	if (err)
		goto fail;

	/* The final answer replaces earlier provisionals. Without stopping their timers,
	   lifetime_handler could still end the session on behalf of one of them. */
	for (le = sess->replyl.head; le; le = le->next) {
		struct sipsess_reply *r = le->data;

		if (r->scode > 100 && r->scode < 200) {
			tmr_cancel(&r->tmr);
			tmr_cancel(&r->tmrg);
		}
	}

	if (body) {
		/* If the INVITE had a body, ours is the answer and negotiation is done. If it had none,
		   ours is the offer and ack_recv expects the answer in the ACK. */
		sess->neg_state = sipsess_has_body(msg->mb)
					  ? SDP_NEG_DONE
					  : SDP_NEG_LOCAL_OFFER;
	}

	/* Started only after a successful send; until then reply->mb may hold nothing to retransmit. */
	reply_timers_start(reply);
	goto out;

fail:
	/* The reply may be NULL here if its allocation failed. Otherwise its destructor also takes it
	   off the session's list. */
	sess->st = mem_deref(sess->st);
	mem_deref(reply);
out:
	mem_deref(hdrs);
	return err;
}

int sipsess_reply_1xx(struct sipsess *sess, const struct sip_msg *msg,
		      uint16_t scode, const char *reason,
		      enum rel100_mode rel100, struct mbuf *desc,
		      const char *fmt, va_list *ap)
{
	struct sipsess_reply *reply = NULL;
	char rel_lines[64] = "";
	bool reliable, body;
	char *hdrs = NULL;
	uint32_t rseq = 0;
	int err;

	if (!sess || !msg || !reason)
		return EINVAL;

	/* A peer that requires 100rel gets a reliable reply, or 420 if it is disabled here. A peer
	   that merely supports it gets one unless disabled. A peer that does neither gets an ordinary
	   reply, or 421 if we insist. */
	if (sip_msg_hdr_has_value(msg, SIP_HDR_REQUIRE, "100rel")) {
		if (rel100 == REL100_DISABLED) {
			(void)sip_treplyf(&sess->st, NULL, sess->sip, msg,
					  false, 420, "Bad Extension",
					  "Unsupported: 100rel\r\n"
					  "Content-Length: 0\r\n\r\n");
			return EPROTO;
		}
		reliable = true;
	}
	else if (sip_msg_hdr_has_value(msg, SIP_HDR_SUPPORTED, "100rel")) {
		reliable = rel100 != REL100_DISABLED;
	}
	else {
		if (rel100 == REL100_REQUIRED) {
			(void)sip_treplyf(&sess->st, NULL, sess->sip, msg,
					  false, 421, "Extension required",
					  "Require: 100rel\r\n"
					  "Content-Length: 0\r\n\r\n");
			return EPROTO;
		}
		reliable = false;
	}

	/* 100 Trying is never sent reliably, whatever was negotiated above. */
	if (scode == 100)
		reliable = false;

	if (reliable) {
		/* One reliable provisional at a time: the next has to wait for the PRACK of the previous
		   one. */
		if (sess->prack_waiting_cnt > 0)
			return EAGAIN;

		if (sess->neg_state == SDP_NEG_NONE && !sipsess_has_body(desc))
			return EINVAL;

		if (sess->neg_state == SDP_NEG_LOCAL_OFFER ||
		    sess->neg_state == SDP_NEG_DONE)
			desc = NULL;
	}
	else if (sess->neg_state != SDP_NEG_REMOTE_OFFER &&
		 sess->neg_state != SDP_NEG_PREVIEW_ANSWER) {
		/* An unreliable provisional carries a body only as a preview of the answer to the peer's
		   open offer. */
		desc = NULL;
	}

	body = sipsess_has_body(desc);

	err = extra_headers(&hdrs, fmt, ap);
	if (err)
		return err;

	err = reply_alloc(&reply, sess, msg, scode);
	if (err)
		goto fail;

	if (reliable) {
		/* RFC 3262: RSeq lies in 1 .. 2^31-1 */
		rseq = sess->rel_seq ? sess->rel_seq + 1 : rand_u16();
		/* The first number is random and at most 65535, which leaves ample room below the limit
		   for counting up; zero is replaced by 1. Later ones increase by one, so 41 is followed by
		   42. */
		if (!rseq)
			rseq = 1;

		sess->rel_seq = rseq;
		reply->rel_seq = rseq;

		(void)re_snprintf(
			rel_lines, sizeof(rel_lines), "%sRSeq: %u\r\n",
			rel100 == REL100_REQUIRED ? "" : "Require: 100rel\r\n",
			rseq);
	}

	err = send_reply(sess, &sess->st, &reply->mb, msg, scode, reason,
			 rel_lines, hdrs, desc);
	if (err)
		goto fail;

	/* Nobody acknowledges this reply, so its record is dropped at once. SDP_NEG_PREVIEW_ANSWER
	   rather than SDP_NEG_DONE lets the later 2xx still carry the real answer. */
	if (!reliable) {
		mem_deref(reply);
		if (body && sess->neg_state == SDP_NEG_REMOTE_OFFER)
			sess->neg_state = SDP_NEG_PREVIEW_ANSWER;
		goto out;
	}

	/* Flag and counter go up together; sipsess_prack_recv or lifetime_handler takes the count down
	   again. */
	reply->awaiting_prack = true;
	++sess->prack_waiting_cnt;

	if (body) {
		sess->neg_state = sipsess_has_body(msg->mb)
					  ? SDP_NEG_DONE
					  : SDP_NEG_LOCAL_OFFER;
	}

	reply_timers_start(reply);
	goto out;

fail:
	sess->st = mem_deref(sess->st);
	mem_deref(reply);
out:
	mem_deref(hdrs);
	return err;
}

/* An ACK repeats the CSeq number of its INVITE, so that number selects the reply. ENOENT means
   nothing was waiting for it. */
int sipsess_reply_ack(struct sipsess *sess, const struct sip_msg *msg)
{
	struct le *le;

	for (le = sess->replyl.head; le; le = le->next) {
		struct sipsess_reply *reply = le->data;

		if (reply->seq == msg->cseq.num) {
			mem_deref(reply);
			return 0;
		}
	}

	return ENOENT;
}

int sipsess_reply_prack(struct sipsess *sess, const struct sip_msg *msg,
			bool *awaiting_prack)
{
	struct le *le;

	for (le = sess->replyl.head; le; le = le->next) {
		struct sipsess_reply *reply = le->data;

		/* All three parts of RAck must agree: "42 1 INVITE" matches the reply with RSeq 42 to the
		   INVITE whose CSeq is 1. The method is compared with that of the stored request. */
		if (reply->seq != msg->rack.cseq ||
		    reply->rel_seq != msg->rack.rel_seq ||
		    pl_cmp(&reply->msg->met, &msg->rack.met))
			continue;

		*awaiting_prack = reply->awaiting_prack;
		mem_deref(reply);
		return 0;
	}

	return ENOENT;
}
