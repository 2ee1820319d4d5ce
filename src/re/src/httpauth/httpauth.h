/*
 * Digest authentication internals shared by the httpauth module and the
 * SIP client and server authentication.
 */
#ifndef ZT_HTTPAUTH_INTERNAL_H__
#define ZT_HTTPAUTH_INTERNAL_H__

#include <stdarg.h>
#include <re.h>

enum digest_decode_mode {
	DIGEST_DECODE_CHALLENGE = 0,
	DIGEST_DECODE_RESPONSE = 1,
};

enum digest_algorithm {
	DIGEST_ALGORITHM_UNSUPPORTED = 0,
	DIGEST_ALGORITHM_MD5 = 1,
	DIGEST_ALGORITHM_MD5_SESS = 2,
	DIGEST_ALGORITHM_SHA256 = 3,
	DIGEST_ALGORITHM_SHA256_SESS = 4,
};

enum digest_qop {
	DIGEST_QOP_NONE = 0,
	DIGEST_QOP_AUTH = 1,
	DIGEST_QOP_AUTH_INT = 2,
	DIGEST_QOP_UNSUPPORTED = 3,
};

enum {
	DIGEST_MD5_SIZE = 16,
	DIGEST_MD5_HEX_SIZE = 2 * DIGEST_MD5_SIZE,
	DIGEST_SHA256_SIZE = 32,
	DIGEST_MAX_SIZE = 32,
};

/* White space inside header values: space, tab, CR and LF. */
static inline bool digest_is_ws(unsigned char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool digest_is_tokenchar(unsigned char c);

/* Calls tokh for each token of a comma list of tokens, white space
 * allowed around them; EBADMSG for an empty list or a list that is not
 * one (the tokens before the fault have been passed on). */
typedef void(digest_token_h)(const struct pl *tok, void *arg);
int digest_token_list_apply(const struct pl *list, digest_token_h *tokh,
			    void *arg);

/* A parameter is present when it was written, even with an empty value. */
static inline bool digest_pl_present(const struct pl *pl)
{
	return pl && pl->p != NULL;
}

/* Algorithm by name, without case; an absent name is MD5. */
enum digest_algorithm digest_algorithm_decode(const struct pl *pl);

/* Hash length of an algorithm (16 or 32), 0 when unsupported. */
size_t digest_algorithm_hash_length(enum digest_algorithm alg);

/* "true" or "false" without case; absent is false; anything else
 * EBADMSG. */
int digest_bool_decode(const struct pl *pl, bool *val);

/* Exactly n hexadecimal digits. */
bool digest_pl_is_hex(const struct pl *pl, size_t n);

void digest_md5(const uint8_t *d, size_t n, uint8_t *md);
void digest_sha256(const uint8_t *d, size_t n, uint8_t *md);

/*
 * Hashes the formatted text with MD5 (hash_length 16) or SHA-256 (32).
 * The text is streamed into the hash and never stored, so secrets in the
 * arguments leave no formatted copy behind.
 */
int digest_hashf(size_t hash_length, uint8_t *md, const char *fmt, ...);
int digest_vhashf(size_t hash_length, uint8_t *md, const char *fmt, va_list ap);

/* Lower-case hex of n bytes into out (2n + 1 bytes with the NUL). */
void digest_hex(char *out, const uint8_t *md, size_t n);

/*
 * One digest response computation (RFC 7616 section 3.4.1).  qop is
 * absent (p NULL) for the RFC 2069 form; body is used for "auth-int".
 * The result is written as lower-case hex into out.
 */
struct digest_calc {
	enum digest_algorithm alg;
	struct pl user;
	struct pl realm;
	struct pl pass;
	struct pl method;
	struct pl uri;
	struct pl nonce;
	struct pl nc;
	struct pl cnonce;
	struct pl qop;
	struct pl body;
};

int digest_calc_response(const struct digest_calc *c,
			 char out[2 * DIGEST_MAX_SIZE + 1]);

/* Constant-time comparison of two byte strings of equal length. */
bool digest_ct_equal(const uint8_t *a, const uint8_t *b, size_t n);

#endif
