/*
 * Via values: SIP/2.0/<transport> <host>[:<port>] *(;param)
 */
#include <string.h>
#include "sip.h"

/* Decodes one Via value from left to right: protocol and version, transport, sent-by, then the
   parameters. The helpers advance a cursor that stays within the slice, and blanks or line breaks
   are skipped between the parts. The result holds pointers into the caller's text, which must
   outlive it, and a failed decode leaves no partial result behind. */
static bool lws(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

static const char *skip_lws(const char *p, const char *end)
{
	while (p < end && lws(*p))
		++p;
	return p;
}

/* The cursor moves only on a match, and the comparison is case-sensitive. */
static bool expect(const char **pp, const char *end, const char *s)
{
	size_t n = strlen(s);

	if ((size_t)(end - *pp) < n || memcmp(*pp, s, n))
		return false;

	*pp += n;
	return true;
}

static enum sip_transp via_transp(const struct pl *pl)
{
	/* The index found is cast to the enum, so the order of the names must follow the enum values. */
	static const char *names[SIP_TRANSPC] = {"UDP", "TCP", "TLS", "WS",
						 "WSS"};

	for (int i = 0; i < SIP_TRANSPC; i++) {
		if (0 == pl_strcmp(pl, names[i]))
			return (enum sip_transp)i;
	}

	return SIP_TRANSP_NONE;
}

/* Splits sent-by into host and port; a port must fit 16 bits. */
static int sentby_decode(const struct pl *sentby, struct pl *host,
			 uint16_t *port)
{
	const char *p = sentby->p, *end = sentby->p + sentby->l;
	uint32_t v = 0;
	size_t ndig = 0;

	if (p < end && *p == '[') {
		/* A bracketed host is stored without its brackets: "[::1]:5060" gives "::1" and 5060.
		   Empty brackets are refused. */
		const char *rb = memchr(p, ']', (size_t)(end - p));

		if (!rb || rb == p + 1)
			return EBADMSG;

		sip_pl_set(host, p + 1, (size_t)(rb - p - 1));
		p = rb + 1;
	}
	else {
		const char *s = p;

		while (p < end && *p != ':' && !lws(*p))
			++p;
		if (p == s)
			return EBADMSG;

		sip_pl_set(host, s, (size_t)(p - s));
	}

	p = skip_lws(p, end);
	*port = 0;

	if (p >= end)
		return 0;

	if (*p != ':')
		return EBADMSG;

	p = skip_lws(p + 1, end);
	for (; p < end && *p >= '0' && *p <= '9'; p++) {
		v = v * 10 + (uint32_t)(*p - '0');
		/* Five digits at most keep v from overflowing; 65535 passes and 65536 does not. */
		if (++ndig > 5 || v > UINT16_MAX)
			return EBADMSG;
	}

	if (!ndig || skip_lws(p, end) != end)
		return EBADMSG;

	*port = (uint16_t)v;
	return 0;
}

int sip_via_decode(struct sip_via *via, const struct pl *pl)
{
	const char *p, *end, *s;
	struct pl transp, host;
	uint16_t port;
	int err;

	if (!via || !pl)
		return EINVAL;

	memset(via, 0, sizeof(*via));
	sa_init(&via->addr, AF_UNSPEC);

	if (!pl->p)
		return EBADMSG;

	p = pl->p;
	end = pl->p + pl->l;

	p = skip_lws(p, end);
	if (!expect(&p, end, "SIP"))
		return EBADMSG;
	p = skip_lws(p, end);
	if (!expect(&p, end, "/"))
		return EBADMSG;
	p = skip_lws(p, end);
	if (!expect(&p, end, "2.0"))
		return EBADMSG;
	p = skip_lws(p, end);
	if (!expect(&p, end, "/"))
		return EBADMSG;
	p = skip_lws(p, end);

	s = p;
	while (p < end && !lws(*p) && *p != ';')
		++p;
	/* A blank must follow the transport, so a value that ends or reaches a semicolon here has no
	   sent-by and is refused. */
	if (p == s || p >= end || !lws(*p))
		return EBADMSG;
	sip_pl_set(&transp, s, (size_t)(p - s));

	p = skip_lws(p, end);
	s = p;
	while (p < end && *p != ';')
		++p;

	sip_pl_set(&via->sentby, s, (size_t)(p - s));
	while (via->sentby.l && lws(via->sentby.p[via->sentby.l - 1]))
		--via->sentby.l;
	if (!via->sentby.l)
		goto bad;

	err = sentby_decode(&via->sentby, &host, &port);
	if (err)
		goto bad;

	/* The parameter list keeps its leading semicolon and is empty when none follows. */
	sip_pl_set(&via->params, p, (size_t)(end - p));
	/* An unknown transport is not an error; it is reported as SIP_TRANSP_NONE for the caller to
	   judge. */
	via->tp = via_transp(&transp);
	via->val = *pl;

	/* A host name leaves the address unset; only literals are taken. */
	if (sa_set(&via->addr, &host, port))
		sa_init(&via->addr, AF_UNSPEC);

	(void)sip_param_find(&via->params, "branch", NULL, &via->branch);

	return 0;

bad:
	/* The sent-by was already filled in, so the result is wiped again before failing. */
	memset(via, 0, sizeof(*via));
	sa_init(&via->addr, AF_UNSPEC);
	return EBADMSG;
}
