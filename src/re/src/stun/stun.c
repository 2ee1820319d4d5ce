/*
 * STUN client object: configuration, the receive entry and plain sends.
 *
 * STUN travels over UDP only here, and every transmission first asks the
 * product's transmit switch.
 */
#include <errno.h>
#include <string.h>
#include <re.h>
#include "stun.h"

/* Creates the STUN client object and moves packets in and out of it. stun_recv decodes a packet
   and gives indications to the object's handler and responses to the transaction code; stun_send
   is the plain way out and also carries retransmissions. Freeing the object first ends its open
   transactions. */
const char *stun_software = "zintaro";

static const struct stun_conf conf_default = {STUN_DEFAULT_RTO, STUN_DEFAULT_RC,
					      STUN_DEFAULT_RM, STUN_DEFAULT_TI,
					      0x00};

/* Zero permits sending; any other value makes stun_send, stun_request and stun_ctrans_request fail
   with EPROTO. */
uint32_t stun_product_tx_disabled_v1(void)
{
	return 0;
}

static void destructor(void *data)
{
	struct stun *stun = data;

	/* Open requests get ECONNABORTED here, while the object's memory is still valid. */
	stun_ctrans_close(stun);
}

int stun_alloc(struct stun **stunp, const struct stun_conf *conf,
	       stun_ind_h *indh, void *arg)
{
	struct stun *stun;

	if (!stunp)
		return EINVAL;

	stun = mem_zalloc(sizeof(*stun), destructor);
	if (!stun)
		return ENOMEM;

	list_init(&stun->ctl);
	stun->conf = conf ? *conf : conf_default;
	stun->indh = indh;
	stun->arg = arg;

	*stunp = stun;
	return 0;
}

struct stun_conf *stun_conf(struct stun *stun)
{
	/* Points at the live settings, so a change also affects retransmissions of requests already
	   open. */
	return stun ? &stun->conf : NULL;
}

int stun_send(int proto, void *sock, const struct sa *dst, struct mbuf *mb)
{
	if (stun_product_tx_disabled_v1())
		return EPROTO;
	if (proto != IPPROTO_UDP)
		return EPROTONOSUPPORT;
	if (!dst || !mb || !sock)
		return EINVAL;

	return udp_send(sock, dst, mb);
}

int stun_recv(struct stun *stun, struct mbuf *mb)
{
	struct stun_unknown_attr ua;
	struct stun_msg *msg;
	int err;

	if (!stun || !mb)
		return EINVAL;

	memset(&ua, 0, sizeof(ua));

	err = stun_msg_decode(&msg, mb, &ua);
	if (err)
		return err;

	switch (stun_msg_class(msg)) {
	case STUN_CLASS_INDICATION:
		if (ua.typec == 0 && stun->indh)
			stun->indh(msg, stun->arg);
		break;

	case STUN_CLASS_SUCCESS_RESP:
	case STUN_CLASS_ERROR_RESP:
		/* A response handler may free stun during this call, so stun is not used after it. */
		err = stun_ctrans_recv(stun, msg, &ua);
		break;

	default:
		/* A STUN client never answers requests. */
		break;
	}

	mem_deref(msg);

	return err;
}

int stun_debug(struct re_printf *pf, const struct stun *stun)
{
	if (!stun)
		return 0;

	return re_hprintf(pf, "STUN debug:\n%H", stun_ctrans_debug, stun);
}
