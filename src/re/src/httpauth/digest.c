/*
 * HTTP digest authentication: the strict parser of Digest challenges and
 * responses, the server-side response check and the shared hashing.
 *
 * The parser accepts one exact grammar: a parameter list of tokens and
 * quoted strings without escapes.  Anything looser is refused rather than
 * guessed at, because two parsers that disagree about a header are a way
 * to smuggle parameters past one of them.
 */
#include <string.h>
#include <openssl/evp.h>
#include "httpauth.h"

/* Parses Digest header values into slices and computes the hashes that a response is checked
   against. Decoding walks the text once and looks each name up in a table that fixes its form and
   target field per mode. The slices point into the caller's header text, so that text must outlive
   the decoded struct. An absent parameter has a null pointer while an empty one does not, and the
   later checks and hashes rely on that difference. */
bool digest_is_tokenchar(unsigned char c)
{
	/* Drops controls, space, DEL and bytes from 0x80 up. It also keeps NUL away from strchr, which
	   would match its own terminator. */
	if (c < 0x21 || c > 0x7e)
		return false;

	return strchr("()<>@,;:\\\"/[]?={}", c) == NULL;
}

int digest_token_list_apply(const struct pl *list, digest_token_h *tokh,
			    void *arg)
{
	const char *p = list->p, *end = list->p + list->l;

	if (!list->l)
		return EBADMSG;

	for (;;) {
		struct pl tok;

		while (p < end && digest_is_ws((unsigned char)*p))
			++p;
		tok.p = p;
		while (p < end && digest_is_tokenchar((unsigned char)*p))
			++p;
		tok.l = (size_t)(p - tok.p);
		/* Catches a trailing or doubled comma as well: "auth," reports "auth" first and then fails
		   here on the empty second token. */
		if (!tok.l)
			return EBADMSG;

		tokh(&tok, arg);

		while (p < end && digest_is_ws((unsigned char)*p))
			++p;
		if (p == end)
			return 0;
		if (*p != ',')
			return EBADMSG;
		++p;
	}
}

enum digest_algorithm digest_algorithm_decode(const struct pl *pl)
{
	if (!digest_pl_present(pl))
		return DIGEST_ALGORITHM_MD5;

	if (!pl_strcasecmp(pl, "MD5"))
		return DIGEST_ALGORITHM_MD5;
	if (!pl_strcasecmp(pl, "MD5-sess"))
		return DIGEST_ALGORITHM_MD5_SESS;
	if (!pl_strcasecmp(pl, "SHA-256"))
		return DIGEST_ALGORITHM_SHA256;
	if (!pl_strcasecmp(pl, "SHA-256-sess"))
		return DIGEST_ALGORITHM_SHA256_SESS;

	return DIGEST_ALGORITHM_UNSUPPORTED;
}

/* The -sess variants change how HA1 is built, not the hash function, so they share the length of
   their base algorithm. */
size_t digest_algorithm_hash_length(enum digest_algorithm alg)
{
	switch (alg) {
	case DIGEST_ALGORITHM_MD5:
	case DIGEST_ALGORITHM_MD5_SESS:
		return DIGEST_MD5_SIZE;

	case DIGEST_ALGORITHM_SHA256:
	case DIGEST_ALGORITHM_SHA256_SESS:
		return DIGEST_SHA256_SIZE;

	default:
		return 0;
	}
}

int digest_bool_decode(const struct pl *pl, bool *val)
{
	if (!digest_pl_present(pl)) {
		*val = false;
		return 0;
	}

	if (!pl_strcasecmp(pl, "true")) {
		*val = true;
		return 0;
	}

	if (!pl_strcasecmp(pl, "false")) {
		*val = false;
		return 0;
	}

	return EBADMSG;
}

static bool is_hexdigit(unsigned char c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
	       (c >= 'A' && c <= 'F');
}

bool digest_pl_is_hex(const struct pl *pl, size_t n)
{
	if (!digest_pl_present(pl) || pl->l != n)
		return false;

	for (size_t i = 0; i < n; i++) {
		if (!is_hexdigit((unsigned char)pl->p[i]))
			return false;
	}

	return true;
}

static uint8_t hexval(unsigned char c)
{
	if (c >= '0' && c <= '9')
		return (uint8_t)(c - '0');
	if (c >= 'a' && c <= 'f')
		return (uint8_t)(c - 'a' + 10);

	/* Only A to F can remain, because the digits are checked before decoding. */
	return (uint8_t)(c - 'A' + 10);
}

/* Caller has checked digest_pl_is_hex(pl, 2 * n). */
static void hex_decode(uint8_t *out, const struct pl *pl, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		/* The high digit comes first: "9f" becomes 9 << 4 | 15, or 159. */
		out[i] = (uint8_t)(hexval((unsigned char)pl->p[2 * i]) << 4 |
				   hexval((unsigned char)pl->p[2 * i + 1]));
	}
}

void digest_hex(char *out, const uint8_t *md, size_t n)
{
	static const char hx[] = "0123456789abcdef";

	for (size_t i = 0; i < n; i++) {
		out[2 * i] = hx[md[i] >> 4];
		out[2 * i + 1] = hx[md[i] & 0xf];
	}

	out[2 * n] = '\0';
}

/* Collects the differences over all n bytes without an early exit, so the running time does not
   show where the first mismatch is. volatile keeps the compiler from cutting the loop short. */
bool digest_ct_equal(const uint8_t *a, const uint8_t *b, size_t n)
{
	volatile uint8_t diff = 0;

	for (size_t i = 0; i < n; i++)
		diff |= (uint8_t)(a[i] ^ b[i]);

	return diff == 0;
}

/* The hash callbacks return nothing, so a failed digest gives zeros instead of leaving md
   uninitialised. */
static void evp_digest(const EVP_MD *type, const uint8_t *d, size_t n,
		       uint8_t *md)
{
	unsigned int len = 0;

	if (!EVP_Digest(d, n, md, &len, type, NULL))
		memset(md, 0, (size_t)EVP_MD_get_size(type));
}

void digest_md5(const uint8_t *d, size_t n, uint8_t *md)
{
	evp_digest(EVP_md5(), d, n, md);
}

void digest_sha256(const uint8_t *d, size_t n, uint8_t *md)
{
	evp_digest(EVP_sha256(), d, n, md);
}

static int hash_update_handler(const char *p, size_t size, void *arg)
{
	return EVP_DigestUpdate(arg, p, size) ? 0 : ENOMEM;
}

int digest_vhashf(size_t hash_length, uint8_t *md, const char *fmt, va_list ap)
{
	const EVP_MD *type;
	EVP_MD_CTX *ctx;
	unsigned int len = 0;
	int err;

	if (!md || !fmt)
		return EINVAL;

	if (hash_length == DIGEST_MD5_SIZE)
		type = EVP_md5();
	else if (hash_length == DIGEST_SHA256_SIZE)
		type = EVP_sha256();
	else
		return EINVAL;

	ctx = EVP_MD_CTX_new();
	if (!ctx)
		return ENOMEM;

	if (!EVP_DigestInit_ex(ctx, type, NULL)) {
		err = ENOMEM;
		goto out;
	}

	err = re_vhprintf(fmt, ap, hash_update_handler, ctx);
	if (err)
		goto out;

	if (!EVP_DigestFinal_ex(ctx, md, &len) || len != hash_length)
		err = EPROTO;

out:
	/* frees and cleanses the hash state */
	EVP_MD_CTX_free(ctx);

	return err;
}

int digest_hashf(size_t hash_length, uint8_t *md, const char *fmt, ...)
{
	va_list ap;
	int err;

	va_start(ap, fmt);
	err = digest_vhashf(hash_length, md, fmt, ap);
	va_end(ap);

	return err;
}

/* Lets an absent parameter be hashed as empty text while its colon stays in place, so the other
   fields do not shift. */
static const struct pl pl_empty = {"", 0};

static const struct pl *pl_or_empty(const struct pl *pl)
{
	return digest_pl_present(pl) ? pl : &pl_empty;
}

/* Builds HA1 from user, realm and password and HA2 from method and URI, then joins both with the
   nonce. out is written only on success and receives 33 bytes for MD5 or 65 for SHA-256, NUL
   included. */
int digest_calc_response(const struct digest_calc *c,
			 char out[2 * DIGEST_MAX_SIZE + 1])
{
	uint8_t ha1[DIGEST_MAX_SIZE], ha2[DIGEST_MAX_SIZE];
	uint8_t bh[DIGEST_MAX_SIZE], md[DIGEST_MAX_SIZE];
	bool sess, auth_int;
	size_t hl;
	int err;

	if (!c || !out)
		return EINVAL;

	hl = digest_algorithm_hash_length(c->alg);
	if (!hl)
		return EPROTONOSUPPORT;

	sess = c->alg == DIGEST_ALGORITHM_MD5_SESS ||
	       c->alg == DIGEST_ALGORITHM_SHA256_SESS;
	/* Any other qop that is present takes the plain "auth" path, so an unknown value has to be
	   rejected before the call. */
	auth_int = digest_pl_present(&c->qop) &&
		   !pl_strcasecmp(&c->qop, "auth-int");

	err = digest_hashf(hl, ha1, "%r:%r:%r", pl_or_empty(&c->user),
			   pl_or_empty(&c->realm), pl_or_empty(&c->pass));
	if (err)
		goto out;

	/* The session variant hashes the first HA1 again with both nonces. The first value moves to
	   base because ha1 is also the output buffer, and base is wiped as soon as it has been used. */
	if (sess) {
		uint8_t base[DIGEST_MAX_SIZE];

		memcpy(base, ha1, hl);
		/* %w takes a pointer and a size_t length and prints the bytes in hex, so a digest enters
		   the next hash as hex text, not as raw bytes. */
		err = digest_hashf(hl, ha1, "%w:%r:%r", base, hl,
				   pl_or_empty(&c->nonce),
				   pl_or_empty(&c->cnonce));
		mem_secclean(base, sizeof(base));
		if (err)
			goto out;
	}

	if (auth_int) {
		err = digest_hashf(hl, bh, "%r", pl_or_empty(&c->body));
		if (err)
			goto out;

		err = digest_hashf(hl, ha2, "%r:%r:%w", pl_or_empty(&c->method),
				   pl_or_empty(&c->uri), bh, hl);
	}
	else {
		err = digest_hashf(hl, ha2, "%r:%r", pl_or_empty(&c->method),
				   pl_or_empty(&c->uri));
	}
	if (err)
		goto out;

	/* With qop, the count, the client nonce and the qop text as written join the hash; without it,
	   the server nonce stands alone between the two digests. */
	if (digest_pl_present(&c->qop)) {
		err = digest_hashf(hl, md, "%w:%r:%r:%r:%r:%w", ha1, hl,
				   pl_or_empty(&c->nonce), pl_or_empty(&c->nc),
				   pl_or_empty(&c->cnonce), &c->qop, ha2, hl);
	}
	else {
		err = digest_hashf(hl, md, "%w:%r:%w", ha1, hl,
				   pl_or_empty(&c->nonce), ha2, hl);
	}
	if (err)
		goto out;

	digest_hex(out, md, hl);

/* Reached on success and on hashing errors, so the intermediate digests do not stay on the stack.
   HA1 matters most, since it can compute responses without the password. */
out:
	mem_secclean(ha1, sizeof(ha1));
	mem_secclean(ha2, sizeof(ha2));
	mem_secclean(bh, sizeof(bh));
	mem_secclean(md, sizeof(md));

	return err;
}

/* The parser */

enum param_form {
	FORM_QUOTED,
	FORM_TOKEN,
	/* The parameter may not appear in this mode; its presence fails the whole header. */
	FORM_REFUSED,
};

/* 0 cannot mark a missing field, because it is the valid offset of a struct's first member. */
#define NO_FIELD ((size_t)-1)

/* Known parameters: their form per mode and where each mode stores them */
static const struct digest_param {
	const char *name;
	uint8_t form[2]; /* by enum digest_decode_mode */
	size_t field[2]; /* offset of the struct pl, or NO_FIELD */
} digest_params[] = {
	{"realm",
	 {FORM_QUOTED, FORM_QUOTED},
	 {offsetof(struct httpauth_digest_chall, realm),
	  offsetof(struct httpauth_digest_resp, realm)}},
	{"nonce",
	 {FORM_QUOTED, FORM_QUOTED},
	 {offsetof(struct httpauth_digest_chall, nonce),
	  offsetof(struct httpauth_digest_resp, nonce)}},
	{"opaque",
	 {FORM_QUOTED, FORM_QUOTED},
	 {offsetof(struct httpauth_digest_chall, opaque), NO_FIELD}},
	{"algorithm",
	 {FORM_TOKEN, FORM_TOKEN},
	 {offsetof(struct httpauth_digest_chall, algorithm),
	  offsetof(struct httpauth_digest_resp, algorithm)}},
	{"qop",
	 {FORM_QUOTED, FORM_TOKEN},
	 {offsetof(struct httpauth_digest_chall, qop),
	  offsetof(struct httpauth_digest_resp, qop)}},
	{"stale",
	 {FORM_TOKEN, FORM_REFUSED},
	 {offsetof(struct httpauth_digest_chall, stale), NO_FIELD}},
	{"domain",
	 {FORM_QUOTED, FORM_REFUSED},
	 {offsetof(struct httpauth_digest_chall, domain), NO_FIELD}},
	{"response",
	 {FORM_REFUSED, FORM_QUOTED},
	 {NO_FIELD, offsetof(struct httpauth_digest_resp, response)}},
	{"uri",
	 {FORM_REFUSED, FORM_QUOTED},
	 {NO_FIELD, offsetof(struct httpauth_digest_resp, uri)}},
	{"username",
	 {FORM_REFUSED, FORM_QUOTED},
	 {NO_FIELD, offsetof(struct httpauth_digest_resp, username)}},
	{"cnonce",
	 {FORM_REFUSED, FORM_QUOTED},
	 {NO_FIELD, offsetof(struct httpauth_digest_resp, cnonce)}},
	{"nc",
	 {FORM_REFUSED, FORM_TOKEN},
	 {NO_FIELD, offsetof(struct httpauth_digest_resp, nc)}},
	{"charset",
	 {FORM_TOKEN, FORM_TOKEN},
	 {offsetof(struct httpauth_digest_chall, charset),
	  offsetof(struct httpauth_digest_resp, charset)}},
	{"userhash",
	 {FORM_TOKEN, FORM_TOKEN},
	 {offsetof(struct httpauth_digest_chall, userhash),
	  offsetof(struct httpauth_digest_resp, userhash)}},
};

static const struct digest_param *param_find(const struct pl *name, size_t *idx)
{
	for (size_t i = 0; i < ARRAY_SIZE(digest_params); i++) {
		if (!pl_strcasecmp(name, digest_params[i].name)) {
			*idx = i;
			return &digest_params[i];
		}
	}

	return NULL;
}

static const char *skip_ws(const char *p, const char *end)
{
	while (p < end && digest_is_ws((unsigned char)*p))
		++p;

	return p;
}

static const char *skip_token(const char *p, const char *end)
{
	while (p < end && digest_is_tokenchar((unsigned char)*p))
		++p;

	return p;
}

/* Inside a quoted string: no escapes, no line breaks, no controls but
 * tab. */
static bool quoted_char_ok(unsigned char c)
{
	/* A backslash is refused because values are sliced verbatim and nothing later would undo an
	   escape. */
	if (c == '\\' || c == 0x7f)
		return false;
	if (c < 0x20 && c != '\t')
		return false;

	return true;
}

/*
 * Decodes "Digest" followed by the parameter list into `out`, a struct
 * httpauth_digest_chall or httpauth_digest_resp depending on the mode.
 */
static int digest_decode(const struct pl *hval, enum digest_decode_mode mode,
			 void *out)
{
	const char *p, *end;
	/* One bit per table entry, so the table must not grow beyond 32 entries. */
	uint32_t seen = 0;

	if (!hval || !hval->p)
		return EINVAL;

	p = hval->p;
	end = hval->p + hval->l;

	p = skip_ws(p, end);
	/* The length is tested first, so the comparison cannot read past the end of a slice that has
	   no NUL. */
	if ((size_t)(end - p) < 6 || strncasecmp(p, "Digest", 6))
		return EBADMSG;
	p += 6;

	/* White space must follow the scheme, so "Digestrealm=" is refused, and so is a bare "Digest". */
	if (p == end || !digest_is_ws((unsigned char)*p))
		return EBADMSG;
	p = skip_ws(p, end);
	if (p == end)
		return EBADMSG;

	for (;;) {
		const struct digest_param *prm;
		struct pl name, val;
		bool quoted;
		size_t idx = 0;

		name.p = p;
		p = skip_token(p, end);
		name.l = (size_t)(p - name.p);
		if (!name.l || p == end)
			return EBADMSG;

		p = skip_ws(p, end);
		if (p == end || *p != '=')
			return EBADMSG;
		p = skip_ws(p + 1, end);
		if (p == end)
			return EBADMSG;

		if (*p == '"') {
			/* The slice leaves out both quotes. An empty pair gives length 0 with a non-null
			   pointer, so the parameter still counts as present. */
			val.p = ++p;
			while (p < end && *p != '"') {
				if (!quoted_char_ok((unsigned char)*p))
					return EBADMSG;
				++p;
			}
			if (p == end)
				return EBADMSG;
			val.l = (size_t)(p - val.p);
			++p;
			quoted = true;
		}
		else {
			val.p = p;
			p = skip_token(p, end);
			val.l = (size_t)(p - val.p);
			if (!val.l)
				return EBADMSG;
			quoted = false;
		}

		prm = param_find(&name, &idx);
		/* An unknown name only has to pass the syntax checks and is then ignored, so extra
		   parameters do not break decoding. */
		if (prm) {
			uint8_t form = prm->form[mode];

			if (form == FORM_REFUSED)
				return EBADMSG;
			/* The form depends on the mode: qop is quoted in a challenge but a token in a
			   response, so qop="auth" in a response is refused. */
			if ((form == FORM_QUOTED) != quoted)
				return EBADMSG;
			/* A repeated known parameter fails the header; otherwise the later value would
			   silently replace the first. */
			if (seen & (1u << idx))
				return EBADMSG;
			seen |= 1u << idx;

			/* opaque in a response has no field: its form and uniqueness are checked, then the
			   value is dropped. */
			if (prm->field[mode] != NO_FIELD) {
				struct pl *dst =
					(struct pl *)(void *)((uint8_t *)out +
							      prm->field[mode]);
				*dst = val;
			}
		}

		p = skip_ws(p, end);
		if (p == end)
			return 0;
		if (*p != ',')
			return EBADMSG;
		/* A comma promises another parameter, so a trailing one is refused. */
		p = skip_ws(p + 1, end);
		if (p == end)
			return EBADMSG;
	}
}

int httpauth_digest_challenge_decode(struct httpauth_digest_chall *chall,
				     const struct pl *hval)
{
	int err;

	if (!chall || !hval)
		return EINVAL;

	/* Clears old pointers, so that parameters missing from the text read as absent. When decoding
	   fails, the slices found up to that point stay set. */
	memset(chall, 0, sizeof(*chall));

	err = digest_decode(hval, DIGEST_DECODE_CHALLENGE, chall);
	if (err)
		return err;

	if (!digest_pl_present(&chall->realm) ||
	    !digest_pl_present(&chall->nonce))
		return EBADMSG;

	return 0;
}

int httpauth_digest_response_decode(struct httpauth_digest_resp *resp,
				    const struct pl *hval)
{
	enum digest_algorithm alg;
	int err;

	if (!resp || !hval)
		return EINVAL;

	memset(resp, 0, sizeof(*resp));

	err = digest_decode(hval, DIGEST_DECODE_RESPONSE, resp);
	if (err)
		return err;

	if (!digest_pl_present(&resp->realm) ||
	    !digest_pl_present(&resp->nonce) ||
	    !digest_pl_present(&resp->response) ||
	    !digest_pl_present(&resp->username) ||
	    !digest_pl_present(&resp->uri))
		return EBADMSG;

	/* An absent algorithm selects MD5. The stored length later tells how many digits the response
	   must have. */
	alg = digest_algorithm_decode(&resp->algorithm);
	switch (alg) {
	case DIGEST_ALGORITHM_MD5:
	case DIGEST_ALGORITHM_MD5_SESS:
		resp->hashh = digest_md5;
		resp->hash_length = DIGEST_MD5_SIZE;
		break;

	case DIGEST_ALGORITHM_SHA256:
	case DIGEST_ALGORITHM_SHA256_SESS:
		resp->hashh = digest_sha256;
		resp->hash_length = DIGEST_SHA256_SIZE;
		break;

	default:
		return EPROTONOSUPPORT;
	}

	return 0;
}

/* Checks a decoded response against a ready-made 16-byte MD5 HA1, so the password is not needed
   here. A wrong or malformed response value gives EAUTH, while options this check does not handle
   give EPROTONOSUPPORT. */
int httpauth_digest_response_auth(const struct httpauth_digest_resp *resp,
				  const struct pl *method, const uint8_t *ha1)
{
	uint8_t ha2[DIGEST_MD5_SIZE], expect[DIGEST_MD5_SIZE];
	uint8_t got[DIGEST_MD5_SIZE];
	bool userhash, qop;
	int err;

	if (!resp || !method || !ha1)
		return EINVAL;

	/* The buffers are MD5-sized and MD5-sess would need another HA1, so only plain MD5 or no
	   algorithm passes. */
	if (digest_pl_present(&resp->algorithm) &&
	    pl_strcasecmp(&resp->algorithm, "MD5"))
		return EPROTONOSUPPORT;

	err = digest_bool_decode(&resp->userhash, &userhash);
	if (err)
		return err;
	if (userhash)
		return EPROTONOSUPPORT;

	qop = digest_pl_present(&resp->qop);
	/* With qop, nc must be exactly 8 hex digits and cnonce present. Without qop neither may
	   appear, since the shorter hash would not cover them. */
	if (qop) {
		if (pl_strcasecmp(&resp->qop, "auth"))
			return EPROTONOSUPPORT;
		if (!digest_pl_is_hex(&resp->nc, 8) ||
		    !digest_pl_present(&resp->cnonce))
			return EBADMSG;
	}
	else if (digest_pl_present(&resp->nc) ||
		 digest_pl_present(&resp->cnonce)) {
		return EBADMSG;
	}

	/* hex_decode below depends on this check: 32 digits fill the 16 bytes of got exactly. */
	if (!digest_pl_is_hex(&resp->response, DIGEST_MD5_HEX_SIZE))
		return EAUTH;

	err = digest_hashf(DIGEST_MD5_SIZE, ha2, "%r:%r", method,
			   pl_or_empty(&resp->uri));
	if (err)
		goto out;

	if (qop) {
		/* The cast matters: %w reads a size_t from the variable arguments, while the bare enum
		   constant would be passed as an int. */
		err = digest_hashf(DIGEST_MD5_SIZE, expect, "%w:%r:%r:%r:%r:%w",
				   ha1, (size_t)DIGEST_MD5_SIZE, &resp->nonce,
				   &resp->nc, &resp->cnonce, &resp->qop, ha2,
				   sizeof(ha2));
	}
	else {
		err = digest_hashf(DIGEST_MD5_SIZE, expect, "%w:%r:%w", ha1,
				   (size_t)DIGEST_MD5_SIZE, &resp->nonce, ha2,
				   sizeof(ha2));
	}
	if (err)
		goto out;

	/* Comparing decoded bytes accepts upper-case and lower-case hex alike. */
	hex_decode(got, &resp->response, sizeof(got));
	err = digest_ct_equal(got, expect, sizeof(got)) ? 0 : EAUTH;

out:
	mem_secclean(ha2, sizeof(ha2));
	mem_secclean(expect, sizeof(expect));
	mem_secclean(got, sizeof(got));

	return err;
}
