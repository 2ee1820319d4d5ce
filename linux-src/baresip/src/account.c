/*
 * Accounts: one SIP address of record with its parameters.
 *
 * The address text is either an address ("sip:user@host:port;params")
 * or a name and address ("\"Name\" <sip:user@host>;params").  The
 * parameters after the URI configure the account; parameters this layer
 * does not know are left to the modules that read them.  A known
 * parameter with an unusable value, or given twice, refuses the whole
 * address.
 *
 * Passwords are overwritten before their memory is released, whether they
 * are replaced or the account goes away.
 */
#include <string.h>
#include <strings.h>
#include "core.h"

/* Also runs for an account that account_alloc gave up halfway. The memory starts zeroed, so fields
   not reached yet are NULL, which mem_deref accepts. */
static void destructor(void *arg)
{
	struct account *acc = arg;

	/* Clearing only unlinks. The list elements are arrays inside the account, and the codecs they
	   point to belong to the registries. */
	list_clear(&acc->aucodecl);
	list_clear(&acc->vidcodecl);

	secret_free(&acc->auth_pass);
	secret_free(&acc->stun_pass);
	secret_free(&acc->uas_pass);
	/* the address text may carry a password parameter */
	secret_free(&acc->buf);
	secret_free(&acc->params_str);

	/* The mnat and menc pointers are not released here: they are borrowed from the module lists
	   they were found in. */
	mem_deref(acc->dispname);
	mem_deref(acc->aor);
	mem_deref(acc->auth_user);
	mem_deref(acc->mnatid);
	mem_deref(acc->mencid);
	mem_deref(acc->outboundv[0]);
	mem_deref(acc->outboundv[1]);
	mem_deref(acc->regq);
	mem_deref(acc->sipnat);
	mem_deref(acc->stun_user);
	mem_deref(acc->stun_host);
	mem_deref(acc->cert);
	mem_deref(acc->ausrc_mod);
	mem_deref(acc->ausrc_dev);
	mem_deref(acc->auplay_mod);
	mem_deref(acc->auplay_dev);
	mem_deref(acc->extra);
	mem_deref(acc->uas_user);
}

static int set_str(char **dst, const char *src)
{
	return str_dup_replace(dst, src);
}

/* A NULL or empty text removes the secret. The new copy is made before the old one is released, so
   a failed allocation leaves the old password in place, and src may even point at the present
   value. */
static int set_secret(char **dst, const char *src)
{
	char *s = NULL;
	int err;

	if (str_isset(src)) {
		err = str_dup(&s, src);
		if (err)
			return err;
	}

	secret_free(dst);
	*dst = s;

	return 0;
}

/* An empty or NULL text stores NULL, so "not given" and "given empty" look the same afterwards. As
   in set_secret, the old value survives a failed copy. */
static int set_str_pl(char **dst, const struct pl *pl)
{
	char *s = NULL;
	int err;

	if (pl && pl->l) {
		err = pl_strdup(&s, pl);
		if (err)
			return err;
	}

	mem_deref(*dst);
	*dst = s;

	return 0;
}

/* Splitting the address text */

static bool has_ctl(const char *s)
{
	for (; *s; s++) {
		/* A tab counts as white space and passes, unlike the other control characters. */
		if (*s == '\t')
			continue;
		/* The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
		   negative and be refused as controls. */
		if ((unsigned char)*s < 0x20 || *s == 0x7f)
			return true;
	}

	return false;
}

/* The display name without its quotes and escapes' backslashes. */
static int dispname_decode(char **dst, const struct pl *dname)
{
	struct pl d = *dname;
	char *s;
	size_t n = 0;

	/* The length test keeps a single quote character from being taken as both the opening and the
	   closing one. */
	if (d.l >= 2 && d.p[0] == '"' && d.p[d.l - 1] == '"') {
		++d.p;
		d.l -= 2;
	}

	/* The decoded text is never longer than its source, and the zeroed extra byte ends the string. */
	s = mem_zalloc(d.l + 1, NULL);
	if (!s)
		return ENOMEM;

	for (size_t i = 0; i < d.l; i++) {
		if (d.p[i] == '\\' && i + 1 < d.l)
			++i;
		s[n++] = d.p[i];
	}

	*dst = s;

	return 0;
}

/* Parameters */

typedef int(param_h)(struct account *acc, const struct pl *val);

/* Accepts "yes" and "no" in any case. Other words, "true" and "1" among them, are refused and
   leave *b untouched. */
static int pbool(const struct pl *val, bool *b)
{
	if (!pl_strcasecmp(val, "yes"))
		*b = true;
	else if (!pl_strcasecmp(val, "no"))
		*b = false;
	else
		return EINVAL;

	return 0;
}

/* Parses plain decimal digits, with no sign or spaces, and checks that min <= value <= max. *v is
   written only on success, so a refused value leaves the account field as it was. */
static int pu32(const struct pl *val, uint32_t min, uint32_t max, uint32_t *v)
{
	uint64_t n = 0;

	/* Ten digits hold the largest uint32_t, and the 64-bit sum cannot overflow with them.
	   4294967296 is therefore compared with max as it is, instead of wrapping to 0. */
	if (!val->l || val->l > 10)
		return EINVAL;

	for (size_t i = 0; i < val->l; i++) {
		if (val->p[i] < '0' || val->p[i] > '9')
			return EINVAL;
		n = n * 10 + (uint64_t)(val->p[i] - '0');
	}

	if (n < min || n > max)
		return EINVAL;

	*v = (uint32_t)n;

	return 0;
}

static int p_answermode(struct account *acc, const struct pl *v)
{
	if (!pl_strcasecmp(v, "manual"))
		acc->answermode = ANSWERMODE_MANUAL;
	else if (!pl_strcasecmp(v, "early"))
		acc->answermode = ANSWERMODE_EARLY;
	else if (!pl_strcasecmp(v, "auto"))
		acc->answermode = ANSWERMODE_AUTO;
	else if (!pl_strcasecmp(v, "early-audio"))
		acc->answermode = ANSWERMODE_EARLY_AUDIO;
	else if (!pl_strcasecmp(v, "early-video"))
		acc->answermode = ANSWERMODE_EARLY_VIDEO;
	else
		return EINVAL;

	return 0;
}

/* Goes through a local variable because the field is signed; the upper limit fits in int32_t, so
   the cast loses nothing. */
static int p_answerdelay(struct account *acc, const struct pl *v)
{
	uint32_t u;
	int err = pu32(v, 0, 3600000, &u);

	if (!err)
		acc->adelay = (int32_t)u;

	return err;
}

static int p_100rel(struct account *acc, const struct pl *v)
{
	if (!pl_strcasecmp(v, "no"))
		acc->rel100 = ACCOUNT_REL100_DISABLED;
	else if (!pl_strcasecmp(v, "yes"))
		acc->rel100 = ACCOUNT_REL100_ENABLED;
	else if (!pl_strcasecmp(v, "required"))
		acc->rel100 = ACCOUNT_REL100_REQUIRED;
	else
		return EINVAL;

	return 0;
}

/* "name[/srate[/channels]],...": the list is replaced only when the whole
 * text is usable, so a bad entry leaves the previous list in place. */
static int codecs_decode(struct list *lst, struct le *lev, size_t lec,
			 const struct list *registry, const struct pl *text,
			 bool video)
{
	/* Codecs are gathered here first and linked into the list only at the end. The array serves
	   audio and video, so lec is cut to its size. */
	const void *found[ACCOUNT_MAX_AUCODECS];
	struct pl rest = *text;
	size_t n = 0;

	if (lec > ARRAY_SIZE(found))
		lec = ARRAY_SIZE(found);

	/* An empty text skips the loop and just clears the list, after which the account falls back to
	   the registry's codecs. */
	while (rest.l) {
		const char *c = pl_strchr(&rest, ',');
		struct pl tok = {rest.p, c ? (size_t)(c - rest.p) : rest.l};
		struct pl name, srate = PL_INIT, ch = PL_INIT;
		char cname[64];
		const void *codec;
		const char *s1;

		/* Steps over the entry and its comma, if there is one. */
		pl_advance(&rest, (ssize_t)tok.l + (c ? 1 : 0));

		/* Refuses empty entries: "a,,b" has one in the middle, and "a," ends with a comma that
		   nothing follows. */
		if (!tok.l || (c && !rest.l))
			return EINVAL;

		name = tok;
		/* For "opus/48000/2" the name becomes "opus", srate "48000" and ch "2". With "opus" alone
		   srate.p and ch.p stay NULL, which is how the checks below tell an absent part from an
		   empty one. */
		s1 = pl_strchr(&tok, '/');
		if (s1) {
			struct pl r = {s1 + 1,
				       (size_t)(tok.p + tok.l - s1 - 1)};
			const char *s2 = pl_strchr(&r, '/');

			name.l = (size_t)(s1 - tok.p);
			srate = r;
			if (s2) {
				srate.l = (size_t)(s2 - r.p);
				ch.p = s2 + 1;
				ch.l = (size_t)(r.p + r.l - s2 - 1);
			}
		}

		/* The name needs room for its terminator, so at most 63 characters pass. */
		if (!name.l || name.l >= sizeof(cname))
			return EINVAL;
		pl_strcpy(&name, cname, sizeof(cname));

		/* Video entries are bare names; a slash, even with nothing after it, refuses the text. */
		if (video) {
			if (srate.p)
				return EINVAL;
			codec = vidcodec_find(registry, cname, NULL);
		}
		else {
			uint32_t sr = 0, chn = 0;

			/* The test is on the pointer and not on the length, so "PCMU/" reaches pu32 with an
			   empty rate and is refused. An omitted rate or channel count is passed to the search
			   as 0. */
			if (srate.p && pu32(&srate, 1, 192000, &sr))
				return EINVAL;
			if (ch.p && pu32(&ch, 1, 8, &chn))
				return EINVAL;

			codec = aucodec_find(registry, cname, sr, (uint8_t)chn);
		}

		/* a codec this build lacks is left out */
		if (!codec)
			continue;

		/* Only codecs that were found use up room, since unknown names were skipped above. */
		if (n >= lec)
			return EOVERFLOW;

		found[n++] = codec;
	}

	/* From here nothing can fail. The list is cleared before the elements are linked again,
	   because the same lev entries may still be linked in it from an earlier call. */
	list_clear(lst);
	for (size_t i = 0; i < n; i++)
		list_append(lst, &lev[i], (void *)found[i]);

	return 0;
}

/* The list elements come from the account's own acv array, so the list can hold no more codecs
   than that array has entries. account_set_audio_codecs uses this function too. */
static int p_audio_codecs(struct account *acc, const struct pl *v)
{
	return codecs_decode(&acc->aucodecl, acc->acv, ARRAY_SIZE(acc->acv),
			     baresip_aucodecl(), v, false);
}

static int p_video_codecs(struct account *acc, const struct pl *v)
{
	return codecs_decode(&acc->vidcodecl, acc->vcv, ARRAY_SIZE(acc->vcv),
			     baresip_vidcodecl(), v, true);
}

/* Splits "module,device" at the first comma, so a device name may itself contain commas. Without a
   comma the device is set to NULL, which removes an earlier one. */
static int csv_pair(const struct pl *v, char **mod, char **dev)
{
	const char *c = pl_strchr(v, ',');
	struct pl a = *v, b = PL_INIT;
	int err;

	if (c) {
		a.l = (size_t)(c - v->p);
		b.p = c + 1;
		b.l = (size_t)(v->p + v->l - b.p);
	}

	/* The device may be left out, but the module may not: ",dev" is refused. */
	if (!a.l)
		return EINVAL;

	err = set_str_pl(mod, &a);
	if (!err)
		err = set_str_pl(dev, &b);

	return err;
}

static int p_audio_source(struct account *acc, const struct pl *v)
{
	return csv_pair(v, &acc->ausrc_mod, &acc->ausrc_dev);
}

static int p_audio_player(struct account *acc, const struct pl *v)
{
	return csv_pair(v, &acc->auplay_mod, &acc->auplay_dev);
}

static int p_auth_user(struct account *acc, const struct pl *v)
{
	return set_str_pl(&acc->auth_user, v);
}

/* A password parameter: kept even when empty. */
static int set_secret_pl(char **dst, const struct pl *pl)
{
	char *s = NULL;
	int err = pl_strdup(&s, pl);

	/* A failed copy leaves the old password. An empty value is stored as an empty string here,
	   whereas set_secret would store NULL. */
	if (err)
		return err;

	secret_free(dst);
	*dst = s;

	return 0;
}

static int p_auth_pass(struct account *acc, const struct pl *v)
{
	return set_secret_pl(&acc->auth_pass, v);
}

static int p_call_transfer(struct account *acc, const struct pl *v)
{
	return pbool(v, &acc->refer);
}

static int p_catchall(struct account *acc, const struct pl *v)
{
	return pbool(v, &acc->catchall);
}

static int p_dtmfmode(struct account *acc, const struct pl *v)
{
	if (!pl_strcasecmp(v, "rtpevent"))
		acc->dtmfmode = DTMFMODE_RTP_EVENT;
	else if (!pl_strcasecmp(v, "info"))
		acc->dtmfmode = DTMFMODE_SIP_INFO;
	else if (!pl_strcasecmp(v, "auto"))
		acc->dtmfmode = DTMFMODE_AUTO;
	else
		return EINVAL;

	return 0;
}

static int p_extra(struct account *acc, const struct pl *v)
{
	return set_str_pl(&acc->extra, v);
}

static int p_fbregint(struct account *acc, const struct pl *v)
{
	return pu32(v, 0, 604800, &acc->fbregint);
}

/* A module name handed to its setter, which looks the module up. */
static int p_module_id(struct account *acc, const struct pl *v,
		       int (*set)(struct account *acc, const char *id))
{
	char id[32];

	/* At most 31 characters. An empty name is refused here, so a parameter cannot reach the
	   setter's way of clearing the module. */
	if (!v->l || v->l >= sizeof(id))
		return EINVAL;
	pl_strcpy(v, id, sizeof(id));

	/* The setter fails for a module that is not registered, and that refuses the whole address.
	   Encryption and NAT modules therefore have to be loaded before the accounts that name them
	   are created. */
	return set(acc, id);
}

static int p_mediaenc(struct account *acc, const struct pl *v)
{
	return p_module_id(acc, v, account_set_mediaenc);
}

static int p_medianat(struct account *acc, const struct pl *v)
{
	return p_module_id(acc, v, account_set_medianat);
}

static int p_mwi(struct account *acc, const struct pl *v)
{
	return pbool(v, &acc->mwi);
}

static int p_natpinhole(struct account *acc, const struct pl *v)
{
	return pbool(v, &acc->pinhole);
}

/* Stores one outbound proxy. ix must already be within outboundv: the two parameter handlers pass
   0 and 1, and account_set_outbound checks its argument. */
static int p_outbound(struct account *acc, const struct pl *v, unsigned ix)
{
	struct pl u = *v;
	struct uri uri;

	/* the proxy may be given in angle brackets */
	if (u.l >= 2 && u.p[0] == '<' && u.p[u.l - 1] == '>') {
		++u.p;
		u.l -= 2;
	}

	/* Decoding only proves that the text is a URI; the parts are discarded and the text, without
	   brackets, is what gets stored. */
	if (uri_decode(&uri, &u))
		return EINVAL;

	return set_str_pl(&acc->outboundv[ix], &u);
}

static int p_outbound1(struct account *acc, const struct pl *v)
{
	return p_outbound(acc, v, 0);
}

static int p_outbound2(struct account *acc, const struct pl *v)
{
	return p_outbound(acc, v, 1);
}

static int p_ptime(struct account *acc, const struct pl *v)
{
	return pu32(v, 1, 60, &acc->ptime);
}

static int p_prio(struct account *acc, const struct pl *v)
{
	return pu32(v, 0, 255, &acc->prio);
}

static int p_pubint(struct account *acc, const struct pl *v)
{
	return pu32(v, 0, 604800, &acc->pubint);
}

static int p_regint(struct account *acc, const struct pl *v)
{
	return pu32(v, 0, 604800, &acc->regint);
}

static int p_regq(struct account *acc, const struct pl *v)
{
	/* a q-value: "0" or "1", optionally "." and up to three digits,
	 * at most 1 (RFC 3261) */
	size_t i;

	/* Five characters are the longest form, as in "0.125". The first digit is checked here, so
	   ".5" and "2" are refused. */
	if (!v->l || v->l > 5 || (v->p[0] != '0' && v->p[0] != '1'))
		return EINVAL;

	if (v->l > 1) {
		if (v->p[1] != '.')
			return EINVAL;
		for (i = 2; i < v->l; i++) {
			if (v->p[i] < '0' || v->p[i] > '9')
				return EINVAL;
			/* After a leading 1 only zeros may follow: "1.000" passes and "1.001" does not. */
			if (v->p[0] == '1' && v->p[i] != '0')
				return EINVAL;
		}
	}

	return set_str_pl(&acc->regq, v);
}

static int p_rtcp_mux(struct account *acc, const struct pl *v)
{
	return pbool(v, &acc->rtcp_mux);
}

static int p_rwait(struct account *acc, const struct pl *v)
{
	return pu32(v, 5, 95, &acc->rwait);
}

static int p_sip_autoanswer(struct account *acc, const struct pl *v)
{
	return pbool(v, &acc->sipans);
}

static int p_sip_autoredirect(struct account *acc, const struct pl *v)
{
	return pbool(v, &acc->autoredirect);
}

/* "outbound", in any case, is the one accepted value. */
static int p_sipnat(struct account *acc, const struct pl *v)
{
	if (pl_strcasecmp(v, "outbound"))
		return EINVAL;

	return set_str_pl(&acc->sipnat, v);
}

static int p_stunserver(struct account *acc, const struct pl *v)
{
	struct stun_uri *su = NULL;
	int err = stunuri_decode(&su, v);

	/* The old server is kept until the new text has decoded, so a bad value changes nothing. Each
	   decoding error is reported as EINVAL. */
	if (err)
		return EINVAL;

	mem_deref(acc->stun_host);
	acc->stun_host = su;

	return 0;
}

static int p_stunuser(struct account *acc, const struct pl *v)
{
	return set_str_pl(&acc->stun_user, v);
}

static int p_stunpass(struct account *acc, const struct pl *v)
{
	return set_secret_pl(&acc->stun_pass, v);
}

static int p_tcpsrcport(struct account *acc, const struct pl *v)
{
	uint32_t u;
	int err = pu32(v, 0, 65535, &u);

	if (!err)
		acc->tcpsrcport = (uint16_t)u;

	return err;
}

static int p_cert(struct account *acc, const struct pl *v)
{
	return set_str_pl(&acc->cert, v);
}

static int p_uas_user(struct account *acc, const struct pl *v)
{
	return set_str_pl(&acc->uas_user, v);
}

static int p_uas_pass(struct account *acc, const struct pl *v)
{
	return set_secret_pl(&acc->uas_pass, v);
}

/* Maps parameter names to handlers. A row's index is also its bit in the 64-bit seen mask of
   decode_params, so the table must not grow beyond 64 rows. The search is linear, so the order of
   rows is free. */
static const struct {
	const char *name;
	param_h *h;
} params[] = {
	{"100rel", p_100rel},
	{"answerdelay", p_answerdelay},
	{"answermode", p_answermode},
	{"audio_codecs", p_audio_codecs},
	{"audio_player", p_audio_player},
	{"audio_source", p_audio_source},
	{"auth_pass", p_auth_pass},
	{"auth_user", p_auth_user},
	{"call_transfer", p_call_transfer},
	{"catchall", p_catchall},
	{"cert", p_cert},
	{"dtmfmode", p_dtmfmode},
	{"extra", p_extra},
	{"fbregint", p_fbregint},
	{"mediaenc", p_mediaenc},
	{"medianat", p_medianat},
	{"mwi", p_mwi},
	{"natpinhole", p_natpinhole},
	{"outbound", p_outbound1},
	{"outbound1", p_outbound1},
	{"outbound2", p_outbound2},
	{"prio", p_prio},
	{"ptime", p_ptime},
	{"pubint", p_pubint},
	{"regint", p_regint},
	{"regq", p_regq},
	{"rtcp_mux", p_rtcp_mux},
	{"rwait", p_rwait},
	{"sip_autoanswer", p_sip_autoanswer},
	{"sip_autoredirect", p_sip_autoredirect},
	{"sipnat", p_sipnat},
	{"stunpass", p_stunpass},
	{"stunserver", p_stunserver},
	{"stunuser", p_stunuser},
	{"tcpsrcport", p_tcpsrcport},
	{"uas_pass", p_uas_pass},
	{"uas_user", p_uas_user},
	{"video_codecs", p_video_codecs},
};

/* Walks the parameter text from left to right. In ;regint=600;foo;auth_pass="a;b" it sets regint
   to 600, passes over the unknown foo, and takes a;b as the password, because the quotes protect
   the semicolon. */
static int decode_params(struct account *acc)
{
	struct pl rest = acc->laddr.params;
	uint64_t seen = 0;

	while (rest.l) {
		struct pl name, val = PL_INIT;
		bool has_val = false;
		size_t i;

		/* This also checks what follows a quoted value: after the closing quote only a semicolon
		   or the end is accepted. */
		if (rest.p[0] != ';')
			return EINVAL;
		pl_advance(&rest, 1);

		/* name */
		name.p = rest.p;
		name.l = 0;
		/* A parameter may come without a value, so the name ends at "=" or at the next semicolon. */
		while (name.l < rest.l && rest.p[name.l] != '=' &&
		       rest.p[name.l] != ';')
			++name.l;
		pl_advance(&rest, (ssize_t)name.l);

		/* Refuses ";;" and a semicolon at the very end. */
		if (!name.l)
			return EINVAL;

		/* value, possibly quoted */
		if (rest.l && rest.p[0] == '=') {
			has_val = true;
			pl_advance(&rest, 1);

			if (rest.l && rest.p[0] == '"') {
				const char *q;

				pl_advance(&rest, 1);
				/* The next quote ends the value; backslashes have no special meaning here, so a
				   value cannot contain a quote. */
				q = pl_strchr(&rest, '"');
				if (!q)
					return EINVAL;
				val.p = rest.p;
				val.l = (size_t)(q - rest.p);
				/* One more than the length, to step over the closing quote. */
				pl_advance(&rest, (ssize_t)val.l + 1);
			}
			else {
				val.p = rest.p;
				/* An unquoted value ends at the first semicolon. A proxy URI with parameters of
				   its own has to be quoted, or its transport=tcp would be read as a separate
				   account parameter. */
				while (val.l < rest.l && rest.p[val.l] != ';')
					++val.l;
				pl_advance(&rest, (ssize_t)val.l);
			}
		}

		/* Names are compared with their case, unlike most keyword values: "RegInt" counts as
		   unknown and is skipped. */
		for (i = 0; i < ARRAY_SIZE(params); i++) {
			if (!pl_strcmp(&name, params[i].name))
				break;
		}

		/* left to the modules that know it */
		if (i == ARRAY_SIZE(params))
			continue;

		/* Checked only after the lookup, so a bare flag is refused for a known name but allowed
		   for an unknown one. */
		if (!has_val)
			return EINVAL;

		/* One bit for each table row catches a repeated parameter before its handler runs a second
		   time. */
		if (seen & (1ULL << i))
			return EINVAL;
		seen |= 1ULL << i;

		/* The handler's own code is lost here: a missing module and a failed allocation both come
		   out as EINVAL. */
		if (params[i].h(acc, &val))
			return EINVAL;
	}

	return 0;
}

/* Builds the account in a fixed order: copy the text, decode it, check it, set defaults, apply
   parameters, then derive the stored strings. *accp is written only on success; on failure
   mem_deref runs the destructor on whatever was built. */
int account_alloc(struct account **accp, const char *sipaddr)
{
	struct account *acc;
	struct pl text;
	int err;

	if (!accp || !str_isset(sipaddr))
		return EINVAL;

	/* line breaks or other controls never belong in an address */
	if (has_ctl(sipaddr))
		return EINVAL;

	acc = mem_zalloc(sizeof(*acc), destructor);
	if (!acc)
		return ENOMEM;

	/* The account needs its own copy because the decoded address consists of pointers into this
	   text. buf must stay unchanged for as long as laddr and luri are used. */
	err = str_dup(&acc->buf, sipaddr);
	if (err)
		goto out;

	pl_set_str(&text, acc->buf);

	err = sip_addr_decode(&acc->laddr, &text);
	if (err) {
		err = EINVAL;
		goto out;
	}

	/* after the address only parameters may follow */
	while (acc->laddr.params.l && (acc->laddr.params.p[0] == ' ' ||
				       acc->laddr.params.p[0] == '\t'))
		pl_advance(&acc->laddr.params, 1);
	/* Refuses leftover text, such as a word after the closing angle bracket. */
	if (acc->laddr.params.l && acc->laddr.params.p[0] != ';') {
		err = EINVAL;
		goto out;
	}

	/* Copies only the pointers and lengths; the characters still belong to buf. */
	acc->luri = acc->laddr.uri;

	if (pl_strcasecmp(&acc->luri.scheme, "sip") &&
	    pl_strcasecmp(&acc->luri.scheme, "sips")) {
		err = EINVAL;
		goto out;
	}

	/* A host is required: account_uri_complete appends it to plain dial strings. */
	if (!acc->luri.host.l) {
		err = EINVAL;
		goto out;
	}

	/* defaults */
	acc->answermode = ANSWERMODE_MANUAL;
	/* The defaults are set before decode_params, so that a parameter in the address overrides
	   them. Set afterwards, they would wipe out what the address asked for. */
	acc->adelay = 0;
	acc->rel100 = ACCOUNT_REL100_ENABLED;
	acc->dtmfmode = DTMFMODE_RTP_EVENT;
	acc->inreq_mode = INREQ_MODE_ON;
	acc->ptime = 20;
	acc->regint = 3600;
	acc->rwait = 90;
	acc->refer = true;
	acc->autelev_pt = conf_config()->audio.telev_pt;

	/* Handlers may already have stored strings and secrets when a later parameter fails; the
	   destructor releases them. */
	err = decode_params(acc);
	if (err)
		goto out;

	if (pl_isset(&acc->laddr.dname)) {
		err = dispname_decode(&acc->dispname, &acc->laddr.dname);
		if (err)
			goto out;
	}

	err = pl_strdup(&acc->aor, &acc->laddr.auri);
	if (err)
		goto out;

	/* The parameter text may contain passwords, which is why the destructor releases this copy
	   with secret_free. Without parameters the field stays NULL. */
	if (acc->laddr.params.l)
		err = pl_strdup(&acc->params_str, &acc->laddr.params);

out:
	if (err)
		mem_deref(acc);
	else
		*accp = acc;

	return err;
}

/* Setters */

int account_set_auth_user(struct account *acc, const char *user)
{
	if (!acc)
		return EINVAL;

	return set_str(&acc->auth_user, user);
}

/* A NULL or empty password removes the stored one. Copies given out by account_auth are not
   affected. */
int account_set_auth_pass(struct account *acc, const char *pass)
{
	if (!acc)
		return EINVAL;

	return set_secret(&acc->auth_pass, pass);
}

int account_set_outbound(struct account *acc, const char *ob, unsigned ix)
{
	if (!acc || ix >= ARRAY_SIZE(acc->outboundv))
		return EINVAL;

	/* Uses the parameter's own handler, so brackets are removed and the URI is checked in the same
	   way. An empty text clears the proxy at that index. */
	if (str_isset(ob)) {
		struct pl pl;

		pl_set_str(&pl, ob);
		return p_outbound(acc, &pl, ix);
	}

	acc->outboundv[ix] = mem_deref(acc->outboundv[ix]);

	return 0;
}

int account_set_sipnat(struct account *acc, const char *sipnat)
{
	if (!acc)
		return EINVAL;

	/* An empty text is allowed here and clears the setting, which the address parameter cannot do. */
	if (str_isset(sipnat) && str_casecmp(sipnat, "outbound"))
		return EINVAL;

	return set_str(&acc->sipnat, sipnat);
}

int account_set_answermode(struct account *acc, enum answermode mode)
{
	/* The range check relies on the enum running without gaps from MANUAL to EARLY_VIDEO. A mode
	   added outside these two ends would be refused. */
	if (!acc || mode < ANSWERMODE_MANUAL || mode > ANSWERMODE_EARLY_VIDEO)
		return EINVAL;

	acc->answermode = mode;

	return 0;
}

int account_set_rel100_mode(struct account *acc, enum account_rel100 mode)
{
	if (!acc || mode < ACCOUNT_REL100_DISABLED ||
	    mode > ACCOUNT_REL100_REQUIRED)
		return EINVAL;

	acc->rel100 = mode;

	return 0;
}

int account_set_dtmfmode(struct account *acc, enum dtmfmode mode)
{
	if (!acc || mode < DTMFMODE_RTP_EVENT || mode > DTMFMODE_AUTO)
		return EINVAL;

	acc->dtmfmode = mode;

	return 0;
}

int account_set_inreq_mode(struct account *acc, enum inreq_mode mode)
{
	if (!acc || (mode != INREQ_MODE_OFF && mode != INREQ_MODE_ON))
		return EINVAL;

	acc->inreq_mode = mode;

	return 0;
}

int account_set_display_name(struct account *acc, const char *dname)
{
	if (!acc)
		return EINVAL;

	return set_str(&acc->dispname, dname);
}

int account_set_regint(struct account *acc, uint32_t regint)
{
	if (!acc)
		return EINVAL;

	acc->regint = regint;

	return 0;
}

/* Replaces the whole STUN server; an empty text removes it. After removal the host and port
   setters fail until a new URI is set. */
int account_set_stun_uri(struct account *acc, const char *uri)
{
	struct stun_uri *su = NULL;
	struct pl pl;
	int err;

	if (!acc)
		return EINVAL;

	if (str_isset(uri)) {
		pl_set_str(&pl, uri);
		err = stunuri_decode(&su, &pl);
		if (err)
			return err;
	}

	mem_deref(acc->stun_host);
	acc->stun_host = su;

	return 0;
}

int account_set_stun_host(struct account *acc, const char *host)
{
	/* Only changes a server that exists already; it does not create one. */
	if (!acc || !acc->stun_host)
		return EINVAL;

	return stunuri_set_host(acc->stun_host, host);
}

int account_set_stun_port(struct account *acc, uint16_t port)
{
	if (!acc || !acc->stun_host)
		return EINVAL;

	return stunuri_set_port(acc->stun_host, port);
}

int account_set_stun_user(struct account *acc, const char *user)
{
	if (!acc)
		return EINVAL;

	return set_str(&acc->stun_user, user);
}

int account_set_stun_pass(struct account *acc, const char *pass)
{
	if (!acc)
		return EINVAL;

	return set_secret(&acc->stun_pass, pass);
}

int account_set_ausrc_dev(struct account *acc, const char *dev)
{
	if (!acc)
		return EINVAL;

	return set_str(&acc->ausrc_dev, dev);
}

int account_set_auplay_dev(struct account *acc, const char *dev)
{
	if (!acc)
		return EINVAL;

	return set_str(&acc->auplay_dev, dev);
}

/* Looks the module up before changing anything, so an unknown name returns ENOENT and leaves the
   present choice. An empty name clears both the name and the pointer. */
int account_set_mediaenc(struct account *acc, const char *mencid)
{
	const struct menc *menc = NULL;
	int err;

	if (!acc)
		return EINVAL;

	if (str_isset(mencid)) {
		menc = menc_find(baresip_mencl(), mencid);
		if (!menc)
			return ENOENT;
	}

	err = set_str(&acc->mencid, mencid);
	/* The pointer follows only after the name was stored, which keeps the two in step if the copy
	   fails. */
	if (!err)
		acc->menc = menc;

	return err;
}

/* Keeps the name and the module pointer together in the same way as account_set_mediaenc. */
int account_set_medianat(struct account *acc, const char *mnatid)
{
	const struct mnat *mnat = NULL;
	int err;

	if (!acc)
		return EINVAL;

	if (str_isset(mnatid)) {
		mnat = mnat_find(baresip_mnatl(), mnatid);
		if (!mnat)
			return ENOENT;
	}

	err = set_str(&acc->mnatid, mnatid);
	if (!err)
		acc->mnat = mnat;

	return err;
}

int account_set_audio_codecs(struct account *acc, const char *codecs)
{
	struct pl pl;

	if (!acc)
		return EINVAL;

	/* An empty text clears the account's own choice; account_aucodecl then returns the global
	   list, so this does not turn audio off. */
	if (!str_isset(codecs)) {
		list_clear(&acc->aucodecl);
		return 0;
	}

	pl_set_str(&pl, codecs);

	return p_audio_codecs(acc, &pl);
}

int account_set_video_codecs(struct account *acc, const char *codecs)
{
	struct pl pl;

	if (!acc)
		return EINVAL;

	/* An empty list alone would make account_vidcodecl fall back to the global codecs, so video is
	   switched off through its own flag as well. */
	if (!str_isset(codecs)) {
		list_clear(&acc->vidcodecl);
		acc->videoen = false;
		return 0;
	}

	pl_set_str(&pl, codecs);

	return p_video_codecs(acc, &pl);
}

int account_set_mwi(struct account *acc, bool value)
{
	if (!acc)
		return EINVAL;

	acc->mwi = value;

	return 0;
}

int account_set_call_transfer(struct account *acc, bool value)
{
	if (!acc)
		return EINVAL;

	acc->refer = value;

	return 0;
}

int account_set_rtcp_mux(struct account *acc, bool value)
{
	if (!acc)
		return EINVAL;

	acc->rtcp_mux = value;

	return 0;
}

void account_set_catchall(struct account *acc, bool value)
{
	if (acc)
		acc->catchall = value;
}

/* Unlike the address parameter, this setter stores the number without a range check. */
void account_set_answerdelay(struct account *acc, int adelay)
{
	if (acc)
		acc->adelay = adelay;
}

void account_set_sip_autoanswer(struct account *acc, bool allow)
{
	if (acc)
		acc->sipans = allow;
}

void account_set_sip_autoredirect(struct account *acc, bool allow)
{
	if (acc)
		acc->autoredirect = allow;
}

void account_set_sipansbeep(struct account *acc, enum sipansbeep beep)
{
	if (acc)
		acc->sipansbeep = beep;
}

void account_set_autelev_pt(struct account *acc, uint32_t pt)
{
	/* telephone events need a dynamic payload type; 0 turns them off */
	if (acc && (pt == 0 || (pt >= 96 && pt <= 127)))
		acc->autelev_pt = pt;
}

/* Authentication: copies the account gives away, so that replacing the
 * password here never changes a copy that is in use. */

int account_auth(const struct account *acc, char **username, char **password,
		 const char *realm)
{
	/* Both copies are completed before the outputs are written, so on failure the caller's
	   pointers are unchanged. On success the caller owns both strings. */
	char *u = NULL, *p = NULL;
	int err;

	(void)realm;

	if (!acc || !username || !password)
		return EINVAL;

	/* Without a configured name the user part of the account's URI is used. */
	if (acc->auth_user)
		err = str_dup(&u, acc->auth_user);
	else
		err = pl_strdup(&u, &acc->luri.user);
	if (err)
		return err;

	/* An account without a password is no error: the call returns 0 and *password is NULL, so
	   callers must be ready for that. */
	if (acc->auth_pass) {
		err = str_dup(&p, acc->auth_pass);
		if (err) {
			mem_deref(u);
			return err;
		}
	}

	*username = u;
	*password = p;

	return 0;
}

/* A dial string completed to a URI of the account's domain: "1002"
 * becomes "sip:1002@host[:port]", "bob@example.com" becomes
 * "sip:bob@example.com"; a complete URI stays as it is. */
int account_uri_complete(const struct account *acc, struct mbuf *buf,
			 const char *uri)
{
	struct pl pl;
	bool has_scheme;
	int err = 0;

	if (!buf || !str_isset(uri))
		return EINVAL;

	pl_set_str(&pl, uri);

	/* dial strings never carry line breaks */
	if (has_ctl(uri))
		return EINVAL;

	/* The three schemes are matched in any case. Text that starts otherwise, including with
	   another scheme, gets "sip:" in front. */
	has_scheme = !strncasecmp(uri, "sip:", 4) ||
		     !strncasecmp(uri, "sips:", 5) ||
		     !strncasecmp(uri, "tel:", 4);

	if (!has_scheme)
		err = mbuf_write_str(buf, "sip:");

	/* Errors are collected with OR, so a combined result tells failure from success but is not
	   always a proper error code. */
	err |= mbuf_write_str(buf, uri);

	if (!has_scheme && !pl_strchr(&pl, '@')) {
		if (!acc)
			return EINVAL;

		err |= mbuf_printf(buf, "@%r", &acc->luri.host);
		if (acc->luri.port)
			err |= mbuf_printf(buf, ":%u", acc->luri.port);
	}

	return err;
}

/* Gives the completed URI as a new string that the caller owns. It wraps account_uri_complete, so
   the same texts are refused. */
int account_uri_complete_strdup(const struct account *acc, char **strp,
				const struct pl *uri)
{
	struct mbuf *mb;
	char *tmp = NULL;
	int err;

	if (!strp || !pl_isset(uri))
		return EINVAL;

	/* The input is a slice that need not end in a zero byte, while account_uri_complete reads a C
	   string. */
	err = pl_strdup(&tmp, uri);
	if (err)
		return err;

	mb = mbuf_alloc(64);
	if (!mb) {
		mem_deref(tmp);
		return ENOMEM;
	}

	err = account_uri_complete(acc, mb, tmp);
	if (!err) {
		/* Writing left the position at the end; it is set back so that the copy starts with the
		   first byte. */
		mb->pos = 0;
		err = mbuf_strdup(mb, strp, mb->end);
	}

	mem_deref(mb);
	mem_deref(tmp);

	return err;
}

/* Accessors */

struct list *account_aucodecl(const struct account *acc)
{
	/* An empty list counts as "no choice made" and gives the global registry. Callers then hold
	   the shared list, so changing it would affect other accounts too. */
	return (acc && !list_isempty(&acc->aucodecl))
		       ? (struct list *)&acc->aucodecl
		       : baresip_aucodecl();
}

struct list *account_vidcodecl(const struct account *acc)
{
	return (acc && !list_isempty(&acc->vidcodecl))
		       ? (struct list *)&acc->vidcodecl
		       : baresip_vidcodecl();
}

struct sip_addr *account_laddr(const struct account *acc)
{
	/* The cast drops const from a pointer into the account itself: nothing is copied, and it is
	   valid only while the account lives. */
	return acc ? (struct sip_addr *)&acc->laddr : NULL;
}

struct uri *account_luri(const struct account *acc)
{
	return acc ? (struct uri *)&acc->luri : NULL;
}

uint32_t account_regint(const struct account *acc)
{
	return acc ? acc->regint : 0;
}

uint32_t account_fbregint(const struct account *acc)
{
	return acc ? acc->fbregint : 0;
}

uint32_t account_pubint(const struct account *acc)
{
	return acc ? acc->pubint : 0;
}

uint32_t account_ptime(const struct account *acc)
{
	return acc ? acc->ptime : 0;
}

uint32_t account_prio(const struct account *acc)
{
	return acc ? acc->prio : 0;
}

uint32_t account_rwait(const struct account *acc)
{
	return acc ? acc->rwait : 0;
}

enum answermode account_answermode(const struct account *acc)
{
	return acc ? acc->answermode : ANSWERMODE_MANUAL;
}

enum account_rel100 account_rel100_mode(const struct account *acc)
{
	/* The answer for a NULL account differs from the default of a new one, which is ENABLED. */
	return acc ? acc->rel100 : ACCOUNT_REL100_DISABLED;
}

enum dtmfmode account_dtmfmode(const struct account *acc)
{
	return acc ? acc->dtmfmode : DTMFMODE_RTP_EVENT;
}

enum inreq_mode account_inreq_mode(const struct account *acc)
{
	return acc ? acc->inreq_mode : INREQ_MODE_OFF;
}

const char *account_display_name(const struct account *acc)
{
	return acc ? acc->dispname : NULL;
}

const char *account_aor(const struct account *acc)
{
	return acc ? acc->aor : NULL;
}

const char *account_params(const struct account *acc)
{
	return acc ? acc->params_str : NULL;
}

const char *account_auth_user(const struct account *acc)
{
	return acc ? acc->auth_user : NULL;
}

/* Returns the account's own string, which account_set_auth_pass releases when it replaces it. Code
   that keeps the password longer should take a copy through account_auth. */
const char *account_auth_pass(const struct account *acc)
{
	return acc ? acc->auth_pass : NULL;
}

const char *account_outbound(const struct account *acc, unsigned ix)
{
	/* An index out of range gives NULL, the same as a proxy that is not set. */
	if (!acc || ix >= ARRAY_SIZE(acc->outboundv))
		return NULL;

	return acc->outboundv[ix];
}

const char *account_sipnat(const struct account *acc)
{
	return acc ? acc->sipnat : NULL;
}

const char *account_stun_user(const struct account *acc)
{
	return acc ? acc->stun_user : NULL;
}

const char *account_stun_pass(const struct account *acc)
{
	return acc ? acc->stun_pass : NULL;
}

const char *account_stun_host(const struct account *acc)
{
	/* The host belongs to the STUN URI object, so it is gone once account_set_stun_uri replaces
	   that object. */
	return (acc && acc->stun_host) ? acc->stun_host->host : NULL;
}

const struct stun_uri *account_stun_uri(const struct account *acc)
{
	return acc ? acc->stun_host : NULL;
}

uint16_t account_stun_port(const struct account *acc)
{
	return (acc && acc->stun_host) ? acc->stun_host->port : 0;
}

const char *account_mediaenc(const struct account *acc)
{
	return acc ? acc->mencid : NULL;
}

const char *account_medianat(const struct account *acc)
{
	return acc ? acc->mnatid : NULL;
}

const struct mnat *account_mnat(const struct account *acc)
{
	return acc ? acc->mnat : NULL;
}

const struct menc *account_menc(const struct account *acc)
{
	return acc ? acc->menc : NULL;
}

const char *account_regq(const struct account *acc)
{
	return acc ? acc->regq : NULL;
}

bool account_mwi(const struct account *acc)
{
	return acc ? acc->mwi : false;
}

bool account_call_transfer(const struct account *acc)
{
	return acc ? acc->refer : false;
}

bool account_rtcp_mux(const struct account *acc)
{
	return acc ? acc->rtcp_mux : false;
}

bool account_natpinhole(const struct account *acc)
{
	return acc ? acc->pinhole : false;
}

bool account_catchall(const struct account *acc)
{
	return acc ? acc->catchall : false;
}

const char *account_extra(const struct account *acc)
{
	return acc ? acc->extra : NULL;
}

int account_answerdelay(const struct account *acc)
{
	return acc ? acc->adelay : 0;
}

bool account_sip_autoanswer(const struct account *acc)
{
	return acc ? acc->sipans : false;
}

bool account_sip_autoredirect(const struct account *acc)
{
	return acc ? acc->autoredirect : false;
}

enum sipansbeep account_sipansbeep(const struct account *acc)
{
	return acc ? acc->sipansbeep : SIPANSBEEP_OFF;
}

uint32_t account_autelev_pt(struct account *acc)
{
	return acc ? acc->autelev_pt : 0;
}

const char *account_uas_user(const struct account *acc)
{
	return acc ? acc->uas_user : NULL;
}

const char *account_uas_pass(const struct account *acc)
{
	return acc ? acc->uas_pass : NULL;
}

/* Both parts must be non-empty. The uas_pass parameter can store an empty password, and that
   counts as not set here. */
bool account_uas_isset(const struct account *acc)
{
	return acc && str_isset(acc->uas_user) && str_isset(acc->uas_pass);
}

const char *account_ausrc_mod(const struct account *acc)
{
	return acc ? acc->ausrc_mod : NULL;
}

const char *account_ausrc_dev(const struct account *acc)
{
	return acc ? acc->ausrc_dev : NULL;
}

const char *account_auplay_mod(const struct account *acc)
{
	return acc ? acc->auplay_mod : NULL;
}

const char *account_auplay_dev(const struct account *acc)
{
	return acc ? acc->auplay_dev : NULL;
}

int account_debug(struct re_printf *pf, const struct account *acc)
{
	/* A NULL account prints nothing and counts as success. */
	if (!acc)
		return 0;

	/* never prints a password */
	return re_hprintf(pf,
			  "\nAccount:\n"
			  " address:      %s\n"
			  " display name: %s\n"
			  " auth user:    %s\n"
			  " auth pass:    %s\n"
			  " regint:       %u\n"
			  " ptime:        %u\n"
			  " answermode:   %d\n"
			  " dtmfmode:     %d\n"
			  " mwi:          %s\n"
			  " call transfer:%s\n"
			  " medianat:     %s\n"
			  " mediaenc:     %s\n",
			  acc->aor, acc->dispname ? acc->dispname : "",
			  acc->auth_user ? acc->auth_user : "",
			  acc->auth_pass ? "(set)" : "", acc->regint,
			  acc->ptime, acc->answermode, acc->dtmfmode,
			  acc->mwi ? "yes" : "no", acc->refer ? "yes" : "no",
			  acc->mnatid ? acc->mnatid : "",
			  acc->mencid ? acc->mencid : "");
}
