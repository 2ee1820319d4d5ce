/*
 * The ACK store: an ACK sent for a 2xx is kept for 32 seconds, so that a
 * retransmitted 2xx is answered with exactly the same bytes.
 */
#include "sipsess.h"

struct sipsess_ack {
	struct le he;
	struct tmr tmr;
	struct sa dst;
	struct sa response_src;
	struct sa response_dst;
	struct sip_request *req;
	struct sip_dialog *dlg;
	struct sip *sip; /* a reference only when sip_ref is set */
	struct mbuf *mb;
	struct mbuf *tail; /* the ACK after its Via, until it is sent */
	struct sip_product_call_tx_context product_call_tx_context;
	enum sip_transp tp;
	enum sip_transp response_tp;
	uint32_t cseq;
	bool sip_ref;
};

static void ack_destructor(void *arg)
{
	struct sipsess_ack *ack = arg;

	/* A call's record gives its lease back first, or stays. */
	if (ack->product_call_tx_context.holder &&
	    sip_product_call_tx_context_close(ack->sip,
					      &ack->product_call_tx_context)) {
		mem_ref(ack);
		return;
	}

	hash_unlink(&ack->he);
	tmr_cancel(&ack->tmr);
	mem_deref(ack->req);
	mem_deref(ack->dlg);
	mem_deref(ack->mb);
	mem_deref(ack->tail);
	if (ack->sip_ref)
		mem_deref(ack->sip);
}

static void lifetime_handler(void *arg)
{
	mem_deref(arg);
}

/*
 * The request layer resolves where the ACK goes and calls this handler
 * with the chosen addresses.  The ACK is encoded and sent here, once, and
 * those bytes are kept: a retransmitted 2xx must get exactly the same ACK
 * again, and the request layer does not hand out what it sends.  Its own
 * copy is refused, so that the ACK leaves only once.
 */
static int ack_send_handler(enum sip_transp tp, struct sa *src,
			    const struct sa *dst, struct mbuf *hdrs,
			    struct mbuf **contp, void *arg)
{
	struct sipsess_ack *ack = arg;
	struct mbuf *mb;
	int err;
	(void)hdrs;
	(void)contp;

	if (ack->mb || !ack->tail)
		return EALREADY;

	mb = mbuf_alloc(512 + mbuf_get_left(ack->tail));
	if (!mb)
		return ENOMEM;

	err = mbuf_printf(mb, "ACK %s SIP/2.0\r\n", sip_dialog_uri(ack->dlg));
	err |= mbuf_printf(mb,
			   "Via: SIP/2.0/%s %J;branch=z9hG4bK%016llx;rport"
			   "\r\n",
			   sip_transp_name(tp), src,
			   (unsigned long long)rand_u64());
	err |= mbuf_write_mem(mb, mbuf_buf(ack->tail),
			      mbuf_get_left(ack->tail));
	if (err) {
		mem_deref(mb);
		return ENOMEM;
	}

	mb->pos = 0;

	err = sip_send(ack->sip, NULL, tp, dst, mb);
	if (err) {
		mem_deref(mb);
		return err;
	}

	ack->mb = mb;
	ack->dst = *dst;
	ack->tp = tp;
	ack->tail = mem_deref(ack->tail);

	tmr_start(&ack->tmr, SIPSESS_REPLY_LIFETIME, lifetime_handler, ack);

	return ECANCELED;
}

int sipsess_ack(struct sipsess_sock *sock, struct sip_dialog *dlg,
		uint32_t cseq, struct sip_auth *auth, const char *ctype,
		struct mbuf *desc)
{
	const bool body = sipsess_has_body(desc);
	struct sipsess_ack *ack;
	int err;

	if (!sock || !dlg)
		return EINVAL;

	ack = mem_zalloc(sizeof(*ack), ack_destructor);
	if (!ack)
		return ENOMEM;

	hash_append(sock->ht_ack, hash_joaat_str(sip_dialog_callid(dlg)),
		    &ack->he, ack);

	/* The stack is only borrowed, as by the socket: a kept ACK must not
	 * hold a closing stack open for its 32 s, or a stop right after an
	 * answered call would wait for it. The record goes with the socket,
	 * which goes before the stack. */
	ack->dlg = mem_ref(dlg);
	ack->sip = sock->sip;
	ack->cseq = cseq;

	/* everything after the Via line, laid out as for any request */
	ack->tail = mbuf_alloc(1024);
	if (!ack->tail) {
		err = ENOMEM;
		goto out;
	}

	err = mbuf_write_str(ack->tail, "Max-Forwards: 70\r\n");
	if (!err && auth)
		err = sip_auth_encode(ack->tail, auth, "ACK",
				      sip_dialog_uri(dlg));
	if (!err)
		err = sip_dialog_encode(ack->tail, dlg, cseq, "ACK");
	if (!err && sock->sip->software)
		err = mbuf_printf(ack->tail, "User-Agent: %s\r\n",
				  sock->sip->software);
	if (!err && body)
		err = mbuf_printf(ack->tail, "Content-Type: %s\r\n", ctype);
	if (!err)
		err = mbuf_printf(ack->tail, "Content-Length: %zu\r\n\r\n",
				  body ? mbuf_get_left(desc) : (size_t)0);
	if (!err && body)
		err = mbuf_write_mem(ack->tail, mbuf_buf(desc),
				     mbuf_get_left(desc));
	if (err)
		goto out;

	ack->tail->pos = 0;

	err = sip_drequestf(&ack->req, sock->sip, false, "ACK", dlg, cseq, NULL,
			    ack_send_handler, NULL, ack,
			    "Content-Length: 0\r\n\r\n");

	/* our handler refuses the request layer's own copy */
	if (ack->mb)
		err = 0;

out:
	if (err)
		mem_deref(ack);

	return err;
}

/* The request layer sends a call's ACK itself; this handler only
 * notes where it goes and starts the record's lifetime. */
static int ack_send_handler_product_call(enum sip_transp tp, struct sa *src,
					 const struct sa *dst,
					 struct mbuf *hdrs, struct mbuf **contp,
					 void *arg)
{
	struct sipsess_ack *ack = arg;
	(void)hdrs;
	(void)contp;

	if (!src || !dst || !sa_isset(src, SA_ALL) || !sa_isset(dst, SA_ALL))
		return EINVAL;

	ack->dst = *dst;
	ack->tp = tp;
	tmr_start(&ack->tmr, SIPSESS_REPLY_LIFETIME, lifetime_handler, ack);

	return 0;
}

static bool complete_addr(const struct sa *sa)
{
	return sa_isset(sa, SA_ALL);
}

int sipsess_ack_product_call(struct sipsess_sock *sock, struct sip_dialog *dlg,
			     uint32_t cseq,
			     const struct sip_product_call_tx_capability_v1 *cap,
			     const struct sip_msg *msg)
{
	struct sipsess_ack *ack;
	int err;

	if (!sock || !dlg || !cap || !msg || msg->req || msg->scode < 200 ||
	    msg->scode > 299 || msg->tp != SIP_TRANSP_UDP ||
	    !complete_addr(&msg->src) || !complete_addr(&msg->dst) ||
	    msg->cseq.num != cseq || pl_strcmp(&msg->cseq.met, "INVITE"))
		return EINVAL;

	ack = mem_zalloc(sizeof(*ack), ack_destructor);
	if (!ack)
		return ENOMEM;

	ack->sip = mem_ref(sock->sip);
	ack->sip_ref = true;

	err = sip_product_call_tx_context_init(
		sock->sip, &ack->product_call_tx_context, cap,
		SIP_PRODUCT_CALL_TX_ROLE_ACK_2XX);
	if (err)
		goto out;

	ack->dlg = mem_ref(dlg);
	ack->cseq = cseq;
	ack->response_src = msg->src;
	ack->response_dst = msg->dst;
	ack->response_tp = msg->tp;

	err = sip_drequest_product_call_ack(&ack->mb, sock->sip, dlg, cseq,
					    ack_send_handler_product_call, ack,
					    &ack->product_call_tx_context);
	if (err)
		goto out;

	if (!ack->mb || !ack->product_call_tx_context.transaction_serial ||
	    ack->product_call_tx_context.retransmission_serial) {
		err = EPROTO;
		goto out;
	}

	hash_append(sock->ht_ack, hash_joaat_str(sip_dialog_callid(dlg)),
		    &ack->he, ack);

out:
	if (err)
		mem_deref(ack);

	return err;
}

static bool ack_cmp(struct le *le, void *arg)
{
	const struct sipsess_ack *ack = le->data;
	const struct sip_msg *msg = arg;

	return ack->mb && ack->cseq == msg->cseq.num &&
	       sip_dialog_cmp(ack->dlg, msg);
}

int sipsess_ack_again(struct sipsess_sock *sock, const struct sip_msg *msg)
{
	struct sipsess_ack *ack;

	if (!sock || !msg)
		return EINVAL;

	ack = list_ledata(hash_lookup(sock->ht_ack, hash_joaat_pl(&msg->callid),
				      ack_cmp, (void *)msg));
	if (!ack)
		return ENOENT;

	ack->mb->pos = 0;

	if (!ack->product_call_tx_context.holder)
		return sip_send(ack->sip, NULL, ack->tp, &ack->dst, ack->mb);

	/* A call's 2xx is answered only when it came exactly the way the
	 * first one did. */
	if (msg->tp != ack->response_tp ||
	    !sip_product_call_tx_sa_exact(&msg->src, &ack->response_src) ||
	    !sip_product_call_tx_sa_exact(&msg->dst, &ack->response_dst))
		return ENOENT;

	return sip_transp_send_product_call(ack->sip, ack->tp, &ack->dst, "ACK",
					    ack->mb, NULL, NULL,
					    &ack->product_call_tx_context);
}
