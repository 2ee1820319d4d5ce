/*
 * PRACK in both directions (RFC 3262) and INFO.
 */
#include "sipsess.h"

/* Size of the RAck value. Two 32-bit numbers take at most 10 digits each and the spaces 2, so 256
   bytes leave 233 for the method name plus the terminator. */
enum {
	RACK_MAX = 256,
};

/* The PRACK belongs to its request record, which is owned by the
 * session's request list; releasing the record releases the PRACK. */
static void prack_destructor(void *arg)
{
	struct sipsess_prack *prack = arg;

	mem_deref(prack->met);
}

static int prack_request(struct sipsess_prack *prack);

/* Sends the PRACK again from the same record. If that fails no response will ever arrive to
   release the record, so it is released here. */
static void prack_retry_handler(void *arg)
{
	struct sipsess_request *req = arg;

	if (prack_request(req->arg))
		mem_deref(req);
}

/* Each final outcome either keeps the record for another attempt and returns, or reaches release
   and frees it. Provisional responses change nothing. */
static void prack_resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	struct sipsess_request *req = arg;
	struct sipsess_prack *prack = req->arg;
	struct sipsess *sess = req->sess;
	uint64_t delay;

	if (!err && msg && msg->scode < 200)
		return;

	if (err || !msg) {
		if (err == ETIMEDOUT && !sess->terminated) {
			/* Released before terminating, so that termwait does not count this finished request
			   as work in flight and keep a reference for it. */
			mem_deref(req);
			sipsess_terminate(sess, ETIMEDOUT, msg);
			return;
		}
		goto release;
	}

	if (sip_request_loops(&req->ls, msg->scode))
		goto release;

	if (msg->scode < 300) {
		(void)sip_dialog_update(sess->dlg, msg);
		/* A body in the 2xx is taken as the answer only while our own offer is open. */
		if (sipsess_has_body(msg->mb) &&
		    sess->neg_state == SDP_NEG_LOCAL_OFFER) {
			sess->neg_state = SDP_NEG_DONE;
			(void)sess->answerh(msg, sess->arg);
		}
		sess->desc = mem_deref(sess->desc);
		goto release;
	}

	/* An ended session makes no further attempts. Releasing its last request also drops the
	   reference that termination kept for requests. */
	if (sess->terminated)
		goto release;

	switch (msg->scode) {
	case 401:
	case 407:
		/* With fresh credentials the same record carries the new attempt, so it must survive; if
		   either step fails it is released below. */
		if (!sip_auth_authenticate(sess->auth, msg) &&
		    !prack_request(prack))
			return;
		break;

	case 408:
	case 491:
		/* The delay is in milliseconds: 3 seconds when sess->owner is set, 1 second otherwise. */
		tmr_start(&req->tmr, sess->owner ? 3000 : 1000,
			  prack_retry_handler, req);
		return;

	case 500: {
		const struct sip_hdr *hdr =
			sip_msg_hdr(msg, SIP_HDR_RETRY_AFTER);
		if (!hdr)
			break;
		/* Retry-After is in seconds. Widening before the multiplication matters: 5000000 seconds
		   give 5000000000 ms, which does not fit in 32 bits. */
		delay = (uint64_t)pl_u32(&hdr->val) * 1000;
		tmr_start(&req->tmr, delay, prack_retry_handler, req);
		return;
	}

	default:
		break;
	}

release:
	mem_deref(req);
}

/* Used for the first attempt and for each retry. The RAck value names the provisional being
   acknowledged: rseq 7 for an INVITE with CSeq 1 gives "7 1 INVITE". */
static int prack_request(struct sipsess_prack *prack)
{
	struct sipsess_request *req = prack->req;
	struct sipsess *sess = req->sess;
	const bool body = sipsess_has_body(req->body);
	char rack[RACK_MAX];

	if (re_snprintf(rack, sizeof(rack), "%u %u %s", prack->rseq,
			prack->cseq, prack->met) < 0)
		return -1;

	/* A running timer means that a retry is already scheduled, and one record tracks one request
	   at a time. */
	if (tmr_isrunning(&req->tmr))
		return EINVAL;

	return sip_drequestf(&req->req, sess->sip, true, "PRACK", sess->dlg, 0,
			     sess->auth, NULL, prack_resp_handler, req,
			     "RAck: %s\r\n"
			     "%s%s%s"
			     "Content-Length: %zu\r\n"
			     "\r\n"
			     "%b",
			     rack, body ? "Content-Type: " : "",
			     body ? req->ctype : "", body ? "\r\n" : "",
			     body ? mbuf_get_left(req->body) : (size_t)0,
			     body ? mbuf_buf(req->body) : NULL,
			     body ? mbuf_get_left(req->body) : (size_t)0);
}

/* cseq, rseq and met describe the reliable provisional response being acknowledged, not the PRACK
   itself. desc is an optional body. */
int sipsess_prack(struct sipsess *sess, uint32_t cseq, uint32_t rseq,
		  const struct pl *met, struct mbuf *desc)
{
	struct sipsess_request *req;
	struct sipsess_prack *prack;
	int err;

	if (!sess || sess->terminated || !met)
		return EINVAL;

	prack = mem_zalloc(sizeof(*prack), prack_destructor);
	if (!prack)
		return ENOMEM;

	prack->cseq = cseq;
	prack->rseq = rseq;

	err = pl_strdup(&prack->met, met);
	if (err) {
		mem_deref(prack);
		return err;
	}

	err = sipsess_request_alloc(&req, sess, sess->ctype, desc, NULL, prack);
	if (err) {
		/* own_arg is not set yet, so a failed allocation has not freed the PRACK and it must be
		   freed here. */
		mem_deref(prack);
		return err;
	}

	/* owned by the record from here on */
	req->own_arg = true;
	prack->req = req;

	err = prack_request(prack);
	if (err)
		mem_deref(req);

	return err;
}

void sipsess_prack_recv(struct sipsess_sock *sock, const struct sip_msg *msg)
{
	struct sipsess *sess = sipsess_find(sock, msg);
	struct mbuf *desc = NULL;
	bool awaiting = false;
	int err = 0;

	/* Finding the matching provisional also frees it, which ends its retransmission. A repeated
	   PRACK therefore gets 481. */
	if (!sess || sipsess_reply_prack(sess, msg, &awaiting)) {
		(void)sip_reply(sock->sip, msg, 481,
				"Transaction Does Not Exist");
		return;
	}

	if (sess->terminated) {
		/* Once the last reply is gone the wait reference can go. With established set, the
		   destructor's closing decision includes a BYE. */
		if (list_isempty(&sess->replyl)) {
			sess->established = true;
			sipsess_release_wait(sess);
		}
		return;
	}

	/* While this count is above zero, sipsess_reply_2xx refuses to answer the INVITE with EAGAIN. */
	if (awaiting && sess->prack_waiting_cnt > 0)
		--sess->prack_waiting_cnt;

	if (sess->neg_state == SDP_NEG_LOCAL_OFFER) {
		if (!sipsess_has_body(msg->mb)) {
			sipsess_terminate(sess, EPROTO, msg);
			return;
		}
		sess->neg_state = SDP_NEG_DONE;
		err = sess->answerh(msg, sess->arg);
	}
	else if (sess->neg_state == SDP_NEG_DONE && sipsess_has_body(msg->mb)) {
		/* A body after a finished negotiation is a new offer. This state lets sipsess_reply_2xx
		   put the answer from offerh into the 200 and then return to SDP_NEG_DONE. */
		sess->neg_state = SDP_NEG_REMOTE_OFFER;
		err = sess->offerh(&desc, msg, sess->arg);
	}

	(void)err;

	if (sess->prackh)
		sess->prackh(msg, sess->arg);

	(void)sipsess_reply_2xx(sess, msg, 200, "OK", desc, NULL, NULL);
	mem_deref(desc);
}

/* --- INFO ------------------------------------------------------------- */

static void info_resp_handler(int err, const struct sip_msg *msg, void *arg)
{
	struct sipsess_request *req = arg;
	struct sipsess *sess = req->sess;

	if (!err && msg && msg->scode < 200)
		return;

	/* The handlers of an ended session are no longer called, so resph is skipped as well. */
	if (sess->terminated) {
		mem_deref(req);
		return;
	}

	if (err == ETIMEDOUT) {
		mem_deref(req);
		sipsess_terminate(sess, ETIMEDOUT, msg);
		return;
	}

	if (!err && msg && (msg->scode == 401 || msg->scode == 407)) {
		err = sip_auth_authenticate(sess->auth, msg);
		if (!err) {
			/* The retry reads type and body from the record, which holds its own copy of the type
			   and a reference to the body. */
			err = sip_drequestf(
				&req->req, sess->sip, true, "INFO", sess->dlg,
				0, sess->auth, NULL, info_resp_handler, req,
				"Content-Type: %s\r\n"
				"Content-Length: %zu\r\n"
				"\r\n"
				"%b",
				req->ctype, mbuf_get_left(req->body),
				mbuf_buf(req->body), mbuf_get_left(req->body));
			if (!err)
				return;
		}
		/* When authentication gives up with EAUTH, resph receives the 401 or 407 response itself
		   instead of an error code. */
		if (err == EAUTH)
			err = 0;
	}
	else if (!err && msg && (msg->scode == 408 || msg->scode == 481)) {
		/* 408 and 481 end the whole session. The owner learns of it through the close handler, not
		   through resph. */
		mem_deref(req);
		sipsess_terminate(sess, 0, msg);
		return;
	}

	req->resph(err, msg, req->arg);
	mem_deref(req);
}

/* Both ctype and body are required, because the request is always written with a Content-Type. On
   success resph is called at most once, and not at all if the session ends first. */
int sipsess_info(struct sipsess *sess, const char *ctype, struct mbuf *body,
		 sip_resp_h *resph, void *arg)
{
	struct sipsess_request *req;
	int err;

	if (!sess || sess->terminated || !ctype || !body)
		return EINVAL;

	if (!sip_dialog_established(sess->dlg))
		return ENOTCONN;

	err = sipsess_request_alloc(&req, sess, ctype, body, resph, arg);
	if (err)
		return err;

	err = sip_drequestf(&req->req, sess->sip, true, "INFO", sess->dlg, 0,
			    sess->auth, NULL, info_resp_handler, req,
			    "Content-Type: %s\r\n"
			    "Content-Length: %zu\r\n"
			    "\r\n"
			    "%b",
			    ctype, mbuf_get_left(body), mbuf_buf(body),
			    mbuf_get_left(body));
	if (err)
		mem_deref(req);

	return err;
}
