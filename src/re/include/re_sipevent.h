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

int sipevent_event_decode(struct sipevent_event *se, const struct pl *pl);
int sipevent_substate_decode(struct sipevent_substate *ss,
			     const struct pl *pl);
const char *sipevent_substate_name(enum sipevent_subst state);
const char *sipevent_reason_name(enum sipevent_reason reason);

#endif
