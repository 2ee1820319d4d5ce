/*
 * CSeq ("<number> <method>") and RAck ("<rseq> <cseq> <method>") values.
 */
#include <string.h>
#include "sip.h"

static bool lws(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* A decimal number that fits 32 bits, then at least one blank */
static bool number(const char **pp, const char *end, uint32_t *num)
{
	const char *p = *pp;
	uint64_t v = 0;

	if (p >= end || *p < '0' || *p > '9')
		return false;

	for (; p < end && *p >= '0' && *p <= '9'; p++) {
		v = v * 10 + (uint64_t)(*p - '0');
		/* Checked after every digit, so v stays small enough that the next step cannot overflow 64
		   bits: 4294967295 passes, 4294967296 is refused at its tenth digit. */
		if (v > UINT32_MAX)
			return false;
	}

	/* A number that ends the text or runs straight into a letter is refused, as in "7INVITE". */
	if (p >= end || !lws(*p))
		return false;

	while (p < end && lws(*p))
		++p;

	*num = (uint32_t)v;
	*pp = p;
	return true;
}

/* The method token, then nothing but blanks */
static bool method(const char *p, const char *end, struct pl *met)
{
	const char *s = p;

	while (p < end && !lws(*p))
		++p;
	/* Also catches "7 ", where the blanks ran up to the end. */
	if (p == s)
		return false;

	sip_pl_set(met, s, (size_t)(p - s));

	while (p < end && lws(*p))
		++p;

	return p == end;
}

int sip_cseq_decode(struct sip_cseq *cseq, const struct pl *pl)
{
	const char *p, *end;

	if (!cseq || !pl)
		return EINVAL;

	memset(cseq, 0, sizeof(*cseq));
	if (!pl->p)
		return EBADMSG;

	p = pl->p;
	end = pl->p + pl->l;
	while (p < end && lws(*p))
		++p;

	/* number() moves p past its blanks, so method() starts on the token. It may have stored num
	   before method() fails, hence the second clearing. */
	if (!number(&p, end, &cseq->num) || !method(p, end, &cseq->met)) {
		memset(cseq, 0, sizeof(*cseq));
		return EBADMSG;
	}

	return 0;
}

int sip_rack_decode(struct sip_rack *rack, const struct pl *pl)
{
	const char *p, *end;

	if (!rack || !pl)
		return EINVAL;

	memset(rack, 0, sizeof(*rack));
	if (!pl->p)
		return EBADMSG;

	p = pl->p;
	end = pl->p + pl->l;
	while (p < end && lws(*p))
		++p;

	/* "1 7 INVITE" gives rel_seq 1, cseq 7 and met INVITE. */
	if (!number(&p, end, &rack->rel_seq) || !number(&p, end, &rack->cseq) ||
	    !method(p, end, &rack->met)) {
		memset(rack, 0, sizeof(*rack));
		return EBADMSG;
	}

	return 0;
}
