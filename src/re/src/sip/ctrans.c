/*
 * Client transactions: retransmission, timeout, response matching, the
 * ACK of a non-2xx final response to INVITE, and CANCEL.
 *
 * A transaction keeps the attempt's buffer and hands it to the transport
 * on every transmission; the request's connect handler rebuilds the
 * message each time with the same branch.  What was sent is decoded only
 * when an ACK or a CANCEL has to be built from it.
 */
#include <string.h>
#include "sip.h"

/* INVITE starts in CALLING, other methods in TRYING. A provisional response leads to PROCEEDING, a
   final one to COMPLETED, except that a 2xx to INVITE ends the transaction at once. The order
   matters: the timeout and transport handlers compare against COMPLETED, so it has to stay the
   highest. */
enum state {
	TRYING = 0,
	CALLING,
	PROCEEDING,
	COMPLETED,
};

enum {
	COMPLETE_WAIT = 32000, /* transaction timer: 64 * T1 */
	TX_FIRST = SIP_T1,
	TX_MAX = SIP_T2,
	NONINV_LINGER = SIP_T4,
};

struct sip_ctrans {
	struct le he;
	struct sa dst;
	/* Local address noted by conn_handler; cmp_handler requires a bound call's responses to arrive
	   on it. */
	struct sa src;
	/* Limits the wait for a response and, once COMPLETED, how long repeated finals are absorbed. */
	struct tmr tmr;
	/* Spaces the retransmissions; started on unreliable transports only. */
	struct tmr tmre;
	struct sip *sip;
	/* A set holder marks the transaction as capability-bound and selects the gated path for
	   sending, acknowledging and matching. */
	struct sip_product_call_tx_context product_call;
	struct sip_product_call_tx_context product_ack;
	struct mbuf *mb;
	struct mbuf *mb_ack;
	/* Decoded on first need by sent_request() and kept from then on. */
	struct sip_msg *req;
	struct sip_connqent *qent;
	char *met;
	char *branch;
	char *host;
	sip_conn_h *connh;
	/* NULL once the final outcome has been handed over, or if the owner gave none. */
	sip_resp_h *resph;
	void *arg;
	enum sip_transp tp;
	enum state state;
	uint32_t txc;
	bool invite;
};

static const char *statename(enum state st)
{
	switch (st) {
	case TRYING:
		return "TRYING";
	case CALLING:
		return "CALLING";
	case PROCEEDING:
		return "PROCEEDING";
	case COMPLETED:
		return "COMPLETED";
	default:
		return "???";
	}
}

/* A capability-bound transaction gives its leases back before it goes;
 * one that cannot stays alive rather than leave a lease behind. */
static bool close_contexts(struct sip_ctrans *ct)
{
	int err = 0;

	if (ct->product_call.holder)
		err = sip_product_call_tx_context_close(ct->sip,
							&ct->product_call);
	if (ct->product_ack.holder) {
		int e = sip_product_call_tx_context_close(ct->sip,
							  &ct->product_ack);
		if (!err)
			err = e;
	}

	return err == 0;
}

static void destructor(void *arg)
{
	struct sip_ctrans *ct = arg;

	/* Taking a reference inside the destructor makes mem_deref() keep the memory. Unlinking and
	   stopping the timers first means that neither a response nor a timer reaches the surviving
	   object. */
	if (!close_contexts(ct)) {
		hash_unlink(&ct->he);
		tmr_cancel(&ct->tmr);
		tmr_cancel(&ct->tmre);
		mem_ref(ct);
		return;
	}

	hash_unlink(&ct->he);
	tmr_cancel(&ct->tmr);
	tmr_cancel(&ct->tmre);
	mem_deref(ct->met);
	mem_deref(ct->branch);
	mem_deref(ct->host);
	mem_deref(ct->mb);
	mem_deref(ct->mb_ack);
	mem_deref(ct->req);
	mem_deref(ct->qent);
}

/* Ends the transaction with an outcome for its owner.  The handler is
 * taken away first so that nothing reaches the owner twice. */
static void terminate(struct sip_ctrans *ct, int err, const struct sip_msg *msg)
{
	sip_resp_h *resph = ct->resph;
	void *arg = ct->arg;

	ct->resph = NULL;
	hash_unlink(&ct->he);
	tmr_cancel(&ct->tmr);
	tmr_cancel(&ct->tmre);

	if (resph)
		resph(err, msg, arg);

	mem_deref(ct);
}

/* The ctrans is its own until its owner lets go; after a final outcome
 * without owner it frees itself. */
static void finish(struct sip_ctrans *ct)
{
	hash_unlink(&ct->he);
	tmr_cancel(&ct->tmr);
	tmr_cancel(&ct->tmre);
	ct->resph = NULL;
	mem_deref(ct);
}

static int conn_handler(struct sa *src, const struct sa *dst, struct mbuf *mb,
			void *arg)
{
	struct sip_ctrans *ct = arg;
	int err = 0;

	/* Stored before the owner's handler runs, and also when there is none, as with a CANCEL. */
	ct->src = *src;

	if (ct->connh)
		err = ct->connh(src, dst, mb, ct->arg);

	return err;
}

static void transp_handler(int err, void *arg)
{
	struct sip_ctrans *ct = arg;

	/* After COMPLETED the owner already has its answer, so a late transport error only frees the
	   transaction. */
	if (ct->state >= COMPLETED) {
		finish(ct);
		return;
	}

	terminate(ct, err, NULL);
}

static int transmit(struct sip_ctrans *ct)
{
	/* A prebuilt message (CANCEL) goes out again from its start. */
	ct->mb->pos = 0;

	/* The gated send gets neither qent nor transp_handler; its return value is what ctrans_start()
	   and retransmit_handler() act on. */
	if (ct->product_call.holder)
		return sip_transp_send_product_call(ct->sip, ct->tp, &ct->dst,
						    ct->met, ct->mb,
						    conn_handler, ct,
						    &ct->product_call);

	return sip_transp_send(&ct->qent, ct->sip, NULL, ct->tp, &ct->dst,
			       ct->host, ct->met, ct->mb, conn_handler,
			       transp_handler, ct);
}

static void tmr_handler(void *arg)
{
	struct sip_ctrans *ct = arg;

	/* Below COMPLETED no final response came in time, so the owner gets ETIMEDOUT. In COMPLETED
	   this is merely the end of the absorbing period. */
	if (ct->state < COMPLETED) {
		terminate(ct, ETIMEDOUT, NULL);
		return;
	}

	finish(ct);
}

static void retransmit_handler(void *arg)
{
	struct sip_ctrans *ct = arg;
	uint64_t delay;
	int err;

	/* Counted before the delay is computed: the first run comes after TX_FIRST, and txc is then 1,
	   so the next delay is already twice that. The test against 32 below keeps the shift within
	   the width of the type. */
	++ct->txc;

	switch (ct->state) {
	case CALLING:
		/* doubles without bound: 1000, 2000, 4000, 8000 ... */
		delay = ct->txc < 32 ? (uint64_t)TX_FIRST << ct->txc
				     : (uint64_t)COMPLETE_WAIT;
		break;

	case TRYING:
		delay = ct->txc < 32 ? (uint64_t)TX_FIRST << ct->txc
				     : (uint64_t)TX_MAX;
		if (delay > TX_MAX)
			delay = TX_MAX;
		break;

	/* Reached by non-INVITE requests only, as an INVITE stops this timer with its first response. */
	case PROCEEDING:
		delay = TX_MAX;
		break;

	default:
		return;
	}

	/* Rearmed before sending, because a failed transmit() leads to terminate(), which stops the
	   timer and drops the reference. Arming it afterwards could touch freed memory. */
	tmr_start(&ct->tmre, delay, retransmit_handler, ct);

	err = transmit(ct);
	if (err)
		terminate(ct, err, NULL);
}

/* The message as it was sent, decoded from a private copy: the attempt's
 * buffer is rewritten on every transmission. */
static int sent_request(struct sip_ctrans *ct)
{
	struct mbuf *mb;
	int err;

	if (ct->req)
		return 0;

	/* An empty buffer means that no message has been built yet, so there is nothing to derive
	   from. */
	if (!ct->mb || !ct->mb->end)
		return EINVAL;

	mb = mbuf_alloc(ct->mb->end);
	if (!mb)
		return ENOMEM;

	err = mbuf_write_mem(mb, ct->mb->buf, ct->mb->end);
	if (err)
		goto out;

	/* Writing left the position at the end; decoding has to start at the first byte. */
	mb->pos = 0;
	err = sip_msg_decode(&ct->req, mb);

out:
	mem_deref(mb);
	return err;
}

static bool route_handler(const struct sip_hdr *hdr, const struct sip_msg *msg,
			  void *arg)
{
	struct mbuf *mb = arg;
	(void)msg;

	/* Returning true stops the walk over the headers, which request_copy() takes as a failed
	   write. */
	return 0 != mbuf_printf(mb, "Route: %r\r\n", &hdr->val);
}

/* ACK or CANCEL derived from the sent INVITE: same URI, Via, routes,
 * From, Call-ID and CSeq number; To from the response for an ACK. */
static int request_copy(struct mbuf **mbp, struct sip_ctrans *ct,
			const char *met, const struct sip_msg *resp)
{
	const struct sip_msg *req;
	struct mbuf *mb;
	int err;

	err = sent_request(ct);
	if (err)
		return err;

	req = ct->req;

	mb = mbuf_alloc(1024);
	if (!mb)
		return ENOMEM;

	/* Results are ORed together, so one check at the end finds any failure. The combined bits are
	   no usable error code, which is why ENOMEM is returned instead. */
	err = mbuf_printf(mb, "%s %r SIP/2.0\r\n", met, &req->ruri);
	err |= mbuf_printf(mb, "Via: %r\r\n", &req->via.val);
	err |= mbuf_write_str(mb, "Max-Forwards: 70\r\n");
	if (sip_msg_hdr_apply(req, true, SIP_HDR_ROUTE, route_handler, mb))
		err |= ENOMEM;
	err |= mbuf_printf(mb, "To: %r\r\n",
			   resp ? &resp->to.val : &req->to.val);
	err |= mbuf_printf(mb, "From: %r\r\n", &req->from.val);
	err |= mbuf_printf(mb, "Call-ID: %r\r\n", &req->callid);
	/* An INVITE with CSeq number 7 gives "7 ACK" or "7 CANCEL". */
	err |= mbuf_printf(mb, "CSeq: %u %s\r\n", req->cseq.num, met);
	if (ct->sip->software)
		err |= mbuf_printf(mb, "User-Agent: %s\r\n", ct->sip->software);
	err |= mbuf_write_str(mb, "Content-Length: 0\r\n\r\n");

	mb->pos = 0;

	if (err) {
		mem_deref(mb);
		return ENOMEM;
	}

	*mbp = mb;

	return 0;
}

static int send_ack(struct sip_ctrans *ct, const struct sip_msg *msg)
{
	int err;

	/* Built from the first failure response and reused for its repeats, which then only need the
	   position reset. */
	if (!ct->mb_ack) {
		err = request_copy(&ct->mb_ack, ct, "ACK", msg);
		if (err)
			return err;
	}

	ct->mb_ack->pos = 0;

	return sip_send(ct->sip, NULL, ct->tp, &ct->dst, ct->mb_ack);
}

/*
 * The ACK of a failure on a capability-bound call: built once, sent
 * through the gate with a context of its own, again for every
 * retransmitted final.  The gate hears of the failure until that ACK has
 * gone out once.
 */
static int invite_ack_non_2xx_product_call(struct sip_ctrans *ct,
					   const struct sip_msg *msg)
{
	int err;

	if (!ct->mb_ack) {
		err = request_copy(&ct->mb_ack, ct, "ACK", msg);
		if (err)
			return err;
	}

	if (!ct->product_ack.holder) {
		err = sip_product_call_tx_context_clone(
			ct->sip, &ct->product_ack, &ct->product_call,
			SIP_PRODUCT_CALL_TX_ROLE_ACK_NON_2XX);
		if (err)
			return err;
	}

	if (!ct->product_ack.transaction_serial) {
		err = sip_product_call_tx_context_observe(
			ct->sip, &ct->product_call, msg,
			SIP_PRODUCT_CALL_TX_PHASE_FINAL_FAILURE, 0);
		if (err)
			return err;
	}

	ct->mb_ack->pos = 0;

	return sip_transp_send_product_call(ct->sip, ct->tp, &ct->dst, "ACK",
					    ct->mb_ack, NULL, NULL,
					    &ct->product_ack);
}

static int ack_failure(struct sip_ctrans *ct, const struct sip_msg *msg)
{
	if (ct->product_call.holder)
		return invite_ack_non_2xx_product_call(ct, msg);

	return send_ack(ct, msg);
}

static bool invite_response(struct sip_ctrans *ct, const struct sip_msg *msg)
{
	int err;

	switch (ct->state) {
	/* The first response of any kind stops retransmission and the timeout. In PROCEEDING an INVITE
	   may ring without limit, until sip_ctrans_cancel() starts the timer again. */
	case CALLING:
		tmr_cancel(&ct->tmr);
		tmr_cancel(&ct->tmre);
		/*@fallthrough@*/

	case PROCEEDING:
		if (msg->scode < 200) {
			ct->state = PROCEEDING;
			if (ct->product_call.holder) {
				err = sip_product_call_tx_context_observe(
					ct->sip, &ct->product_call, msg,
					SIP_PRODUCT_CALL_TX_PHASE_PROVISIONAL,
					0);
				if (err) {
					terminate(ct, err, NULL);
					break;
				}
			}
			if (ct->resph)
				ct->resph(0, msg, ct->arg);
		}
		else if (msg->scode < 300) {
			/* No ACK is sent here for a 2xx. The entry leaves the table, so a repeated 2xx no
			   longer matches it and response_handler() returns false. */
			terminate(ct, 0, msg);
		}
		else {
			sip_resp_h *resph = ct->resph;

			/* The ACK goes out before the owner is told; if it fails, the owner gets that error
			   instead of the response. */
			err = ack_failure(ct, msg);
			if (err) {
				terminate(ct, err, NULL);
				break;
			}

			/* From here on the transaction only absorbs
			 * retransmitted finals; the owner hears of this
			 * response once, and last, as it may let go of
			 * everything from inside its handler. */
			ct->state = COMPLETED;
			ct->resph = NULL;

			/* Without retransmissions there is nothing to absorb, so the transaction ends now. It
			   is unlinked before the handler runs. */
			if (sip_transp_reliable(ct->tp)) {
				hash_unlink(&ct->he);
				if (resph)
					resph(0, msg, ct->arg);
				mem_deref(ct);
				break;
			}

			/* Started before the handler, since the owner may release the transaction in there. */
			tmr_start(&ct->tmr, COMPLETE_WAIT, tmr_handler, ct);

			if (resph)
				resph(0, msg, ct->arg);
		}
		break;

	case COMPLETED:
		/* A repeated failure means that the ACK may have been lost, so it is sent again. The owner
		   hears nothing, and an error is dropped because the next repeat tries again. */
		if (msg->scode >= 300)
			(void)ack_failure(ct, msg);
		break;

	default:
		break;
	}

	return true;
}

static bool noninvite_response(struct sip_ctrans *ct, const struct sip_msg *msg)
{
	sip_resp_h *resph;

	switch (ct->state) {
	case TRYING:
	case PROCEEDING:
		if (msg->scode < 200) {
			/* Neither timer is stopped: retransmission goes on at the TX_MAX interval, and the
			   original timeout still applies. */
			ct->state = PROCEEDING;
			if (ct->resph)
				ct->resph(0, msg, ct->arg);
			break;
		}

		ct->state = COMPLETED;
		tmr_cancel(&ct->tmre);
		resph = ct->resph;
		ct->resph = NULL;

		if (sip_transp_reliable(ct->tp)) {
			hash_unlink(&ct->he);
			tmr_cancel(&ct->tmr);
			if (resph)
				resph(0, msg, ct->arg);
			mem_deref(ct);
			break;
		}

		/* Replaces the running timeout with the shorter linger. Finals repeated in that time fall
		   into the default case and are swallowed. */
		tmr_start(&ct->tmr, NONINV_LINGER, tmr_handler, ct);

		if (resph)
			resph(0, msg, ct->arg);
		break;

	default:
		break;
	}

	return true;
}

static bool cmp_handler(struct le *le, void *arg)
{
	struct sip_ctrans *ct = le->data;
	const struct sip_msg *msg = arg;

	if (pl_strcmp(&msg->via.branch, ct->branch))
		return false;

	/* The branch alone is not enough, because a CANCEL shares it with its INVITE. A 200 with
	   "CSeq: 7 CANCEL" must reach the CANCEL's transaction. */
	if (pl_strcmp(&msg->cseq.met, ct->met))
		return false;

	if (!ct->product_call.holder)
		return true;

	/* A call's responses come back exactly the way its request went. */
	if (msg->tp != ct->tp ||
	    !sip_product_call_tx_sa_exact(&msg->src, &ct->dst) ||
	    !sip_product_call_tx_sa_exact(&msg->dst, &ct->src) ||
	    sent_request(ct))
		return false;

	/* Reading req is fine here because sent_request() has succeeded just above. */
	return msg->cseq.num == ct->req->cseq.num &&
	       0 == pl_cmp(&msg->callid, &ct->req->callid) &&
	       0 == pl_cmp(&msg->from.tag, &ct->req->from.tag);
}

static bool response_handler(const struct sip_msg *msg, void *arg)
{
	struct sip *sip = arg;
	struct sip_ctrans *ct;
	struct le *le;

	if (!pl_isset(&msg->via.branch))
		return false;

	/* Hashes the branch as ctrans_start() did, so only one bucket is searched. */
	le = hash_lookup(sip->ht_ctrans, hash_joaat_pl(&msg->via.branch),
			 cmp_handler, (void *)msg);
	if (!le)
		return false;

	ct = le->data;

	if (ct->invite)
		return invite_response(ct, msg);

	return noninvite_response(ct, msg);
}

static bool product_context_fits(const struct sip_product_call_tx_context *c,
				 const char *met, enum sip_transp tp)
{
	const char *rm;

	/* Only an unused context may start a transaction, hence both serials must be zero. */
	if (!c->holder || c->transaction_serial || c->retransmission_serial ||
	    tp != SIP_TRANSP_UDP)
		return false;

	/* The ACK role is refused, since an ACK opens no transaction of its own. */
	switch (c->role) {
	case SIP_PRODUCT_CALL_TX_ROLE_INVITE:
	case SIP_PRODUCT_CALL_TX_ROLE_CANCEL:
	case SIP_PRODUCT_CALL_TX_ROLE_BYE:
		rm = product_call_tx_role_method(c->role);
		return 0 == strcmp(met, rm);
	default:
		return false;
	}
}

static int ctrans_start(struct sip_ctrans **ctp, struct sip *sip,
			enum sip_transp tp, const struct sa *dst, char *met,
			char *branch, char *host, struct mbuf *mb,
			sip_conn_h *connh, sip_resp_h *resph, void *arg,
			const struct sip_product_call_tx_context *ctx)
{
	struct sip_ctrans *ct;
	int err;

	if (!met || !sip || !dst || !branch || !mb)
		return EINVAL;

	/* Permission is settled before anything is allocated. A context must fit method and transport;
	   without one, the general checks on both apply. */
	if (ctx) {
		if (!product_context_fits(ctx, met, tp))
			return EACCES;
	}
	else if (!sip_product_tx_method_allowed_v1(met, -1) ||
		 !sip_product_tx_transport_allowed_v1(tp)) {
		return EACCES;
	}

	ct = mem_zalloc(sizeof(*ct), destructor);
	if (!ct)
		return ENOMEM;

	/* Set before the clone, because the destructor needs it to close contexts if a later step
	   fails. */
	ct->sip = sip;

	if (ctx) {
		/* The transaction owns this clone; the caller still has to close its own context. */
		err = sip_product_call_tx_context_clone(sip, &ct->product_call,
							ctx, ctx->role);
		if (err) {
			mem_deref(ct);
			return err;
		}
	}

	hash_append(sip->ht_ctrans, hash_joaat_str(branch), &ct->he, ct);

	ct->invite = !strcmp(met, "INVITE");
	ct->state = ct->invite ? CALLING : TRYING;
	ct->tp = tp;
	ct->dst = *dst;
	/* Holds its own reference, so the caller may drop the buffer as soon as this returns. */
	ct->mb = mem_ref(mb);
	ct->connh = connh;
	ct->resph = resph;
	ct->arg = arg;

	err = str_dup(&ct->met, met);
	err |= str_dup(&ct->branch, branch);
	if (host)
		err |= str_dup(&ct->host, host);
	if (err) {
		err = ENOMEM;
		goto out;
	}

	err = transmit(ct);
	if (err)
		goto out;

	/* Timers start only after the first transmission succeeded. */
	tmr_start(&ct->tmr, COMPLETE_WAIT, tmr_handler, ct);
	if (!sip_transp_reliable(tp))
		tmr_start(&ct->tmre, TX_FIRST, retransmit_handler, ct);

out:
	/* The destructor does not call resph, so a failed start is reported by the return value, and
	   ctp is left untouched. */
	if (err)
		mem_deref(ct);
	else if (ctp)
		*ctp = ct;

	return err;
}

int sip_ctrans_request(struct sip_ctrans **ctp, struct sip *sip,
		       enum sip_transp tp, const struct sa *dst, char *met,
		       char *branch, char *host, struct mbuf *mb,
		       sip_conn_h *connh, sip_resp_h *resph, void *arg)
{
	return ctrans_start(ctp, sip, tp, dst, met, branch, host, mb, connh,
			    resph, arg, NULL);
}

int sip_ctrans_request_product_call(
	struct sip_ctrans **ctp, struct sip *sip, enum sip_transp tp,
	const struct sa *dst, char *met, char *branch, char *host,
	struct mbuf *mb, sip_conn_h *connh, sip_resp_h *resph, void *arg,
	const struct sip_product_call_tx_context *ctx)
{
	/* Refused here, as a NULL context would otherwise select the unbound path. */
	if (!ctx)
		return EINVAL;

	return ctrans_start(ctp, sip, tp, dst, met, branch, host, mb, connh,
			    resph, arg, ctx);
}

int sip_ctrans_cancel(struct sip_ctrans *ct)
{
	struct sip_product_call_tx_context cancel_ctx;
	struct mbuf *mb = NULL;
	char *branch = NULL;
	int err;

	/* Cleared first so that the cleanup can test holder whichever step failed. */
	memset(&cancel_ctx, 0, sizeof(cancel_ctx));

	if (!ct)
		return EINVAL;

	if (!ct->invite)
		return 0;

	/* SIP allows a CANCEL only after a provisional response, and none is expected after a final
	   one. */
	if (ct->state != PROCEEDING)
		return EPROTO;

	/* Limits the wait for the INVITE's final response: without one in 32 seconds the owner gets
	   ETIMEDOUT. */
	tmr_start(&ct->tmr, COMPLETE_WAIT, tmr_handler, ct);

	err = request_copy(&mb, ct, "CANCEL", NULL);
	if (err)
		goto out;

	err = str_dup(&branch, ct->branch);
	if (err)
		goto out;

	/* The CANCEL's buffer is ready: no connect handler rebuilds it. */
	if (ct->product_call.holder) {
		err = sip_product_call_tx_context_clone(
			ct->sip, &cancel_ctx, &ct->product_call,
			SIP_PRODUCT_CALL_TX_ROLE_CANCEL);
		if (!err)
			err = sip_ctrans_request_product_call(
				NULL, ct->sip, ct->tp, &ct->dst, "CANCEL",
				branch, ct->host, mb, NULL, NULL, NULL,
				&cancel_ctx);
	}
	else {
		/* The CANCEL runs as a transaction of its own without handlers, so the caller learns only
		   whether it could be started. */
		err = sip_ctrans_request(NULL, ct->sip, ct->tp, &ct->dst,
					 "CANCEL", branch, ct->host, mb, NULL,
					 NULL, NULL);
	}

out:
	/* The new transaction cloned this context, so the local one is closed on success as well as on
	   failure. */
	if (cancel_ctx.holder) {
		int e = sip_product_call_tx_context_close(ct->sip, &cancel_ctx);
		if (!err)
			err = e;
	}
	mem_deref(branch);
	mem_deref(mb);

	return err;
}

int sip_ctrans_init(struct sip *sip, uint32_t sz)
{
	int err;

	if (!sip)
		return EINVAL;

	err = sip_listen(NULL, sip, false, response_handler, sip);
	if (err)
		return err;

	return hash_alloc(&sip->ht_ctrans, sz);
}

/* The seconds shown are what is left on tmr, rounded down: 31999 ms prints as 31. Returning false
   lets the walk go on to the next entry. */
static bool debug_handler(struct le *le, void *arg)
{
	const struct sip_ctrans *ct = le->data;
	struct re_printf *pf = arg;

	(void)re_hprintf(pf, "  %-10s %-10s %2llus (%s)\n", ct->met,
			 statename(ct->state),
			 (unsigned long long)(tmr_get_expire(&ct->tmr) / 1000),
			 ct->branch);

	return false;
}

int sip_ctrans_debug(struct re_printf *pf, const struct sip *sip)
{
	int err;

	if (!sip)
		return 0;

	err = re_hprintf(pf, "client transactions:\n");
	hash_apply(sip->ht_ctrans, debug_handler, pf);

	return err;
}
