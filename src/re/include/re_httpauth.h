/*
 * HTTP digest authentication (RFC 7616): a strict parser of Digest
 * challenges and responses, server-side checks and client responses.
 *
 * Names and signatures follow libre 4.x.  The decoded records hold text
 * slices into the header value they were decoded from.
 */
#ifndef ZT_RE_HTTPAUTH_H__
#define ZT_RE_HTTPAUTH_H__

struct re_printf;

/** Hash function of a digest algorithm: data, length, output */
typedef void(httpauth_hash_h)(const uint8_t *d, size_t n, uint8_t *md);

/** A challenge issued by a server (owned strings) */
struct httpauth_digest_chall_req {
	char *realm;
	char *domain;
	char *nonce;
	char *opaque;
	bool stale;
	char *algorithm;
	char *qop;

	/* optional */
	char *charset;
	bool userhash;
};

/** Decoded challenge; every slice points into the header value */
struct httpauth_digest_chall {
	struct pl realm;
	struct pl nonce;

	/* optional */
	struct pl opaque;
	struct pl stale;
	struct pl algorithm;
	struct pl qop;
	struct pl domain;
	struct pl charset;
	struct pl userhash;
};

/** A client response built for a challenge (owned strings) */
struct httpauth_digest_enc_resp {
	char *realm;
	char *nonce;
	char *opaque;
	char *algorithm;
	char *qop;

	/* response specific */
	char *response;
	char *username;
	char *username_star;
	char *uri;
	uint32_t cnonce;
	uint32_t nc;

	/* optional */
	char *charset;
	bool userhash;
	httpauth_hash_h *hashh;
	size_t hash_length;
};

/** Decoded or built response; built texts are owned by mb */
struct httpauth_digest_resp {
	struct pl realm;
	struct pl nonce;
	struct pl response;
	struct pl username;
	struct pl uri;

	/* optional */
	struct pl nc;
	struct pl cnonce;
	struct pl qop;

	struct pl algorithm;
	struct pl charset;
	struct pl userhash;
	httpauth_hash_h *hashh;
	size_t hash_length;

	struct mbuf *mb;
};

int httpauth_digest_challenge_decode(struct httpauth_digest_chall *chall,
				     const struct pl *hval);
int httpauth_digest_response_decode(struct httpauth_digest_resp *resp,
				    const struct pl *hval);
int httpauth_digest_response_auth(const struct httpauth_digest_resp *resp,
				  const struct pl *method, const uint8_t *ha1);
int httpauth_digest_make_response(struct httpauth_digest_resp **resp,
				  const struct httpauth_digest_chall *chall,
				  const char *path, const char *method,
				  const char *user, const char *pwd,
				  struct mbuf *body);
int httpauth_digest_response_encode(const struct httpauth_digest_resp *resp,
				    struct mbuf *mb);

int httpauth_digest_response_print(struct re_printf *pf,
				   const struct httpauth_digest_enc_resp *resp);
int httpauth_digest_response_set_cnonce(
	struct httpauth_digest_enc_resp *resp,
	const struct httpauth_digest_chall *chall, const struct pl *method,
	const char *user, const char *passwd, const char *entitybody,
	const uint32_t cnonce, const uint32_t nc_);
int httpauth_digest_response(struct httpauth_digest_enc_resp **presp,
			     const struct httpauth_digest_chall *chall,
			     const struct pl *method, const char *uri,
			     const char *user, const char *passwd,
			     const char *qop, const char *entitybody);
int httpauth_digest_response_full(struct httpauth_digest_enc_resp **presp,
				  const struct httpauth_digest_chall *chall,
				  const struct pl *method, const char *uri,
				  const char *user, const char *passwd,
				  const char *qop, const char *entitybody,
				  const char *charset, const bool userhash);
int httpauth_digest_verify(struct httpauth_digest_chall_req *req,
			   const struct pl *hval, const struct pl *method,
			   const char *etag, const char *user,
			   const char *passwd, const char *entitybody);

int httpauth_digest_chall_req_print(
	struct re_printf *pf, const struct httpauth_digest_chall_req *req);
int httpauth_digest_chall_request(struct httpauth_digest_chall_req **preq,
				  const char *realm, const char *etag,
				  const char *qop);
int httpauth_digest_chall_request_full(struct httpauth_digest_chall_req **preq,
				       const char *realm, const char *domain,
				       const char *etag, const char *opaque,
				       const bool stale, const char *algo,
				       const char *qop, const char *charset,
				       const bool userhash);

#endif
