/*
 * Internals shared by the STUN client object and its transactions.
 */
#ifndef ZT_STUN_INTERNAL_H__
#define ZT_STUN_INTERNAL_H__

struct stun {
	struct list ctl; /* open client transactions */
	struct stun_conf conf;
	stun_ind_h *indh;
	void *arg;
};

#endif
