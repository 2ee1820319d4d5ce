/*
 * The session object: creation, termination and destruction.
 *
 * A session that ends while work is still in flight (the INVITE, replies
 * waiting for ACK or PRACK, in-dialog requests) keeps one reference per
 * kind of work; each is dropped when the last item of its kind finishes,
 * and the last one lets the destructor make the closing decision (BYE).
 */
#include <string.h>
#include "sipsess.h"

static int internal_offer_handler(struct mbuf **descp,
				  const struct sip_msg *msg, void *arg)
{
	(void)descp;
	(void)msg;
	(void)arg;
	return ENOSYS;
}

static int internal_answer_handler(const struct sip_msg *msg, void *arg)
{
	(void)msg;
	(void)arg;
	return ENOSYS;
}

static void internal_progress_handler(const struct sip_msg *msg, void *arg)
{
	(void)msg;
	(void)arg;
}

static void internal_establish_handler(const struct sip_msg *msg, void *arg)
{
	(void)msg;
	(void)arg;
}

static void internal_close_handler(int err, const struct sip_msg *msg,
				   void *arg)
{
	(void)err;
	(void)msg;
	(void)arg;
}

bool sipsess_has_body(const struct mbuf *mb)
{
	return mb && mbuf_get_left(mb) > 0;
}

/* Replaces every handler by a harmless one; returns whether the session
 * must wait for work in flight (a reference is kept for each kind). */
static bool termwait(struct sipsess *sess)
{
	bool wait = false;

	sess->desch = NULL;
	sess->offerh = internal_offer_handler;
	sess->answerh = internal_answer_handler;
	sess->progrh = internal_progress_handler;
	sess->estabh = internal_establish_handler;
	sess->infoh = NULL;
	sess->referh = NULL;
	sess->closeh = internal_close_handler;
	sess->redirecth = NULL;
	sess->prackh = NULL;
	sess->arg = sess;

	sess->terminated = 1;
	tmr_cancel(&sess->tmr);

	if (sess->st) {
		(void)sip_treply(&sess->st, sess->sip, sess->msg, 486,
				 "Busy Here");
	}

	if (sess->req) {
		sip_request_cancel(sess->req);

		/* A call's INVITE always runs to its final outcome. */
		if (sess->provrecv || sess->product_call_tx_holder) {
			mem_ref(sess);
			wait = true;
		}
		else {
			sess->req = mem_deref(sess->req);
		}
	}

	if (!list_isempty(&sess->replyl)) {
		mem_ref(sess);
		wait = true;
	}

	if (!list_isempty(&sess->requestl)) {
		mem_ref(sess);
		wait = true;
	}

	return wait;
}

/* A graceful close of the stack does not wait for the BYE of an ended
 * call once it went out; one started after the close began is given up
 * here, from the loop, after its starter has taken its reference. */
static void closing_bye_abandon(void *arg)
{
	struct sipsess *sess = arg;

	sip_request_close_sent_byes(sess->sip);
}

/* The closing decision: BYE for an established session the peer did not
 * end.  Returns true when a BYE was started. */
static bool closing_bye(struct sipsess *sess)
{
	sess->terminated = 2;

	if (!sess->established || sess->peerterm)
		return false;

	if (sipsess_bye(sess, true))
		return false;

	if (sess->sip->closing)
		tmr_start(&sess->tmr, 0, closing_bye_abandon, sess);

	return true;
}

bool sipsess_on_loop_thread(void)
{
	return re_thread_check(false) == 0;
}

/* Gives the call's lease back; when the owner refuses, the owner is
 * retired (the transport then refuses everything) and the lease given
 * back again.  False when even that fails. */
static bool release_capability(struct sipsess *sess)
{
	int err;

	err = sip_product_call_tx_capability_release_v1(
		sess->sip, &sess->product_call_tx_capability);
	if (err) {
		(void)sip_product_call_tx_owner_retire_v1(sess->sip);
		err = sip_product_call_tx_capability_release_v1(
			sess->sip, &sess->product_call_tx_capability);
	}
	if (err)
		return false;

	sess->product_call_tx_holder = false;

	return true;
}

static void destructor(void *arg)
{
	struct sipsess *sess = arg;

	if (sess->product_call_tx_holder) {
		/* Never while the first INVITE is being built, never off the
		 * loop: the session keeps itself until it can go. */
		if (sess->product_call_tx_constructing) {
			sess->product_call_tx_construction_aborted = true;
			mem_ref(sess);
			return;
		}
		if (!sipsess_on_loop_thread()) {
			mem_ref(sess);
			return;
		}
	}

	if (sess->terminated == 0 && termwait(sess))
		return;

	if (sess->terminated < 2 && closing_bye(sess)) {
		mem_ref(sess);
		return;
	}

	if (sess->product_call_tx_holder && !release_capability(sess)) {
		mem_ref(sess);
		return;
	}

	hash_unlink(&sess->he);
	tmr_cancel(&sess->tmr);
	list_flush(&sess->replyl);
	list_flush(&sess->requestl);
	mem_deref((void *)sess->msg);
	mem_deref(sess->req);

	if (sess->dlg && sip_product_consult_session_closed_v1)
		sip_product_consult_session_closed_v1(sess->dlg);

	mem_deref(sess->dlg);
	mem_deref(sess->auth);
	mem_deref(sess->cuser);
	mem_deref(sess->ctype);
	mem_deref(sess->close_hdrs);
	mem_deref(sess->hdrs);
	mem_deref(sess->desc);
	mem_deref(sess->sock);
	mem_deref(sess->sip);
	mem_deref(sess->st);
}

int sipsess_alloc(struct sipsess **sessp, struct sipsess_sock *sock,
		  const char *cuser, const char *ctype, struct mbuf *desc,
		  sip_auth_h *authh, void *aarg, bool aref,
		  sipsess_desc_h *desch, sipsess_offer_h *offerh,
		  sipsess_answer_h *answerh, sipsess_progr_h *progrh,
		  sipsess_estab_h *estabh, sipsess_info_h *infoh,
		  sipsess_refer_h *referh, sipsess_close_h *closeh, void *arg)
{
	struct sipsess *sess;
	int err;

	if (!sessp || !sock || !cuser || !ctype)
		return EINVAL;

	sess = mem_zalloc(sizeof(*sess), destructor);
	if (!sess)
		return ENOMEM;

	/* Until the first termination the destructor must not see a
	 * half-built session as live work. */
	err = sip_auth_alloc(&sess->auth, authh, aarg, aref);
	if (err)
		goto out;

	err = str_dup(&sess->cuser, cuser);
	err |= str_dup(&sess->ctype, ctype);
	if (err) {
		err = ENOMEM;
		goto out;
	}

	sess->sock = mem_ref(sock);
	sess->desc = mem_ref(desc);
	sess->sip = mem_ref(sock->sip);
	sess->desch = desch;
	sess->offerh = offerh ? offerh : internal_offer_handler;
	sess->answerh = answerh ? answerh : internal_answer_handler;
	sess->progrh = progrh ? progrh : internal_progress_handler;
	sess->estabh = estabh ? estabh : internal_establish_handler;
	sess->infoh = infoh;
	sess->referh = referh;
	sess->closeh = closeh ? closeh : internal_close_handler;
	sess->arg = arg;
	sess->neg_state = SDP_NEG_NONE;

out:
	return sipsess_handover(sess, sessp, err);
}

/* A session that fails before it is handed to its owner was never
 * offered to anyone and has nothing in flight: it skips the closing
 * steps. */
int sipsess_handover(struct sipsess *sess, struct sipsess **sessp, int err)
{
	if (err) {
		sess->terminated = 2;
		mem_deref(sess);
	}
	else
		*sessp = sess;

	return err;
}

struct sipsess *sipsess_find(struct sipsess_sock *sock,
			     const struct sip_msg *msg)
{
	struct le *le;

	if (!sock || !msg)
		return NULL;

	le = list_head(hash_list(sock->ht_sess, hash_joaat_pl(&msg->callid)));

	for (; le; le = le->next) {
		struct sipsess *sess = le->data;

		if (sess->dlg && sip_dialog_cmp(sess->dlg, msg))
			return sess;
	}

	return NULL;
}

/* Drops the reference that termination kept for one kind of work. */
void sipsess_release_wait(struct sipsess *sess)
{
	mem_deref(sess);
}

/* The last reply of a terminated session is finished (ACKed or timed
 * out).  When nothing else is in flight the closing decision is made now
 * rather than when the owner lets go: an owner that aborted the session
 * may keep its reference for a long time, and the peer must not wait for
 * that to get its BYE.  A BYE that starts takes over the wait reference. */
void sipsess_replies_done(struct sipsess *sess)
{
	if (sess->terminated == 1 && !sess->req &&
	    list_isempty(&sess->requestl) && closing_bye(sess))
		return;

	sipsess_release_wait(sess);
}

/* The stack closes while the session has ended and still waits for the
 * ACK (or PRACK) of its replies.  An ACK already on its way normally
 * arrives within one round trip (T1) and then the BYE goes out at once;
 * after that the replies are given up.  A 2xx never acknowledged gets no
 * BYE (the callee must not send one before the ACK or the 2xx's whole
 * lifetime, RFC 3261 15), and a closing stack must not be held for that
 * lifetime: the peer that sent no ACK is gone or will time out itself. */
static void closing_wait_handler(void *arg)
{
	struct sipsess *sess = arg;

	if (sess->terminated != 1 || list_isempty(&sess->replyl))
		return;

	list_flush(&sess->replyl);
	sess->prack_waiting_cnt = 0;
	sipsess_replies_done(sess);
}

void sipsess_closing(struct sipsess *sess)
{
	if (!sess || sess->terminated != 1 || list_isempty(&sess->replyl))
		return;

	tmr_start(&sess->tmr, SIPSESS_CLOSING_WAIT, closing_wait_handler, sess);
}

void sipsess_terminate(struct sipsess *sess, int err, const struct sip_msg *msg)
{
	sipsess_close_h *closeh;
	void *arg;

	if (!sess || sess->terminated)
		return;

	closeh = sess->closeh;
	arg = sess->arg;

	if (!termwait(sess)) {
		if (closing_bye(sess))
			mem_ref(sess);
	}

	closeh(err, msg, arg);
}

/* Ends the session without calling any handler.  A 2xx that still waits
 * for its ACK keeps the session (and the 2xx's retransmissions) alive,
 * also after the owner has released it: the BYE goes out once the ACK is
 * in, or once the 2xx has gone unacknowledged for its whole lifetime.
 * Closing at once would leave the peer with an answered call that nobody
 * ends. */
void sipsess_abort(struct sipsess *sess)
{
	if (!sess || sess->terminated)
		return;

	if (termwait(sess))
		return;

	if (closing_bye(sess))
		mem_ref(sess); /* dropped by the BYE's response handler */
}

struct sip_dialog *sipsess_dialog(const struct sipsess *sess)
{
	return sess ? sess->dlg : NULL;
}

const struct sip_msg *sipsess_msg(const struct sipsess *sess)
{
	return sess ? sess->msg : NULL;
}

bool sipsess_awaiting_prack(const struct sipsess *sess)
{
	return sess ? sess->prack_waiting_cnt > 0 : false;
}

bool sipsess_refresh_allowed(const struct sipsess *sess)
{
	return sess && sess->terminated == 0 && sess->neg_state == SDP_NEG_DONE;
}

bool sipsess_ack_pending(const struct sipsess *sess)
{
	return sess ? !list_isempty(&sess->replyl) : false;
}

enum sdp_neg_state sipsess_sdp_neg_state(const struct sipsess *sess)
{
	return sess ? sess->neg_state : SDP_NEG_NONE;
}

int sipsess_set_redirect_handler(struct sipsess *sess,
				 sipsess_redirect_h *redirecth)
{
	if (!sess || !redirecth)
		return EINVAL;

	sess->redirecth = redirecth;
	return 0;
}

int sipsess_set_prack_handler(struct sipsess *sess, sipsess_prack_h *prackh)
{
	if (!sess || !prackh)
		return EINVAL;

	sess->prackh = prackh;
	return 0;
}

int sipsess_set_close_headers(struct sipsess *sess, const char *hdrs, ...)
{
	va_list ap;
	int err = 0;

	if (!sess)
		return EINVAL;

	sess->close_hdrs = mem_deref(sess->close_hdrs);

	if (hdrs) {
		va_start(ap, hdrs);
		err = re_vsdprintf(&sess->close_hdrs, hdrs, ap);
		va_end(ap);
	}

	return err;
}

/* Send handler of in-dialog requests that carry our Contact. */
int sipsess_contact_send_handler(enum sip_transp tp, struct sa *src,
				 const struct sa *dst, struct mbuf *mb,
				 struct mbuf **contp, void *arg)
{
	struct sipsess *sess = arg;
	struct sip_contact contact;
	(void)dst;
	(void)contp;

	sip_contact_set(&contact, sess->cuser, src, tp);

	return mbuf_printf(mb, "%H", sip_contact_print, &contact);
}
