/*
 * Event and Subscription-State header values.
 */
#include <string.h>
#include <re.h>
#include "sip/sip.h"

/* Decodes the two header values by splitting off the leading token and then looking up named
   parameters in the rest. The state and reason tables serve both directions, text to enum when
   decoding and enum to text in the name functions, so their order must follow the enums. Decoded
   slices point into the caller's text. */
static const char *const substate_names[] = {
	"active",
	"pending",
	"terminated",
};

static const char *const reason_names[] = {
	"deactivated", "probation", "rejected",
	"timeout",     "giveup",    "noresource",
};

/* "token *( ; param )": the token and the parameter list after it. */
static int split_token(struct pl *token, struct pl *params, const struct pl *pl)
{
	const char *p, *end;

	if (!pl || !pl->p)
		return EINVAL;

	p = pl->p;
	end = pl->p + pl->l;

	while (p < end && (*p == ' ' || *p == '\t'))
		++p;

	token->p = p;
	while (p < end && *p != ';' && *p != ' ' && *p != '\t')
		++p;
	token->l = (size_t)(p - token->p);

	if (!token->l)
		return EBADMSG;

	while (p < end && (*p == ' ' || *p == '\t'))
		++p;

	/* After the token only blanks, a semicolon or the end may follow, so "active now" is refused. */
	if (p < end && *p != ';')
		return EBADMSG;

	params->p = p;
	params->l = (size_t)(end - p);

	return 0;
}

static void param_value(const struct pl *params, const char *name,
			struct pl *val)
{
	struct pl span;

	/* A missing parameter gives an empty slice, which also initialises the caller's local
	   variable. */
	if (!sip_param_find(params, name, &span, val))
		val->p = NULL, val->l = 0;
}

int sipevent_event_decode(struct sipevent_event *se, const struct pl *pl)
{
	int err;

	if (!se || !pl)
		return EINVAL;

	memset(se, 0, sizeof(*se));

	/* "refer;id=93" gives the event "refer", the parameters ";id=93" and the id "93". */
	err = split_token(&se->event, &se->params, pl);
	if (err)
		return err;

	param_value(&se->params, "id", &se->id);

	return 0;
}

int sipevent_substate_decode(struct sipevent_substate *ss, const struct pl *pl)
{
	struct pl state, reason;
	size_t i;
	int err;

	if (!ss || !pl)
		return EINVAL;

	memset(ss, 0, sizeof(*ss));

	err = split_token(&state, &ss->params, pl);
	if (err)
		return err;

	for (i = 0; i < ARRAY_SIZE(substate_names); i++) {
		if (!pl_strcasecmp(&state, substate_names[i]))
			break;
	}
	/* An unknown state fails the decode, whereas an unknown reason below does not. */
	if (i == ARRAY_SIZE(substate_names))
		return EBADMSG;

	ss->state = (enum sipevent_subst)i;
	/* Minus one stands for a missing or unrecognised reason and stays unless the table matches. */
	ss->reason = (enum sipevent_reason) - 1;

	param_value(&ss->params, "reason", &reason);
	if (pl_isset(&reason)) {
		for (i = 0; i < ARRAY_SIZE(reason_names); i++) {
			if (!pl_strcasecmp(&reason, reason_names[i])) {
				ss->reason = (enum sipevent_reason)i;
				break;
			}
		}
	}

	param_value(&ss->params, "expires", &ss->expires);
	param_value(&ss->params, "retry-after", &ss->retry_after);

	return 0;
}

const char *sipevent_substate_name(enum sipevent_subst state)
{
	if ((unsigned)state >= ARRAY_SIZE(substate_names))
		return "???";

	return substate_names[state];
}

const char *sipevent_reason_name(enum sipevent_reason reason)
{
	/* The unsigned cast turns the -1 of an unknown reason into a large number, so one comparison
	   covers both ends. */
	if ((unsigned)reason >= ARRAY_SIZE(reason_names))
		return "???";

	return reason_names[reason];
}
