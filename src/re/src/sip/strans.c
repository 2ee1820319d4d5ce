/*
 * Server transactions: absorb retransmitted requests, repeat the last
 * response, answer CANCEL and take the ACK of a non-2xx final response.
 *
 * A transaction belongs to its creator until the final response is
 * sent; from then on it owns itself and ends on its own timer.
 */
#include <string.h>
#include "sip.h"

/* Requests enter at request_handler, which looks for a known transaction by Via branch and, for a
   request without a To tag, by Call-ID as well. sip_strans_alloc places each new transaction in
   both hash tables, where the comparison handlers find it again. sip_strans_reply stores and sends
   the response, moves the state and starts the timers; ACKs, repeats and CANCELs are then judged
   by that state. The destructor undoes all of it, so a single mem_deref ends a transaction at any
   stage. */
enum state {
	TRYING = 0,
	PROCEEDING,
	ACCEPTED,
	COMPLETED,
	CONFIRMED,
};

enum {
	TIMEOUT_FINAL = 64 * SIP_T1, /* lifetime after a final response */
};

/* Holds its own references to msg, cancel_msg and mb, while sip and arg are plain pointers. tmr
   ends the transaction; tmrg only repeats the response in mb to dst. */
struct sip_strans {
	struct le he;
	struct le he_mrg;
	struct tmr tmr;
	struct tmr tmrg;
	struct sa dst;
	struct sip *sip;
	const struct sip_msg *msg;
	const struct sip_msg *cancel_msg;
	struct mbuf *mb;
	sip_cancel_h *cancelh;
	void *arg;
	enum state state;
	uint32_t txc;
	bool invite;
};

static const char *statename(enum state st)
{
	switch (st) {
	case TRYING:
		return "TRYING";
	case PROCEEDING:
		return "PROCEEDING";
	case ACCEPTED:
		return "ACCEPTED";
	case COMPLETED:
		return "COMPLETED";
	case CONFIRMED:
		return "CONFIRMED";
	default:
		return "???";
	}
}

static void destructor(void *arg)
{
	struct sip_strans *st = arg;

	/* Both tables and both timers must let go first, otherwise a lookup or a timeout would reach
	   freed memory. */
	hash_unlink(&st->he);
	hash_unlink(&st->he_mrg);
	tmr_cancel(&st->tmr);
	tmr_cancel(&st->tmrg);
	mem_deref((void *)st->msg);
	mem_deref((void *)st->cancel_msg);
	mem_deref(st->mb);
}

static void dummy_handler(void *arg)
{
	(void)arg;
}

/* Same branch and sent-by: the keys of RFC 3261 section 17.2.3 */
static bool same_branch(const struct sip_msg *a, const struct sip_msg *b)
{
	return 0 == pl_cmp(&a->via.branch, &b->via.branch) &&
	       0 == pl_cmp(&a->via.sentby, &b->via.sentby);
}

/* The method is compared too because a CANCEL carries the branch of the request it cancels and
   would otherwise pass for a retransmission of it. */
static bool cmp_handler(struct le *le, void *arg)
{
	struct sip_strans *st = le->data;
	const struct sip_msg *msg = arg;

	return same_branch(st->msg, msg) &&
	       0 == pl_cmp(&st->msg->cseq.met, &msg->cseq.met);
}

/* Finds the same request arriving by another path: its branch differs, but Call-ID, CSeq, From tag
   and request URI agree. */
static bool cmp_merge_handler(struct le *le, void *arg)
{
	struct sip_strans *st = le->data;
	const struct sip_msg *msg = arg;

	return 0 == pl_cmp(&st->msg->cseq.met, &msg->cseq.met) &&
	       st->msg->cseq.num == msg->cseq.num &&
	       0 == pl_cmp(&st->msg->callid, &msg->callid) &&
	       0 == pl_cmp(&st->msg->from.tag, &msg->from.tag) &&
	       0 == pl_cmp(&st->msg->ruri, &msg->ruri);
}

static bool cmp_cancel_handler(struct le *le, void *arg)
{
	struct sip_strans *st = le->data;
	const struct sip_msg *msg = arg;

	/* pl_strcmp gives non-zero for a difference, so this matches a transaction of any method
	   except CANCEL itself. */
	return same_branch(st->msg, msg) &&
	       pl_strcmp(&st->msg->cseq.met, "CANCEL");
}

static bool cmp_ack_handler(struct le *le, void *arg)
{
	struct sip_strans *st = le->data;
	const struct sip_msg *msg = arg;

	return same_branch(st->msg, msg) &&
	       0 == pl_strcmp(&st->msg->cseq.met, "INVITE");
}

/* The key only selects the bucket, and different keys can share one, so cmph makes the real
   decision. NULL means no match. */
static struct sip_strans *lookup(struct hash *ht, const struct pl *key,
				 list_apply_h *cmph, const struct sip_msg *msg)
{
	return list_ledata(
		hash_lookup(ht, hash_joaat_pl(key), cmph, (void *)msg));
}

static void tmr_handler(void *arg)
{
	struct sip_strans *st = arg;

	mem_deref(st);
}

static void retransmit_handler(void *arg)
{
	struct sip_strans *st = arg;
	uint64_t delay;

	(void)sip_send(st->sip, st->msg->sock, st->msg->tp, &st->dst, st->mb);

	/* The first repeat comes SIP_T1 after the response. The waits then double: txc 1 gives 2 *
	   SIP_T1, txc 2 gives 4 * SIP_T1, and from 3 on it is SIP_T2, which also caps the earlier
	   ones. */
	++st->txc;
	delay = st->txc < 3 ? (uint64_t)SIP_T1 << st->txc : SIP_T2;
	if (delay > SIP_T2)
		delay = SIP_T2;

	tmr_start(&st->tmrg, delay, retransmit_handler, st);
}

static bool ack_handler(struct sip *sip, const struct sip_msg *msg)
{
	struct sip_strans *st;

	st = lookup(sip->ht_strans, &msg->via.branch, cmp_ack_handler, msg);
	if (!st)
		return false;

	switch (st->state) {
	case ACCEPTED:
		/* The ACK of a 2xx belongs to the dialog. */
		return false;

	case COMPLETED:
		/* A reliable transport brings no repeated ACKs, so nothing is left to wait for. */
		if (sip_tp_reliable(st->msg->tp)) {
			mem_deref(st);
			break;
		}

		/* Restarting tmr replaces the longer TIMEOUT_FINAL wait; until it fires, CONFIRMED
		   swallows further ACKs through the default case. */
		tmr_start(&st->tmr, SIP_T4, tmr_handler, st);
		tmr_cancel(&st->tmrg);
		st->state = CONFIRMED;
		break;

	default:
		break;
	}

	return true;
}

static bool cancel_handler(struct sip *sip, const struct sip_msg *msg)
{
	struct sip_strans *st;

	st = lookup(sip->ht_strans, &msg->via.branch, cmp_cancel_handler, msg);
	if (!st)
		return false;

	/* The 200 to the CANCEL carries the To tag of the transaction's
	 * own responses. */
	((struct sip_msg *)msg)->tag = st->msg->tag;

	(void)sip_reply(sip, msg, 200, "OK");

	switch (st->state) {
	case TRYING:
	case PROCEEDING:
		/* The message is stored before the callback so that sip_strans_cancel_msg already returns
		   it there. st is not touched after cancelh, which may reply and thereby free it. */
		mem_deref((void *)st->cancel_msg);
		st->cancel_msg = mem_ref((void *)msg);
		st->cancelh(st->arg);
		break;

	default:
		break;
	}

	return true;
}

static bool request_handler(const struct sip_msg *msg, void *arg)
{
	struct sip *sip = arg;
	struct sip_strans *st;

	if (!pl_strcmp(&msg->met, "ACK"))
		return ack_handler(sip, msg);

	st = lookup(sip->ht_strans, &msg->via.branch, cmp_handler, msg);
	if (st) {
		/* Only these two states have a response to repeat here. In TRYING mb is still NULL, and in
		   ACCEPTED or CONFIRMED the repeat is just absorbed. */
		switch (st->state) {
		case PROCEEDING:
		case COMPLETED:
			(void)sip_send(sip, msg->sock, msg->tp, &st->dst,
				       st->mb);
			break;

		default:
			break;
		}

		return true;
	}

	/* The branch lookup has already failed, so a match here is a merged request and not a
	   retransmission. A To tag marks a request inside a dialog, which skips this test. */
	if (!pl_isset(&msg->to.tag)) {
		st = lookup(sip->ht_strans_mrg, &msg->callid, cmp_merge_handler,
			    msg);
		if (st) {
			(void)sip_reply(sip, msg, 482, "Loop Detected");
			return true;
		}
	}

	if (!pl_strcmp(&msg->met, "CANCEL"))
		return cancel_handler(sip, msg);

	return false;
}

int sip_strans_alloc(struct sip_strans **stp, struct sip *sip,
		     const struct sip_msg *msg, sip_cancel_h *cancelh,
		     void *arg)
{
	struct sip_strans *st;

	if (!stp || !sip || !msg)
		return EINVAL;

	st = mem_zalloc(sizeof(*st), destructor);
	if (!st)
		return ENOMEM;

	tmr_init(&st->tmr);
	tmr_init(&st->tmrg);

	hash_append(sip->ht_strans, hash_joaat_pl(&msg->via.branch), &st->he,
		    st);
	hash_append(sip->ht_strans_mrg, hash_joaat_pl(&msg->callid),
		    &st->he_mrg, st);

	st->invite = !pl_strcmp(&msg->met, "INVITE");
	st->msg = mem_ref((void *)msg);
	st->state = TRYING;
	st->cancelh = cancelh ? cancelh : dummy_handler;
	st->arg = arg;
	st->sip = sip;

	*stp = st;

	return 0;
}

int sip_strans_reply(struct sip_strans **stp, struct sip *sip,
		     const struct sip_msg *msg, const struct sa *dst,
		     uint16_t scode, struct mbuf *mb)
{
	struct sip_strans *st = NULL;
	int err;

	if (!sip || !mb || !dst)
		return EINVAL;

	/* Without a transaction from the caller, one is made just for this answer. It must be final,
	   since a provisional one would leave a transaction that nobody holds to finish. */
	if (!stp || !*stp) {
		if (scode < 200)
			return EINVAL;

		err = sip_strans_alloc(&st, sip, msg, NULL, NULL);
		if (err)
			return err;
	}
	else {
		st = *stp;
	}

	mem_deref(st->mb);
	st->mb = mem_ref(mb);
	st->dst = *dst;

	err = sip_send(sip, st->msg->sock, st->msg->tp, dst, mb);

	/* The caller's pointer is settled before st can be freed below: 180 keeps it, 486 clears it,
	   and so does a failed send of either, which also destroys the transaction. */
	if (stp)
		*stp = (err || scode >= 200) ? NULL : st;

	if (err) {
		mem_deref(st);
		return err;
	}

	if (st->invite) {
		if (scode < 200) {
			st->state = PROCEEDING;
		}
		else if (scode < 300) {
			/* No tmrg here: the 2xx is not repeated by this transaction, which stays only to
			   absorb repeats of the INVITE. */
			tmr_start(&st->tmr, TIMEOUT_FINAL, tmr_handler, st);
			st->state = ACCEPTED;
		}
		else {
			tmr_start(&st->tmr, TIMEOUT_FINAL, tmr_handler, st);
			st->state = COMPLETED;

			if (!sip_tp_reliable(st->msg->tp)) {
				st->txc = 0;
				tmr_start(&st->tmrg, SIP_T1, retransmit_handler,
					  st);
			}
		}
	}
	else {
		if (scode < 200) {
			st->state = PROCEEDING;
		}
		else if (sip_tp_reliable(st->msg->tp)) {
			/* No retransmitted request can arrive over a reliable transport, so the transaction
			   ends at once. */
			mem_deref(st);
		}
		else {
			tmr_start(&st->tmr, TIMEOUT_FINAL, tmr_handler, st);
			st->state = COMPLETED;
		}
	}

	return 0;
}

/* The message stays owned by the transaction; the result is NULL until a CANCEL has matched. */
const struct sip_msg *sip_strans_cancel_msg(const struct sip_strans *st)
{
	return st ? st->cancel_msg : NULL;
}

int sip_strans_init(struct sip *sip, uint32_t sz)
{
	int err;

	if (!sip)
		return EINVAL;

	err = sip_listen(NULL, sip, true, request_handler, sip);
	if (err)
		return err;

	err = hash_alloc(&sip->ht_strans_mrg, sz);
	if (err)
		return err;

	return hash_alloc(&sip->ht_strans, sz);
}

/* Returning false keeps hash_apply going to the next entry. The time is whole seconds left on tmr,
   so 31900 ms prints as 31. */
static bool debug_handler(struct le *le, void *arg)
{
	const struct sip_strans *st = le->data;
	struct re_printf *pf = arg;

	(void)re_hprintf(pf, "  %-10r %-10s %2llus (%r)\n", &st->msg->met,
			 statename(st->state), tmr_get_expire(&st->tmr) / 1000,
			 &st->msg->via.branch);

	return false;
}

int sip_strans_debug(struct re_printf *pf, const struct sip *sip)
{
	int err;

	if (!sip)
		return 0;

	err = re_hprintf(pf, "server transactions:\n");
	/* Every transaction sits in both tables, so walking this one lists each once. */
	hash_apply(sip->ht_strans, debug_handler, pf);

	return err;
}
