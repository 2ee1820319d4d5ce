/*
 * SIP events (RFC 6665): the Event and Subscription-State header values.
 *
 * Names and signatures follow libre 4.x.
 */
#ifndef ZT_RE_SIPEVENT_H__
#define ZT_RE_SIPEVENT_H__

/** Subscription states */
enum sipevent_subst {
	SIPEVENT_ACTIVE = 0,
	SIPEVENT_PENDING,
	SIPEVENT_TERMINATED,
};

/** Reasons of a terminated subscription */
enum sipevent_reason {
	SIPEVENT_DEACTIVATED = 0,
	SIPEVENT_PROBATION,
	SIPEVENT_REJECTED,
	SIPEVENT_TIMEOUT,
	SIPEVENT_GIVEUP,
	SIPEVENT_NORESOURCE,
};

/** Decoded Event value: package, its parameters and the id parameter */
struct sipevent_event {
	struct pl event;
	struct pl params;
	struct pl id;
};

/** Decoded Subscription-State value; reason is -1 when absent */
struct sipevent_substate {
	enum sipevent_subst state;
	enum sipevent_reason reason;
	struct pl params;
	struct pl expires;
	struct pl retry_after;
};

struct sipevent_sock;
struct sipnot;
struct sipsub;

/* A new SUBSCRIBE or REFER; true when the handler took it */
typedef bool(sipevent_subscribe_h)(const struct sip_msg *msg, void *arg);
typedef void(sipnot_close_h)(int err, const struct sip_msg *msg, void *arg);
typedef void(sipsub_notify_h)(struct sip *sip, const struct sip_msg *msg,
			      void *arg);
typedef void(sipsub_close_h)(int err, const struct sip_msg *msg,
			     const struct sipevent_substate *substate,
			     void *arg);

int sipevent_listen(struct sipevent_sock **sockp, struct sip *sip,
		    uint32_t htsize_not, uint32_t htsize_sub,
		    sipevent_subscribe_h *subh, void *arg);

/* Notifier side: accept a SUBSCRIBE or REFER, then send NOTIFYs */
int sipevent_accept(struct sipnot **notp, struct sipevent_sock *sock,
		    const struct sip_msg *msg, struct sip_dialog *dlg,
		    const struct sipevent_event *event, uint16_t scode,
		    const char *reason, uint32_t expires_min,
		    uint32_t expires_dfl, uint32_t expires_max,
		    const char *cuser, const char *ctype, sip_auth_h *authh,
		    void *aarg, bool aref, sipnot_close_h *closeh, void *arg,
		    const char *fmt, ...);
int sipevent_notify(struct sipnot *sn, struct mbuf *mb,
		    enum sipevent_subst state, enum sipevent_reason reason,
		    uint32_t retry_after);
int sipevent_notifyf(struct sipnot *sn, struct mbuf **mbp,
		     enum sipevent_subst state, enum sipevent_reason reason,
		     uint32_t retry_after, const char *fmt, ...);

/* Subscriber side: REFER inside an existing dialog (RFC 3515) */
int sipevent_drefer(struct sipsub **subp, struct sipevent_sock *sock,
		    struct sip_dialog *dlg, const char *cuser,
		    sip_auth_h *authh, void *aarg, bool aref,
		    sipsub_notify_h *notifyh, sipsub_close_h *closeh, void *arg,
		    const char *fmt, ...);

int sipevent_event_decode(struct sipevent_event *se, const struct pl *pl);
int sipevent_substate_decode(struct sipevent_substate *ss, const struct pl *pl);
const char *sipevent_substate_name(enum sipevent_subst state);
const char *sipevent_reason_name(enum sipevent_reason reason);

#endif
