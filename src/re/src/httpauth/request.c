/*
 * HTTP digest authentication: client responses to a challenge, and
 * server challenges with their verification.
 *
 * Supported: MD5, MD5-sess, SHA-256 and SHA-256-sess; qop "auth" and
 * "auth-int"; charset "UTF-8" only.  Text that goes into a quoted header
 * value is refused when it could end the quoted string.
 */
#include <string.h>
#include <time.h>
#include "httpauth.h"

/* Builds and checks HTTP digest messages for both sides. A client turns a decoded challenge into a
   response, either as owned strings or as slices of one buffer, and can recompute the first kind
   with a new count. A server creates a challenge whose nonce carries its creation time, then
   verifies a response against that request object and the same entity tag. Verification starts
   with plain comparisons, goes on to the nonce and ends with the response hash. The request object
   keeps a stale flag between calls, set by an expired nonce and cleared by a successful
   verification. */
enum {
	HTTP_NONCE_EXPIRES = 300,
	HTTP_NONCE_HASH_HEX = 2 * DIGEST_SHA256_SIZE,
	HTTP_NONCE_SIZE = HTTP_NONCE_HASH_HEX + 16,
};

/* Gives the canonical spelling, or NULL for an unsupported algorithm. Callers reject that value
   first, because they copy or measure the result as a string. */
static const char *algorithm_name(enum digest_algorithm alg)
{
	switch (alg) {
	case DIGEST_ALGORITHM_MD5:
		return "MD5";
	case DIGEST_ALGORITHM_MD5_SESS:
		return "MD5-sess";
	case DIGEST_ALGORITHM_SHA256:
		return "SHA-256";
	case DIGEST_ALGORITHM_SHA256_SESS:
		return "SHA-256-sess";
	default:
		return NULL;
	}
}

/* Any length other than 32 falls to MD5, even the 0 of an unsupported algorithm, so callers reject
   that case beforehand. */
static httpauth_hash_h *algorithm_hashh(enum digest_algorithm alg)
{
	return digest_algorithm_hash_length(alg) == DIGEST_SHA256_SIZE
		       ? digest_sha256
		       : digest_md5;
}

/* Text for a quoted header value: no quote, backslash or control. */
static bool quotable(const char *s)
{
	for (; *s; s++) {
		/* Without the cast, a UTF-8 byte such as 0xc3 could be negative and be taken for a control
		   character below 0x20. */
		unsigned char c = (unsigned char)*s;

		if (c == '"' || c == '\\' || c == 0x7f ||
		    (c < 0x20 && c != '\t'))
			return false;
	}

	return true;
}

/* Borrows s, which must outlive the slice. NULL gives an absent parameter, while an empty string
   gives a present one of length 0. */
static struct pl pl_str(const char *s)
{
	struct pl pl;

	pl.p = s;
	pl.l = s ? strlen(s) : 0;

	return pl;
}

static enum digest_qop qop_decode(const struct pl *pl)
{
	if (!digest_pl_present(pl))
		return DIGEST_QOP_NONE;
	if (!pl_strcasecmp(pl, "auth"))
		return DIGEST_QOP_AUTH;
	if (!pl_strcasecmp(pl, "auth-int"))
		return DIGEST_QOP_AUTH_INT;

	return DIGEST_QOP_UNSUPPORTED;
}

struct qop_want {
	enum digest_qop want;
	bool has;
};

/* Tokens that do not match are skipped, so a challenge with "auth,foo" still counts as offering
   auth. */
static void qop_want_handler(const struct pl *tok, void *arg)
{
	struct qop_want *qw = arg;

	if (qop_decode(tok) == qw->want)
		qw->has = true;
}

/* Whether a comma list of qop tokens offers `want`; EBADMSG for a list
 * that is not one. */
static int qop_list_has(const struct pl *list, enum digest_qop want, bool *has)
{
	struct qop_want qw = {want, false};
	int err;

	err = digest_token_list_apply(list, qop_want_handler, &qw);
	*has = qw.has;

	return err;
}

/* Picks the qop to answer with: the wanted one, or the best offered. */
static int qop_choose(const struct httpauth_digest_chall *chall,
		      const char *qop, enum digest_qop *out)
{
	bool has;
	int err;

	/* Without an offer the response uses the form that has no qop; a caller that insists on one
	   gets an error. */
	if (!digest_pl_present(&chall->qop)) {
		if (qop)
			return EPROTONOSUPPORT;
		*out = DIGEST_QOP_NONE;
		return 0;
	}

	if (qop) {
		struct pl q = pl_str(qop);
		enum digest_qop want = qop_decode(&q);

		/* Other text decodes to UNSUPPORTED, which would match any unknown token in the offered
		   list, so it has to be stopped before the search. */
		if (want != DIGEST_QOP_AUTH && want != DIGEST_QOP_AUTH_INT)
			return EPROTONOSUPPORT;

		err = qop_list_has(&chall->qop, want, &has);
		if (err)
			return err;
		if (!has)
			return EPROTONOSUPPORT;

		*out = want;
		return 0;
	}

	/* Without a preference, auth wins wherever it stands in the list: "auth-int,auth" also gives
	   auth. auth-int is the second choice. */
	err = qop_list_has(&chall->qop, DIGEST_QOP_AUTH, &has);
	if (err)
		return err;
	if (has) {
		*out = DIGEST_QOP_AUTH;
		return 0;
	}

	err = qop_list_has(&chall->qop, DIGEST_QOP_AUTH_INT, &has);
	if (err)
		return err;
	if (!has)
		return EPROTONOSUPPORT;

	*out = DIGEST_QOP_AUTH_INT;

	return 0;
}

static int charset_check(const struct pl *pl)
{
	if (digest_pl_present(pl) && pl_strcasecmp(pl, "UTF-8"))
		return EPROTONOSUPPORT;

	return 0;
}

/* Wipes the text up to its NUL before releasing the reference. Another holder of the same string
   would find it emptied, so this suits strings with a single owner. */
static void secstr_free(char *s)
{
	if (!s)
		return;

	mem_secclean(s, strlen(s));
	mem_deref(s);
}

/* Client response (owned strings) */

static void enc_resp_destructor(void *data)
{
	/* Also runs on half-built objects: the zeroed allocation leaves missing members NULL, and
	   secstr_free skips those. */
	struct httpauth_digest_enc_resp *r = data;

	secstr_free(r->realm);
	secstr_free(r->nonce);
	secstr_free(r->opaque);
	secstr_free(r->algorithm);
	secstr_free(r->qop);
	secstr_free(r->response);
	secstr_free(r->username);
	secstr_free(r->username_star);
	secstr_free(r->uri);
	secstr_free(r->charset);
}

/* H(user ":" realm) in hex: the user name sent with userhash. */
static int userhash_make(char **out, size_t hl, const char *user,
			 const char *realm)
{
	uint8_t md[DIGEST_MAX_SIZE];
	char *s;
	int err;

	err = digest_hashf(hl, md, "%s:%s", user, realm);
	if (err)
		goto out;

	s = mem_alloc(2 * hl + 1, NULL);
	if (!s) {
		err = ENOMEM;
		goto out;
	}

	digest_hex(s, md, hl);
	*out = s;

out:
	mem_secclean(md, sizeof(md));

	return err;
}

/* Recomputes the response of an existing object for a given client nonce and count, so one server
   nonce can serve several requests with a rising nc. The realm, nonce, URI, qop and algorithm come
   from resp. user is the plain name even when the header carries the hashed one, because HA1 is
   built from it. */
int httpauth_digest_response_set_cnonce(
	struct httpauth_digest_enc_resp *resp,
	const struct httpauth_digest_chall *chall, const struct pl *method,
	const char *user, const char *passwd, const char *entitybody,
	const uint32_t cnonce, const uint32_t nc_)
{
	char out[2 * DIGEST_MAX_SIZE + 1];
	char ncs[9], cns[9];
	struct digest_calc c;
	struct pl alg;
	int err;

	if (!resp || !chall || !method || !user || !passwd || !resp->realm ||
	    !resp->nonce || !resp->uri)
		return EINVAL;

	alg = pl_str(resp->algorithm);
	memset(&c, 0, sizeof(c));
	c.alg = digest_algorithm_decode(resp->algorithm ? &alg : NULL);
	if (c.alg == DIGEST_ALGORITHM_UNSUPPORTED)
		return EPROTONOSUPPORT;

	(void)re_snprintf(ncs, sizeof(ncs), "%08x", nc_);
	(void)re_snprintf(cns, sizeof(cns), "%08x", cnonce);

	c.user = pl_str(user);
	c.realm = pl_str(resp->realm);
	c.pass = pl_str(passwd);
	c.method = *method;
	c.uri = pl_str(resp->uri);
	c.nonce = pl_str(resp->nonce);
	/* Without qop these fields stay absent, which selects the shorter hash. With it, nc and cnonce
	   are hashed as the same 8 digits that the print function writes. */
	if (resp->qop) {
		c.qop = pl_str(resp->qop);
		c.nc = pl_str(ncs);
		c.cnonce = pl_str(cns);
		c.body = pl_str(entitybody ? entitybody : "");
	}

	err = digest_calc_response(&c, out);
	if (err)
		goto out;

	/* The pointer is cleared before the copy, so if str_dup fails the destructor does not release
	   the old string a second time. */
	secstr_free(resp->response);
	resp->response = NULL;
	err = str_dup(&resp->response, out);
	if (err)
		goto out;

	/* Stored only after success, so the printed values belong to the stored response. */
	resp->cnonce = cnonce;
	resp->nc = nc_;

out:
	mem_secclean(out, sizeof(out));

	return err;
}

int httpauth_digest_response_full(struct httpauth_digest_enc_resp **presp,
				  const struct httpauth_digest_chall *chall,
				  const struct pl *method, const char *uri,
				  const char *user, const char *passwd,
				  const char *qop, const char *entitybody,
				  const char *charset, const bool userhash)
{
	struct httpauth_digest_enc_resp *resp;
	enum digest_algorithm alg;
	enum digest_qop q;
	struct pl cs;
	bool chall_userhash;
	int err;

	if (!presp || !chall || !method || !uri || !user || !passwd)
		return EINVAL;

	if (!digest_pl_present(&chall->realm) ||
	    !digest_pl_present(&chall->nonce))
		return EINVAL;

	/* A hashed user name goes out as plain hex, so its original text may hold any character. */
	if (!quotable(uri) || (!userhash && !quotable(user)))
		return EINVAL;

	alg = digest_algorithm_decode(&chall->algorithm);
	if (alg == DIGEST_ALGORITHM_UNSUPPORTED)
		return EPROTONOSUPPORT;

	err = qop_choose(chall, qop, &q);
	if (err)
		return err;

	cs = pl_str(charset);
	err = charset_check(charset ? &cs : NULL);
	if (!err)
		err = charset_check(&chall->charset);
	if (err)
		return err;

	err = digest_bool_decode(&chall->userhash, &chall_userhash);
	if (err)
		return err;

	resp = mem_zalloc(sizeof(*resp), enc_resp_destructor);
	if (!resp)
		return ENOMEM;

	resp->hashh = algorithm_hashh(alg);
	resp->hash_length = digest_algorithm_hash_length(alg);
	resp->userhash = userhash;

	err = pl_strdup(&resp->realm, &chall->realm);
	err |= pl_strdup(&resp->nonce, &chall->nonce);
	err |= str_dup(&resp->algorithm, algorithm_name(alg));
	err |= str_dup(&resp->uri, uri);
	if (digest_pl_present(&chall->opaque))
		err |= pl_strdup(&resp->opaque, &chall->opaque);
	if (q != DIGEST_QOP_NONE)
		err |= str_dup(&resp->qop,
			       q == DIGEST_QOP_AUTH ? "auth" : "auth-int");
	if (charset)
		err |= str_dup(&resp->charset, "UTF-8");
	/* Several error codes joined by OR can form a meaningless number, so a failure here is
	   reported as ENOMEM. */
	if (err) {
		err = ENOMEM;
		goto out;
	}

	if (userhash)
		err = userhash_make(&resp->username, resp->hash_length, user,
				    resp->realm);
	else
		err = str_dup(&resp->username, user);
	if (err)
		goto out;

	/* A new response starts with a random client nonce and a count of 1. The strings copied above
	   must exist by now, since the hash reads them from resp. */
	err = httpauth_digest_response_set_cnonce(
		resp, chall, method, user, passwd, entitybody, rand_u32(), 1);

/* On failure the destructor releases what was copied so far, and *presp keeps its old value. */
out:
	if (err)
		mem_deref(resp);
	else
		*presp = resp;

	return err;
}

int httpauth_digest_response(struct httpauth_digest_enc_resp **presp,
			     const struct httpauth_digest_chall *chall,
			     const struct pl *method, const char *uri,
			     const char *user, const char *passwd,
			     const char *qop, const char *entitybody)
{
	return httpauth_digest_response_full(presp, chall, method, uri, user,
					     passwd, qop, entitybody, NULL,
					     false);
}

/* Prints the value without the header name. The quoting matches what the decoder demands of a
   response: algorithm, qop, nc, charset and userhash are tokens, the others quoted strings. */
int httpauth_digest_response_print(struct re_printf *pf,
				   const struct httpauth_digest_enc_resp *resp)
{
	int err;

	if (!pf || !resp || !resp->username || !resp->realm || !resp->nonce ||
	    !resp->uri || !resp->response)
		return EINVAL;

	err = re_hprintf(pf, "Digest username=\"%s\"", resp->username);
	err |= re_hprintf(pf, ", realm=\"%s\"", resp->realm);
	err |= re_hprintf(pf, ", nonce=\"%s\"", resp->nonce);
	err |= re_hprintf(pf, ", uri=\"%s\"", resp->uri);
	err |= re_hprintf(pf, ", response=\"%s\"", resp->response);
	if (resp->opaque)
		err |= re_hprintf(pf, ", opaque=\"%s\"", resp->opaque);
	if (resp->algorithm)
		err |= re_hprintf(pf, ", algorithm=%s", resp->algorithm);
	/* nc and cnonce go out only with qop; httpauth_digest_response_auth refuses them without it. */
	if (resp->qop) {
		err |= re_hprintf(pf, ", qop=%s", resp->qop);
		err |= re_hprintf(pf, ", nc=%08x", resp->nc);
		err |= re_hprintf(pf, ", cnonce=\"%08x\"", resp->cnonce);
	}
	if (resp->charset)
		err |= re_hprintf(pf, ", charset=%s", resp->charset);
	if (resp->userhash)
		err |= re_hprintf(pf, ", userhash=true");

	return err;
}

/* Client response as decoded slices (texts owned by resp->mb) */

static void resp_destructor(void *data)
{
	struct httpauth_digest_resp *r = data;

	/* Wipes the whole allocation, not just the written part. mb is NULL when its own allocation
	   failed. */
	if (r->mb)
		mem_secclean(r->mb->buf, r->mb->size);
	mem_deref(r->mb);
}

/* Builds a response for a single use, with the count fixed at 1, as slices that
   httpauth_digest_response_encode can write out. The user name is sent as it is, so a challenge
   that asks for userhash is refused. */
int httpauth_digest_make_response(struct httpauth_digest_resp **presp,
				  const struct httpauth_digest_chall *chall,
				  const char *path, const char *method,
				  const char *user, const char *pwd,
				  struct mbuf *body)
{
	char out[2 * DIGEST_MAX_SIZE + 1];
	struct httpauth_digest_resp *resp;
	enum digest_algorithm alg;
	enum digest_qop q;
	struct digest_calc c;
	size_t off[9], len[9];
	char ncs[9] = "00000001", cns[17];
	bool uh;
	int err;

	if (!presp || !chall || !path || !method || !user || !pwd)
		return EINVAL;

	if (!digest_pl_present(&chall->realm) ||
	    !digest_pl_present(&chall->nonce))
		return EINVAL;

	if (!quotable(path) || !quotable(user))
		return EINVAL;

	alg = digest_algorithm_decode(&chall->algorithm);
	if (alg == DIGEST_ALGORITHM_UNSUPPORTED)
		return EPROTONOSUPPORT;

	err = qop_choose(chall, NULL, &q);
	if (!err)
		err = charset_check(&chall->charset);
	if (!err)
		err = digest_bool_decode(&chall->userhash, &uh);
	if (err)
		return err;
	if (uh)
		return EPROTONOSUPPORT;

	(void)re_snprintf(cns, sizeof(cns), "%016llx",
			  (unsigned long long)rand_u64());

	memset(&c, 0, sizeof(c));
	c.alg = alg;
	c.user = pl_str(user);
	c.realm = chall->realm;
	c.pass = pl_str(pwd);
	c.method = pl_str(method);
	c.uri = pl_str(path);
	c.nonce = chall->nonce;
	if (q != DIGEST_QOP_NONE) {
		c.qop = pl_str(q == DIGEST_QOP_AUTH ? "auth" : "auth-int");
		c.nc = pl_str(ncs);
		c.cnonce = pl_str(cns);
		/* The hash covers the buffer from its start to its end, whatever the current read
		   position. */
		if (body) {
			c.body.p = (const char *)body->buf;
			c.body.l = body->end;
		}
		else {
			c.body = pl_str("");
		}
	}

	err = digest_calc_response(&c, out);
	if (err)
		return err;

	resp = mem_zalloc(sizeof(*resp), resp_destructor);
	if (!resp) {
		err = ENOMEM;
		goto out;
	}

	resp->mb = mbuf_alloc(256);
	if (!resp->mb) {
		err = ENOMEM;
		goto out;
	}

	/* Write every text first; slices are taken once the buffer no
	 * longer moves. */
	{
		/* The order must match dst below, since off and len tie the two arrays together by index. */
		const struct pl texts[9] = {
			chall->realm, chall->nonce, pl_str(out),
			pl_str(user), pl_str(path), c.nc,
			c.cnonce,     c.qop,	    pl_str(algorithm_name(alg)),
		};

		for (size_t i = 0; i < 9; i++) {
			off[i] = resp->mb->end;
			len[i] = texts[i].l;
			if (texts[i].l)
				err |= mbuf_write_mem(
					resp->mb, (const uint8_t *)texts[i].p,
					texts[i].l);
		}
		if (err)
			goto out;
	}

	{
		struct pl *dst[9] = {
			&resp->realm,	 &resp->nonce, &resp->response,
			&resp->username, &resp->uri,   &resp->nc,
			&resp->cnonce,	 &resp->qop,   &resp->algorithm,
		};

		for (size_t i = 0; i < 9; i++) {
			/* Entries 5 to 7 are nc, cnonce and qop. Without qop they keep null pointers, so the
			   encoder leaves them out. An empty realm still gets a pointer and counts as present. */
			if (i >= 5 && i <= 7 && q == DIGEST_QOP_NONE)
				continue;
			dst[i]->p = (const char *)resp->mb->buf + off[i];
			dst[i]->l = len[i];
		}
	}

	resp->hashh = algorithm_hashh(alg);
	resp->hash_length = digest_algorithm_hash_length(alg);

out:
	mem_secclean(out, sizeof(out));

	if (err)
		mem_deref(resp);
	else
		*presp = resp;

	return err;
}

/* Writes a complete header line with its name and closing CRLF, whereas the print function above
   gives only the value. */
int httpauth_digest_response_encode(const struct httpauth_digest_resp *resp,
				    struct mbuf *mb)
{
	struct mbuf *tmp;
	int err;

	if (!resp || !mb)
		return EINVAL;

	tmp = mbuf_alloc(256);
	if (!tmp)
		return ENOMEM;

	err = mbuf_printf(tmp, "Authorization: ");
	err |= mbuf_printf(tmp, "Digest username=\"%r\"", &resp->username);
	err |= mbuf_printf(tmp, ", realm=\"%r\"", &resp->realm);
	err |= mbuf_printf(tmp, ", nonce=\"%r\"", &resp->nonce);
	err |= mbuf_printf(tmp, ", uri=\"%r\"", &resp->uri);
	err |= mbuf_printf(tmp, ", response=\"%r\"", &resp->response);
	if (digest_pl_present(&resp->algorithm))
		err |= mbuf_printf(tmp, ", algorithm=%r", &resp->algorithm);
	if (digest_pl_present(&resp->qop)) {
		err |= mbuf_printf(tmp, ", qop=%r", &resp->qop);
		err |= mbuf_printf(tmp, ", nc=%r", &resp->nc);
		err |= mbuf_printf(tmp, ", cnonce=\"%r\"", &resp->cnonce);
	}
	err |= mbuf_printf(tmp, "\r\n");

	/* all or nothing for the caller's buffer */
	if (!err)
		err = mbuf_write_mem(mb, tmp->buf, tmp->end);

	mem_secclean(tmp->buf, tmp->size);
	mem_deref(tmp);

	return err;
}

/* Server challenge and verification */

static void chall_req_destructor(void *data)
{
	struct httpauth_digest_chall_req *req = data;

	mem_deref(req->realm);
	mem_deref(req->domain);
	mem_deref(req->nonce);
	mem_deref(req->opaque);
	mem_deref(req->algorithm);
	mem_deref(req->qop);
	mem_deref(req->charset);
}

/* SHA-256 over time and entity tag, then the time, so that the nonce
 * proves its own age and origin without state. */
static int http_nonce(char *out, uint64_t t, const char *etag)
{
	uint8_t md[DIGEST_SHA256_SIZE];
	int err;

	/* The time is hashed in decimal but appended as 16 hex digits: t = 300 ends the nonce with
	   000000000000012c. With 64 hash digits and the NUL, out needs 81 bytes. */
	err = digest_hashf(DIGEST_SHA256_SIZE, md, "%llu:%s",
			   (unsigned long long)t, etag);
	if (!err) {
		digest_hex(out, md, sizeof(md));
		(void)re_snprintf(out + HTTP_NONCE_HASH_HEX, 17, "%016llx",
				  (unsigned long long)t);
	}

	mem_secclean(md, sizeof(md));

	return err;
}

/* The flag starts true and is only cleared, so one unknown token spoils the list: a server cannot
   offer "auth,foo", although the client code here would accept it. */
static void qop_offer_handler(const struct pl *tok, void *arg)
{
	bool *valid = arg;

	switch (qop_decode(tok)) {
	case DIGEST_QOP_AUTH:
	case DIGEST_QOP_AUTH_INT:
		break;

	default:
		*valid = false;
		break;
	}
}

/* A qop list the server may offer: "auth" and/or "auth-int". */
static bool qop_offer_valid(const char *qop)
{
	struct pl list = pl_str(qop);
	bool valid = true;

	if (digest_token_list_apply(&list, qop_offer_handler, &valid))
		return false;

	return valid;
}

/* Creates the object that is printed as a challenge and later passed to verification. The texts
   are copied, but etag only goes into the nonce, so verification must be given the same one again. */
int httpauth_digest_chall_request_full(struct httpauth_digest_chall_req **preq,
				       const char *realm, const char *domain,
				       const char *etag, const char *opaque,
				       const bool stale, const char *algo,
				       const char *qop, const char *charset,
				       const bool userhash)
{
	struct httpauth_digest_chall_req *req;
	enum digest_algorithm alg;
	struct pl pl;
	int err;

	if (!preq || !realm || !etag)
		return EINVAL;

	if (!quotable(realm) || (domain && !quotable(domain)) ||
	    (opaque && !quotable(opaque)))
		return EINVAL;

	pl = pl_str(algo);
	alg = digest_algorithm_decode(algo ? &pl : NULL);
	if (alg == DIGEST_ALGORITHM_UNSUPPORTED)
		return EPROTONOSUPPORT;

	/* Verification refuses responses without qop, so the challenge has to offer at least one. */
	if (!qop)
		qop = "auth";
	if (!qop_offer_valid(qop))
		return EPROTONOSUPPORT;

	pl = pl_str(charset);
	err = charset_check(charset ? &pl : NULL);
	if (err)
		return err;

	req = mem_zalloc(sizeof(*req), chall_req_destructor);
	if (!req)
		return ENOMEM;

	req->stale = stale;
	req->userhash = userhash;

	req->nonce = mem_alloc(HTTP_NONCE_SIZE + 1, NULL);
	if (!req->nonce) {
		err = ENOMEM;
		goto out;
	}

	err = http_nonce(req->nonce, (uint64_t)time(NULL), etag);
	if (err)
		goto out;

	err = str_dup(&req->realm, realm);
	err |= str_dup(&req->algorithm, algorithm_name(alg));
	err |= str_dup(&req->qop, qop);
	if (domain)
		err |= str_dup(&req->domain, domain);
	if (opaque)
		err |= str_dup(&req->opaque, opaque);
	if (charset)
		err |= str_dup(&req->charset, "UTF-8");
	if (err)
		err = ENOMEM;

out:
	if (err)
		mem_deref(req);
	else
		*preq = req;

	return err;
}

int httpauth_digest_chall_request(struct httpauth_digest_chall_req **preq,
				  const char *realm, const char *etag,
				  const char *qop)
{
	return httpauth_digest_chall_request_full(
		preq, realm, NULL, etag, NULL, false, "MD5", qop, NULL, false);
}

int httpauth_digest_chall_req_print(struct re_printf *pf,
				    const struct httpauth_digest_chall_req *req)
{
	int err;

	if (!pf || !req || !req->realm || !req->qop || !req->nonce ||
	    !req->algorithm)
		return EINVAL;

	err = re_hprintf(pf,
			 "Digest realm=\"%s\", qop=\"%s\", nonce=\"%s\", "
			 "algorithm=%s",
			 req->realm, req->qop, req->nonce, req->algorithm);
	if (req->opaque)
		err |= re_hprintf(pf, ", opaque=\"%s\"", req->opaque);
	if (req->domain)
		err |= re_hprintf(pf, ", domain=\"%s\"", req->domain);
	if (req->stale)
		err |= re_hprintf(pf, ", stale=true");
	if (req->charset)
		err |= re_hprintf(pf, ", charset=%s", req->charset);
	if (req->userhash)
		err |= re_hprintf(pf, ", userhash=true");

	return err;
}

/* An exact, case-sensitive match. The lengths are compared first, so memcmp stays inside both
   texts; a NULL or absent side does not match. */
static bool pl_eq_str(const struct pl *pl, const char *s)
{
	return s && digest_pl_present(pl) && pl->l == strlen(s) &&
	       0 == memcmp(pl->p, s, pl->l);
}

/* Checks a nonce by rebuilding it: the time is read from its last 16 digits, hashed again with
   etag, and all 80 characters are compared. No list of issued nonces is needed. Letter case
   counts, as http_nonce writes lower case. */
static int verify_nonce(struct httpauth_digest_chall_req *req,
			const struct pl *nonce, const char *etag)
{
	char expect[HTTP_NONCE_SIZE + 1];
	struct pl ts;
	uint64_t t, now;
	int err;

	/* Guarantees 80 readable digits, so the time slice and the fixed-length comparison stay inside
	   the text. */
	if (!digest_pl_is_hex(nonce, HTTP_NONCE_SIZE))
		return EBADMSG;

	ts.p = nonce->p + HTTP_NONCE_HASH_HEX;
	ts.l = 16;
	t = pl_x64(&ts);

	err = http_nonce(expect, t, etag);
	if (err)
		return err;

	if (!digest_ct_equal((const uint8_t *)expect, (const uint8_t *)nonce->p,
			     HTTP_NONCE_SIZE))
		return EAUTH;

	now = (uint64_t)time(NULL);
	/* Has to come before the subtraction: a time in the future would wrap the unsigned difference
	   to a huge value and pass for an expired nonce. */
	if (t > now)
		return EAUTH;

	/* An age of exactly 300 seconds passes, 301 is stale. This point is reached only after the
	   hash matched, so a nonce that fails the comparison leaves the flag alone. */
	if (now - t > HTTP_NONCE_EXPIRES) {
		/* the next challenge tells the client to retry */
		req->stale = true;
		return EAUTH;
	}

	return 0;
}

/* Decodes the header value and checks it against the challenge. A mismatch gives EAUTH, malformed
   text EBADMSG, and an unknown or unoffered option EPROTONOSUPPORT. The decoded slices point into
   hval, whose text must stay unchanged until the return. */
int httpauth_digest_verify(struct httpauth_digest_chall_req *req,
			   const struct pl *hval, const struct pl *method,
			   const char *etag, const char *user,
			   const char *passwd, const char *entitybody)
{
	char expect[2 * DIGEST_MAX_SIZE + 1];
	struct httpauth_digest_resp resp;
	struct digest_calc c;
	enum digest_algorithm alg;
	enum digest_qop q;
	struct pl reqalg;
	bool uh, offered;
	int err;

	if (!req || !hval || !method || !etag || !user || !passwd ||
	    !req->realm || !req->algorithm || !req->qop)
		return EINVAL;

	err = httpauth_digest_response_decode(&resp, hval);
	if (err)
		return err;

	if (!pl_eq_str(&resp.realm, req->realm))
		return EAUTH;

	reqalg = pl_str(req->algorithm);
	alg = digest_algorithm_decode(&resp.algorithm);
	if (alg == DIGEST_ALGORITHM_UNSUPPORTED)
		return EPROTONOSUPPORT;
	/* A missing algorithm reads as MD5, so it fits an MD5 challenge but fails a SHA-256 one. The
	   client cannot switch to an algorithm other than the one announced. */
	if (alg != digest_algorithm_decode(&reqalg))
		return EAUTH;

	err = digest_bool_decode(&resp.userhash, &uh);
	if (err)
		return err;
	if (uh != req->userhash)
		return EAUTH;

	err = charset_check(&resp.charset);
	if (err)
		return err;

	q = qop_decode(&resp.qop);
	/* qop is required here, so a response in the older form without it is refused. */
	if (q != DIGEST_QOP_AUTH && q != DIGEST_QOP_AUTH_INT)
		return EPROTONOSUPPORT;
	{
		struct pl offer = pl_str(req->qop);

		err = qop_list_has(&offer, q, &offered);
		if (err || !offered)
			return EPROTONOSUPPORT;
	}

	if (!digest_pl_is_hex(&resp.nc, 8) || !digest_pl_present(&resp.cnonce))
		return EBADMSG;

	/* Fixes the length at 32 or 64 digits, which fits the array used for the comparison and equals
	   the number of digits written to expect. */
	if (!digest_pl_is_hex(&resp.response, 2 * resp.hash_length))
		return EAUTH;

	err = verify_nonce(req, &resp.nonce, etag);
	if (err)
		return err;

	if (uh) {
		char *hashed = NULL;

		err = userhash_make(&hashed, resp.hash_length, user,
				    req->realm);
		if (err)
			return err;

		/* The hashed name is hex text, so either letter case is accepted, while a plain name has
		   to match exactly. */
		if (pl_strcasecmp(&resp.username, hashed))
			err = EAUTH;
		mem_deref(hashed);
		if (err)
			return err;
	}
	else if (!pl_eq_str(&resp.username, user)) {
		return EAUTH;
	}

	memset(&c, 0, sizeof(c));
	c.alg = alg;
	c.user = pl_str(user);
	c.realm = resp.realm;
	c.pass = pl_str(passwd);
	c.method = *method;
	c.uri = resp.uri;
	c.nonce = resp.nonce;
	c.nc = resp.nc;
	c.cnonce = resp.cnonce;
	c.qop = resp.qop;
	c.body = pl_str(entitybody ? entitybody : "");

	err = digest_calc_response(&c, expect);
	if (err)
		goto out;

	/* hex of either case is accepted; compare without branching on
	 * where the first difference is */
	{
		uint8_t a[DIGEST_MAX_SIZE * 2];

		for (size_t i = 0; i < resp.response.l; i++) {
			char ch = resp.response.p[i];

			a[i] = (uint8_t)((ch >= 'A' && ch <= 'F')
						 ? ch - 'A' + 'a'
						 : ch);
		}

		err = digest_ct_equal(a, (const uint8_t *)expect,
				      resp.response.l)
			      ? 0
			      : EAUTH;
	}

	/* Clears a flag that an expired nonce may have left in an earlier call. */
	if (!err)
		req->stale = false;

out:
	mem_secclean(expect, sizeof(expect));

	return err;
}
