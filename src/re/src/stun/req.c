/*
 * STUN request builder.
 */
#include <errno.h>
#include <stdarg.h>
#include <re.h>

/* Encodes a STUN request from a variable list of attributes and starts a client transaction with
   it. stun_request keeps presz bytes free in front of the message, makes a new transaction id, and
   hands both buffer and id to stun_ctrans_request. */
enum {
	REQ_BUFSZ = 512
};

int stun_request(struct stun_ctrans **ctp, struct stun *stun, int proto,
		 void *sock, const struct sa *dst, size_t presz,
		 uint16_t method, const uint8_t *key, size_t keylen, bool fp,
		 stun_resp_h *resph, void *arg, uint32_t attrc, ...)
{
	uint8_t tid[STUN_TID_SIZE];
	struct mbuf *mb;
	va_list ap;
	int err;

	if (stun_product_tx_disabled_v1())
		return EPROTO;
	if (proto != IPPROTO_UDP)
		return EPROTONOSUPPORT;
	if (!stun)
		return EINVAL;

	mb = mbuf_alloc(REQ_BUFSZ);
	if (!mb)
		return ENOMEM;

	/* A presz of 512 would leave no room at all, so the buffer then grows to 1024 bytes. */
	if (presz >= mb->size) {
		err = mbuf_resize(mb, presz + REQ_BUFSZ);
		if (err)
			goto out;
	}

	stun_generate_tid(tid);

	mb->pos = presz;
	mb->end = presz;

	va_start(ap, attrc);
	err = stun_msg_vencode(mb, method, STUN_CLASS_REQUEST, tid, NULL, key,
			       keylen, fp, 0x00, attrc, ap);
	va_end(ap);
	if (err)
		goto out;

	mb->pos = presz;

	err = stun_ctrans_request(ctp, stun, proto, sock, dst, mb, tid, method,
				  key, keylen, resph, arg);

out:
	/* The transaction holds its own reference for retransmissions. */
	mem_deref(mb);

	return err;
}
