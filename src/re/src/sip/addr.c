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

	err = uri_decode(&addr->uri, &addr->auri);
	if (err)
		memset(addr, 0, sizeof(*addr));

	return err;
}
