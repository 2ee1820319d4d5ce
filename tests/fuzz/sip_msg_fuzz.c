/*
 * libFuzzer target: SIP message decoding and every header lookup on the
 * result.  Reading each decoded slice lets ASan catch a slice that points
 * outside the received buffer.
 */
#include <string.h>
#include <re.h>

/* Volatile, so the compiler has to keep the stores and therefore the byte reads that feed them. */
static volatile uint32_t sink;

static void touch(const struct pl *pl)
{
	uint32_t h = 0;

	/* A field the message did not carry can have a null pointer, and there is nothing to read
	   then. */
	if (!pl || !pl->p)
		return;

	for (size_t i = 0; i < pl->l; i++)
		h = h * 31 + (uint8_t)pl->p[i];

	sink += h;
}

static void touch_uri(const struct uri *uri)
{
	touch(&uri->scheme);
	touch(&uri->user);
	touch(&uri->password);
	touch(&uri->host);
	touch(&uri->params);
	touch(&uri->headers);
}

/* Tries all four decoders on the value whatever the header's name, so each also meets text meant
   for another. A decoded struct is read only after its decoder returned 0, as it is otherwise
   uninitialised. */
static bool hdr_visit(const struct sip_hdr *hdr, const struct sip_msg *msg,
		      void *arg)
{
	struct sip_addr addr;
	struct sip_via via;
	struct sip_cseq cseq;
	struct sip_rack rack;
	(void)msg;
	(void)arg;

	touch(&hdr->name);
	touch(&hdr->val);

	if (!sip_addr_decode(&addr, &hdr->val)) {
		touch(&addr.dname);
		touch(&addr.params);
		touch_uri(&addr.uri);
	}
	if (!sip_via_decode(&via, &hdr->val)) {
		touch(&via.sentby);
		touch(&via.branch);
		touch(&via.params);
	}
	if (!sip_cseq_decode(&cseq, &hdr->val))
		touch(&cseq.met);
	if (!sip_rack_decode(&rack, &hdr->val))
		touch(&rack.met);

	/* False tells the apply functions to go on to the next matching header; true would end the
	   walk at the first. */
	return false;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const enum sip_hdrid ids[] = {
		SIP_HDR_VIA,	 SIP_HDR_CONTACT,   SIP_HDR_TO,
		SIP_HDR_FROM,	 SIP_HDR_ROUTE,	    SIP_HDR_RECORD_ROUTE,
		SIP_HDR_CSEQ,	 SIP_HDR_SUPPORTED, SIP_HDR_ALLOW,
		SIP_HDR_SUBJECT,
	};
	struct sip_msg *msg = NULL;
	struct mbuf *mb;
	struct le *le;

	/* Sized to the input, so a read past the datagram also leaves the allocation and ASan sees it;
	   empty input still gets one byte. */
	mb = mbuf_alloc(size ? size : 1);
	if (!mb)
		return 0;

	(void)mbuf_write_mem(mb, data, size);
	/* Writing moved the position to the end, and decoding starts at the position. */
	mb->pos = 0;

	if (0 == sip_msg_decode(&msg, mb)) {
		touch(&msg->ver);
		touch(&msg->met);
		touch(&msg->ruri);
		touch(&msg->reason);
		touch(&msg->via.sentby);
		touch(&msg->via.branch);
		touch(&msg->to.val);
		touch(&msg->to.tag);
		touch(&msg->from.val);
		touch(&msg->from.tag);
		touch(&msg->cseq.met);
		touch(&msg->rack.met);
		touch(&msg->callid);
		touch(&msg->clen);
		touch_uri(&msg->uri);

		/* Visits the whole header list directly first; the lookups by id and by name below then
		   reach headers through the library's own search. */
		for (le = list_head(&msg->hdrl); le; le = le->next)
			(void)hdr_visit(le->data, msg, NULL);

		for (size_t i = 0; i < sizeof(ids) / sizeof(ids[0]); i++) {
			sink += sip_msg_hdr_count(msg, ids[i]);
			(void)sip_msg_hdr_apply(msg, false, ids[i], hdr_visit,
						NULL);
			(void)sip_msg_hdr_has_value(msg, ids[i], "x");
		}

		sink += sip_msg_xhdr_count(msg, "X-Test");
		(void)sip_msg_xhdr_apply(msg, false, "Contact", hdr_visit,
					 NULL);

		/* Decoding leaves the position after the headers, so this counts the body bytes. */
		sink += (uint32_t)mbuf_get_left(mb);
		/* The message's slices point into mb, so it is released before the buffer. */
		mem_deref(msg);
	}

	mem_deref(mb);

	return 0;
}
