/*
 * Session changes: re-INVITE and UPDATE in both directions, PRACK in both
 * directions and INFO.
 */
#include "sipsess.h"

/* Both are milliseconds. The two sides wait differently after a 491, so that their repeated
   requests do not collide again: the owner tries after 3 s, the other side after 1 s. */
enum {
	GLARE_RETRY_OWNER = 3000,
	GLARE_RETRY_OTHER = 1000,
};

static uint32_t glare_retry(const struct sipsess *sess)
{
	return sess->owner ? GLARE_RETRY_OWNER : GLARE_RETRY_OTHER;
}

/* Retry-After of a 500, in milliseconds; 0 when the header is absent. */
static bool retry_after(const struct sip_msg *msg, uint64_t *ms)
{
	const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_RETRY_AFTER);

	if (!hdr)
		return false;

	*ms = (uint64_t)pl_u32(&hdr->val) * 1000;
	return true;
}

/* An empty body turns *bodyp into NULL and the three strings into "", so the caller can use one
   format string for both cases and test the pointer alone. The body itself is only borrowed; no
   reference is taken. */
static void body_lines(struct mbuf **bodyp, struct sipsess *sess,
		       const char **ct_name, const char **ct_val,
		       const char **ct_end)
{
	const bool body = sipsess_has_body(*bodyp);

	*ct_name = body ? "Content-Type: " : "";
	*ct_val = body ? sess->ctype : "";
	*ct_end = body ? "\r\n" : "";
	if (!body)
		*bodyp = NULL;
}

/* --- re-INVITE sent --------------------------------------------------- */

static void reinvite_resp_handler(int err, const struct sip_msg *msg,
				  void *arg);

/* Sends sess->desc as the offer. Without a description the INVITE goes out with Content-Length 0
   and neg_state stays as it is, which lets the response handler read a body in the 2xx as the
   peer's offer. */
int sipsess_reinvite(struct sipsess *sess, bool reset_ls)
{
	struct mbuf *desc;
	const char *a, *b, *c;
	int err;

	if (!sess)
		return EINVAL;

	if (sess->product_call_tx_holder)
		return EACCES;

	if (sess->req)
		return EPROTO;

	/* The loop state is reset for a new change or a timed retry. The resend after a 401 or 407
	   passes false, so that the check in the response handler can end repeated challenges. */
	if (reset_ls)
		sip_loopstate_reset(&sess->ls);

	desc = sess->desc;
	body_lines(&desc, sess, &a, &b, &c);

	err = sip_drequestf(&sess->req, sess->sip, true, "INVITE", sess->dlg, 0,
			    sess->auth, sipsess_contact_send_handler,
			    reinvite_resp_handler, sess,
			    "%s%s%s"
			    "Content-Length: %zu\r\n"
			    "\r\n"
			    "%b",
			    a, b, c, desc ? mbuf_get_left(desc) : (size_t)0,
			    desc ? mbuf_buf(desc) : NULL,
			    desc ? mbuf_get_left(desc) : (size_t)0);
	if (err)
		return err;

	/* Changed only once the request is out: a failed send leaves a waiting change and the
	   negotiation state as they were. */
	sess->modify_pending = false;
	if (desc)
		sess->neg_state = SDP_NEG_LOCAL_OFFER;

	return 0;
}

static void reinvite_retry_handler(void *arg)
{
	struct sipsess *sess = arg;

	(void)sipsess_reinvite(sess, true);
}

static void reinvite_resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	struct sipsess *sess = arg;
	struct mbuf *answer = NULL;
	uint16_t scode = msg ? msg->scode : 0;
	uint64_t delay;

	if (!err && msg && msg->scode < 200)
		return;

	if (err || !msg || sip_request_loops(&sess->ls, msg->scode))
		goto outcome;

	if (msg->scode < 300) {
		(void)sip_dialog_update(sess->dlg, msg);

		/* A body is the answer if our offer was open. If the state was DONE, the re-INVITE carried
		   no offer and the body is one: offerh fills in the answer, which then travels in the ACK. */
		if (sipsess_has_body(msg->mb)) {
			if (sess->neg_state == SDP_NEG_LOCAL_OFFER) {
				sess->neg_state = SDP_NEG_DONE;
				err = sess->answerh(msg, sess->arg);
			}
			else if (sess->neg_state == SDP_NEG_DONE) {
				sess->neg_state = SDP_NEG_REMOTE_OFFER;
				err = sess->offerh(&answer, msg, sess->arg);
			}
		}

		if (!err) {
			err = sipsess_ack(sess->sock, sess->dlg, msg->cseq.num,
					  sess->auth, sess->ctype, answer);
			if (!err && sipsess_has_body(answer) &&
			    sess->neg_state == SDP_NEG_REMOTE_OFFER)
				sess->neg_state = SDP_NEG_DONE;
		}

		mem_deref(answer);
		goto outcome;
	}

	/* A refused offer no longer counts. If the state stayed at LOCAL_OFFER, sipsess_modify would
	   turn down every later description with EPROTO. */
	sess->neg_state = SDP_NEG_DONE;

	if (sess->terminated)
		goto outcome;

	switch (msg->scode) {
	case 401:
	case 407:
		err = sip_auth_authenticate(sess->auth, msg);
		if (!err) {
			err = sipsess_reinvite(sess, false);
			if (!err)
				return;
		}
		/* EAUTH becomes 0, so the outcome is reported as a plain 401 or 407 and the session goes
		   on with its former description. Other errors are kept. */
		if (err == EAUTH)
			err = 0;
		goto outcome;

	case 408:
	case 481:
		sipsess_terminate(sess, 0, msg);
		return;

	/* sess->desc is kept for the retry. While the timer runs, sipsess_modify only replaces the
	   description, and the retry sends the newest one. */
	case 491:
		tmr_start(&sess->tmr, glare_retry(sess), reinvite_retry_handler,
			  sess);
		return;

	case 500:
		if (retry_after(msg, &delay)) {
			tmr_start(&sess->tmr, delay, reinvite_retry_handler,
				  sess);
			return;
		}
		break;

	default:
		break;
	}

	err = 0;

outcome:
	if (sip_product_consult_modify_result_v1)
		sip_product_consult_modify_result_v1(sess->arg, sess->dlg, err,
						     scode);

	/* A session that ended while the re-INVITE was running must start nothing new. With the value
	   1 it still has a reference to give back here; with other values nothing is left to do. */
	if (sess->terminated) {
		if (sess->terminated == 1)
			sipsess_release_wait(sess);
		return;
	}

	if (err == ETIMEDOUT) {
		sipsess_terminate(sess, ETIMEDOUT, msg);
		return;
	}

	/* A change requested while this one was running has already replaced sess->desc, so it goes
	   out now with a fresh loop state. Otherwise the description has served its purpose. */
	if (sess->modify_pending)
		(void)sipsess_reinvite(sess, true);
	else
		sess->desc = mem_deref(sess->desc);
}

/* --- UPDATE sent ------------------------------------------------------ */

static int update_request(struct sipsess_request *req);

static void update_retry_handler(void *arg)
{
	struct sipsess_request *req = arg;

	if (update_request(req))
		mem_deref(req);
}

/* The request object belongs to this exchange. Every final outcome releases it once, except when
   it is sent again or waits for its retry timer; then it must stay alive for the next round. */
static void update_resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	struct sipsess_request *req = arg;
	struct sipsess *sess = req->sess;
	uint64_t delay;

	if (!err && msg && msg->scode < 200)
		return;

	if (sess->terminated) {
		mem_deref(req);
		return;
	}

	if (err || !msg) {
		if (err == ETIMEDOUT) {
			mem_deref(req);
			sipsess_terminate(sess, ETIMEDOUT, msg);
			return;
		}
		req->resph(err, msg, req->arg);
		mem_deref(req);
		return;
	}

	if (sip_request_loops(&req->ls, msg->scode))
		goto done;

	if (msg->scode < 300) {
		(void)sip_dialog_update(sess->dlg, msg);
		if (sess->neg_state == SDP_NEG_LOCAL_OFFER) {
			(void)sess->answerh(msg, sess->arg);
			sess->neg_state = SDP_NEG_DONE;
		}
		goto done;
	}

	sess->neg_state = SDP_NEG_DONE;

	switch (msg->scode) {
	case 401:
	case 407:
		err = sip_auth_authenticate(sess->auth, msg);
		if (!err && !update_request(req))
			return;
		/* If authentication worked but the resend failed, err is still 0 and EPROTO is reported in
		   its place. EAUTH leaves the switch instead, and the caller gets the 401 or 407 as an
		   ordinary response. */
		if (err != EAUTH) {
			req->resph(err ? err : EPROTO, msg, req->arg);
			mem_deref(req);
			return;
		}
		break;

	case 408:
	case 481:
		mem_deref(req);
		sipsess_terminate(sess, 0, msg);
		return;

	case 491:
		tmr_start(&req->tmr, glare_retry(sess), update_retry_handler,
			  req);
		return;

	case 500:
		if (retry_after(msg, &delay)) {
			tmr_start(&req->tmr, delay, update_retry_handler, req);
			return;
		}
		break;

	default:
		break;
	}

done:
	req->resph(0, msg, req->arg);
	mem_deref(req);
}

/* Returns -1 for a missing request or one that waits for its retry, otherwise the result of the
   send. Callers test only for non-zero. On failure the request is not released here; that stays
   with the caller. */
static int update_request(struct sipsess_request *req)
{
	struct sipsess *sess;
	int err;

	if (!req || tmr_isrunning(&req->tmr))
		return -1;

	sess = req->sess;

	err = sip_drequestf(&req->req, sess->sip, true, "UPDATE", sess->dlg, 0,
			    sess->auth, sipsess_contact_send_handler,
			    update_resp_handler, req,
			    "Content-Type: %s\r\n"
			    "Content-Length: %zu\r\n"
			    "\r\n"
			    "%b",
			    req->ctype, mbuf_get_left(req->body),
			    mbuf_buf(req->body), mbuf_get_left(req->body));
	if (!err && sess->desc)
		sess->neg_state = SDP_NEG_LOCAL_OFFER;

	return err;
}

int sipsess_update(struct sipsess *sess)
{
	struct sipsess_request *req;
	int err;

	if (!sess || sess->terminated || !sess->ctype ||
	    !sipsess_has_body(sess->desc))
		return EINVAL;

	err = sipsess_request_alloc(&req, sess, sess->ctype, sess->desc, NULL,
				    NULL);
	if (err)
		return err;

	err = update_request(req);
	if (err) {
		mem_deref(req);
		return err;
	}

	sess->modify_pending = false;

	return 0;
}

/* Takes its own reference to desc in place of the previous description. Before the session is
   established the change goes as an UPDATE, afterwards as a re-INVITE. */
int sipsess_modify(struct sipsess *sess, struct mbuf *desc)
{
	if (!sess || sess->terminated || !sess->dlg ||
	    !sip_dialog_established(sess->dlg))
		return EINVAL;

	/* A capability-bound call has no session changes. */
	if (sess->product_call_tx_holder)
		return EACCES;

	if (sipsess_has_body(desc) && sess->neg_state != SDP_NEG_NONE &&
	    sess->neg_state != SDP_NEG_DONE)
		return EPROTO;

	mem_deref(sess->desc);
	sess->desc = mem_ref(desc);

	if (!sess->established)
		return sipsess_update(sess);

	/* The change has to wait while an INVITE is running, a retry is due or replyl is not empty.
	   Only the flag is set; the description is already stored above. */
	if (sess->req || tmr_isrunning(&sess->tmr) ||
	    !list_isempty(&sess->replyl)) {
		sess->modify_pending = true;
		return 0;
	}

	return sipsess_reinvite(sess, true);
}

/* --- re-INVITE or UPDATE received ---------------------------------- */

static void glare_reply(struct sipsess *sess, const struct sip_msg *msg)
{
	/* Before establishment the peer is told to wait a random 0 to 10 seconds: a random value of 27
	   gives 27 % 11 = 5. */
	if (sess->established) {
		(void)sip_reply(sess->sip, msg, 491, "Request Pending");
		return;
	}

	(void)sip_replyf(sess->sip, msg, 500, "Server Internal Error",
			 "Retry-After: %u\r\n"
			 "Content-Length: 0\r\n"
			 "\r\n",
			 rand_u16() % 11);
}

void sipsess_target_refresh(struct sipsess_sock *sock,
			    const struct sip_msg *msg)
{
	struct sipsess *sess = sipsess_find(sock, msg);
	const bool invite = !pl_strcmp(&msg->met, "INVITE");
	const bool body = sipsess_has_body(msg->mb);
	struct mbuf *desc = NULL;
	int err;

	if (!sess || sess->terminated) {
		(void)sip_reply(sock->sip, msg, 481, "Call Does Not Exist");
		return;
	}

	if (!sip_dialog_rseq_valid(sess->dlg, (struct sip_msg *)msg)) {
		(void)sip_reply(sock->sip, msg, 500, "Server Internal Error");
		return;
	}

	/* An UPDATE without a body brings no offer. It skips the negotiation, refreshes the dialog and
	   gets a 200 without a description. */
	if (!invite && !body)
		goto answer;

	if ((!invite && sess->neg_state == SDP_NEG_LOCAL_OFFER) ||
	    (invite && sess->st) ||
	    (invite && body && sess->neg_state == SDP_NEG_LOCAL_OFFER)) {
		glare_reply(sess, msg);
		return;
	}

	if (invite && sess->req) {
		(void)sip_reply(sock->sip, msg, 491, "Request Pending");
		return;
	}

	/* Only an INVITE can get here without a body. It asks for our offer, which offerh writes to
	   desc and the 200 carries. */
	if (!body) {
		sess->neg_state = SDP_NEG_LOCAL_OFFER;
	}
	else {
		if (!sipsess_refresh_allowed(sess)) {
			(void)sip_reply(sock->sip, msg, 488,
					"Not Acceptable Here");
			return;
		}
		sess->neg_state = SDP_NEG_REMOTE_OFFER;
	}

	err = sess->offerh(&desc, msg, sess->arg);
	/* The refusal closes the negotiation again, so that the rejected offer does not block later
	   changes. desc may have been filled before the error and is released too. */
	if (err) {
		char reason[64];

		(void)sip_reply(sock->sip, msg, 488,
				str_error(err, reason, sizeof(reason)));
		sess->neg_state = SDP_NEG_DONE;
		mem_deref(desc);
		return;
	}

answer:
	(void)sip_dialog_update(sess->dlg, msg);

	/* a re-INVITE's 2xx waits for its ACK like the first one */
	(void)sipsess_reply_2xx(sess, msg, 200, "OK", desc, NULL, NULL);

	mem_deref(desc);
	/* An accepted request from the peer also drops a local change that was still waiting: its
	   description, its flag and its retry timer go together. */
	sess->desc = mem_deref(sess->desc);
	sess->modify_pending = false;
	tmr_cancel(&sess->tmr);
}
