/*
 * SIP digest authentication, client and server side.
 *
 * The client keeps one entry per realm that challenged it.  A realm
 * never becomes weaker: once answered with SHA-256 or with qop "auth" it
 * is not downgraded by a later challenge, and a known realm accepts a new
 * challenge only when the server marks the old nonce stale and sends a
 * new one.  Everything else about a re-challenge means the credentials
 * were refused, which the caller must see instead of a resend loop.
 *
 * User names, passwords and realm texts live in strings that are wiped
 * when their last reference goes; intermediate hashes live on the stack
 * and are wiped before return.
 */
#include <string.h>
#include <time.h>
#include "sip.h"
#include "../httpauth/httpauth.h"

/* Answers digest challenges as a client and issues and checks them as a server. On the client
   side, sip_auth_authenticate first reduces a response to the strongest usable challenge per
   header type and realm, then merges those into copies of the stored realms and swaps the copies
   in once all of them were accepted. sip_auth_encode later turns each stored realm into one
   credentials header and advances its nonce count. On the server side, sip_uas_auth_gen makes the
   nonce, sip_uas_auth_print sends it, and sip_uas_auth_check compares a request against that same
   object. Nothing here locks, so callers must serialize use of one state object. */
enum {
	NONCE_EXPIRES = 300,
	NONCE_SIZE = 48,
	SIP_AUTH_METHOD_MAX_SIZE = 32,
	SIP_AUTH_USERNAME_MAX_SIZE = 256,
	SIP_AUTH_PASSWORD_MAX_SIZE = 1024,
	SIP_AUTH_URI_MAX_SIZE = 1024,
	SIP_AUTH_QUOTED_MAX_SIZE = 1024,
	SIP_AUTH_OUTPUT_MAX_SIZE = 16384,
};

struct sip_auth {
	struct list realml;
	sip_auth_h *authh;
	void *arg;
	/* Set when arg was referenced at allocation; the destructor then has to drop that reference. */
	bool ref;
};

/* One answered realm, identified by header type and realm text together. The strings are replaced
   as a whole and not edited in place, which is what lets realm_copy share them. */
struct realm {
	struct le le;
	char *realm;
	char *nonce;
	char *qop;
	char *opaque;
	char *user;
	char *pass;
	char *algorithm;
	/* The count the next header will carry: 1 after a challenge is taken, raised only once a
	   header with qop has been written out. */
	uint32_t nc;
	enum sip_hdrid hdr;
	unsigned strength;
	bool stale;
};

enum digest_scheme {
	DIGEST_SCHEME_OTHER = 0,
	DIGEST_SCHEME_MATCH = 1,
	DIGEST_SCHEME_MALFORMED = 2,
};

/* One challenge kept from the response being walked; slices point into
 * the response. */
struct challenge {
	struct le le;
	enum sip_hdrid hdr;
	struct pl realm;
	struct pl nonce;
	struct pl opaque;
	/* Points at a string literal, so it needs no release and outlives the response. */
	const char *algorithm;
	unsigned strength;
	bool qop;
	bool stale;
};

/* Carries results out of the header walks. The handler can only tell the walk to stop, so the
   reason is left in err. */
struct auth_stage {
	struct list challengel;
	int err;
	/* Set by any challenge header, even one of another scheme; it separates "nothing we support"
	   from "no challenge at all". */
	bool seen_header;
	bool seen_digest;
	bool seen_supported;
	enum sip_hdrid header;
};

/* Strings that hold secrets: wiped when the last reference goes */

static void secstr_destructor(void *data)
{
	char *s = data;

	mem_secclean(s, strlen(s));
}

static int secstr_dup(char **dst, const char *s, size_t len)
{
	char *d;

	d = mem_alloc(len + 1, secstr_destructor);
	if (!d)
		return ENOMEM;

	memcpy(d, s, len);
	d[len] = '\0';
	*dst = d;

	return 0;
}

static int secstr_pldup(char **dst, const struct pl *pl)
{
	/* An absent slice gives NULL and success, so callers that need the value must test for it;
	   realm_validate does so for realm and nonce before encoding. */
	if (!digest_pl_present(pl)) {
		*dst = NULL;
		return 0;
	}

	return secstr_dup(dst, pl->p, pl->l);
}

/* Releases a string the credential handler allocated.  It may share it
 * with its owner (an account keeps its password), so it is wiped only
 * when this is the last reference. */
static void handler_str_release(char *s)
{
	if (!s)
		return;

	if (mem_nrefs(s) == 1)
		mem_secclean(s, strlen(s));

	mem_deref(s);
}

/* Realms */

static void realm_destructor(void *data)
{
	struct realm *r = data;

	/* The realm may never have been linked, as when realm_new fails; unlinking a zeroed element
	   does nothing. */
	list_unlink(&r->le);
	mem_deref(r->realm);
	mem_deref(r->nonce);
	mem_deref(r->qop);
	mem_deref(r->opaque);
	mem_deref(r->user);
	mem_deref(r->pass);
	mem_deref(r->algorithm);
}

/* Shares the strings by reference instead of duplicating them. The copy starts outside any list,
   and the caller links it. */
static int realm_copy(struct realm **rp, const struct realm *src)
{
	struct realm *r;

	r = mem_zalloc(sizeof(*r), realm_destructor);
	if (!r)
		return ENOMEM;

	r->realm = mem_ref(src->realm);
	r->nonce = mem_ref(src->nonce);
	r->qop = mem_ref(src->qop);
	r->opaque = mem_ref(src->opaque);
	r->user = mem_ref(src->user);
	r->pass = mem_ref(src->pass);
	r->algorithm = mem_ref(src->algorithm);
	r->nc = src->nc;
	r->hdr = src->hdr;
	r->strength = src->strength;
	r->stale = src->stale;

	*rp = r;

	return 0;
}

/* Takes the challenge's nonce, qop, opaque, algorithm and strength; the
 * nonce count restarts. */
static int realm_take_challenge(struct realm *r, const struct challenge *c)
{
	char *nonce = NULL, *qop = NULL, *opaque = NULL, *alg = NULL;
	int err;

	/* All new strings are made before the realm is touched, so running out of memory leaves the
	   old challenge intact. */
	err = secstr_pldup(&nonce, &c->nonce);
	err |= secstr_pldup(&opaque, &c->opaque);
	if (!err && c->qop)
		err = secstr_dup(&qop, "auth", 4);
	if (!err)
		err = secstr_dup(&alg, c->algorithm, strlen(c->algorithm));
	/* err may be several codes ORed together, hence the fixed ENOMEM below. */
	if (err) {
		mem_deref(nonce);
		mem_deref(qop);
		mem_deref(opaque);
		mem_deref(alg);
		return ENOMEM;
	}

	mem_deref(r->nonce);
	mem_deref(r->qop);
	mem_deref(r->opaque);
	mem_deref(r->algorithm);

	r->nonce = nonce;
	r->qop = qop;
	r->opaque = opaque;
	r->algorithm = alg;
	r->strength = c->strength;
	r->stale = c->stale;
	r->nc = 1;

	return 0;
}

/* Two absent values count as equal, while an absent and a present one differ. */
static bool pl_equal_opt(const struct pl *a, const struct pl *b)
{
	bool pa = digest_pl_present(a), pb = digest_pl_present(b);

	if (!pa || !pb)
		return pa == pb;

	return a->l == b->l && 0 == memcmp(a->p, b->p, a->l);
}

/* Exact, case-sensitive match. An absent slice or a NULL string matches nothing, not even each
   other. */
static bool pl_equal_str(const struct pl *pl, const char *s)
{
	return s && digest_pl_present(pl) && strlen(s) == pl->l &&
	       0 == memcmp(pl->p, s, pl->l);
}

static struct realm *realm_find(const struct list *realml, enum sip_hdrid hdr,
				const struct pl *realm)
{
	struct le *le;

	LIST_FOREACH(realml, le)
	{
		struct realm *r = le->data;

		/* The header type is part of the key: a proxy and a server using the same realm text keep
		   separate nonces and credentials. */
		if (r->hdr == hdr && pl_equal_str(realm, r->realm))
			return r;
	}

	return NULL;
}

/* One challenge header */

static enum digest_scheme digest_scheme(const struct pl *val)
{
	const char *p = val->p, *end = val->p + val->l;
	const char *tok;

	while (p < end && digest_is_ws((unsigned char)*p))
		++p;

	tok = p;
	while (p < end && digest_is_tokenchar((unsigned char)*p))
		++p;

	/* The whole token must be "Digest" in any case, so "Digestive" is another scheme and is
	   skipped. "Digest" with nothing after it, or followed directly by a comma, is malformed and
	   ends the walk. */
	if ((size_t)(p - tok) != 6 || strncasecmp(tok, "Digest", 6))
		return DIGEST_SCHEME_OTHER;

	if (p == end || !digest_is_ws((unsigned char)*p))
		return DIGEST_SCHEME_MALFORMED;

	return DIGEST_SCHEME_MATCH;
}

static void auth_count_handler(const struct pl *tok, void *arg)
{
	unsigned *nauth = arg;

	if (!pl_strcasecmp(tok, "auth"))
		++*nauth;
}

/* qop of a challenge: a comma list of tokens.  Reports whether "auth" is
 * in it; listing it twice is refused. */
static int qop_list_decode(const struct pl *qop, bool *auth)
{
	unsigned nauth = 0;
	int err;

	/* For example "auth,auth-int" counts one and reports true; "auth-int" alone counts none and
	   reports false, which is no error here. */
	err = digest_token_list_apply(qop, auth_count_handler, &nauth);
	if (err)
		return err;

	if (nauth > 1)
		return EBADMSG;

	*auth = nauth == 1;

	return 0;
}

static struct challenge *challenge_find(const struct auth_stage *st,
					enum sip_hdrid hdr,
					const struct pl *realm)
{
	struct le *le;

	LIST_FOREACH(&st->challengel, le)
	{
		struct challenge *c = le->data;

		if (c->hdr == hdr && pl_equal_opt(&c->realm, realm))
			return c;
	}

	return NULL;
}

/* Returns 0 when the header was used or ignored, an error to stop. */
static int challenge_apply(struct auth_stage *st, const struct sip_hdr *hdr)
{
	struct httpauth_digest_chall ch;
	struct challenge cand, *prev;
	bool flag;
	int err;

	/* The type is taken from the stage and not from the header, so the caller must set it before
	   each walk. */
	if (st->header != SIP_HDR_WWW_AUTHENTICATE &&
	    st->header != SIP_HDR_PROXY_AUTHENTICATE)
		return EINVAL;

	st->seen_header = true;

	switch (digest_scheme(&hdr->val)) {
	case DIGEST_SCHEME_OTHER:
		return 0;

	case DIGEST_SCHEME_MALFORMED:
		return EBADMSG;

	default:
		break;
	}

	st->seen_digest = true;

	err = httpauth_digest_challenge_decode(&ch, &hdr->val);
	if (err)
		return err;

	memset(&cand, 0, sizeof(cand));
	cand.hdr = st->header;
	cand.realm = ch.realm;
	cand.nonce = ch.nonce;
	cand.opaque = ch.opaque;

	/* A challenge without an algorithm means MD5. */
	if (!digest_pl_present(&ch.algorithm) ||
	    !pl_strcasecmp(&ch.algorithm, "MD5")) {
		cand.algorithm = "MD5";
		/* The base values are two apart so that the extra point for qop cannot lift a weaker
		   algorithm over a stronger one: MD5 is 2, with qop 3; SHA-256 is 4, with qop 5. */
		cand.strength = 2;
	}
	else if (!pl_strcasecmp(&ch.algorithm, "SHA-256")) {
		cand.algorithm = "SHA-256";
		cand.strength = 4;
	}
	else {
		/* An unknown algorithm is ignored rather than refused, so that another header in the same
		   response can still be answered. */
		return 0;
	}

	/* A missing qop is accepted at the lower strength, but a qop list without "auth" cannot be
	   answered and the challenge is skipped. */
	if (digest_pl_present(&ch.qop)) {
		err = qop_list_decode(&ch.qop, &flag);
		if (err)
			return err;
		if (!flag)
			return 0;

		cand.qop = true;
		++cand.strength;
	}

	err = digest_bool_decode(&ch.userhash, &flag);
	if (err)
		return err;
	/* A hashed user name is wanted here, but print_header writes the plain one, so such a
	   challenge is passed over. */
	if (flag)
		return 0;

	if (digest_pl_present(&ch.charset) &&
	    pl_strcasecmp(&ch.charset, "UTF-8"))
		return 0;

	err = digest_bool_decode(&ch.stale, &cand.stale);
	if (err)
		return err;

	st->seen_supported = true;

	prev = challenge_find(st, cand.hdr, &cand.realm);
	if (prev) {
		/* Assigning the candidate overwrites the whole entry, links included. They are saved here
		   and put back, or the list would be cut at this element. */
		struct le le = prev->le;

		/* The strongest challenge wins in either order: SHA-256 without qop (4) replaces MD5 with
		   qop (3), and the reverse order keeps the first. */
		if (cand.strength < prev->strength)
			return 0;

		if (cand.strength == prev->strength) {
			if (cand.stale == prev->stale &&
			    pl_equal_opt(&cand.nonce, &prev->nonce) &&
			    pl_equal_opt(&cand.opaque, &prev->opaque))
				return 0;

			/* Two different answers would be equally right:
			 * nothing says which one the server expects. */
			return EBADMSG;
		}

		*prev = cand;
		prev->le = le;
		return 0;
	}

	/* No destructor is needed because the entry owns nothing. Its slices are valid only as long as
	   the message. */
	prev = mem_zalloc(sizeof(*prev), NULL);
	if (!prev)
		return ENOMEM;

	*prev = cand;
	memset(&prev->le, 0, sizeof(prev->le));
	list_append(&st->challengel, &prev->le, prev);

	return 0;
}

static bool challenge_handler(const struct sip_hdr *hdr,
			      const struct sip_msg *msg, void *arg)
{
	struct auth_stage *st = arg;
	(void)msg;

	st->err = challenge_apply(st, hdr);

	/* Returning true stops the walk at the first error. */
	return st->err != 0;
}

/* Stands in when no credential handler was given: every new realm is then refused with EAUTH. */
static int no_credentials(char **user, char **pass, const char *realm,
			  void *arg)
{
	(void)user;
	(void)pass;
	(void)realm;
	(void)arg;

	return EAUTH;
}

static int realm_new(struct realm **rp, struct sip_auth *auth,
		     const struct challenge *c)
{
	char *huser = NULL, *hpass = NULL;
	struct realm *r;
	int err;

	r = mem_zalloc(sizeof(*r), realm_destructor);
	if (!r)
		return ENOMEM;

	r->hdr = c->hdr;

	err = secstr_pldup(&r->realm, &c->realm);
	if (err)
		goto out;

	err = realm_take_challenge(r, c);
	if (err)
		goto out;

	/* The handler receives our terminated copy of the realm. Its strings are copied into wiped
	   ones, and its references are released on every path, even when it set just one of them. */
	err = auth->authh(&huser, &hpass, r->realm, auth->arg);
	if (err)
		goto out;

	if (!huser || !hpass) {
		err = EAUTH;
		goto out;
	}

	err = secstr_dup(&r->user, huser, strlen(huser));
	err |= secstr_dup(&r->pass, hpass, strlen(hpass));
	if (err)
		err = ENOMEM;

out:
	handler_str_release(huser);
	handler_str_release(hpass);

	if (err)
		mem_deref(r);
	else
		*rp = r;

	return err;
}

/* Works on the list of copies, so a failure halfway through needs no undoing here. */
static int candidate_apply(struct sip_auth *auth, struct list *realml,
			   const struct challenge *c)
{
	struct realm *r;
	int err;

	r = realm_find(realml, c->hdr, &c->realm);
	if (r) {
		/* A known realm challenged again: the credentials were
		 * refused, unless the server only let the nonce expire. */
		if (!c->stale || pl_equal_str(&c->nonce, r->nonce))
			return EAUTH;

		/* A realm held at strength 5 refuses a stale challenge of strength 3, even with a fresh
		   nonce. */
		if (c->strength < r->strength)
			return EPROTONOSUPPORT;

		if (!r->user || !r->pass)
			return EAUTH;

		/* User and password stay as they are; the credential handler is not asked again. */
		return realm_take_challenge(r, c);
	}

	err = realm_new(&r, auth, c);
	if (err)
		return err;

	list_append(realml, &r->le, r);

	return 0;
}

int sip_auth_authenticate(struct sip_auth *auth, const struct sip_msg *msg)
{
	struct list copies = LIST_INIT;
	struct auth_stage st;
	struct le *le;
	int err = 0;

	if (!auth || !msg)
		return EINVAL;

	memset(&st, 0, sizeof(st));

	st.header = SIP_HDR_WWW_AUTHENTICATE;
	(void)sip_msg_hdr_apply(msg, true, SIP_HDR_WWW_AUTHENTICATE,
				challenge_handler, &st);
	/* Each handler call overwrites st.err, so a second walk after a failed first one could erase
	   the error. */
	if (!st.err) {
		st.header = SIP_HDR_PROXY_AUTHENTICATE;
		(void)sip_msg_hdr_apply(msg, true, SIP_HDR_PROXY_AUTHENTICATE,
					challenge_handler, &st);
	}

	if (st.err) {
		err = st.err;
		goto out;
	}

	if (list_isempty(&st.challengel)) {
		/* With no usable challenge, a 401 offering only another scheme gives EPROTONOSUPPORT, a
		   401 with no challenge header gives EBADMSG, and a 200 without one is simply success. */
		if (st.seen_header)
			err = EPROTONOSUPPORT;
		else if (msg->scode == 401 || msg->scode == 407)
			err = EBADMSG;
		else
			err = 0;
		goto out;
	}

	/* Work on copies so that a refused challenge changes nothing */
	LIST_FOREACH(&auth->realml, le)
	{
		struct realm *r;

		err = realm_copy(&r, le->data);
		if (err)
			goto out;

		list_append(&copies, &r->le, r);
	}

	LIST_FOREACH(&st.challengel, le)
	{
		err = candidate_apply(auth, &copies, le->data);
		if (err)
			goto out;
	}

	/* From here nothing can fail. Dropping the old realms leaves the shared strings alive through
	   the references the copies hold. */
	list_flush(&auth->realml);
	while ((le = list_head(&copies))) {
		/* An element must leave its list before it can be appended to another. */
		list_unlink(le);
		list_append(&auth->realml, le, le->data);
	}

out:
	/* Empty after success; after a failure this discards the half-updated copies and leaves the
	   stored realms as they were. */
	list_flush(&copies);
	list_flush(&st.challengel);

	return err;
}

/* Encoding */

static bool method_valid(const char *met)
{
	size_t n = strlen(met);

	if (n < 1 || n > SIP_AUTH_METHOD_MAX_SIZE)
		return false;

	for (size_t i = 0; i < n; i++) {
		if (!digest_is_tokenchar((unsigned char)met[i]))
			return false;
	}

	return true;
}

/* Text written inside a quoted string of the header: printable, no
 * quote and no backslash, so it cannot end the string early. */
static bool quotable(const char *s, unsigned char lo, size_t max)
{
	/* lo is the lowest character allowed: 0x20 admits spaces in realm and nonce, 0x21 keeps them
	   out of the URI. NULL and empty text are refused, as is anything beyond ASCII. */
	size_t n;

	if (!s)
		return false;

	n = strlen(s);
	if (n < 1 || n > max)
		return false;

	for (size_t i = 0; i < n; i++) {
		unsigned char c = (unsigned char)s[i];

		if (c < lo || c > 0x7e || c == '"' || c == '\\')
			return false;
	}

	return true;
}

static bool user_valid(const char *s)
{
	size_t n = strlen(s);

	if (n < 1 || n > SIP_AUTH_USERNAME_MAX_SIZE)
		return false;

	for (size_t i = 0; i < n; i++) {
		unsigned char c = (unsigned char)s[i];

		/* Colons are not in the set, so a user name cannot shift the boundaries of the
		   "user:realm:password" text that is hashed. */
		if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
		    (c >= '0' && c <= '9') || strchr("-._~+", c))
			continue;

		return false;
	}

	return true;
}

static bool pass_valid(const char *s)
{
	size_t n = strlen(s);

	if (n < 1 || n > SIP_AUTH_PASSWORD_MAX_SIZE)
		return false;

	/* The password is hashed and never printed, so quotes and backslashes are fine; only line
	   breaks are refused. */
	return !strchr(s, '\r') && !strchr(s, '\n');
}

static int realm_validate(const struct realm *r)
{
	/* The NULL checks must come first, since the checks below take the length of these strings. */
	if (!r->user || !r->pass)
		return EAUTH;
	if (!r->realm || !r->nonce || !r->algorithm)
		return EBADMSG;
	if (!user_valid(r->user) || !pass_valid(r->pass))
		return EAUTH;
	if (!quotable(r->realm, 0x20, SIP_AUTH_QUOTED_MAX_SIZE) ||
	    !quotable(r->nonce, 0x20, SIP_AUTH_QUOTED_MAX_SIZE))
		return EBADMSG;
	if (r->opaque && !quotable(r->opaque, 0x20, SIP_AUTH_QUOTED_MAX_SIZE))
		return EBADMSG;
	if (strcmp(r->algorithm, "MD5") && strcmp(r->algorithm, "SHA-256"))
		return EBADMSG;
	if (r->qop) {
		if (strcmp(r->qop, "auth"))
			return EBADMSG;
		/* sip_auth_encode raises the count after writing; from this value it would wrap to 0 and
		   repeat counts under the same nonce. */
		if (r->nc == UINT32_MAX)
			return EOVERFLOW;
	}
	if (r->hdr != SIP_HDR_WWW_AUTHENTICATE &&
	    r->hdr != SIP_HDR_PROXY_AUTHENTICATE)
		return EBADMSG;

	return 0;
}

/* Used both for measuring and for writing. Its length may depend only on the realm, the URI and
   the width of the response, or the size check in sip_auth_encode fails. */
static int print_header(struct re_printf *pf, const struct realm *r,
			const char *uri, const char *response, uint64_t cnonce)
{
	int err;

	err = re_hprintf(pf, "%s",
			 r->hdr == SIP_HDR_PROXY_AUTHENTICATE
				 ? "Proxy-Authorization: "
				 : "Authorization: ");
	err |= re_hprintf(pf, "Digest username=\"%s\"", r->user);
	err |= re_hprintf(pf, ", realm=\"%s\"", r->realm);
	err |= re_hprintf(pf, ", nonce=\"%s\"", r->nonce);
	err |= re_hprintf(pf, ", uri=\"%s\"", uri);
	err |= re_hprintf(pf, ", response=\"%s\"", response);
	if (r->opaque)
		err |= re_hprintf(pf, ", opaque=\"%s\"", r->opaque);
	if (r->qop) {
		/* Zero padding keeps cnonce at 16 and nc at 8 digits whatever their values. */
		err |= re_hprintf(pf, ", cnonce=\"%016llx\"",
				  (unsigned long long)cnonce);
		err |= re_hprintf(pf, ", qop=auth");
		err |= re_hprintf(pf, ", nc=%08x", r->nc);
	}
	err |= re_hprintf(pf, ", algorithm=%s", r->algorithm);
	err |= re_hprintf(pf, "\r\n");

	return err;
}

struct size_count {
	size_t n;
	bool overflow;
};

static int count_handler(const char *p, size_t size, void *arg)
{
	struct size_count *sc = arg;
	(void)p;

	/* Tested before adding, so the sum itself never wraps. */
	if (size > SIZE_MAX - sc->n) {
		sc->overflow = true;
		return EOVERFLOW;
	}

	sc->n += size;

	return 0;
}

static size_t hash_length_of(const char *algorithm)
{
	/* Everything but SHA-256 is treated as MD5; realm_validate has to run first to rule out other
	   names. */
	return str_casecmp(algorithm, "SHA-256") ? DIGEST_MD5_SIZE
						 : DIGEST_SHA256_SIZE;
}

/* Exact length of one realm's header.  The response and the cnonce are
 * fixed-width, so placeholders of the right width measure the same. */
static int header_length(size_t *len, const struct realm *r, const char *uri)
{
	char placeholder[2 * DIGEST_MAX_SIZE + 1];
	struct size_count sc = {0, false};
	struct re_printf pf = {count_handler, &sc};
	size_t hl = hash_length_of(r->algorithm);
	int err;

	/* Two hex digits per hash byte: 32 for MD5, 64 for SHA-256. */
	memset(placeholder, '0', 2 * hl);
	placeholder[2 * hl] = '\0';

	err = print_header(&pf, r, uri, placeholder, 0);
	/* The flag is checked first because print_header ORs its errors together, which could blur
	   EOVERFLOW. */
	if (sc.overflow)
		return EOVERFLOW;
	if (err)
		return err;

	*len = sc.n;

	return 0;
}

static int mbuf_handler(const char *p, size_t size, void *arg)
{
	return mbuf_write_mem(arg, (const uint8_t *)p, size);
}

static int realm_write(struct mbuf *mb, const struct realm *r, const char *met,
		       const char *uri)
{
	uint8_t ha1[DIGEST_MAX_SIZE], ha2[DIGEST_MAX_SIZE];
	uint8_t md[DIGEST_MAX_SIZE];
	char response[2 * DIGEST_MAX_SIZE + 1];
	size_t hl = hash_length_of(r->algorithm);
	uint64_t cnonce = rand_u64();
	struct re_printf pf = {mbuf_handler, mb};
	int err;

	err = digest_hashf(hl, ha1, "%s:%s:%s", r->user, r->realm, r->pass);
	if (err)
		goto out;

	err = digest_hashf(hl, ha2, "%s:%s", met, uri);
	if (err)
		goto out;

	if (r->qop) {
		/* The peer hashes the text it reads in the header, so nonce count and cnonce must be
		   formatted here exactly as print_header prints them. */
		err = digest_hashf(hl, md, "%w:%s:%08x:%016llx:auth:%w", ha1,
				   hl, r->nonce, r->nc,
				   (unsigned long long)cnonce, ha2, hl);
	}
	else {
		err = digest_hashf(hl, md, "%w:%s:%w", ha1, hl, r->nonce, ha2,
				   hl);
	}
	if (err)
		goto out;

	digest_hex(response, md, hl);

	err = print_header(&pf, r, uri, response, cnonce);

out:
	/* ha1 is as good as the password for this realm, so it must not stay on the stack, on error
	   paths either. */
	mem_secclean(ha1, sizeof(ha1));
	mem_secclean(ha2, sizeof(ha2));
	mem_secclean(md, sizeof(md));

	return err;
}

int sip_auth_encode(struct mbuf *mb, struct sip_auth *auth, const char *met,
		    const char *uri)
{
	struct mbuf *scratch = NULL;
	size_t total = 0;
	struct le *le;
	int err = 0;

	if (!mb || !auth || !met || !uri)
		return EINVAL;

	if (!method_valid(met) || !quotable(uri, 0x21, SIP_AUTH_URI_MAX_SIZE))
		return EINVAL;

	/* Succeeds without output, so a request can be encoded before any challenge has arrived. */
	if (list_isempty(&auth->realml))
		return 0;

	/* Everything is checked and measured before anything is written */
	LIST_FOREACH(&auth->realml, le)
	{
		const struct realm *r = le->data;
		size_t len;

		err = realm_validate(r);
		if (err)
			return err;

		err = header_length(&len, r, uri);
		if (err)
			return err;

		/* total never exceeds the maximum, so the subtraction cannot wrap. With 16000 bytes
		   counted, 384 remain and a header of 400 is refused. */
		if (len > SIP_AUTH_OUTPUT_MAX_SIZE - total)
			return EOVERFLOW;

		total += len;
	}

	scratch = mbuf_alloc(total);
	if (!scratch)
		return ENOMEM;

	LIST_FOREACH(&auth->realml, le)
	{
		err = realm_write(scratch, le->data, met, uri);
		if (err)
			goto out;
	}

	/* The buffer grows if written past its size, so both values are compared. A mismatch means
	   measuring and writing disagree, and the caller's buffer is still untouched. */
	if (scratch->end != total || scratch->size != total) {
		err = EPROTO;
		goto out;
	}

	err = mbuf_write_mem(mb, scratch->buf, scratch->end);
	if (err)
		goto out;

	/* Counts move only after the headers reached the caller's buffer, so a failed call uses up no
	   count. */
	LIST_FOREACH(&auth->realml, le)
	{
		struct realm *r = le->data;

		if (r->qop)
			++r->nc;
	}

out:
	/* the headers carry the user names */
	mem_secclean(scratch->buf, scratch->size);
	mem_deref(scratch);

	return err;
}

/* State */

static void auth_destructor(void *data)
{
	struct sip_auth *auth = data;

	list_flush(&auth->realml);

	if (auth->ref)
		mem_deref(auth->arg);
}

int sip_auth_alloc(struct sip_auth **authp, sip_auth_h *authh, void *arg,
		   bool ref)
{
	struct sip_auth *auth;

	if (!authp)
		return EINVAL;

	auth = mem_zalloc(sizeof(*auth), auth_destructor);
	if (!auth)
		return ENOMEM;

	auth->authh = authh ? authh : no_credentials;
	/* Without ref the caller must keep arg alive for as long as this state exists. */
	auth->arg = ref ? mem_ref(arg) : arg;
	auth->ref = ref;

	*authp = auth;

	return 0;
}

void sip_auth_reset(struct sip_auth *auth)
{
	if (!auth)
		return;

	/* With the realms forgotten, the next challenge counts as new and the credential handler is
	   asked again. */
	list_flush(&auth->realml);
}

/* Server side */

static void uas_destructor(void *data)
{
	struct sip_uas_auth *auth = data;

	/* The realm text is borrowed, so only the nonce is released. */
	mem_deref(auth->nonce);
}

/* MD5 over time, source address and realm, then the time itself, so
 * that a check can tell the nonce's age without keeping state. */
static int nonce_gen(char **noncep, uint64_t now, const struct sa *src,
		     const char *realm)
{
	uint8_t md[DIGEST_MD5_SIZE];
	char *nonce;
	int err;

	err = digest_hashf(DIGEST_MD5_SIZE, md, "%lu%j%s", (unsigned long)now,
			   src, realm);
	if (err)
		goto out;

	nonce = mem_alloc(NONCE_SIZE + 1, NULL);
	if (!nonce) {
		err = ENOMEM;
		goto out;
	}

	/* The hash fills the first 32 characters; the time follows as 16 hex digits plus terminator,
	   which makes up the 49 bytes allocated. */
	digest_hex(nonce, md, sizeof(md));
	(void)re_snprintf(nonce + DIGEST_MD5_HEX_SIZE, 17, "%016llx",
			  (unsigned long long)now);
	*noncep = nonce;

out:
	mem_secclean(md, sizeof(md));

	return err;
}

int sip_uas_auth_gen(struct sip_uas_auth **authp, const struct sip_msg *msg,
		     const char *realm)
{
	struct sip_uas_auth *auth;
	int err;

	if (!authp || !msg || !realm)
		return EINVAL;

	auth = mem_zalloc(sizeof(*auth), uas_destructor);
	if (!auth)
		return ENOMEM;

	/* Kept by pointer: the string must outlive this object, as printing and checking both read it. */
	auth->realm = realm;

	err = nonce_gen(&auth->nonce, (uint64_t)time(NULL), &msg->src, realm);
	if (err) {
		mem_deref(auth);
		return err;
	}

	*authp = auth;

	return 0;
}

int sip_uas_auth_print(struct re_printf *pf, const struct sip_uas_auth *auth)
{
	if (!pf || !auth)
		return EINVAL;

	/* The stale mark appears when the latest check on this object found the nonce too old. */
	return re_hprintf(pf,
			  "WWW-Authenticate: Digest realm=\"%s\", "
			  "nonce=\"%s\", algorithm=MD5, qop=\"auth\"%s\r\n",
			  auth->realm, auth->nonce,
			  auth->stale ? ", stale=true" : "");
}

static bool pl_is_hex(const struct pl *pl)
{
	/* An empty slice passes, so callers check the length first. */
	for (size_t i = 0; i < pl->l; i++) {
		unsigned char c = (unsigned char)pl->p[i];

		if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
		      (c >= 'A' && c <= 'F')))
			return false;
	}

	return true;
}

int sip_uas_auth_check(struct sip_uas_auth *auth, const struct sip_msg *msg,
		       sip_uas_auth_h *authh, void *arg)
{
	struct httpauth_digest_resp resp;
	const struct sip_hdr *hdr;
	uint8_t ha1[DIGEST_MD5_SIZE];
	struct pl ts;
	uint64_t t, now;
	int err;

	if (!auth || !msg || !authh)
		return EINVAL;

	memset(ha1, 0, sizeof(ha1));
	/* Cleared on each check, so a mark from an earlier request does not carry over. */
	auth->stale = false;

	/* Exactly one header is required; with two it would be unclear which one to judge. */
	if (sip_msg_hdr_count(msg, SIP_HDR_AUTHORIZATION) != 1)
		return EAUTH;

	hdr = sip_msg_hdr(msg, SIP_HDR_AUTHORIZATION);
	if (!hdr)
		return EAUTH;

	if (httpauth_digest_response_decode(&resp, &hdr->val))
		return EINVAL;

	if (!auth->realm || !pl_equal_str(&resp.realm, auth->realm))
		return EINVAL;

	if (digest_pl_present(&resp.userhash)) {
		if (!pl_strcasecmp(&resp.userhash, "true"))
			return EPROTONOSUPPORT;
		if (pl_strcasecmp(&resp.userhash, "false"))
			return EBADMSG;
	}

	if (digest_pl_present(&resp.algorithm) &&
	    pl_strcasecmp(&resp.algorithm, "MD5"))
		return EPROTONOSUPPORT;

	if (!digest_pl_present(&resp.qop) || pl_strcasecmp(&resp.qop, "auth") ||
	    !digest_pl_is_hex(&resp.nc, 8) || !digest_pl_present(&resp.cnonce))
		return EBADMSG;

	if (resp.response.l != DIGEST_MD5_HEX_SIZE)
		return EAUTH;
	if (!pl_is_hex(&resp.response))
		return EINVAL;

	/* The URI in the credentials must be the request's own, which ties the digest to this request. */
	if (pl_cmp(&resp.uri, &msg->ruri))
		return EINVAL;

	if (resp.nonce.l != NONCE_SIZE)
		return EINVAL;
	if (!pl_is_hex(&resp.nonce))
		return EBADMSG;

	/* Both lengths are known to be 48 by now, so the comparison stays inside both buffers. */
	if (!auth->nonce || strlen(auth->nonce) != NONCE_SIZE ||
	    !digest_ct_equal((const uint8_t *)resp.nonce.p,
			     (const uint8_t *)auth->nonce, NONCE_SIZE))
		return EINVAL;

	/* The last 16 digits, from offset 32, are the time nonce_gen appended. */
	ts.p = resp.nonce.p + NONCE_SIZE - 16;
	ts.l = 16;
	t = pl_x64(&ts);
	now = (uint64_t)time(NULL);

	/* Must come before the subtraction: with unsigned values a time in the future would wrap to a
	   huge age. */
	if (t > now)
		return EINVAL;

	/* An age of exactly 300 seconds still passes; 301 marks the nonce stale. */
	if (now - t > NONCE_EXPIRES) {
		auth->stale = true;
		return EINVAL;
	}

	/* The handler must fill ha1 with the 16-byte MD5 of user, realm and password. Any failure it
	   returns is reported as EINVAL. */
	if (authh(ha1, &resp.username, auth->realm, arg)) {
		err = EINVAL;
		goto out;
	}

	err = httpauth_digest_response_auth(&resp, &msg->met, ha1);
	/* A wrong digest becomes EACCES, so the caller can tell it from the EAUTH used above for a
	   missing header. */
	if (err == EAUTH)
		err = EACCES;

out:
	mem_secclean(ha1, sizeof(ha1));

	return err;
}
