/*
 * The ACK store: an ACK sent for a 2xx is kept for 32 seconds, so that a
 * retransmitted 2xx is answered with exactly the same bytes.
 */
#include "sipsess.h"

struct sipsess_ack {
	struct le he;
	struct tmr tmr;
	struct sa dst;
	struct sip_request *req;
	struct sip_dialog *dlg;
	struct sip *sip;
	struct mbuf *mb;
	enum sip_transp tp;
	uint32_t cseq;
};

static void ack_destructor(void *arg)
{
	struct sipsess_ack *ack = arg;

	hash_unlink(&ack->he);
	tmr_cancel(&ack->tmr);
	mem_deref(ack->req);
	mem_deref(ack->dlg);
	mem_deref(ack->mb);
	mem_deref(ack->sip);
}

static void lifetime_handler(void *arg)
{
	mem_deref(arg);
}

static int ack_send_handler(enum sip_transp tp, struct sa *src,
			    const struct sa *dst, struct mbuf *mb,
			    struct mbuf **contp, void *arg)
{
	struct sipsess_ack *ack = arg;
	(void)src;
	(void)contp;

	/* The request layer completes this buffer and sends it as is. */
	mem_deref(ack->mb);
	ack->mb  = mem_ref(mb);
	ack->dst = *dst;
	ack->tp  = tp;

	tmr_start(&ack->tmr, SIPSESS_REPLY_LIFETIME, lifetime_handler, ack);

	return 0;
}

int sipsess_ack(struct sipsess_sock *sock, struct sip_dialog *dlg,
		uint32_t cseq, struct sip_auth *auth,
		const char *ctype, struct mbuf *desc)
{
	const bool body = sipsess_has_body(desc);
	struct sipsess_ack *ack;
	int err;

	if (!sock || !dlg)
		return EINVAL;

	if (!sipsess_reqlayer())
		return ENOSYS;

	ack = mem_zalloc(sizeof(*ack), ack_destructor);
	if (!ack)
		return ENOMEM;

	hash_append(sock->ht_ack, hash_joaat_str(sip_dialog_callid(dlg)),
		    &ack->he, ack);

	ack->dlg  = mem_ref(dlg);
	ack->sip  = mem_ref(sock->sip);
	ack->cseq = cseq;

	err = sip_drequestf(&ack->req, sock->sip, false, "ACK", dlg, cseq,
			    auth, ack_send_handler, NULL, ack,
			    "%s%s%s"
			    "Content-Length: %zu\r\n"
			    "\r\n"
			    "%b",
			    body ? "Content-Type: " : "",
			    body ? ctype : "",
			    body ? "\r\n" : "",
			    body ? mbuf_get_left(desc) : (size_t)0,
			    body ? mbuf_buf(desc) : NULL,
			    body ? mbuf_get_left(desc) : (size_t)0);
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

	ack = list_ledata(hash_lookup(sock->ht_ack,
				      hash_joaat_pl(&msg->callid),
				      ack_cmp, (void *)msg));
	if (!ack)
		return ENOENT;

	ack->mb->pos = 0;

	return sip_send(ack->sip, NULL, ack->tp, &ack->dst, ack->mb);
}
