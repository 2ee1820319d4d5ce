/*
 * The SIP stack object: tables, listeners, the response send path and
 * the graceful close.
 */
#include <string.h>
#include "sip.h"

struct websock;
int websock_alloc(struct websock **sockp, void (*shuth)(void *arg), void *arg);

/* Constant switches: the answers this system is built on. */

uint32_t sip_product_tx_register_udp_only_v1(void)
{
	return 1;
}

bool sip_product_tx_transport_allowed_v1(enum sip_transp tp)
{
	return tp == SIP_TRANSP_UDP;
}

uint32_t sip_product_uas_disabled_v1(void)
{
	return 1;
}

uint32_t sip_product_call_tx_owner_offline_v1(void)
{
	return 1;
}

uint32_t sip_product_call_tx_gate_offline_v1(void)
{
	return 1;
}

static void close_requests(struct sip *sip)
{
	/* Closing a request may start its CANCEL or end another request;
	 * the second pass catches what the first one left behind. */
	sip_request_close(sip);
	sip_request_close(sip);
}

static void websock_shutdown_handler(void *arg)
{
	struct sip *sip = arg;

	if (sip->exith)
		sip->exith(sip->arg);
}

static void destructor(void *arg)
{
	struct sip *sip = arg;

	if (sip->closing) {
		sip->closing = false;

		/* Keep the object alive until the owner of the exit handler
		 * lets go of it; no connection shares the WebSocket context
		 * on a UDP-only stack, so the close completes at once. */
		mem_ref(sip);
		if (sip->exith)
			sip->exith(sip->arg);
		return;
	}

	close_requests(sip);

	hash_flush(sip->ht_ctrans);
	sip->ht_ctrans = mem_deref(sip->ht_ctrans);

	hash_flush(sip->ht_strans);
	hash_clear(sip->ht_strans_mrg);
	sip->ht_strans = mem_deref(sip->ht_strans);
	sip->ht_strans_mrg = mem_deref(sip->ht_strans_mrg);

	hash_flush(sip->ht_conn);
	sip->ht_conn = mem_deref(sip->ht_conn);
	hash_flush(sip->ht_conncfg);
	sip->ht_conncfg = mem_deref(sip->ht_conncfg);
	hash_flush(sip->ht_udpconn);
	sip->ht_udpconn = mem_deref(sip->ht_udpconn);

	/* A call owner, when one exists, gives up its dispatcher before the
	 * transports go. */
	if (sip->product_call_tx_dispatcher)
		(void)product_call_tx_dispatcher_retire(
			sip->product_call_tx_dispatcher);

	list_flush(&sip->transpl);
	sip->product_call_tx_dispatcher =
		mem_deref(sip->product_call_tx_dispatcher);

	list_flush(&sip->lsnrl);

	sip->software = mem_deref(sip->software);
	sip->dnsc = mem_deref(sip->dnsc);
	sip->stun = mem_deref(sip->stun);
	sip->websock = mem_deref(sip->websock);
}

static void lsnr_destructor(void *arg)
{
	struct sip_lsnr *lsnr = arg;

	if (lsnr->lsnrp)
		*lsnr->lsnrp = NULL;

	list_unlink(&lsnr->le);
}

int sip_alloc(struct sip **sipp, struct dnsc *dnsc, uint32_t ctsz,
	      uint32_t stsz, uint32_t tcsz, const char *software,
	      sip_exit_h *exith, void *arg)
{
	struct sip *sip;
	int err;

	if (!sipp)
		return EINVAL;

	sip = mem_zalloc(sizeof(*sip), destructor);
	if (!sip)
		return ENOMEM;

	sip->tp_def = SIP_TRANSP_NONE;

	err = sip_transp_init(sip, tcsz);
	if (err)
		goto out;

	err = sip_ctrans_init(sip, ctsz);
	if (err)
		goto out;

	err = sip_strans_init(sip, stsz);
	if (err)
		goto out;

	err = hash_alloc(&sip->ht_udpconn, tcsz);
	if (err)
		goto out;

	err = stun_alloc(&sip->stun, NULL, NULL, NULL);
	if (err)
		goto out;

	if (software) {
		err = str_dup(&sip->software, software);
		if (err)
			goto out;
	}

	sip->dnsc = mem_ref(dnsc);
	sip->exith = exith;
	sip->arg = arg;

	err = websock_alloc(&sip->websock, websock_shutdown_handler, sip);

out:
	if (err)
		mem_deref(sip);
	else
		*sipp = sip;

	return err;
}

static void tell_sessions_closing(struct sip *sip)
{
	struct le *le;

	if (!sipsess_stack_closing)
		return;

	for (le = list_head(&sip->lsnrl); le; le = le->next) {
		const struct sip_lsnr *lsnr = le->data;

		sipsess_stack_closing(sip, lsnr->msgh, lsnr->arg);
	}
}

void sip_close(struct sip *sip, bool force)
{
	if (!sip)
		return;

	if (force) {
		close_requests(sip);
		return;
	}

	if (sip->closing)
		return;

	/* The close waits for the stack's other work (an unregistration,
	 * an INVITE's outcome) but not for the BYE of an ended call, nor for
	 * long for the ACK of an ended call's answer. */
	sip->closing = true;
	tell_sessions_closing(sip);
	sip_request_close_sent_byes(sip);

	mem_deref(sip);
}

int sip_listen(struct sip_lsnr **lsnrp, struct sip *sip, bool req,
	       sip_msg_h *msgh, void *arg)
{
	struct sip_lsnr *lsnr;

	if (!sip || !msgh)
		return EINVAL;

	lsnr = mem_zalloc(sizeof(*lsnr), lsnr_destructor);
	if (!lsnr)
		return ENOMEM;

	list_append(&sip->lsnrl, &lsnr->le, lsnr);

	lsnr->msgh = msgh;
	lsnr->arg = arg;
	lsnr->req = req;

	if (lsnrp) {
		lsnr->lsnrp = lsnrp;
		*lsnrp = lsnr;
	}

	return 0;
}

int sip_debug(struct re_printf *pf, const struct sip *sip)
{
	int err = 0;

	if (!sip)
		return 0;

	err |= sip_transp_debug(pf, sip);
	err |= sip_ctrans_debug(pf, sip);
	err |= sip_strans_debug(pf, sip);

	return err;
}

/*
 * Responses, their retransmissions and ACKs.  A response carries the
 * socket of the request it answers; the label given to the transport
 * only has to pass the method allow-list, the message itself is checked
 * in full here and twice more on the way to the wire.
 */
int sip_send(struct sip *sip, void *sock, enum sip_transp tp,
	     const struct sa *dst, struct mbuf *mb)
{
	if (!sip || tp != SIP_TRANSP_UDP || !dst || !mb)
		return EACCES;

	if (sock && sip_product_tx_message_validate_v1(mb))
		return EACCES;

	return sip_transp_send(NULL, sip, NULL, SIP_TRANSP_UDP, dst, NULL,
			       sock ? "INVITE" : "ACK", mb, NULL, NULL, NULL);
}

int sip_send_conn(struct sip *sip, void *sock, enum sip_transp tp,
		  const struct sa *dst, struct mbuf *mb, sip_conn_h *connh,
		  void *arg)
{
	(void)sip;
	(void)sock;
	(void)tp;
	(void)dst;
	(void)mb;
	(void)connh;
	(void)arg;

	return EACCES;
}

void sip_set_trace_handler(struct sip *sip, sip_trace_h *traceh)
{
	(void)traceh;

	/* The wire trace lives on the socket interposers; the stack never
	 * hands its messages to a trace handler of its own. */
	if (sip)
		sip->traceh = NULL;
}

static bool conncfg_cmp_handler(struct le *le, void *arg)
{
	const struct sip_conncfg *cfg = le->data;

	return sa_cmp(&cfg->paddr, arg, SA_ALL);
}

struct sip_conncfg *sip_conncfg_find(struct sip *sip, const struct sa *paddr)
{
	struct le *le;

	if (!sip || !paddr)
		return NULL;

	le = hash_lookup(sip->ht_conncfg, sa_hash(paddr, SA_ALL),
			 conncfg_cmp_handler, (void *)paddr);

	return le ? le->data : NULL;
}

static void conncfg_destructor(void *arg)
{
	struct sip_conncfg *cfg = arg;

	hash_unlink(&cfg->he);
}

int sip_conncfg_set(struct sip *sip, const struct sa *paddr,
		    const struct sip_conncfg *conncfg)
{
	struct sip_conncfg *cfg;

	if (!sip || !paddr || !sa_isset(paddr, SA_ALL) || !conncfg)
		return EINVAL;

	cfg = sip_conncfg_find(sip, paddr);
	if (cfg) {
		cfg->srcport = conncfg->srcport;
		return 0;
	}

	cfg = mem_zalloc(sizeof(*cfg), conncfg_destructor);
	if (!cfg)
		return ENOMEM;

	cfg->paddr = *paddr;
	cfg->srcport = conncfg->srcport;

	hash_append(sip->ht_conncfg, sa_hash(paddr, SA_ALL), &cfg->he, cfg);

	return 0;
}
