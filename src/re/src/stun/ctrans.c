/*
 * STUN client transactions over UDP: retransmission on a doubling
 * interval, matching of responses by method and transaction id, and
 * completion that always frees the transaction before its handler runs,
 * so a handler may start a new request or free the STUN object.
 */
#include <errno.h>
#include <string.h>
#include <re.h>
#include "stun.h"

/* Sends STUN requests over UDP and tracks each one as a record on the stun object's list.
   stun_ctrans_request fills the record, starts the timer and sends the first copy; retransmit
   repeats it, and stun_ctrans_recv pairs a response with its record. Timeout, a failed
   retransmission, an accepted response and closing all end in completed, which makes the one
   handler call. The record keeps a plain pointer to the stun object, so that object must close its
   transactions before it goes away. */
struct stun_ctrans {
	struct le le;
	struct tmr tmr;
	struct sa dst;
	uint8_t tid[STUN_TID_SIZE];
	struct stun_ctrans **ctp;
	uint8_t *key;
	size_t keylen;
	void *sock;
	struct mbuf *mb;
	size_t pos;
	struct stun *stun;
	stun_resp_h *resph;
	void *arg;
	int proto;
	uint32_t txc;
	uint32_t ival;
	uint16_t met;
};

/* Dropping the last reference from outside cancels the transaction silently: no handler runs, and
   the pointer stored through ctp is not cleared here. */
static void ctrans_destructor(void *data)
{
	struct stun_ctrans *ct = data;

	list_unlink(&ct->le);
	tmr_cancel(&ct->tmr);

	if (ct->key) {
		mem_secclean(ct->key, ct->keylen);
		mem_deref(ct->key);
	}
	mem_deref(ct->sock);
	mem_deref(ct->mb);
}

static void completed(struct stun_ctrans *ct, int err, uint16_t scode,
		      const char *reason, const struct stun_msg *msg)
{
	/* Copied out first because ct may be gone after the mem_deref below. */
	stun_resp_h *resph = ct->resph;
	void *arg = ct->arg;

	list_unlink(&ct->le);
	tmr_cancel(&ct->tmr);

	/* The caller's handle is cleared before the handler runs, so it cannot be left pointing at a
	   freed record. The storage behind ctp must therefore live as long as the transaction. */
	if (ct->ctp) {
		*ct->ctp = NULL;
		ct->ctp = NULL;
	}

	ct->resph = NULL;

	mem_deref(ct);

	if (resph)
		resph(err, scode, reason, msg, arg);
}

static void retransmit(void *arg)
{
	struct stun_ctrans *ct = arg;
	const struct stun_conf *conf = &ct->stun->conf;
	int err;

	if (ct->txc >= conf->rc) {
		completed(ct, ETIMEDOUT, 0, NULL, NULL);
		return;
	}

	++ct->txc;

	/* Rewinds to the saved start of the message, since a send helper may have moved the position. */
	ct->mb->pos = ct->pos;
	err = stun_send(ct->proto, ct->sock, &ct->dst, ct->mb);
	if (err) {
		completed(ct, err, 0, NULL, NULL);
		return;
	}

	/* After the last copy the wait is rto * rm instead of a doubled interval. With rto 500, rc 3
	   and rm 16, copies go out at 0, 500 and 1500 ms, and the timeout comes 8000 ms later, at 9500
	   ms. */
	if (ct->txc < conf->rc)
		ct->ival *= 2;
	else
		ct->ival = conf->rto * conf->rm;

	tmr_start(&ct->tmr, ct->ival, retransmit, ct);
}

static void sock_recv(const struct sa *src, struct mbuf *mb, void *arg)
{
	struct stun *stun = arg;

	(void)src;

	(void)stun_recv(stun, mb);
}

int stun_ctrans_request(struct stun_ctrans **ctp, struct stun *stun, int proto,
			void *sock, const struct sa *dst, struct mbuf *mb,
			const uint8_t tid[], uint16_t met, const uint8_t *key,
			size_t keylen, stun_resp_h *resph, void *arg)
{
	struct stun_ctrans *ct;
	int err;

	if (stun_product_tx_disabled_v1())
		return EPROTO;
	if (proto != IPPROTO_UDP)
		return EPROTONOSUPPORT;
	if (!stun || !mb || !tid)
		return EINVAL;

	ct = mem_zalloc(sizeof(*ct), ctrans_destructor);
	if (!ct)
		return ENOMEM;

	tmr_init(&ct->tmr);
	list_append(&stun->ctl, &ct->le, ct);
	memcpy(ct->tid, tid, STUN_TID_SIZE);
	ct->sock = mem_ref(sock);
	ct->mb = mem_ref(mb);
	ct->pos = mb->pos;
	ct->stun = stun;
	ct->met = met;
	ct->proto = proto;

	if (key && keylen) {
		ct->key = mem_alloc(keylen, NULL);
		if (!ct->key) {
			err = ENOMEM;
			goto out;
		}
		memcpy(ct->key, key, keylen);
		ct->keylen = keylen;
	}

	if (!dst) {
		err = EINVAL;
		goto out;
	}

	sa_cpy(&ct->dst, dst);
	ct->ival = stun->conf.rto;
	tmr_start(&ct->tmr, ct->ival, retransmit, ct);

	/* Without a caller's socket one is opened on a port the system picks. The transaction owns it
	   alone, so it closes when the transaction is freed. */
	if (!ct->sock) {
		struct udp_sock *us;

		err = udp_listen(&us, NULL, sock_recv, stun);
		if (err)
			goto out;

		ct->sock = us;
	}

	++ct->txc;
	ct->mb->pos = ct->pos;
	err = udp_send(ct->sock, &ct->dst, ct->mb);
	if (err)
		goto out;

	/* Set only after the first send worked: on failure the caller gets the error code but no
	   handler call, and *ctp stays untouched. */
	ct->resph = resph;
	ct->arg = arg;

	if (ctp) {
		ct->ctp = ctp;
		*ctp = ct;
	}

out:
	if (err)
		mem_deref(ct);

	return err;
}

static bool match_handler(struct le *le, void *arg)
{
	const struct stun_ctrans *ct = le->data;
	const struct stun_msg *msg = arg;

	if (ct->met != stun_msg_method(msg))
		return false;

	return 0 == memcmp(ct->tid, stun_msg_tid(msg), STUN_TID_SIZE);
}

int stun_ctrans_recv(struct stun *stun, const struct stun_msg *msg,
		     const struct stun_unknown_attr *ua)
{
	const char *reason = "OK";
	struct stun_ctrans *ct;
	uint16_t scode = 0;
	bool no_code = false;
	struct le *le;

	if (!stun || !msg || !ua)
		return EINVAL;

	switch (stun_msg_class(msg)) {
	case STUN_CLASS_SUCCESS_RESP:
		break;

	case STUN_CLASS_ERROR_RESP: {
		const struct stun_attr *ec;

		ec = stun_msg_attr(msg, STUN_ATTR_ERR_CODE);
		if (ec && ec->v.err_code.reason) {
			scode = ec->v.err_code.code;
			reason = ec->v.err_code.reason;
		}
		else {
			/* An error response without a usable code still ends the transaction, as EPROTO with
			   scode 0. */
			no_code = true;
			reason = "";
		}
		break;
	}

	default:
		return 0;
	}

	le = list_apply(&stun->ctl, true, match_handler, (void *)msg);
	if (!le)
		return ENOENT;

	ct = le->data;

	/* 401 and 438 carry the fresh realm or nonce and are not signed with
	 * the key the request used. */
	if (ct->key && scode != 401 && scode != 438) {
		/* A failed check leaves the transaction open, so retransmission goes on and a later valid
		   response can still complete it. */
		int err = stun_msg_chk_mi(msg, ct->key, ct->keylen);
		if (err)
			return err;
	}

	/* Unknown attributes also give EPROTO, though the handler still receives the code and the
	   message. */
	completed(ct, (no_code || ua->typec > 0) ? EPROTO : 0, scode, reason,
		  msg);

	return 0;
}

void stun_ctrans_close(struct stun *stun)
{
	struct le *le;

	if (!stun)
		return;

	/* The head is read anew on each pass, because completed unlinks the record and its handler may
	   remove others. */
	while ((le = list_head(&stun->ctl)) != NULL)
		completed(le->data, ECONNABORTED, 0, NULL, NULL);
}

static bool debug_handler(struct le *le, void *arg)
{
	const struct stun_ctrans *ct = le->data;
	struct re_printf *pf = arg;
	int err = 0;

	err |= re_hprintf(pf, " method=%s", stun_method_name(ct->met));
	err |= re_hprintf(pf, " tid=%w", ct->tid, sizeof(ct->tid));
	err |= re_hprintf(pf, " rto=%ums", ct->stun->conf.rto);
	err |= re_hprintf(pf, " tmr=%llu", tmr_get_expire(&ct->tmr));
	err |= re_hprintf(pf, " n=%u", ct->txc);
	err |= re_hprintf(pf, " interval=%u", ct->ival);
	err |= re_hprintf(pf, "\n");

	return err != 0;
}

int stun_ctrans_debug(struct re_printf *pf, const struct stun *stun)
{
	int err;

	if (!stun)
		return 0;

	err = re_hprintf(pf, "STUN client transactions: (%u)\n",
			 list_count(&stun->ctl));

	(void)list_apply(&stun->ctl, true, debug_handler, pf);

	return err;
}
