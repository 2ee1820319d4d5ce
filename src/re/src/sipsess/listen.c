/*
 * Session sockets: the listeners and the dispatch of in-dialog requests to
 * the session that owns them.
 */
#include <string.h>
#include "sipsess.h"

/* Default for sock->connh when no connection handler is supplied. Both listen functions then set
   sock->arg to the socket itself, which is what the cast here relies on. */
static void busy_conn_handler(const struct sip_msg *msg, void *arg)
{
	struct sipsess_sock *sock = arg;

	(void)sip_treply(NULL, sock->sip, msg, 486, "Busy Here");
}

static bool remote_cseq_ok(struct sipsess *sess, const struct sip_msg *msg)
{
	return sip_dialog_rseq_valid(sess->dlg, (struct sip_msg *)msg);
}

/* An ACK gets no response. sipsess_reply_ack frees the stored reply with the same CSeq number,
   which stops its retransmission, so a repeated ACK finds nothing and ends at the first check. */
static void ack_recv(struct sipsess_sock *sock, const struct sip_msg *msg)
{
	struct sipsess *sess = sipsess_find(sock, msg);
	int err = 0;

	if (!sess || sipsess_reply_ack(sess, msg))
		return;

	if (sess->terminated) {
		/* The closing decision waits until no reply is left. Marking the session established first
		   makes closing_bye send a BYE, since the ACK shows that the peer considers the call up. */
		if (list_isempty(&sess->replyl)) {
			sess->established = true;
			sipsess_replies_done(sess);
		}
		return;
	}

	/* Our 2xx carried the offer, so the answer has to be in this ACK. Without a body the
	   negotiation cannot finish and the session ends with EPROTO. */
	if (sess->neg_state == SDP_NEG_LOCAL_OFFER) {
		if (!sipsess_has_body(msg->mb)) {
			sipsess_terminate(sess, EPROTO, msg);
			return;
		}

		sess->neg_state = SDP_NEG_DONE;
		err = sess->answerh(msg, sess->arg);
	}

	if (sess->modify_pending && list_isempty(&sess->replyl))
		(void)sipsess_reinvite(sess, true);

	/* An ACK for a re-INVITE stops here, so estabh is not called a second time. */
	if (sess->established)
		return;

	sess->msg = mem_deref((void *)sess->msg);
	/* Set before the possible sipsess_terminate below, because closing_bye skips the BYE for a
	   session that is not established. */
	sess->established = true;

	if (err)
		sipsess_terminate(sess, err, NULL);
	else
		sess->estabh(msg, sess->arg);
}

static void bye_recv(struct sipsess_sock *sock, const struct sip_msg *msg)
{
	struct sipsess *sess = sipsess_find(sock, msg);

	if (!sess) {
		(void)sip_reply(sock->sip, msg, 481, "Call Does Not Exist");
		return;
	}

	if (!remote_cseq_ok(sess, msg)) {
		(void)sip_reply(sock->sip, msg, 500, "Server Internal Error");
		return;
	}

	(void)sip_treplyf(NULL, NULL, sock->sip, msg, false, 200, "OK",
			  "%sContent-Length: 0\r\n\r\n",
			  sess->close_hdrs ? sess->close_hdrs : "");

	/* Recorded even when the session has already ended: a closing decision still to come then
	   sends no BYE of our own. */
	sess->peerterm = true;

	if (sess->terminated)
		return;

	/* An INVITE not yet finally answered gets its 487 here, before sipsess_terminate, because
	   termwait would answer an open transaction with 486. */
	if (sess->st) {
		(void)sip_treply(&sess->st, sess->sip, sess->msg, 487,
				 "Request Terminated");
	}

	sipsess_terminate(sess, ECONNRESET, NULL);
}

/* INFO and REFER: both go to a handler of the session, or 501. */
static void dialog_request_recv(struct sipsess_sock *sock,
				const struct sip_msg *msg, bool refer)
{
	struct sipsess *sess = sipsess_find(sock, msg);

	/* A terminated session counts as absent, since termwait has already cleared infoh and referh. */
	if (!sess || sess->terminated) {
		(void)sip_reply(sock->sip, msg, 481, "Call Does Not Exist");
		return;
	}

	if (!remote_cseq_ok(sess, msg)) {
		(void)sip_reply(sock->sip, msg, 500, "Server Internal Error");
		return;
	}

	if (refer && sess->referh)
		sess->referh(sock->sip, msg, sess->arg);
	else if (!refer && sess->infoh)
		sess->infoh(sock->sip, msg, sess->arg);
	else
		(void)sip_reply(sock->sip, msg, 501, "Not Implemented");
}

/* Returns true when the request was taken here, even if it was answered with an error or, as with
   a stray ACK, silently dropped. False leaves it to the SIP stack. */
static bool request_handler(const struct sip_msg *msg, void *arg)
{
	struct sipsess_sock *sock = arg;

	if (!pl_strcmp(&msg->met, "REFER")) {
		/* The transfer feature sees every REFER before any session
		 * does and may answer it itself. */
		if (sip_product_blind_refer_v1 &&
		    sip_product_blind_refer_v1(sock->sip, msg))
			return true;

		if (!pl_isset(&msg->to.tag))
			return false;

		dialog_request_recv(sock, msg, true);
		return true;
	}

	if (!pl_strcmp(&msg->met, "INVITE")) {
		/* A To tag means the INVITE belongs to an existing dialog and is a re-INVITE; without one
		   it is a new call for the connection handler. */
		if (pl_isset(&msg->to.tag))
			sipsess_target_refresh(sock, msg);
		else
			sock->connh(msg, sock->arg);
		return true;
	}

	if (!pl_strcmp(&msg->met, "UPDATE")) {
		sipsess_target_refresh(sock, msg);
		return true;
	}

	if (!pl_strcmp(&msg->met, "ACK")) {
		ack_recv(sock, msg);
		return true;
	}

	if (!pl_strcmp(&msg->met, "PRACK")) {
		sipsess_prack_recv(sock, msg);
		return true;
	}

	if (!pl_strcmp(&msg->met, "BYE")) {
		bye_recv(sock, msg);
		return true;
	}

	if (!pl_strcmp(&msg->met, "INFO")) {
		dialog_request_recv(sock, msg, false);
		return true;
	}

	return false;
}

/* A retransmitted 2xx to our INVITE is answered from the ACK store. */
static bool response_handler(const struct sip_msg *msg, void *arg)
{
	struct sipsess_sock *sock = arg;

	if (pl_strcmp(&msg->cseq.met, "INVITE"))
		return false;

	if (msg->scode < 200 || msg->scode > 299)
		return false;

	/* The response counts as handled only if a stored ACK could be sent again. Otherwise it is
	   left to the stack. */
	return 0 == sipsess_ack_again(sock, msg);
}

/* Also runs on a half-built socket when a listen function fails, so later fields may still be
   NULL. The listeners go first so that no message reaches the handlers while the tables are being
   emptied. Sessions from sipsess_alloc hold a reference to the socket, so it outlives them. */
static void sock_destructor(void *arg)
{
	struct sipsess_sock *sock = arg;

	mem_deref(sock->lsnr_resp);
	mem_deref(sock->lsnr_req);
	hash_flush(sock->ht_sess);
	mem_deref(sock->ht_sess);
	hash_flush(sock->ht_ack);
	mem_deref(sock->ht_ack);
}

int sipsess_listen(struct sipsess_sock **sockp, struct sip *sip,
		   uint32_t htsize, sipsess_conn_h *connh, void *arg)
{
	struct sipsess_sock *sock;
	int err;

	if (!sockp || !sip || !htsize)
		return EINVAL;

	sock = mem_zalloc(sizeof(*sock), sock_destructor);
	if (!sock)
		return ENOMEM;

	sock->sip = sip;
	sock->connh = connh ? connh : busy_conn_handler;
	sock->arg = connh ? arg : sock;

	/* Both tables exist before either listener is registered, because the handlers look up
	   sessions and ACKs in them. */
	err = hash_alloc(&sock->ht_sess, htsize);
	if (err)
		goto out;

	err = hash_alloc(&sock->ht_ack, htsize);
	if (err)
		goto out;

	err = sip_listen(&sock->lsnr_resp, sip, false, response_handler, sock);
	if (err)
		goto out;

	err = sip_listen(&sock->lsnr_req, sip, true, request_handler, sock);

out:
	/* One exit for success and failure: the destructor undoes whatever was set up, and the
	   caller's pointer is written only on success. */
	if (err)
		mem_deref(sock);
	else
		*sockp = sock;

	return err;
}

/* Variant for outgoing calls: it registers the response listener but no request listener, so
   request_handler never runs for this socket. The caller's pointer must be NULL on entry, which
   keeps an existing socket from being overwritten. */
int sipsess_listen_product_call_client_v1(struct sipsess_sock **sockp,
					  struct sip *sip, uint32_t htsize)
{
	struct sipsess_sock *sock;
	int err;

	if (!sockp || *sockp || !sip || !htsize)
		return EINVAL;

	if (!sipsess_on_loop_thread())
		return EACCES;

	if (sip_product_call_tx_owner_offline_v1() != 1)
		return EPROTO;

	sock = mem_zalloc(sizeof(*sock), sock_destructor);
	if (!sock)
		return ENOMEM;

	sock->sip = sip;
	sock->connh = busy_conn_handler;
	sock->arg = sock;
	sock->product_call_client_only = true;

	err = hash_alloc(&sock->ht_sess, htsize);
	if (!err)
		err = hash_alloc(&sock->ht_ack, htsize);
	if (!err)
		err = sip_listen(&sock->lsnr_resp, sip, false, response_handler,
				 sock);

	if (err)
		mem_deref(sock);
	else
		*sockp = sock;

	return err;
}

void sipsess_close_all(struct sipsess_sock *sock)
{
	if (!sock)
		return;

	/* Capability-bound sessions are only ever torn down on the loop. */
	if (sock->product_call_client_only && !sipsess_on_loop_thread())
		return;

	/* This drops a reference to each session rather than forcing it away. A session with work in
	   flight, or one that starts a BYE, takes a reference back in its destructor and finishes
	   later. */
	hash_flush(sock->ht_sess);
}

static bool closing_apply(struct le *le, void *arg)
{
	(void)arg;
	sipsess_closing(le->data);

	/* False keeps hash_apply going through the whole table. sipsess_closing only arms a timer, so
	   the list does not change during the walk. */
	return false;
}

/* The stack closes gracefully: every ended session of this socket that
 * still waits for the ACK or PRACK of its replies gets a short last
 * chance (sipsess_closing). Each socket has one response listener, so
 * each is told once. */
void sipsess_stack_closing(struct sip *sip, sip_msg_h *msgh, void *arg)
{
	struct sipsess_sock *sock = arg;

	/* The handler address identifies what arg points to, so it is compared before sock is
	   dereferenced. */
	if (!sip || !sock || msgh != response_handler || sock->sip != sip)
		return;

	(void)hash_apply(sock->ht_sess, closing_apply, NULL);
}

/* Tells whether this listener would deliver msg as a re-INVITE to a live, established session. It
   only looks: nothing is answered and no state changes. */
bool sipsess_product_reinvite_match_v1(struct sip *sip, sip_msg_h *msgh,
				       void *arg, const struct sip_msg *msg)
{
	struct sipsess_sock *sock = arg;
	struct sipsess *sess;

	if (!sip || !msg || !sock || msgh != request_handler)
		return false;

	if (!sipsess_on_loop_thread())
		return false;

	if (!msg->req || pl_strcmp(&msg->met, "INVITE") ||
	    pl_strcmp(&msg->cseq.met, "INVITE"))
		return false;

	/* Call-ID and both tags together identify a dialog; lacking one of them, the request cannot
	   belong to a session. */
	if (!pl_isset(&msg->callid) || !pl_isset(&msg->to.tag) ||
	    !pl_isset(&msg->from.tag))
		return false;

	if (sock->sip != sip || !sock->ht_sess || !sock->lsnr_req ||
	    sock->product_call_client_only)
		return false;

	sess = sipsess_find(sock, msg);

	return sess && sess->established && !sess->terminated &&
	       !sess->product_call_tx_holder;
}
