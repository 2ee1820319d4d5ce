/*
 * Keepalives.  The stack never starts one: the only transport is UDP,
 * and the registrar's "outbound" requirement is not followed here, so
 * the REGISTER client gets a refusal and carries on without.
 */
#include "sip.h"

int sip_keepalive_start(struct sip_keepalive **kap, struct sip *sip,
			const struct sip_msg *msg, uint32_t interval,
			sip_keepalive_h *kah, void *arg)
{
	(void)kap;
	(void)sip;
	(void)msg;
	(void)interval;
	(void)kah;
	(void)arg;

	return stun_product_tx_disabled_v1() == 0 ? EACCES : EPROTO;
}

uint64_t sip_keepalive_wait(uint32_t interval)
{
	return (uint64_t)interval * (800 + rand_u16() % 201);
}

void sip_keepalive_signal(struct list *kal, int err)
{
	struct le *le = list_head(kal);

	while (le) {
		struct sip_keepalive *ka = le->data;
		sip_keepalive_h *kah = ka->kah;
		void *arg = ka->arg;

		le = le->next;

		list_unlink(&ka->le);
		mem_deref(ka);

		if (kah)
			kah(err, arg);
	}
}

/* STUN keepalives on UDP flows are never started either. */
int sip_keepalive_udp(struct sip_keepalive *ka, struct sip *sip,
		      struct udp_sock *us, const struct sa *paddr,
		      uint32_t interval)
{
	(void)ka;
	(void)sip;
	(void)us;
	(void)paddr;
	(void)interval;

	return EACCES;
}
