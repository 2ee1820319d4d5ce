/*
 * libFuzzer target: the Digest parsers and the SIP client's challenge
 * handling on arbitrary header values.  Every decoded slice is read so
 * that ASan catches one that points outside the value; a challenge that
 * the client accepts is also encoded into a request header.
 */
#include <string.h>
#include <re.h>
#include "sip/sip.h"

static volatile uint32_t sink;

static void touch(const struct pl *pl)
{
	uint32_t h = 0;

	if (!pl || !pl->p)
		return;

	for (size_t i = 0; i < pl->l; i++)
		h = h * 31 + (uint8_t)pl->p[i];

	sink += h;
}

static int creds(char **user, char **pass, const char *realm, void *arg)
{
	(void)realm;
	(void)arg;

	if (str_dup(user, "alice"))
		return ENOMEM;

	return str_dup(pass, "secret");
}

static const char head[] = "SIP/2.0 401 Unauthorized\r\n"
			   "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
			   "To: <sip:a@b>;tag=t\r\nFrom: <sip:a@b>;tag=f\r\n"
			   "Call-ID: c\r\nCSeq: 1 REGISTER\r\n";

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct httpauth_digest_chall ch;
	struct httpauth_digest_resp resp;
	struct sip_auth *auth = NULL;
	struct sip_msg *msg = NULL;
	struct mbuf *mb, *out;
	struct pl pl;
	uint8_t ha1[16] = {0};

	pl.p = (const char *)data;
	pl.l = size;

	if (!httpauth_digest_challenge_decode(&ch, &pl)) {
		touch(&ch.realm);
		touch(&ch.nonce);
		touch(&ch.opaque);
		touch(&ch.stale);
		touch(&ch.algorithm);
		touch(&ch.qop);
		touch(&ch.domain);
		touch(&ch.charset);
		touch(&ch.userhash);
	}

	if (!httpauth_digest_response_decode(&resp, &pl)) {
		struct pl met = {"REGISTER", 8};

		touch(&resp.username);
		touch(&resp.uri);
		touch(&resp.nc);
		touch(&resp.cnonce);
		(void)httpauth_digest_response_auth(&resp, &met, ha1);
	}

	/* The same text as a challenge header of a 401 */
	mb = mbuf_alloc(sizeof(head) + size + 64);
	out = mbuf_alloc(256);
	if (!mb || !out)
		goto out;

	(void)mbuf_write_str(mb, head);
	(void)mbuf_write_str(mb, "WWW-Authenticate: ");
	(void)mbuf_write_mem(mb, data, size);
	(void)mbuf_write_str(mb, "\r\nContent-Length: 0\r\n\r\n");
	mb->pos = 0;

	if (sip_msg_decode(&msg, mb))
		goto out;

	if (sip_auth_alloc(&auth, creds, NULL, false))
		goto out;

	if (!sip_auth_authenticate(auth, msg))
		(void)sip_auth_encode(out, auth, "REGISTER", "sip:b");

out:
	mem_deref(auth);
	mem_deref(msg);
	mem_deref(out);
	mem_deref(mb);

	return 0;
}
