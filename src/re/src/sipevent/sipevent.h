/*
 * Event module internals shared by its files.
 */
#ifndef ZT_SIPEVENT_INTERNAL_H__
#define ZT_SIPEVENT_INTERNAL_H__

#include <re.h>
#include "sip/sip.h"

/* Holds the state shared by the event module: a socket with two tables, and one object per
   subscription. Notifiers are linked into ht_not and subscribers into ht_sub, both hashed by the
   dialog's Call-ID. Each object also references the socket and its SIP stack, so both stay alive
   as long as it does. */
struct sipevent_sock {
	struct sip_lsnr *lsnr;
	struct hash *ht_not;
	struct hash *ht_sub;
	struct sip *sip;
	sipevent_subscribe_h *subh;
	void *arg;
};

/* Notifier: our end of a subscription that a peer created */
struct sipnot {
	struct le he;
	struct sip_loopstate ls;
	struct tmr tmr;
	struct sipevent_sock *sock;
	struct sip_request *req;
	struct sip_dialog *dlg;
	struct sip_auth *auth;
	struct sip *sip;
	struct mbuf *mb;
	char *event;
	char *id;
	char *cuser;
	char *ctype;
	sipnot_close_h *closeh;
	void *arg;
	/* Deadline in milliseconds on the tmr_jiffies clock. */
	uint64_t expires_at;
	uint32_t retry_after;
	enum sipevent_subst substate;
	enum sipevent_reason reason;
	bool notify_pending;
	bool terminated;
	/* Says that the final NOTIFY was handed over, while terminated says that the subscription is
	   closed. */
	bool termsent;
};

/* Subscriber: a subscription we created (here: the one of a REFER) */
struct sipsub {
	struct le he;
	struct sip_loopstate ls;
	struct sipevent_sock *sock;
	struct sip_request *req;
	struct sip_dialog *dlg;
	struct sip_auth *auth;
	struct sip *sip;
	struct mbuf *hdrs;
	char *cuser;
	/* CSeq number of the latest REFER; a resend after a challenge renews it. */
	uint32_t id;
	sipsub_notify_h *notifyh;
	sipsub_close_h *closeh;
	void *arg;
	bool terminated;
};

struct sipsub *sipsub_find(struct sipevent_sock *sock,
			   const struct sip_msg *msg,
			   const struct sipevent_event *evt);
void sipsub_notify_recv(struct sipevent_sock *sock, const struct sip_msg *msg);
struct sipnot *sipnot_find(struct sipevent_sock *sock,
			   const struct sip_msg *msg);
int sipnot_notify(struct sipnot * not );
void sipnot_refresh(struct sipnot * not, uint32_t expires);
int sipnot_reply(struct sipnot * not, const struct sip_msg *msg, uint16_t scode,
		 const char *reason);

#endif
