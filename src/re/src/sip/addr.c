/*
 * Address values: name-addr ("Name" <uri>;params) or addr-spec
 * (uri;params).
 */
#include <string.h>
#include "sip.h"

static bool lws(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

static void trim(struct pl *pl)
{
	while (pl->l && lws(pl->p[0])) {
		++pl->p;
		--pl->l;
	}
	while (pl->l && lws(pl->p[pl->l - 1]))
		--pl->l;
}

/* The first '<' that is not inside a quoted display name */
static const char *find_laquot(const char *p, const char *end)
{
	bool quoted = false;

	for (; p < end; p++) {
		if (quoted) {
			if (*p == '\\' && p + 1 < end)
				++p;
			else if (*p == '"')
				quoted = false;
		}
		else if (*p == '"') {
			quoted = true;
		}
		else if (*p == '<') {
			return p;
		}
	}

	return NULL;
}

/*
 * URIs.  Nearly every URI the stack sees is a plain "scheme:[user@]host
 * [:port][;params][?headers]" with a host name or an IPv4 literal.  Those
 * are split here in one pass; any other form (IPv6 hosts, passwords,
 * paths, unusual characters) goes to libre's general decoder, which
 * handles the whole grammar with regular expressions and costs far more.
 * On every input the result is the general decoder's, field by field.
 */
static bool is_alpha(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

static bool scheme_char(char c)
{
	return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

/* Unreserved characters, escapes and the user part's own marks; never
 * ':', ';', '?', '/' or '@', so the split cannot depend on them. */
static bool user_char(char c)
{
	if (is_alpha(c) || is_digit(c))
		return true;

	switch (c) {
	case '-':
	case '_':
	case '.':
	case '!':
	case '~':
	case '*':
	case '\'':
	case '(':
	case ')':
	case '%':
	case '&':
	case '=':
	case '+':
	case '$':
	case ',':
		return true;
	default:
		return false;
	}
}

static bool host_char(char c)
{
	return is_alpha(c) || is_digit(c) || c == '.' || c == '-';
}

/* Host names have a letter somewhere; only digits and dots can make an
 * IPv4 literal. */
static int host_af(const struct pl *host)
{
	struct sa addr;

	for (size_t i = 0; i < host->l; i++) {
		if (!is_digit(host->p[i]) && host->p[i] != '.')
			return AF_UNSPEC;
	}

	return sa_set(&addr, host, 0) ? AF_UNSPEC : sa_af(&addr);
}

int sip_uri_decode(struct uri *uri, const struct pl *pl)
{
	const char *p, *end, *at, *q;
	struct pl port = PL_INIT;

	if (!uri || !pl || !pl->p || !pl->l)
		return uri_decode(uri, pl);

	p = pl->p;
	end = pl->p + pl->l;

	if (!is_alpha(*p))
		return uri_decode(uri, pl);
	while (p < end && scheme_char(*p))
		++p;
	if (p >= end || *p != ':')
		return uri_decode(uri, pl);

	memset(uri, 0, sizeof(*uri));
	sip_pl_set(&uri->scheme, pl->p, (size_t)(p - pl->p));
	++p;

	at = memchr(p, '@', (size_t)(end - p));
	if (at) {
		if (at == p)
			return uri_decode(uri, pl);
		for (q = p; q < at; q++) {
			if (!user_char(*q))
				return uri_decode(uri, pl);
		}
		sip_pl_set(&uri->user, p, (size_t)(at - p));
		/* An empty password sits where it would have begun */
		sip_pl_set(&uri->password, at, 0);
		p = at + 1;
	}

	q = p;
	while (p < end && host_char(*p))
		++p;
	if (p == q)
		return uri_decode(uri, pl);
	sip_pl_set(&uri->host, q, (size_t)(p - q));

	if (p < end && *p == ':') {
		q = ++p;
		while (p < end && is_digit(*p) && p - q < 6)
			++p;
		if (p == q || p - q > 5)
			return uri_decode(uri, pl);
		sip_pl_set(&port, q, (size_t)(p - q));
	}

	if (p < end && *p != ';' && *p != '?')
		return uri_decode(uri, pl);

	q = memchr(p, '?', (size_t)(end - p));
	if (!q)
		q = end;
	sip_pl_set(&uri->path, p, 0);
	sip_pl_set(&uri->params, p, (size_t)(q - p));
	sip_pl_set(&uri->headers, q, (size_t)(end - q));

	uri->af = host_af(&uri->host);
	if (port.l)
		uri->port = (uint16_t)pl_u32(&port);

	return 0;
}

int sip_addr_decode(struct sip_addr *addr, const struct pl *pl)
{
	const char *p, *end, *lt;
	int err;

	if (!addr || !pl)
		return EINVAL;

	memset(addr, 0, sizeof(*addr));

	if (!pl->p)
		return EBADMSG;

	p = pl->p;
	end = pl->p + pl->l;

	lt = find_laquot(p, end);
	if (lt) {
		const char *gt = memchr(lt + 1, '>', (size_t)(end - lt - 1));

		if (!gt || gt == lt + 1)
			return EBADMSG;

		sip_pl_set(&addr->dname, p, (size_t)(lt - p));
		trim(&addr->dname);
		if (!addr->dname.l)
			addr->dname.p = NULL;

		sip_pl_set(&addr->auri, lt + 1, (size_t)(gt - lt - 1));
		sip_pl_set(&addr->params, gt + 1, (size_t)(end - gt - 1));
	}
	else {
		const char *semi = memchr(p, ';', (size_t)(end - p));

		if (!semi)
			semi = end;

		sip_pl_set(&addr->auri, p, (size_t)(semi - p));
		trim(&addr->auri);
		if (!addr->auri.l) {
			memset(addr, 0, sizeof(*addr));
			return EBADMSG;
		}

		sip_pl_set(&addr->params, semi, (size_t)(end - semi));
	}

	err = sip_uri_decode(&addr->uri, &addr->auri);
	if (err)
		memset(addr, 0, sizeof(*addr));

	return err;
}
