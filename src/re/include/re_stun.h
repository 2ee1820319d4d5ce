/*
 * STUN: the message codec is the installed libre's; the request path
 * (client object, request builder, client transactions, send) is the
 * project's own, with the same signatures, UDP only and behind one
 * transmit switch.
 */
#ifndef ZT_RE_STUN_H__
#define ZT_RE_STUN_H__

#include <re/re_stun.h>

struct stun_ctrans;

/* Non-zero refuses every STUN transmission; 0 in this system. */
uint32_t stun_product_tx_disabled_v1(void);

int stun_ctrans_request(struct stun_ctrans **ctp, struct stun *stun, int proto,
			void *sock, const struct sa *dst, struct mbuf *mb,
			const uint8_t tid[], uint16_t met, const uint8_t *key,
			size_t keylen, stun_resp_h *resph, void *arg);
void stun_ctrans_close(struct stun *stun);
int stun_ctrans_debug(struct re_printf *pf, const struct stun *stun);

#endif
