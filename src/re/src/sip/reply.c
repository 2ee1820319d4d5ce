/*
 * Stateless and transaction replies.
 *
 * A response copies Via, To, From, Call-ID and CSeq (and on request
 * Record-Route) from the request in their received order, so that the
 * peer can match it; everything else of the request is left out.
 */
#include <string.h>
#include "sip.h"

/* Builds a SIP response as text in one buffer and sends it where the request's source, Via and
   transport point. The public reply functions all end in vreplyf, which writes the status line,
   the copied headers, an optional Server line and the caller's tail, then sends through a
   transaction or directly. Whether the top Via has rport is found while copying headers, and
   steers both that Via and the destination port. */
static bool via_has_rport(const struct sip_msg *msg)
{
	return sip_param_find(&msg->via.params, "rport", NULL, NULL);
}

/* Starts from the packet's source. For UDP a usable maddr wins, then rport keeps the source port,
   else the Via's port is used; TCP and TLS take the Via's port whatever rport says. */
void sip_reply_addr(struct sa *addr, const struct sip_msg *msg, bool rport)
{
	uint16_t port;
	struct pl maddr;

	if (!addr || !msg)
		return;

	port = sa_port(&msg->via.addr);
	*addr = msg->src;

	switch (msg->tp) {
	case SIP_TRANSP_UDP:
		if (sip_param_find(&msg->via.params, "maddr", NULL, &maddr)) {
			struct sa sa;

			/* Only an address literal can be used here; a name
			 * would need a lookup, so it falls back to the
			 * source. */
			if (0 ==
			    sa_set(&sa, &maddr, sip_tp_port(msg->tp, port))) {
				*addr = sa;
				break;
			}
		}

		if (rport)
			break;

		sa_set_port(addr, sip_tp_port(msg->tp, port));
		break;

	case SIP_TRANSP_TCP:
	case SIP_TRANSP_TLS:
		sa_set_port(addr, sip_tp_port(msg->tp, port));
		break;

	default:
		break;
	}
}

/* Writes the top Via with "rport"/"received" filled in. */
static int print_top_via(struct mbuf *mb, const struct sip_hdr *hdr,
			 const struct sip_msg *msg, bool rport)
{
	int err;

	if (rport) {
		struct pl span, before, after;

		err = mbuf_printf(mb, "%r: ", &hdr->name);

		/* The old rport is cut out so that the filled-in one below does not repeat it. The pointer
		   arithmetic needs the span to lie inside this header's value; otherwise the value is
		   copied whole. */
		if (sip_param_find(&msg->via.params, "rport", &span, NULL) &&
		    span.p >= hdr->val.p &&
		    span.p + span.l <= hdr->val.p + hdr->val.l) {
			sip_pl_set(&before, hdr->val.p,
				   (size_t)(span.p - hdr->val.p));
			sip_pl_set(&after, span.p + span.l,
				   (size_t)(hdr->val.p + hdr->val.l - span.p -
					    span.l));

			err |= mbuf_write_pl(mb, &before);
			err |= mbuf_write_pl(mb, &after);
		}
		else {
			err |= mbuf_write_pl(mb, &hdr->val);
		}

		err |= mbuf_printf(mb, ";rport=%u;received=%j\r\n",
				   sa_port(&msg->src), &msg->src);
		return err;
	}

	err = mbuf_printf(mb, "%r: %r", &hdr->name, &hdr->val);

	/* Only addresses are compared, so a sender that differs from its Via just in port gets no
	   received parameter. */
	if (!sa_cmp(&msg->src, &msg->via.addr, SA_ADDR))
		err |= mbuf_printf(mb, ";received=%j", &msg->src);

	err |= mbuf_write_str(mb, "\r\n");

	return err;
}

static int vreplyf(struct sip_strans **stp, struct mbuf **mbp, bool trans,
		   struct sip *sip, const struct sip_msg *msg, bool rec_route,
		   uint16_t scode, const char *reason, const char *fmt,
		   va_list ap)
{
	bool rport = false, first_via = true;
	struct mbuf *mb;
	struct sa dst;
	struct le *le;
	int err;

	if (!sip || !msg || !reason)
		return EINVAL;

	/* An ACK gets no response. This counts as success, but *stp and *mbp stay untouched, so 0 does
	   not prove that a buffer was returned. */
	if (!pl_strcmp(&msg->met, "ACK"))
		return 0;

	mb = mbuf_alloc(1024);
	if (!mb) {
		err = ENOMEM;
		goto out;
	}

	err = mbuf_printf(mb, "SIP/2.0 %u %s\r\n", scode, reason);

	for (le = list_head(&msg->hdrl); le && !err; le = le->next) {
		const struct sip_hdr *hdr = le->data;

		switch (hdr->id) {
		case SIP_HDR_VIA:
			if (!first_via) {
				err = mbuf_printf(mb, "%r: %r\r\n", &hdr->name,
						  &hdr->val);
				break;
			}
			first_via = false;
			rport = via_has_rport(msg);
			err = print_top_via(mb, hdr, msg, rport);
			break;

		case SIP_HDR_TO:
			err = mbuf_printf(mb, "%r: %r", &hdr->name, &hdr->val);
			/* A 100 adds no tag, while a 180 or 200 adds one if the request's To has none. Taking
			   it from the message gives repeated replies to it the same tag. */
			if (!pl_isset(&msg->to.tag) && scode > 100)
				err |= mbuf_printf(mb, ";tag=%016llx",
						   msg->tag);
			err |= mbuf_write_str(mb, "\r\n");
			break;

		case SIP_HDR_RECORD_ROUTE:
			if (!rec_route)
				break;
			/* fall through */

		case SIP_HDR_FROM:
		case SIP_HDR_CALL_ID:
		case SIP_HDR_CSEQ:
			err = mbuf_printf(mb, "%r: %r\r\n", &hdr->name,
					  &hdr->val);
			break;

		default:
			break;
		}
	}

	if (!err && sip->software)
		err = mbuf_printf(mb, "Server: %s\r\n", sip->software);

	if (!err) {
		/* The caller's format must supply the remaining headers, the empty line and any body,
		   since nothing is written after it. */
		if (fmt)
			err = mbuf_vprintf(mb, fmt, ap);
		else
			err = mbuf_write_str(mb, "Content-Length: 0\r\n\r\n");
	}

	if (err)
		goto out;

	mb->pos = 0;

	sip_reply_addr(&dst, msg, rport);

	if (trans)
		err = sip_strans_reply(stp, sip, msg, &dst, scode, mb);
	else
		err = sip_send(sip, msg->sock, msg->tp, &dst, mb);

out:
	/* A failure here also costs the caller its transaction: the reference is dropped and the
	   pointer cleared. */
	if (err && stp)
		*stp = mem_deref(*stp);

	/* On success the buffer reference passes to a caller that asked for it; otherwise it is
	   released here. */
	if (!err && mbp)
		*mbp = mb;
	else
		mem_deref(mb);

	return err;
}

int sip_treplyf(struct sip_strans **stp, struct mbuf **mbp, struct sip *sip,
		const struct sip_msg *msg, bool rec_route, uint16_t scode,
		const char *reason, const char *fmt, ...)
{
	va_list ap;
	int err;

	va_start(ap, fmt);
	err = vreplyf(stp, mbp, true, sip, msg, rec_route, scode, reason, fmt,
		      ap);
	va_end(ap);

	return err;
}

int sip_treply(struct sip_strans **stp, struct sip *sip,
	       const struct sip_msg *msg, uint16_t scode, const char *reason)
{
	return sip_treplyf(stp, NULL, sip, msg, false, scode, reason, NULL);
}

int sip_replyf(struct sip *sip, const struct sip_msg *msg, uint16_t scode,
	       const char *reason, const char *fmt, ...)
{
	va_list ap;
	int err;

	va_start(ap, fmt);
	err = vreplyf(NULL, NULL, false, sip, msg, false, scode, reason, fmt,
		      ap);
	va_end(ap);

	return err;
}

int sip_reply(struct sip *sip, const struct sip_msg *msg, uint16_t scode,
	      const char *reason)
{
	return sip_replyf(sip, msg, scode, reason, NULL);
}
