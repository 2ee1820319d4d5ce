/*
 * Dialogs: Call-ID, tags, CSeq numbers, route set and remote target.
 *
 * The dialog keeps its header block ready to copy into every request:
 * the Route lines, then the To line (at rpos), then the From line (at
 * cpos).  The first hop (`route`) is decoded in place from that block or
 * from the remote target string, so both stay unchanged while it is used.
 */
#include <string.h>
#include "sip.h"

enum {
	ROUTE_OFFSET = 7, /* strlen("Route: ") */
	HDR_BLOCK_SIZE = 512,
};

struct sip_dialog {
	struct uri route;
	struct mbuf *mb;
	char *callid;
	char *ltag;
	char *rtag;
	char *uri;
	uint32_t hash;
	uint32_t lseq;
	uint32_t rseq;
	uint32_t lseqinv;
	size_t cpos;
	size_t rpos;
	enum sip_transp tp;
	uint32_t srcport;
	bool invite_usage;
};

static void destructor(void *arg)
{
	struct sip_dialog *dlg = arg;

	mem_deref(dlg->callid);
	mem_deref(dlg->ltag);
	mem_deref(dlg->rtag);
	mem_deref(dlg->uri);
	mem_deref(dlg->mb);
}

static int str_from_pl(char **dst, const struct pl *pl)
{
	char *s = mem_alloc(pl->l + 1, NULL);

	if (!s)
		return ENOMEM;

	if (pl->l)
		memcpy(s, pl->p, pl->l);
	s[pl->l] = '\0';
	*dst = s;

	return 0;
}

static int hex64(char **dst, uint64_t v)
{
	return re_sdprintf(dst, "%016llx", (unsigned long long)v);
}

/* Text that goes into a header line must not break the line. */
static bool header_safe(const char *s)
{
	return s && !strpbrk(s, "\r\n");
}

/*
 * Decodes the first hop: the first Route line of the block when there
 * is one, else the remote target.
 */
static int route_decode(struct uri *route, const struct mbuf *mb, size_t rpos,
			const char *uri)
{
	struct pl pl;

	if (rpos > ROUTE_OFFSET) {
		const char *p = (const char *)mb->buf + ROUTE_OFFSET;
		const char *end = (const char *)mb->buf + rpos;
		const char *e = p;
		struct sip_addr addr;
		int err;

		/* The line ends at a CRLF that is not a folded line. */
		for (; e + 1 < end; e++) {
			if (e[0] == '\r' && e[1] == '\n' &&
			    (e + 2 >= end || (e[2] != ' ' && e[2] != '\t')))
				break;
		}

		sip_pl_set(&pl, p, (size_t)(e - p));
		err = sip_addr_decode(&addr, &pl);
		if (err)
			return err;

		*route = addr.uri;
		return 0;
	}

	pl_set_str(&pl, uri);
	return uri_decode(route, &pl);
}

/* The URI of the message's first Contact; EBADMSG without one. */
static int contact_uri(char **urip, const struct sip_msg *msg)
{
	const struct sip_hdr *hdr = sip_msg_hdr(msg, SIP_HDR_CONTACT);
	struct sip_addr addr;

	if (!hdr || sip_addr_decode(&addr, &hdr->val))
		return EBADMSG;

	return str_from_pl(urip, &addr.auri);
}

struct rr_ctx {
	struct mbuf *mb;
	int err;
};

static bool record_route_handler(const struct sip_hdr *hdr,
				 const struct sip_msg *msg, void *arg)
{
	struct rr_ctx *ctx = arg;
	(void)msg;

	ctx->err |= mbuf_printf(ctx->mb, "Route: %r\r\n", &hdr->val);

	return ctx->err != 0;
}

/*
 * The part of a dialog that the peer's message decides: remote target,
 * remote tag, route set and To line, built next to the dialog so that a
 * failure leaves the dialog as it was.
 */
struct peer_part {
	struct mbuf *mb;
	struct uri route;
	char *uri;
	char *rtag;
	size_t rpos;
	size_t cpos;
};

static void peer_part_reset(struct peer_part *pp)
{
	pp->mb = mem_deref(pp->mb);
	pp->uri = mem_deref(pp->uri);
	pp->rtag = mem_deref(pp->rtag);
}

static int peer_part_build(struct peer_part *pp, const struct sip_msg *msg,
			   const struct mbuf *from_mb, size_t from_pos)
{
	const struct pl *rtag;
	struct rr_ctx ctx;
	int err;

	memset(pp, 0, sizeof(*pp));

	err = contact_uri(&pp->uri, msg);
	if (err)
		return err;

	rtag = msg->req ? &msg->from.tag : &msg->to.tag;
	err = str_from_pl(&pp->rtag, rtag);
	if (err)
		goto out;

	pp->mb = mbuf_alloc(HDR_BLOCK_SIZE);
	if (!pp->mb) {
		err = ENOMEM;
		goto out;
	}

	/* A response lists the route set in reverse. */
	ctx.mb = pp->mb;
	ctx.err = 0;
	(void)sip_msg_hdr_apply(msg, msg->req, SIP_HDR_RECORD_ROUTE,
				record_route_handler, &ctx);
	if (ctx.err) {
		err = ENOMEM;
		goto out;
	}

	pp->rpos = pp->mb->pos;
	if (mbuf_printf(pp->mb, "To: %r\r\n",
			msg->req ? &msg->from.val : &msg->to.val)) {
		err = ENOMEM;
		goto out;
	}

	pp->cpos = pp->mb->pos;
	if (mbuf_write_mem(pp->mb, from_mb->buf + from_pos,
			   from_mb->end - from_pos)) {
		err = ENOMEM;
		goto out;
	}
	pp->mb->pos = 0;

	err = route_decode(&pp->route, pp->mb, pp->rpos, pp->uri);

out:
	if (err)
		peer_part_reset(pp);

	return err;
}

static void peer_part_apply(struct sip_dialog *dlg, struct peer_part *pp)
{
	mem_deref(dlg->mb);
	mem_deref(dlg->uri);
	mem_deref(dlg->rtag);

	dlg->mb = pp->mb;
	dlg->uri = pp->uri;
	dlg->rtag = pp->rtag;
	dlg->route = pp->route;
	dlg->rpos = pp->rpos;
	dlg->cpos = pp->cpos;

	memset(pp, 0, sizeof(*pp));
}

/* The header block of a new dialog is written: a failure while writing
 * it was a lack of memory, else the first hop is decoded from it. */
static int header_block_close(struct sip_dialog *dlg, int werr)
{
	if (werr)
		return ENOMEM;

	dlg->mb->pos = 0;

	return route_decode(&dlg->route, dlg->mb, dlg->rpos, dlg->uri);
}

/* A new dialog goes to the caller, or away when building it failed. */
static int dialog_handover(struct sip_dialog **dlgp, struct sip_dialog *dlg,
			   int err)
{
	if (err)
		mem_deref(dlg);
	else
		*dlgp = dlg;

	return err;
}

int sip_dialog_alloc(struct sip_dialog **dlgp, const char *uri,
		     const char *to_uri, const char *from_name,
		     const char *from_uri, const char *routev[],
		     uint32_t routec)
{
	struct sip_dialog *dlg;
	uint64_t ltag;
	int err;

	if (!dlgp || !uri || !to_uri || !from_uri)
		return EINVAL;

	if (routec && !routev)
		return EINVAL;

	if (!header_safe(uri) || !header_safe(to_uri) ||
	    !header_safe(from_uri) || (from_name && !header_safe(from_name)))
		return EINVAL;

	for (uint32_t i = 0; i < routec; i++) {
		if (!header_safe(routev[i]))
			return EINVAL;
	}

	dlg = mem_zalloc(sizeof(*dlg), destructor);
	if (!dlg)
		return ENOMEM;

	dlg->hash = hash_fast_str(from_uri);
	dlg->lseq = rand_u16();
	dlg->tp = SIP_TRANSP_NONE;

	err = str_dup(&dlg->uri, uri);
	if (err)
		goto out;

	err = hex64(&dlg->callid, rand_u64());
	ltag = rand_u64();
	err |= hex64(&dlg->ltag, ltag);
	if (err) {
		err = ENOMEM;
		goto out;
	}

	dlg->mb = mbuf_alloc(HDR_BLOCK_SIZE);
	if (!dlg->mb) {
		err = ENOMEM;
		goto out;
	}

	for (uint32_t i = 0; i < routec; i++)
		err |= mbuf_printf(dlg->mb, "Route: <%s;lr>\r\n", routev[i]);

	dlg->rpos = dlg->mb->pos;
	err |= mbuf_printf(dlg->mb, "To: <%s>\r\n", to_uri);

	dlg->cpos = dlg->mb->pos;
	if (from_name) {
		/* The display name is a quoted string. */
		err |= mbuf_write_str(dlg->mb, "From: \"");
		for (const char *s = from_name; *s; s++) {
			if (*s == '"' || *s == '\\')
				err |= mbuf_write_u8(dlg->mb, '\\');
			err |= mbuf_write_u8(dlg->mb, (uint8_t)*s);
		}
		err |= mbuf_write_str(dlg->mb, "\" ");
	}
	else {
		err |= mbuf_write_str(dlg->mb, "From: ");
	}
	err |= mbuf_printf(dlg->mb, "<%s>;tag=%016llx\r\n", from_uri,
			   (unsigned long long)ltag);
	err = header_block_close(dlg, err);

out:
	return dialog_handover(dlgp, dlg, err);
}

int sip_dialog_accept(struct sip_dialog **dlgp, const struct sip_msg *msg)
{
	struct sip_dialog *dlg;
	struct rr_ctx ctx;
	int err;

	if (!dlgp || !msg)
		return EINVAL;

	/* only a request forms a dialog here; a response is the wrong
	 * message, not a missing argument */
	if (!msg->req || !sip_msg_hdr(msg, SIP_HDR_CONTACT) ||
	    !pl_isset(&msg->callid))
		return EBADMSG;

	dlg = mem_zalloc(sizeof(*dlg), destructor);
	if (!dlg)
		return ENOMEM;

	dlg->hash = rand_u32();
	dlg->lseq = rand_u16();
	dlg->rseq = msg->cseq.num;
	dlg->tp = msg->tp;
	dlg->invite_usage = (0 == pl_strcmp(&msg->cseq.met, "INVITE"));

	err = contact_uri(&dlg->uri, msg);
	if (err)
		goto out;

	err = str_from_pl(&dlg->callid, &msg->callid);
	err |= hex64(&dlg->ltag, msg->tag);
	err |= str_from_pl(&dlg->rtag, &msg->from.tag);
	if (err) {
		err = ENOMEM;
		goto out;
	}

	dlg->mb = mbuf_alloc(HDR_BLOCK_SIZE);
	if (!dlg->mb) {
		err = ENOMEM;
		goto out;
	}

	ctx.mb = dlg->mb;
	ctx.err = 0;
	(void)sip_msg_hdr_apply(msg, true, SIP_HDR_RECORD_ROUTE,
				record_route_handler, &ctx);

	dlg->rpos = dlg->mb->pos;
	err = ctx.err;
	err |= mbuf_printf(dlg->mb, "To: %r\r\n", &msg->from.val);

	dlg->cpos = dlg->mb->pos;
	err |= mbuf_printf(dlg->mb, "From: %r;tag=%016llx\r\n", &msg->to.val,
			   (unsigned long long)msg->tag);
	err = header_block_close(dlg, err);

out:
	return dialog_handover(dlgp, dlg, err);
}

int sip_dialog_create(struct sip_dialog *dlg, const struct sip_msg *msg)
{
	struct peer_part pp;
	int err;

	if (!dlg || !msg || dlg->rtag || !dlg->mb)
		return EINVAL;

	err = peer_part_build(&pp, msg, dlg->mb, dlg->cpos);
	if (err)
		return err;

	peer_part_apply(dlg, &pp);

	dlg->rseq = msg->req ? msg->cseq.num : 0;
	dlg->tp = msg->tp;
	dlg->invite_usage = (0 == pl_strcmp(&msg->cseq.met, "INVITE"));

	return 0;
}

int sip_dialog_fork(struct sip_dialog **dlgp, struct sip_dialog *odlg,
		    const struct sip_msg *msg)
{
	struct sip_dialog *dlg;
	struct peer_part pp;
	int err;

	if (!dlgp || !odlg || !odlg->mb || !msg)
		return EINVAL;

	dlg = mem_zalloc(sizeof(*dlg), destructor);
	if (!dlg)
		return ENOMEM;

	err = str_dup(&dlg->callid, odlg->callid);
	err |= str_dup(&dlg->ltag, odlg->ltag);
	if (err) {
		err = ENOMEM;
		goto out;
	}

	err = peer_part_build(&pp, msg, odlg->mb, odlg->cpos);
	if (err)
		goto out;

	peer_part_apply(dlg, &pp);

	dlg->hash = odlg->hash;
	dlg->lseq = odlg->lseq;
	dlg->lseqinv = odlg->lseqinv;
	dlg->rseq = msg->req ? msg->cseq.num : 0;
	dlg->tp = msg->tp;
	dlg->invite_usage = odlg->invite_usage ||
			    (0 == pl_strcmp(&msg->cseq.met, "INVITE"));

out:
	return dialog_handover(dlgp, dlg, err);
}

int sip_dialog_update(struct sip_dialog *dlg, const struct sip_msg *msg)
{
	const struct pl *tag, *toval;
	struct mbuf *mb;
	struct uri route;
	char *uri = NULL, *rtag = NULL;
	size_t cpos;
	int err;

	if (!dlg || !msg || !dlg->mb)
		return EINVAL;

	if (dlg->invite_usage) {
		const struct pl *met = msg->req ? &msg->met : &msg->cseq.met;

		if (pl_strcmp(met, "INVITE") && pl_strcmp(met, "UPDATE"))
			return 0;

		if (!msg->req && (msg->scode < 200 || msg->scode > 299))
			return 0;
	}

	err = contact_uri(&uri, msg);
	if (err)
		return err;

	tag = msg->req ? &msg->from.tag : &msg->to.tag;
	toval = msg->req ? &msg->from.val : &msg->to.val;

	err = str_from_pl(&rtag, tag);
	if (err)
		goto out;

	/* Route lines stay, the To line is the peer's, the From line ours */
	mb = mbuf_alloc(dlg->mb->end + toval->l + 16);
	if (!mb) {
		err = ENOMEM;
		goto out;
	}

	err = mbuf_write_mem(mb, dlg->mb->buf, dlg->rpos);
	err |= mbuf_printf(mb, "To: %r\r\n", toval);
	cpos = mb->pos;
	err |= mbuf_write_mem(mb, dlg->mb->buf + dlg->cpos,
			      dlg->mb->end - dlg->cpos);
	if (err) {
		mem_deref(mb);
		err = ENOMEM;
		goto out;
	}
	mb->pos = 0;

	err = route_decode(&route, mb, dlg->rpos, uri);
	if (err) {
		mem_deref(mb);
		goto out;
	}

	mem_deref(dlg->mb);
	mem_deref(dlg->uri);
	mem_deref(dlg->rtag);
	dlg->mb = mb;
	dlg->uri = uri;
	dlg->rtag = rtag;
	dlg->route = route;
	dlg->cpos = cpos;
	uri = rtag = NULL;

out:
	mem_deref(uri);
	mem_deref(rtag);

	return err;
}

bool sip_dialog_rseq_valid(struct sip_dialog *dlg, const struct sip_msg *msg)
{
	if (!dlg || !msg || !msg->req)
		return false;

	if (msg->cseq.num < dlg->rseq)
		return false;

	dlg->rseq = msg->cseq.num;

	return true;
}

int sip_dialog_encode(struct mbuf *mb, struct sip_dialog *dlg, uint32_t cseq,
		      const char *met)
{
	uint32_t num;
	int err;

	if (!mb || !dlg || !met || !dlg->mb)
		return EINVAL;

	err = mbuf_write_mem(mb, dlg->mb->buf, dlg->mb->end);
	err |= mbuf_printf(mb, "Call-ID: %s\r\n", dlg->callid);

	if (!strcmp(met, "ACK")) {
		num = cseq;
	}
	else {
		if (!strcmp(met, "INVITE"))
			dlg->lseqinv = dlg->lseq;
		num = dlg->lseq++;
	}

	err |= mbuf_printf(mb, "CSeq: %u %s\r\n", num, met);

	return err;
}

const char *sip_dialog_uri(const struct sip_dialog *dlg)
{
	return dlg ? dlg->uri : NULL;
}

const char *sip_dialog_ltag(const struct sip_dialog *dlg)
{
	return dlg ? dlg->ltag : NULL;
}

const char *sip_dialog_rtag(const struct sip_dialog *dlg)
{
	return dlg ? dlg->rtag : NULL;
}

const struct uri *sip_dialog_route(const struct sip_dialog *dlg)
{
	return dlg ? &dlg->route : NULL;
}

uint32_t sip_dialog_hash(const struct sip_dialog *dlg)
{
	return dlg ? dlg->hash : 0;
}

const char *sip_dialog_callid(const struct sip_dialog *dlg)
{
	return dlg ? dlg->callid : NULL;
}

int sip_dialog_set_callid(struct sip_dialog *dlg, const char *callid)
{
	char *s;
	int err;

	if (!dlg || !callid || !header_safe(callid))
		return EINVAL;

	err = str_dup(&s, callid);
	if (err)
		return err;

	mem_deref(dlg->callid);
	dlg->callid = s;

	return 0;
}

void sip_dialog_set_srcport(struct sip_dialog *dlg, uint16_t srcport)
{
	if (dlg)
		dlg->srcport = srcport;
}

uint16_t sip_dialog_srcport(struct sip_dialog *dlg)
{
	return dlg ? (uint16_t)dlg->srcport : 0;
}

uint32_t sip_dialog_lseq(const struct sip_dialog *dlg)
{
	return dlg ? dlg->lseq : 0;
}

uint32_t sip_dialog_lseqinv(const struct sip_dialog *dlg)
{
	return dlg ? dlg->lseqinv : 0;
}

enum sip_transp sip_dialog_tp(const struct sip_dialog *dlg)
{
	return dlg ? dlg->tp : SIP_TRANSP_NONE;
}

bool sip_dialog_established(const struct sip_dialog *dlg)
{
	return dlg && dlg->rtag;
}

bool sip_dialog_cmp(const struct sip_dialog *dlg, const struct sip_msg *msg)
{
	if (!dlg || !msg || !dlg->rtag)
		return false;

	if (pl_strcmp(&msg->callid, dlg->callid))
		return false;

	if (pl_strcmp(msg->req ? &msg->to.tag : &msg->from.tag, dlg->ltag))
		return false;

	if (pl_strcmp(msg->req ? &msg->from.tag : &msg->to.tag, dlg->rtag))
		return false;

	return true;
}

bool sip_dialog_cmp_half(const struct sip_dialog *dlg,
			 const struct sip_msg *msg)
{
	if (!dlg || !msg)
		return false;

	if (pl_strcmp(&msg->callid, dlg->callid))
		return false;

	if (pl_strcmp(msg->req ? &msg->to.tag : &msg->from.tag, dlg->ltag))
		return false;

	return true;
}
