/*
 * Caller snapshot of an incoming call: what the INVITE's From and
 * Privacy headers say about the caller's number, decoded once and
 * handed out only after a consistency check.
 */
#include <string.h>
#include "core.h"

/* Reads the caller's number from an INVITE into a snapshot and copies stored snapshots out under
   checks. call_product_caller_decode_v1() wipes the snapshot first and fills it only when the
   headers are unambiguous, so a refused header still returns 0 but leaves the snapshot zeroed.
   Privacy tokens are gathered as a bit set, which decides whether the number is withheld or the
   From rule applies. Decoding and copying share product_caller_user_valid() as their test of a
   number. */
enum {
	PRIV_NONE = 1u << 0,
	PRIV_USER = 1u << 1,
	PRIV_HEADER = 1u << 2,
	PRIV_SESSION = 1u << 3,
	PRIV_CRITICAL = 1u << 4,
	PRIV_ID = 1u << 5,
};

bool product_caller_user_valid(const char *user, size_t len)
{
	if (!user || len < 1 || len > CALL_PRODUCT_CALLER_USER_MAX)
		return false;

	for (size_t i = 0; i < len; i++) {
		const char c = user[i];

		if ((c >= '0' && c <= '9') || c == '*' || c == '#')
			continue;

		/* A plus sign is allowed only in front and with something after it: "+49" passes, "+" and
		   "4+9" do not. */
		if (c == '+' && i == 0 && len >= 2)
			continue;

		return false;
	}

	return true;
}

static void snapshot_wipe(struct call_product_caller_snapshot_v1 *snap)
{
	mem_secclean(snap, sizeof(*snap));
}

static void apply_from_rule(struct call_product_caller_snapshot_v1 *snap,
			    const struct pl *user)
{
	if (!pl_strcasecmp(user, "anonymous")) {
		snap->privacy = CALL_PRODUCT_CALLER_WITHHELD;
		return;
	}

	/* A user part that is no number, such as "alice", leaves the snapshot as wiped. The check also
	   bounds the length for the copy below. */
	if (!product_caller_user_valid(user->p, user->l))
		return;

	snap->privacy = CALL_PRODUCT_CALLER_PRESENTED;
	snap->user_size = (uint32_t)user->l;
	memcpy(snap->user, user->p, user->l);
}

static bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

static uint32_t token_bit(const char *p, size_t l)
{
	static const struct {
		const char *name;
		uint32_t bit;
	} tokens[] = {
		{"none", PRIV_NONE},	     {"user", PRIV_USER},
		{"header", PRIV_HEADER},     {"session", PRIV_SESSION},
		{"critical", PRIV_CRITICAL}, {"id", PRIV_ID},
	};
	const struct pl pl = {p, l};

	for (size_t i = 0; i < ARRAY_SIZE(tokens); i++) {
		if (!pl_strcasecmp(&pl, tokens[i].name))
			return tokens[i].bit;
	}

	return 0;
}

/* The set of Privacy tokens of one header value, or 0 when the value is
 * refused. */
static uint32_t privacy_tokens(const struct pl *val)
{
	const char *p = val->p;
	const char *end = val->p + val->l;
	uint32_t set = 0;
	uint32_t count = 0;

	if (!val->l)
		return 0;

	for (;;) {
		const char *tok;
		uint32_t bit;

		while (p < end && is_blank(*p))
			++p;

		tok = p;
		while (p < end && !is_blank(*p) && *p != ';')
			++p;

		if (p == tok)
			return 0; /* empty token */

		bit = token_bit(tok, (size_t)(p - tok));
		if (!bit || (set & bit))
			return 0; /* unknown or repeated */

		/* "critical" must come last and after something it can
		 * make critical. */
		if (set & PRIV_CRITICAL)
			return 0;
		/* So "id;critical" is accepted, while "critical;id" and "none;critical" are refused. */
		if (bit == PRIV_CRITICAL &&
		    !(set & (PRIV_USER | PRIV_HEADER | PRIV_SESSION | PRIV_ID)))
			return 0;

		set |= bit;
		++count;

		while (p < end && is_blank(*p))
			++p;

		if (p == end)
			break;

		if (*p != ';')
			return 0; /* two tokens without separator */

		++p;
		if (p == end)
			return 0; /* trailing ";" */
	}

	/* "none" must stand alone; "none;id" contradicts itself and is refused. */
	if ((set & PRIV_NONE) && count != 1)
		return 0;

	return set;
}

/* Counts by header name, in both the long and the compact spelling. */
static uint32_t from_count(const struct sip_msg *msg)
{
	uint32_t n = 0;

	for (struct le *le = msg->hdrl.head; le; le = le->next) {
		const struct sip_hdr *hdr = le->data;

		if (!pl_strcasecmp(&hdr->name, "From") ||
		    !pl_strcasecmp(&hdr->name, "f"))
			++n;
	}

	return n;
}

int call_product_caller_decode_v1(struct call_product_caller_snapshot_v1 *snap,
				  const struct sip_msg *msg)
{
	const struct sip_hdr *privacy;
	uint32_t set;

	if (!snap)
		return EINVAL;

	snapshot_wipe(snap);

	if (!msg)
		return EINVAL;

	if (!msg->req || pl_strcmp(&msg->met, "INVITE"))
		return 0;

	/* Both counts must be one, by header id and by name, so a repeated From in either spelling
	   leaves the caller undecided. */
	if (sip_msg_hdr_count(msg, SIP_HDR_FROM) != 1 || from_count(msg) != 1)
		return 0;

	if (pl_strcasecmp(&msg->from.uri.scheme, "sip") &&
	    pl_strcasecmp(&msg->from.uri.scheme, "sips"))
		return 0;

	/* No Privacy header lets the From rule decide, one is parsed below, and several are refused. */
	switch (sip_msg_hdr_count(msg, SIP_HDR_PRIVACY)) {
	case 0:
		apply_from_rule(snap, &msg->from.uri.user);
		return 0;

	case 1:
		break;

	default:
		return 0;
	}

	privacy = sip_msg_hdr(msg, SIP_HDR_PRIVACY);
	set = privacy ? privacy_tokens(&privacy->val) : 0;
	if (!set)
		return 0;

	/* "header" or "session" without "user" or "id" matches neither branch and leaves the snapshot
	   wiped. */
	if (set == PRIV_NONE)
		apply_from_rule(snap, &msg->from.uri.user);
	else if (set & (PRIV_USER | PRIV_ID))
		snap->privacy = CALL_PRODUCT_CALLER_WITHHELD;

	return 0;
}

/* out is wiped before stored is looked at, so on an error it holds zeros rather than old or
   doubtful data. */
int product_caller_copy(struct call_product_caller_snapshot_v1 *out,
			const struct call_product_caller_snapshot_v1 *stored)
{
	if (!out)
		return EINVAL;

	snapshot_wipe(out);

	if (!stored)
		return EINVAL;

	switch (stored->privacy) {
	case CALL_PRODUCT_CALLER_UNKNOWN:
	case CALL_PRODUCT_CALLER_WITHHELD:
		/* Without a presented number there must be no trace of one, neither a size nor a single
		   nonzero byte. */
		if (stored->user_size ||
		    !mem_all_zero(stored->user, sizeof(stored->user)))
			return EBADMSG;
		break;

	case CALL_PRODUCT_CALLER_PRESENTED:
		/* The size limit is tested first, because the later conditions use the size as a length
		   and as an offset into the array. The bytes behind the number must be zero. */
		if (stored->user_size > CALL_PRODUCT_CALLER_USER_MAX ||
		    !product_caller_user_valid((const char *)stored->user,
					       stored->user_size) ||
		    !mem_all_zero(stored->user + stored->user_size,
				  sizeof(stored->user) - stored->user_size))
			return EBADMSG;
		break;

	default:
		return EBADMSG;
	}

	out->privacy = stored->privacy;
	out->user_size = stored->user_size;
	memcpy(out->user, stored->user, stored->user_size);

	return 0;
}
