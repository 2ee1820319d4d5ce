/*
 * Media stream: one RTP/RTCP socket pair, its SDP media line, the RTP
 * receiver in front of the media object and the send path that the
 * media object's transmit thread uses.
 *
 * Everything but stream_send() runs on the thread of the event loop.
 * stream_send() is called from the audio transmit thread: it reads the
 * hold flags as atomics and the remote address and payload type under
 * the stream's mutex.
 */
#include <stdatomic.h>
#include <string.h>
#include "core.h"

enum {
	STREAM_RXSZ = 8192,
	SOCKBUF_AUDIO = 65536,
	SOCKBUF_VIDEO = 524288,
	RTP_CHECK_FIRST_MS = 10,
	RTP_CHECK_INTERVAL_MS = 1000,
	/* One hour in milliseconds. A longer gap between packets is taken for a jump of the clock and
	   not for lost media. */
	RTP_GAP_RESET_MS = 3600 * 1000,
	PINHOLE_FIRST_MS = 10,
	/* Limits the doubling of the pinhole interval: 10 ms shifted left by 6 is 640 ms. */
	PINHOLE_MAX_SHIFT = 6,
	RXSTART_DELAY_MS = 1,
	/* The one-byte form of RTP header extensions has ids 1 to 14; 0 is padding and 15 is reserved. */
	EXTMAP_ID_MAX = 14,
};

/* The stream owns its sockets, receiver, media line, transmit metric, and the per-media NAT and
   encryption state. Fields that both threads touch are either atomics or guarded by mtx; a new
   field read in stream_send() needs one of the two. */
struct stream {
	struct le le; /* in the owner's stream list */
	struct config_avt cfg;
	enum media_type type;
	bool offerer;
	char *cname;
	char *mid;
	char *rmid;

	struct sdp_media *sdp;
	struct rtp_sock *rtp;
	struct rtp_receiver *rx;
	struct metric *metric_tx;

	/* The mnat, menc and mencs pointers are borrowed: the destructor does not release them, so
	   they must outlive the stream. The mns and mes objects made through them are owned. */
	const struct mnat *mnat;
	struct mnat_media *mns;
	bool mnat_connected;
	const struct menc *menc;
	struct menc_sess *mencs;
	struct menc_media *mes;
	bool secure;

	pthread_mutex_t mtx; /* raddr_rtp, raddr_rtcp, pt_enc */
	struct sa raddr_rtp;
	struct sa raddr_rtcp;
	int pt_enc;

	atomic_bool tx_enabled;
	atomic_bool hold;
	atomic_bool product_hold_source;
	atomic_bool terminated;
	bool rx_enabled;
	/* Kept apart from the direction in the media line, which hold changes, so that resuming can
	   restore it. */
	enum sdp_dir ldir; /* wanted local direction, hold aside */

	bool ssrc_set; /* the remote SSRC announced in its SDP */
	uint32_t ssrc_sdp;
	bool rtcp_mux;	/* both sides multiplex RTCP */
	bool lrtcp_mux; /* our media line offers or accepts it */
	bool rtp_estab;
	bool pinhole;
	unsigned pinhole_n;
	uint8_t extmap_counter;

	uint32_t rtp_timeout; /* [ms], 0 = off */
	uint64_t ts_last;     /* latest RTP packet [ms], tmr_jiffies() */
	/* Stays false until the first accepted packet; before that the RTP timeout does not count. */
	bool rtp_seen;
	struct tmr tmr_rtp;
	struct tmr tmr_rxstart;
	struct tmr tmr_pinhole;

	struct rtcp_stats rtcp_stats;

	stream_rtp_h *rtph;
	stream_pt_h *pth;
	void *arg;

	/* These four handlers are optional and get sess_arg, whereas the receiver calls the media
	   object's handlers with arg. */
	stream_mnatconn_h *mnatconnh;
	stream_rtpestab_h *rtpestabh;
	stream_rtcp_h *rtcph;
	stream_error_h *errorh;
	void *sess_arg;
};

static void destructor(void *arg)
{
	struct stream *s = arg;

	/* The timer handlers hold a plain pointer to the stream, so the timers have to stop before
	   anything is released. */
	tmr_cancel(&s->tmr_rtp);
	tmr_cancel(&s->tmr_rxstart);
	tmr_cancel(&s->tmr_pinhole);
	list_unlink(&s->le);

	/* Encryption and NAT state were set up on the RTP sockets, so they go while the sockets still
	   exist. After a failed stream_alloc() some of these pointers are still NULL, which
	   mem_deref() accepts. */
	mem_deref(s->mes);
	mem_deref(s->mns);
	mem_deref(s->rtp); /* closes the sockets first: no more receive */
	mem_deref(s->rx);
	mem_deref(s->metric_tx);
	mem_deref(s->sdp);
	mem_deref(s->cname);
	mem_deref(s->mid);
	mem_deref(s->rmid);
	pthread_mutex_destroy(&s->mtx);
}

const char *media_kind_name(enum media_type type)
{
	switch (type) {
	case MEDIA_AUDIO:
		return "audio";
	case MEDIA_VIDEO:
		return "video";
	default:
		return "???";
	}
}

static void rtp_recv(const struct sa *src, const struct rtp_header *hdr,
		     struct mbuf *mb, void *arg)
{
	struct stream *s = arg;
	bool first;

	/* Packets refused here neither refresh the timeout clock nor count as established media.
	   During the short start delay for audio rx_enabled is already true, so a packet does both
	   although the receiver still discards it. */
	if (!s->rx_enabled || atomic_load(&s->terminated))
		return;

	s->ts_last = tmr_jiffies();
	s->rtp_seen = true;

	/* The flag is set before the handler is called and is not cleared again, so the session hears
	   of established RTP once per stream. */
	first = !s->rtp_estab;
	s->rtp_estab = true;

	rtprecv_handler(src, hdr, mb, s->rx);

	/* last: the handler may release the stream */
	if (first && s->rtpestabh)
		s->rtpestabh(s, s->sess_arg);
}

static void rtcp_recv(const struct sa *src, struct rtcp_msg *msg, void *arg)
{
	struct stream *s = arg;

	(void)src;

	/* RTCP passes even when receive is disabled, as on a send-only stream; only termination stops
	   it. */
	if (atomic_load(&s->terminated))
		return;

	stream_process_rtcp(s, msg);
}

static void mnat_connected_handler(const struct sa *raddr1,
				   const struct sa *raddr2, void *arg)
{
	stream_mnat_connected(arg, raddr1, raddr2);
}

/* Writes a value such as "305419896 cname:abc", the form whose leading number decode_ssrc() reads
   from the peer's description. */
static int add_ssrc_attr(struct stream *s)
{
	return sdp_media_set_lattr(s->sdp, true, "ssrc", "%u cname:%s",
				   rtp_sess_ssrc(s->rtp), s->cname);
}

int stream_alloc(struct stream **sp, struct list *streaml,
		 const struct stream_param *prm, const struct config_avt *cfg,
		 struct sdp_session *sdp_sess, enum media_type type,
		 const struct mnat *mnat, struct mnat_sess *mnat_sess,
		 const struct menc *menc, struct menc_sess *menc_sess,
		 bool offerer, stream_rtp_h *rtph, stream_pt_h *pth, void *arg)
{
	const struct config_avt *acfg;
	struct stream *s;
	struct sa laddr, rtcp_laddr;
	int af;
	int err;

	if (!sp || !prm || !cfg || !sdp_sess || !rtph)
		return EINVAL;

	s = mem_zalloc(sizeof(*s), destructor);
	if (!s)
		return ENOMEM;

	/* Comes before the first step that can fail, since the destructor destroys the mutex on every
	   error path. */
	pthread_mutex_init(&s->mtx, NULL);
	s->cfg = *cfg;
	s->type = type;
	s->offerer = offerer;
	s->rtph = rtph;
	s->pth = pth;
	s->arg = arg;
	/* Minus one stands for no payload type yet. Zero would not do, as it is a valid RTP payload
	   type (PCMU). */
	s->pt_enc = -1;
	s->ldir = SDP_SENDRECV;
	s->mnat = mnat;
	s->menc = menc;
	s->mencs = menc_sess;
	atomic_init(&s->tx_enabled, false);
	atomic_init(&s->hold, false);
	atomic_init(&s->product_hold_source, false);
	atomic_init(&s->terminated, false);
	tmr_init(&s->tmr_rtp);
	tmr_init(&s->tmr_rxstart);
	tmr_init(&s->tmr_pinhole);

	err = str_dup(&s->cname, prm->cname ? prm->cname : "");
	if (err)
		goto out;

	s->metric_tx = metric_alloc();
	if (!s->metric_tx) {
		err = ENOMEM;
		goto out;
	}

	acfg = cfg;
	err = rtprecv_alloc(&s->rx, media_kind_name(type),
			    type == MEDIA_AUDIO ? acfg->audio.jbtype
						: acfg->video.jbtype,
			    type == MEDIA_AUDIO ? &acfg->audio.jbuf_del
						: &acfg->video.jbuf_del,
			    rtph, pth, arg);
	if (err)
		goto out;

	/* receive starts when the media line allows it */
	rtprecv_enable(s->rx, false);

	af = prm->af ? prm->af : AF_INET;
	sa_init(&laddr, af);
	err = rtp_listen(&s->rtp, IPPROTO_UDP, &laddr, cfg->rtp_ports.min,
			 cfg->rtp_ports.max, true, rtp_recv, rtcp_recv, s);
	if (err)
		goto out;

	udp_rxsz_set(rtp_sock(s->rtp), STREAM_RXSZ);
	(void)udp_sockbuf_set(rtp_sock(s->rtp), type == MEDIA_AUDIO
							? SOCKBUF_AUDIO
							: SOCKBUF_VIDEO);
	if (cfg->rtp_tos)
		(void)udp_settos(rtp_sock(s->rtp), cfg->rtp_tos);

	/* The sockets must be open by now, because the media line carries the port they were given. An
	   encryption that names its own transport profile replaces the plain one. */
	err = sdp_media_add(&s->sdp, sdp_sess, media_kind_name(type),
			    sa_port(rtp_local(s->rtp)),
			    (menc && menc->sdp_proto) ? menc->sdp_proto
						      : "RTP/AVP");
	if (err)
		goto out;

	if (!udp_local_get(rtcp_sock(s->rtp), &rtcp_laddr))
		sdp_media_set_lport_rtcp(s->sdp, sa_port(&rtcp_laddr));

	/* Only an offerer can state its wishes now. The answering side waits for stream_update(),
	   which adds the rtcp-rsize and rtcp-mux attributes when the offer has them. */
	if (offerer) {
		err = sdp_media_set_lattr(s->sdp, true, "rtcp-rsize", NULL);
		err |= add_ssrc_attr(s);
		if (cfg->rtcp_mux && prm->rtcp_mux) {
			err |= sdp_media_set_lattr(s->sdp, true, "rtcp-mux",
						   NULL);
			s->lrtcp_mux = true;
		}
		/* The number of streams already in the list serves as the id: "0" for the first and "1"
		   for the second. This works because the stream itself is appended only at the end of the
		   function. */
		err |= re_sdprintf(&s->mid, "%u", list_count(streaml));
		if (!err)
			err = sdp_media_set_lattr(s->sdp, true, "mid", "%s",
						  s->mid);
		if (err)
			goto out;
	}

	/* Needs both the sockets and the media line, so it follows them; a failure here releases the
	   whole stream. */
	if (mnat && mnat->mediah) {
		err = mnat->mediah(&s->mns, mnat_sess, rtp_sock(s->rtp),
				   rtcp_sock(s->rtp), s->sdp,
				   mnat_connected_handler, s);
		if (err)
			goto out;
	}

	if (streaml)
		list_append(streaml, &s->le, s);

out:
	if (err)
		mem_deref(s);
	else
		*sp = s;

	return err;
}

int stream_set_session_handlers(struct stream *strm,
				stream_mnatconn_h *mnatconnh,
				stream_rtpestab_h *rtpestabh,
				stream_rtcp_h *rtcph, stream_error_h *errorh,
				void *arg)
{
	if (!strm)
		return EINVAL;

	strm->mnatconnh = mnatconnh;
	strm->rtpestabh = rtpestabh;
	strm->rtcph = rtcph;
	strm->errorh = errorh;
	strm->sess_arg = arg;

	return 0;
}

/* The first token of the remote "ssrc" attribute, a decimal number. */
static bool decode_ssrc(const char *attr, uint32_t *ssrc)
{
	struct pl num;

	if (!attr || re_regex(attr, strlen(attr), "[0-9]+", &num))
		return false;

	/* The pattern may match anywhere in the text, so the digits must start at its first character.
	   Ten digits are enough for 4294967295, and the limit keeps the 64-bit conversion from
	   overflowing. */
	if (num.p != attr || num.l > 10)
		return false;

	uint64_t v = pl_u64(&num);
	/* Ten digits can still exceed 32 bits: 4294967296 passes the length check and is refused here. */
	if (v > UINT32_MAX)
		return false;

	*ssrc = (uint32_t)v;

	return true;
}

/* Applies a negotiated description and may run again for each new one. The order matters: the
   remote address is stored first, because both the encryption start and the readiness check in
   stream_enable_tx() read it. */
void stream_update(struct stream *s)
{
	const struct sdp_format *fmt;
	const char *attr;
	struct sa raddr_rtp, raddr_rtcp;
	bool take_addr;

	if (!s)
		return;

	fmt = sdp_media_rformat(s->sdp, NULL);

	s->ssrc_set =
		decode_ssrc(sdp_media_rattr(s->sdp, "ssrc"), &s->ssrc_sdp);

	if (!s->offerer) {
		if (sdp_media_rattr(s->sdp, "rtcp-rsize"))
			(void)sdp_media_set_lattr(s->sdp, true, "rtcp-rsize",
						  NULL);
		if (s->cfg.rtcp_mux && sdp_media_rattr(s->sdp, "rtcp-mux") &&
		    !sdp_media_set_lattr(s->sdp, true, "rtcp-mux", NULL))
			s->lrtcp_mux = true;
	}

	/* Multiplexing needs both sides: our line must offer or accept it, and the peer's must carry
	   the attribute. From then on RTCP shares the RTP address. */
	if (s->lrtcp_mux && sdp_media_rattr(s->sdp, "rtcp-mux")) {
		s->rtcp_mux = true;
		rtcp_enable_mux(s->rtp, true);
	}

	attr = sdp_media_rattr(s->sdp, "mid");
	if (attr) {
		s->rmid = mem_deref(s->rmid);
		(void)str_dup(&s->rmid, attr);
	}

	/* a media NAT that waits for connectivity has given the address */
	take_addr = !(s->mnat && s->mnat->wait_connected && s->mnat_connected);

	/* The addresses are gathered in locals first, so the mutex is held only for the copy and the
	   transmit thread never sees a half-written address. */
	sa_cpy(&raddr_rtp, sdp_media_raddr(s->sdp));
	sdp_media_raddr_rtcp(s->sdp, &raddr_rtcp);

	pthread_mutex_lock(&s->mtx);
	/* Without a usable remote format this becomes -1, and stream_send() then drops packets that
	   bring no payload type of their own. */
	s->pt_enc = fmt ? fmt->pt : -1;
	if (take_addr) {
		s->raddr_rtp = raddr_rtp;
		s->raddr_rtcp = s->rtcp_mux ? raddr_rtp : raddr_rtcp;
	}
	pthread_mutex_unlock(&s->mtx);

	/* The check on mes keeps a later update from starting the encryption a second time. */
	if (s->menc && s->menc->mediah && !s->mes)
		(void)stream_start_mediaenc(s);

	(void)stream_enable(s, true);

	if (s->pinhole)
		(void)stream_open_natpinhole(s);
}

void stream_update_encoder(struct stream *s, int pt_enc)
{
	if (!s)
		return;

	pthread_mutex_lock(&s->mtx);
	/* A negative value leaves the negotiated payload type in place. */
	if (pt_enc >= 0)
		s->pt_enc = pt_enc;
	pthread_mutex_unlock(&s->mtx);
}

bool stream_is_ready(const struct stream *strm)
{
	/* The const is cast away only to lock the mutex; the stream's state is not changed. */
	struct stream *s = (struct stream *)strm;
	bool raddr;

	if (!s)
		return false;

	/* A NAT or encryption method blocks the stream only if it asks to be waited for; others may
	   finish while media already flows. */
	if (s->mnat && s->mnat->wait_connected && !s->mnat_connected)
		return false;

	if (s->menc && s->menc->wait_secure && !s->secure)
		return false;

	pthread_mutex_lock(&s->mtx);
	raddr = sa_isset(&s->raddr_rtp, SA_ALL);
	pthread_mutex_unlock(&s->mtx);

	if (!raddr)
		return false;

	if (sdp_media_dir(s->sdp) == SDP_INACTIVE)
		return false;

	return !atomic_load(&s->terminated);
}

int stream_enable_tx(struct stream *strm, bool enable)
{
	enum sdp_dir ldir;

	if (!strm)
		return EINVAL;

	/* Switching off has no conditions, so it also works on a stream that is not ready or already
	   terminated. */
	if (!enable) {
		atomic_store(&strm->tx_enabled, false);
		return 0;
	}

	/* EAGAIN marks a passing state, such as a missing address or NAT connection; a later call can
	   succeed. */
	if (!stream_is_ready(strm))
		return EAGAIN;

	/* A local direction of sendonly passes, and that is what a held sendrecv stream has. Transmit
	   can therefore stay enabled during hold, and stream_send() does the muting. */
	ldir = sdp_media_ldir(strm->sdp);
	if (!(sdp_media_rdir(strm->sdp) & SDP_SENDONLY) ||
	    ldir == SDP_RECVONLY || ldir == SDP_INACTIVE)
		return ENOTSUP;

	atomic_store(&strm->tx_enabled, true);

	return 0;
}

static void rxstart_handler(void *arg)
{
	struct stream *s = arg;

	/* Checked again when the timer fires, so a receiver that has been switched off meanwhile is
	   not started. */
	if (s->rx_enabled)
		rtprecv_enable(s->rx, true);
}

int stream_enable_rx(struct stream *strm, bool enable)
{
	if (!strm)
		return EINVAL;

	if (!enable) {
		strm->rx_enabled = false;
		/* Without this a delayed start could still be pending after receive was switched off. */
		tmr_cancel(&strm->tmr_rxstart);
		rtprecv_enable(strm->rx, false);
		return 0;
	}

	if (!(sdp_media_dir(strm->sdp) & SDP_RECVONLY))
		return ENOTSUP;

	/* Repeated updates of a running stream end here and do not restart the delay timer. */
	if (strm->rx_enabled)
		return 0;

	strm->rx_enabled = true;

	/* An audio receiver on the loop's thread starts from the loop,
	 * after the caller has finished setting the audio object up that
	 * its packets go to; any other receiver starts now. */
	if (strm->type == MEDIA_AUDIO &&
	    strm->cfg.rxmode == RECEIVE_MODE_MAIN && !strm->cfg.bundle)
		tmr_start(&strm->tmr_rxstart, RXSTART_DELAY_MS, rxstart_handler,
			  strm);
	else
		rtprecv_enable(strm->rx, true);

	return 0;
}

int stream_enable(struct stream *strm, bool enable)
{
	int err;

	if (!strm)
		return EINVAL;

	/* Both halves run even if the first one fails. The codes are ORed, so only zero or non-zero is
	   meaningful: on Linux EAGAIN (11) and ENOTSUP (95) combine to 95. */
	err = stream_enable_tx(strm, enable);
	err |= stream_enable_rx(strm, enable);

	return err;
}

bool stream_tx_enabled(const struct stream *strm)
{
	return strm ? atomic_load(&strm->tx_enabled) : false;
}

bool stream_rx_enabled(const struct stream *strm)
{
	return strm ? strm->rx_enabled : false;
}

bool stream_terminated(const struct stream *strm)
{
	return strm ? atomic_load(&strm->terminated) : false;
}

/* Called for each outgoing packet. A packet that may not go out now is dropped with result 0, so
   the transmit thread sees an error only when rtp_send() itself fails. */
int stream_send(struct stream *s, bool ext, bool marker, int pt, uint32_t ts,
		struct mbuf *mb)
{
	int err = 0;

	if (!s)
		return EINVAL;

	if (!atomic_load(&s->tx_enabled))
		return 0;

	/* The second flag lets packets through during hold, for a source that is meant to be heard by
	   the held peer. */
	if (atomic_load(&s->hold) && !atomic_load(&s->product_hold_source))
		return 0;

	pthread_mutex_lock(&s->mtx);

	if (pt < 0)
		pt = s->pt_enc;

	if (pt < 0 || !sa_isset(&s->raddr_rtp, SA_ALL))
		goto out;

	/* Counted before sending, so a failed packet appears both in the packet count and in the error
	   count. */
	metric_add_packet(s->metric_tx, mbuf_get_left(mb));

	/* Sent with the mutex held: the address cannot change meanwhile, and pinhole_handler() cannot
	   send on the same socket in between. */
	err = rtp_send(s->rtp, &s->raddr_rtp, ext, marker, (uint8_t)pt, ts, mb);
	if (err)
		metric_inc_err(s->metric_tx);

out:
	pthread_mutex_unlock(&s->mtx);

	return err;
}

void stream_product_hold_source(struct stream *strm, bool enabled)
{
	if (!strm)
		return;

	atomic_store(&strm->product_hold_source, enabled);
}

bool stream_product_hold_source_enabled(const struct stream *strm)
{
	return strm ? atomic_load(&strm->product_hold_source) : false;
}

bool stream_is_on_hold(const struct stream *strm)
{
	return strm ? atomic_load(&strm->hold) : false;
}

/* Takes the receiving half out of a direction; sendonly and inactive have none and stay as they
   are. */
static enum sdp_dir held_dir(enum sdp_dir dir)
{
	switch (dir) {
	case SDP_RECVONLY:
		return SDP_INACTIVE;
	case SDP_SENDRECV:
		return SDP_SENDONLY;
	default:
		return dir;
	}
}

void stream_hold(struct stream *s, bool hold)
{
	if (!s)
		return;

	atomic_store(&s->hold, hold);
	/* The wanted direction is left untouched: sendrecv goes out as sendonly during hold and
	   returns to sendrecv on resume. */
	sdp_media_set_ldir(s->sdp, hold ? held_dir(s->ldir) : s->ldir);
	/* Drops packets queued before the change. The receiver also forgets its last sequence number,
	   so the gap is not counted as loss. */
	stream_flush(s);
}

void stream_set_ldir(struct stream *s, enum sdp_dir dir)
{
	if (!s)
		return;

	/* During hold the new direction is remembered in full but enters the media line in its held
	   form; stream_hold() applies the rest on resume. */
	s->ldir = dir;
	sdp_media_set_ldir(s->sdp, atomic_load(&s->hold) ? held_dir(dir) : dir);
}

enum sdp_dir stream_ldir(const struct stream *s)
{
	return s ? sdp_media_ldir(s->sdp) : SDP_INACTIVE;
}

void stream_flush(struct stream *s)
{
	if (!s)
		return;

	rtprecv_flush(s->rx);
}

void stream_set_srate(struct stream *s, uint32_t srate_tx, uint32_t srate_rx)
{
	if (!s)
		return;

	rtcp_set_srate(s->rtp, srate_tx, srate_rx);
}

/*
 * RTP timeout
 */

static void check_rtp_handler(void *arg)
{
	struct stream *s = arg;
	uint64_t now = tmr_jiffies();
	uint64_t diff;

	/* Started again before the checks, so that each early return below keeps the supervision
	   going. */
	tmr_start(&s->tmr_rtp, RTP_CHECK_INTERVAL_MS, check_rtp_handler, s);

	/* only a call that both sends and receives expects RTP */
	if (sdp_media_dir(s->sdp) != SDP_SENDRECV || !s->rtp_seen)
		return;

	diff = now - s->ts_last;

	/* after a suspended machine, start counting again */
	if (diff > RTP_GAP_RESET_MS) {
		/* Moving the reference to now gives the peer a full timeout period to be heard again. */
		s->ts_last = now;
		return;
	}

	/* With a timeout of 30000 ms and a check every second, the error comes about 30 to 31 seconds
	   after the last packet. */
	if (diff < s->rtp_timeout)
		return;

	/* The receiver is stopped but kept: the call ends on this error,
	 * and its last statistics, taken as it ends, read the receive
	 * counters from it; released, they would read zero for exactly
	 * the calls whose media stopped. */
	tmr_cancel(&s->tmr_rtp);
	/* Set before the stream is disabled. From here on stream_is_ready() is false, so a later
	   stream_update() cannot switch transmit on again. */
	atomic_store(&s->terminated, true);
	(void)stream_enable(s, false);

	/* The last step, as the session may end the call in this handler; nothing may use the stream
	   after it. */
	if (s->errorh)
		s->errorh(s, ETIMEDOUT, s->sess_arg);
}

void stream_enable_rtp_timeout(struct stream *strm, uint32_t timeout_ms)
{
	if (!strm)
		return;

	if (!sdp_media_has_media(strm->sdp))
		return;

	/* Zero turns supervision off. A new value restarts the timer but keeps the time of the last
	   packet. */
	strm->rtp_timeout = timeout_ms;
	tmr_cancel(&strm->tmr_rtp);

	if (timeout_ms)
		tmr_start(&strm->tmr_rtp, RTP_CHECK_FIRST_MS, check_rtp_handler,
			  strm);
}

/*
 * NAT pinhole: empty RTP packets toward the peer, 10 ms, 20 ms, 40 ms ...
 * then every 640 ms.
 */

static void pinhole_handler(void *arg)
{
	struct stream *s = arg;
	const struct sdp_format *fmt;
	struct sa raddr;
	struct mbuf *mb;

	fmt = sdp_media_rformat(s->sdp, NULL);
	/* A failed allocation only skips this packet; the timer is still started again below. */
	mb = mbuf_alloc(RTP_HEADER_SIZE);

	/* the RTP socket's sequence numbers are shared with the transmit
	 * thread: send under the stream's mutex as stream_send() does */
	pthread_mutex_lock(&s->mtx);
	raddr = s->raddr_rtp;
	if (mb && fmt && sa_isset(&raddr, SA_ALL)) {
		/* Leaves room in front for the RTP header that rtp_send() writes, with no payload behind
		   it. */
		mb->pos = mb->end = RTP_HEADER_SIZE;
		(void)rtp_send(s->rtp, &raddr, false, false, (uint8_t)fmt->pt,
			       0, mb);
	}
	pthread_mutex_unlock(&s->mtx);
	mem_deref(mb);

	/* The first run raises the count to 1 and waits 20 ms, the second waits 40 ms, and from the
	   sixth on the wait stays at 640 ms. */
	if (s->pinhole_n < PINHOLE_MAX_SHIFT)
		++s->pinhole_n;

	tmr_start(&s->tmr_pinhole, (uint64_t)PINHOLE_FIRST_MS << s->pinhole_n,
		  pinhole_handler, s);
}

void stream_enable_natpinhole(struct stream *strm, bool enable)
{
	if (!strm)
		return;

	/* Enabling only gives permission; packets start with stream_open_natpinhole(). Disabling stops
	   a running timer at once. */
	strm->pinhole = enable;
	if (!enable)
		tmr_cancel(&strm->tmr_pinhole);
}

int stream_open_natpinhole(const struct stream *strm)
{
	struct stream *s = (struct stream *)strm;

	if (!s)
		return EINVAL;

	/* A pinhole already being kept open is left alone, so repeated updates do not fall back to the
	   short intervals. */
	if (!s->pinhole || tmr_isrunning(&s->tmr_pinhole))
		return 0;

	s->pinhole_n = 0;
	tmr_start(&s->tmr_pinhole, PINHOLE_FIRST_MS, pinhole_handler, s);

	return 0;
}

/*
 * RTCP
 */

int stream_start_rtcp(const struct stream *strm)
{
	struct stream *s = (struct stream *)strm;
	struct sa raddr;
	int err = 0;

	if (!s)
		return EINVAL;

	pthread_mutex_lock(&s->mtx);
	/* With multiplexing, reports must go to the RTP address, since the peer has no separate RTCP
	   port open for them. */
	raddr = s->rtcp_mux ? s->raddr_rtp : s->raddr_rtcp;
	pthread_mutex_unlock(&s->mtx);

	rtcp_start(s->rtp, s->cname, &raddr);

	/* an early packet that opens the RTCP path through a NAT */
	if (!s->mnat)
		err = rtcp_send_app(s->rtp, "PING", (const uint8_t *)"PONG", 4);

	return err;
}

void stream_process_rtcp(struct stream *strm, struct rtcp_msg *msg)
{
	if (!strm || !msg)
		return;

	if (strm->rtcph)
		strm->rtcph(strm, msg, strm->sess_arg);
}

void stream_set_rtcp_interval(struct stream *s, uint32_t n)
{
	/* the installed RTCP session keeps its own interval */
	(void)s;
	(void)n;
}

const struct rtcp_stats *stream_rtcp_stats(const struct stream *strm)
{
	struct stream *s = (struct stream *)strm;
	uint32_t ssrc;

	if (!s)
		return NULL;

	/* Before the first RTP packet the receiver knows no source, so the SSRC announced in the
	   peer's description is used instead. */
	if (rtprecv_get_ssrc(s->rx, &ssrc))
		ssrc = s->ssrc_sdp;

	if (rtcp_stats(s->rtp, ssrc, &s->rtcp_stats))
		return NULL;

	/* Points into the stream: the next call overwrites the values, and they are gone with the
	   stream. */
	return &s->rtcp_stats;
}

/*
 * Media NAT and encryption
 */

void stream_mnat_connected(struct stream *strm, const struct sa *raddr1,
			   const struct sa *raddr2)
{
	if (!strm || !raddr1)
		return;

	pthread_mutex_lock(&strm->mtx);
	strm->raddr_rtp = *raddr1;
	/* A single address means that RTP and RTCP share one path. */
	strm->raddr_rtcp = raddr2 ? *raddr2 : *raddr1;
	pthread_mutex_unlock(&strm->mtx);

	/* Set before the handler runs, so that a readiness check made from it already sees the
	   connection. */
	strm->mnat_connected = true;

	if (strm->mnatconnh)
		strm->mnatconnh(strm, strm->sess_arg);
}

void stream_mnat_attr(struct stream *strm, const char *name, const char *value)
{
	if (!strm || !strm->mnat || !strm->mnat->attrh || !strm->mns)
		return;

	strm->mnat->attrh(strm->mns, name, value);
}

int stream_start_mediaenc(struct stream *strm)
{
	struct sa raddr_rtp, raddr_rtcp;

	if (!strm)
		return EINVAL;

	if (!strm->menc || !strm->menc->mediah)
		return 0;

	/* The addresses are copied so that the encryption handler runs without the mutex; it is handed
	   the stream, and a call back into a function that locks would otherwise deadlock. */
	pthread_mutex_lock(&strm->mtx);
	raddr_rtp = strm->raddr_rtp;
	raddr_rtcp = strm->raddr_rtcp;
	pthread_mutex_unlock(&strm->mtx);

	return strm->menc->mediah(&strm->mes, strm->mencs, strm->rtp,
				  rtp_sock(strm->rtp), rtcp_sock(strm->rtp),
				  &raddr_rtp, &raddr_rtcp, strm->sdp, strm);
}

void stream_set_secure(struct stream *strm, bool secure)
{
	/* For an encryption with wait_secure this flag is what stream_is_ready() waits for; setting it
	   does not start transmit by itself. */
	if (strm)
		strm->secure = secure;
}

bool stream_is_secure(const struct stream *strm)
{
	return strm ? strm->secure : false;
}

int stream_bundle_init(struct stream *strm, bool offerer)
{
	(void)offerer;

	/* media multiplexing is refused by the configuration */
	return strm ? ENOTSUP : EINVAL;
}

/*
 * Accessors
 */

const struct sdp_media *stream_sdpmedia(const struct stream *s)
{
	return s ? s->sdp : NULL;
}

struct rtp_sock *stream_rtp_sock(const struct stream *strm)
{
	return strm ? strm->rtp : NULL;
}

const struct sa *stream_raddr(const struct stream *strm)
{
	/* read on the loop thread, which is the only writer */
	return strm ? &strm->raddr_rtp : NULL;
}

enum media_type stream_type(const struct stream *strm)
{
	return strm ? strm->type : MEDIA_AUDIO;
}

const char *stream_name(const struct stream *strm)
{
	return strm ? media_kind_name(strm->type) : NULL;
}

const char *stream_mid(const struct stream *strm)
{
	return strm ? strm->mid : NULL;
}

uint8_t stream_generate_extmap_id(struct stream *strm)
{
	if (!strm)
		return 0;

	/* The counter is raised before it is returned, so the first id is 1 and the 0 returned for a
	   NULL stream cannot be mistaken for a valid id. */
	if (strm->extmap_counter < EXTMAP_ID_MAX)
		++strm->extmap_counter;

	return strm->extmap_counter;
}

int stream_ssrc_rx(const struct stream *strm, uint32_t *ssrc)
{
	if (!strm || !ssrc)
		return EINVAL;

	return rtprecv_get_ssrc(strm->rx, ssrc);
}

int stream_jbuf_stats(const struct stream *strm, struct jbuf_stat *stat)
{
	if (!strm || !stat)
		return EINVAL;

	return rtprecv_jbuf_stats(strm->rx, stat);
}

int stream_jbuf_reset(struct stream *strm, uint32_t frames_min,
		      uint32_t frames_max)
{
	(void)frames_min;
	(void)frames_max;

	/* the jitter buffer keeps the delay it was allocated with */
	return strm ? ENOTSUP : EINVAL;
}

struct metric *stream_metric_tx(const struct stream *strm)
{
	return strm ? strm->metric_tx : NULL;
}

struct metric *stream_metric_rx(const struct stream *strm)
{
	/* This metric belongs to the receiver, which is stopped but not released on an RTP timeout, so
	   the counters can still be read then. */
	return strm ? rtprecv_metric(strm->rx) : NULL;
}

uint32_t stream_metric_get_tx_n_packets(const struct stream *strm)
{
	return metric_n_packets(stream_metric_tx(strm));
}

uint32_t stream_metric_get_tx_n_bytes(const struct stream *strm)
{
	return metric_n_bytes(stream_metric_tx(strm));
}

uint32_t stream_metric_get_tx_n_err(const struct stream *strm)
{
	return metric_n_err(stream_metric_tx(strm));
}

uint32_t stream_metric_get_tx_bitrate(const struct stream *strm)
{
	return metric_bitrate(stream_metric_tx(strm));
}

double stream_metric_get_tx_avg_bitrate(const struct stream *strm)
{
	return metric_avg_bitrate(stream_metric_tx(strm));
}

uint32_t stream_metric_get_rx_n_packets(const struct stream *strm)
{
	return metric_n_packets(stream_metric_rx(strm));
}

uint32_t stream_metric_get_rx_n_bytes(const struct stream *strm)
{
	return metric_n_bytes(stream_metric_rx(strm));
}

uint32_t stream_metric_get_rx_n_err(const struct stream *strm)
{
	return metric_n_err(stream_metric_rx(strm));
}

uint32_t stream_metric_get_rx_bitrate(const struct stream *strm)
{
	return metric_bitrate(stream_metric_rx(strm));
}

double stream_metric_get_rx_avg_bitrate(const struct stream *strm)
{
	return metric_avg_bitrate(stream_metric_rx(strm));
}

int stream_debug(struct re_printf *pf, const struct stream *s)
{
	struct sa raddr;
	int err;

	if (!s)
		return 0;

	/* The address is copied under the mutex and printed after unlocking, so slow output does not
	   hold up the transmit thread. */
	pthread_mutex_lock((pthread_mutex_t *)&s->mtx);
	raddr = s->raddr_rtp;
	pthread_mutex_unlock((pthread_mutex_t *)&s->mtx);

	err = re_hprintf(pf, " %s dir=%s remote=%J hold=%d tx=%d rx=%d\n",
			 media_kind_name(s->type),
			 sdp_dir_name(sdp_media_dir(s->sdp)), &raddr,
			 atomic_load(&s->hold), atomic_load(&s->tx_enabled),
			 s->rx_enabled);
	err |= re_hprintf(pf, " tx: packets=%u errors=%u\n",
			  metric_n_packets(s->metric_tx),
			  metric_n_err(s->metric_tx));
	err |= rtprecv_debug(pf, s->rx);

	return err;
}
