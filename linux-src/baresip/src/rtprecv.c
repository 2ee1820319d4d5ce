/*
 * RTP receiver: the receive side of a media stream between the RTP
 * socket and the media decoder.  It counts every packet, follows the
 * sending source (a new SSRC starts the buffer afresh), gives each packet
 * to the payload-type handler, orders packets in the jitter buffer and
 * hands them on with the number of packets lost in front of them.
 *
 * Runs on the thread of the RTP socket (the event loop).
 */
#include <string.h>
#include "core.h"

enum {
	RTPEXT_MAX = 16
};

struct rtp_receiver {
	char *name;
	struct metric *metric;
	struct jbuf *jbuf; /* NULL when the buffer is off */
	stream_rtp_h *rtph;
	stream_pt_h *pth;
	void *arg;
	rtprecv_rtcp_h *rtcph;
	void *rtcp_arg;
	bool enabled;
	bool ssrc_set;
	uint32_t ssrc;
	bool first;
	bool seq_set;
	uint16_t seq_last; /* last packet handed on */
	struct rtprecv_stat stat;
};

static void destructor(void *arg)
{
	struct rtp_receiver *rx = arg;

	mem_deref(rx->jbuf);
	mem_deref(rx->metric);
	mem_deref(rx->name);
}

int rtprecv_alloc(struct rtp_receiver **rxp, const char *name,
		  enum jbuf_type jbtype, const struct range *jbuf_del,
		  stream_rtp_h *rtph, stream_pt_h *pth, void *arg)
{
	struct rtp_receiver *rx;
	int err;

	if (!rxp || !rtph)
		return EINVAL;

	if (jbtype != JBUF_OFF &&
	    (!jbuf_del || !jbuf_del->min || jbuf_del->min > jbuf_del->max))
		return EINVAL;

	rx = mem_zalloc(sizeof(*rx), destructor);
	if (!rx)
		return ENOMEM;

	err = str_dup(&rx->name, name ? name : "");
	if (err)
		goto out;

	rx->metric = metric_alloc();
	if (!rx->metric) {
		err = ENOMEM;
		goto out;
	}

	if (jbtype != JBUF_OFF) {
		err = jbuf_alloc(&rx->jbuf, jbuf_del->min, jbuf_del->max);
		if (err)
			goto out;
	}

	rx->rtph = rtph;
	rx->pth = pth;
	rx->arg = arg;
	rx->enabled = true;

out:
	if (err)
		mem_deref(rx);
	else
		*rxp = rx;

	return err;
}

static size_t decode_extensions(const struct rtp_header *hdr, struct mbuf *mb,
				struct rtpext *extv)
{
	size_t extc = 0, ext_len, end;

	if (!hdr->ext || !hdr->x.len || hdr->x.type != RTPEXT_TYPE_MAGIC)
		return 0;

	ext_len = (size_t)hdr->x.len * 4;
	if (mb->pos < ext_len)
		return 0;

	/* the RTP decoder has stepped over the extension block already */
	end = mb->pos;
	mb->pos -= ext_len;

	while (mb->pos < end && extc < RTPEXT_MAX) {
		/* padding between elements */
		if (mb->buf[mb->pos] == 0) {
			++mb->pos;
			continue;
		}

		if (rtpext_decode(&extv[extc], mb))
			break;

		++extc;
	}

	mb->pos = end;

	return extc;
}

static void deliver(struct rtp_receiver *rx, const struct rtp_header *hdr,
		    struct mbuf *mb)
{
	struct rtpext extv[RTPEXT_MAX];
	unsigned lostc = 0;
	bool ignore = false;
	size_t extc;

	if (rx->seq_set) {
		uint16_t diff = (uint16_t)(hdr->seq - rx->seq_last);

		/* A packet at or behind the last one handed on can only
		 * pass here without the jitter buffer: drop it, the
		 * decoder has moved on. */
		if (diff == 0 || diff >= 0x8000) {
			++rx->stat.n_dropped;
			return;
		}

		lostc = diff - 1u;
	}

	rx->seq_last = hdr->seq;
	rx->seq_set = true;

	if (lostc) {
		rx->stat.n_lost += lostc;
		metric_add_lost(rx->metric, lostc);
	}

	extc = decode_extensions(hdr, mb, extv);

	rx->rtph(hdr, extv, extc, mb, lostc, &ignore, rx->arg);
}

void rtprecv_decode(struct rtp_receiver *rx, const struct sa *src,
		    struct rtp_header *hdr, struct mbuf *mb)
{
	int err;

	(void)src;

	if (!rx || !hdr || !mb || !rx->enabled)
		return;

	metric_add_packet(rx->metric, mbuf_get_left(mb));
	rx->first = true;

	if (rx->ssrc_set && hdr->ssrc != rx->ssrc) {
		/* a new source has its own sequence and timestamps */
		++rx->stat.n_ssrc_change;
		jbuf_flush(rx->jbuf);
		rx->seq_set = false;
	}
	rx->ssrc = hdr->ssrc;
	rx->ssrc_set = true;

	if (rx->pth && rx->pth(hdr->pt, mb, rx->arg))
		return;

	if (!rx->jbuf) {
		deliver(rx, hdr, mb);
		return;
	}

	err = jbuf_put(rx->jbuf, hdr, mb);
	if (err) {
		/* late or duplicate: already played or already queued */
		++rx->stat.n_dropped;
		return;
	}

	do {
		struct rtp_header h;
		void *mem = NULL;

		err = jbuf_get(rx->jbuf, &h, &mem);
		if (err && err != EAGAIN)
			break;

		if (mem)
			deliver(rx, &h, mem);
		mem_deref(mem);

	} while (err == EAGAIN && rx->enabled);
}

void rtprecv_handler(const struct sa *src, const struct rtp_header *hdr,
		     struct mbuf *mb, void *arg)
{
	struct rtp_receiver *rx = arg;
	struct rtp_header h;

	if (!hdr)
		return;

	h = *hdr;
	rtprecv_decode(rx, src, &h, mb);
}

/* The RTP socket's RTCP handler: RTCP is received on the same thread as
 * RTP and handed to the stream as it comes, also while RTP receive is
 * disabled (the stream still learns that its peer is alive). */
void rtprecv_rtcp_handler(const struct sa *src, struct rtcp_msg *msg, void *arg)
{
	struct rtp_receiver *rx = arg;

	(void)src;

	if (!rx || !msg)
		return;

	++rx->stat.n_rtcp;

	if (rx->rtcph)
		rx->rtcph(msg, rx->rtcp_arg);
}

void rtprecv_set_rtcp_handler(struct rtp_receiver *rx, rtprecv_rtcp_h *rtcph,
			      void *arg)
{
	if (!rx)
		return;

	rx->rtcph = rtcph;
	rx->rtcp_arg = arg;
}

void rtprecv_enable(struct rtp_receiver *rx, bool enable)
{
	if (!rx)
		return;

	rx->enabled = enable;
}

void rtprecv_flush(struct rtp_receiver *rx)
{
	if (!rx)
		return;

	jbuf_flush(rx->jbuf);
	rx->seq_set = false;
}

int rtprecv_get_ssrc(const struct rtp_receiver *rx, uint32_t *ssrc)
{
	if (!rx || !ssrc)
		return EINVAL;

	if (!rx->ssrc_set)
		return ENOENT;

	*ssrc = rx->ssrc;

	return 0;
}

bool rtprecv_first_packet_seen(const struct rtp_receiver *rx)
{
	return rx ? rx->first : false;
}

struct metric *rtprecv_metric(const struct rtp_receiver *rx)
{
	return rx ? rx->metric : NULL;
}

int rtprecv_jbuf_stats(const struct rtp_receiver *rx, struct jbuf_stat *stat)
{
	if (!rx || !stat)
		return EINVAL;

	if (!rx->jbuf)
		return ENOENT;

	return jbuf_stats(rx->jbuf, stat);
}

void rtprecv_stats(const struct rtp_receiver *rx, struct rtprecv_stat *st)
{
	if (!rx || !st)
		return;

	*st = rx->stat;
}

int rtprecv_debug(struct re_printf *pf, const struct rtp_receiver *rx)
{
	if (!rx)
		return 0;

	return re_hprintf(pf,
			  " rx.%s: packets=%u lost=%u dropped=%u"
			  " ssrc_changes=%u\n",
			  rx->name, metric_n_packets(rx->metric),
			  rx->stat.n_lost, rx->stat.n_dropped,
			  rx->stat.n_ssrc_change);
}
