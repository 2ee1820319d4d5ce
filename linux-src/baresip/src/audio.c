/*
 * Audio object of a call: the transmit half (source -> transmit buffer
 * -> "Audio TX" thread -> encode filters -> encoder -> stream) and the
 * receive half (stream -> decoder -> decode filters -> player, in
 * aureceiver.c), telephone events in both directions, and the SDP
 * attributes of the audio media line.
 *
 * The product layer may replace the configured source by its own (the
 * hold music) through sip_product_audio_source_v1; that source's RTP
 * passes the stream's hold gate.
 *
 * Threads: the event loop (allocation, updates, receive), the source's
 * thread (read handler), the "Audio TX" thread (which may also run a
 * driven module clock's handlers, see audio_tx_clock_set).  tx.mtx guards the
 * transmit buffer parameters, the encoder, the encode filters and the
 * telephone-event generator.  Sources are allocated and released with
 * tx.mtx not held, because their read handler takes it.
 */
#include <stdatomic.h>
#include <string.h>
#include <time.h>
#include "core.h"

enum {
	MAX_SRATE = 48000,
	MAX_CHANNELS = 2,
	MAX_PTIME = 60,
	AUDIO_SAMPSZ = MAX_SRATE * MAX_CHANNELS * MAX_PTIME / 1000, /* 5760 */
	STREAM_PRESZ = 4 + 12, /* room in front of the payload */
	RTP_BUFSZ = STREAM_PRESZ + 4096,
	AUBUF_MAX_FRAMES = 30,
	TX_CATCHUP_FRAMES = 5, /* how far a late source is caught up */
	TX_WINDOW_FRAMES = 50, /* frames over which the level is judged */
	TX_SLEEP_US = 4000,
	KEYCODE_NONE = 0x00,
	KEYCODE_REL = 0x04,
	TS_STEP_FLAG = 0x10000,
	ERRSTR_SZ = 128,
};

static const char uri_aulevel[] = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
static const char hold_module[] = "quorvanex-hold";
static const char hold_melody[] = "melody";

struct autx {
	const struct ausrc *as;
	const char *product_source;
	const char *product_device;
	struct ausrc_st *ausrc;
	struct ausrc_prm ausrc_prm;
	const struct aucodec *ac;
	struct auenc_state *enc;
	struct aubuf *aubuf;
	size_t aubuf_maxsz;
	atomic_bool aubuf_started;
	struct list filtl;
	struct mbuf *mb;
	char *module;
	char *device;
	void *sampv;
	uint32_t ptime;
	uint64_t ts_ext;
	uint32_t ts_base;
	uint32_t ts_tel;
	size_t psize;
	bool marker;
	atomic_bool muted;
	int cur_key;
	int src_fmt;
	int enc_fmt;
	struct {
		uint64_t aubuf_overrun; /* frames lost for want of room */
		size_t overrun_part;	/* bytes lost short of a frame */
		uint64_t aubuf_underrun;
		uint64_t frames;
		uint64_t dropped;
	} stats;
	/* what the transmit buffer holds beyond the source's jitter */
	struct {
		size_t level_min; /* least level after a due time */
		unsigned frames;  /* frames sent in the window */
		size_t blk_cur;	  /* largest delivery in the window */
		size_t blk_prev;  /* the same in the window before */
	} surplus;
	struct {
		atomic_bool run;
		bool started;
		pthread_t tid;
	} thr;
	pthread_mutex_t mtx;
};

struct audio {
	struct autx tx;
	struct audio_recv *aur;
	struct stream *strm;
	struct telev *telev;
	struct config_audio cfg;
	bool started;
	bool level_enabled;
	atomic_bool conference;
	uint8_t extmap_aulevel;
	audio_event_h *eventh;
	audio_level_h *levelh;
	audio_err_h *errh;
	void *arg;

	bool offerer;
	bool hold;
	uint32_t bitrate;
	bool ssrc_set; /* source of the received RTP */
	uint32_t ssrc;
	struct mqueue *mq; /* source errors to the loop thread */
	char errstr[ERRSTR_SZ];
};

static void stop_tx(struct autx *tx, struct audio *a);
static void encfilt_setup_locked(struct audio *a, struct list *aufiltl);

static uint64_t now_usec(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);

	return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000;
}

static void destructor(void *arg)
{
	struct audio *a = arg;

	stop_tx(&a->tx, a);
	mem_deref(a->aur); /* joins the player */
	mem_deref(a->strm);
	mem_deref(a->mq);
	mem_deref(a->telev);
	mem_deref(a->tx.enc);
	mem_deref(a->tx.mb);
	mem_deref(a->tx.sampv);
	mem_deref(a->tx.module);
	mem_deref(a->tx.device);
	pthread_mutex_destroy(&a->tx.mtx);
}

/*
 * Transmit
 */

/* Bytes of one packet time at the source's rate, channels and format. */
static size_t frame_bytes(const struct autx *tx)
{
	return aufmt_sample_size(tx->src_fmt) * tx->ausrc_prm.srate *
	       tx->ausrc_prm.ch * tx->ptime / 1000;
}

static void add_level_ext(struct autx *tx, const struct auframe *af, uint8_t id,
			  size_t *ext_len)
{
	double level = aulevel_calc_dbov(af->fmt, af->sampv, af->sampc);
	uint8_t data;
	size_t start = tx->mb->pos;

	/* RFC 6464: the level as a positive number of -dBov, 7 bits */
	if (level < -127.0)
		level = -127.0;
	if (level > 0.0)
		level = 0.0;
	data = (uint8_t)(-level) & 0x7f;

	if (rtpext_hdr_encode(tx->mb, 4) || rtpext_encode(tx->mb, id, 1, &data))
		goto fail;

	/* one element of two bytes, padded to a 32-bit word */
	while ((tx->mb->pos - start) % 4)
		if (mbuf_write_u8(tx->mb, 0))
			goto fail;

	*ext_len = tx->mb->pos - start;
	return;

fail:
	tx->mb->pos = tx->mb->end = start;
	*ext_len = 0;
}

/* Encodes one frame and hands it to the stream.  tx.mtx is held. */
static void encode_rtp_send(struct audio *a, struct autx *tx,
			    struct auframe *af)
{
	size_t ext_len = 0, len, sampc_rtp;
	uint32_t ts_delta = 0;
	bool marker = false;
	int err;

	if (!tx->ac || !tx->ac->ench)
		return;

	tx->mb->pos = tx->mb->end = STREAM_PRESZ;

	if (a->level_enabled && a->extmap_aulevel)
		add_level_ext(tx, af, a->extmap_aulevel, &ext_len);

	len = mbuf_get_space(tx->mb);

	err = tx->ac->ench(tx->enc, &marker, mbuf_buf(tx->mb), &len,
			   tx->enc_fmt, af->sampv, af->sampc);

	if ((err & 0xffff0000) == TS_STEP_FLAG) {
		/* the encoder asks for a timestamp step and sends nothing */
		ts_delta = err & 0xffff;
	}
	else if (err) {
		tx->marker = false;
		return;
	}
	else {
		tx->mb->pos = STREAM_PRESZ;
		tx->mb->end = STREAM_PRESZ + ext_len + len;

		if (len) {
			(void)stream_send(a->strm, ext_len != 0,
					  tx->marker || marker, -1,
					  (uint32_t)tx->ts_ext, tx->mb);
			tx->marker = false;
			++tx->stats.frames;
		}

		/* RTP clock units: samples per channel at the clock rate */
		sampc_rtp = af->sampc / (tx->ac->ch ? tx->ac->ch : 1);
		if (tx->ac->srate && tx->ac->crate != tx->ac->srate)
			sampc_rtp = sampc_rtp * tx->ac->crate / tx->ac->srate;
		ts_delta = (uint32_t)sampc_rtp;
	}

	tx->ts_ext += ts_delta;
}

/* Telephone events, paced by the transmit thread.  tx.mtx is held. */
static void poll_telev(struct audio *a, struct autx *tx)
{
	const struct sdp_format *fmt;
	bool marker = false;
	int err;

	tx->mb->pos = tx->mb->end = STREAM_PRESZ;

	err = telev_poll(a->telev, &marker, tx->mb);
	if (err)
		return;

	if (marker)
		tx->ts_tel = (uint32_t)tx->ts_ext;

	fmt = sdp_media_rformat(stream_sdpmedia(a->strm), telev_rtpfmt);
	if (!fmt)
		return;

	tx->mb->pos = STREAM_PRESZ;
	(void)stream_send(a->strm, false, marker, fmt->pt, tx->ts_tel, tx->mb);
}

/* Sends the frame at the head of the buffer, which holds one. */
static void send_frame(struct audio *a, struct autx *tx)
{
	struct auframe af;
	size_t sampc;

	sampc = tx->psize / aufmt_sample_size(tx->src_fmt);
	auframe_init(&af, tx->src_fmt, tx->sampv, sampc, tx->ausrc_prm.srate,
		     tx->ausrc_prm.ch);
	aubuf_read_auframe(tx->aubuf, &af);

	for (struct le *le = tx->filtl.head; le; le = le->next) {
		struct aufilt_enc_st *st = le->data;

		if (st->af && st->af->ench)
			(void)st->af->ench(st, &af);
	}

	/* no resampler or format converter: the frame must fit */
	if (!tx->ac || tx->ac->srate != af.srate || tx->ac->ch != af.ch ||
	    (int)af.fmt != tx->enc_fmt)
		return;

	encode_rtp_send(a, tx, &af);
}

/*
 * Whole frames that stood in the buffer through a window of sent frames
 * are delay that the source's jitter does not need: they are dropped,
 * and counted, at the window's end.  The window spans two of the
 * source's largest deliveries, so that a source of large blocks is
 * judged just before a block arrives, when its buffer is lowest.
 * The RTP timestamp does not step over the frames dropped: they are
 * delay, not time, and a step without a sequence gap would have the far
 * end play silence in their place, putting the delay back there.
 * tx.mtx is held.
 */
static void trim_surplus(struct autx *tx, size_t level, bool sent)
{
	size_t blk, window, n;

	if (level < tx->surplus.level_min)
		tx->surplus.level_min = level;

	if (!sent)
		return;

	blk = tx->surplus.blk_cur > tx->surplus.blk_prev ? tx->surplus.blk_cur
							 : tx->surplus.blk_prev;
	window = 2 * ((blk + tx->psize - 1) / tx->psize);
	if (window < TX_WINDOW_FRAMES)
		window = TX_WINDOW_FRAMES;

	if (++tx->surplus.frames < window)
		return;

	for (n = tx->surplus.level_min / tx->psize; n; n--) {
		aubuf_read(tx->aubuf, tx->sampv, tx->psize);
		++tx->stats.dropped;
	}

	tx->surplus.level_min = SIZE_MAX;
	tx->surplus.frames = 0;
	tx->surplus.blk_prev = tx->surplus.blk_cur;
	tx->surplus.blk_cur = 0;
}

/* The transmit thread's schedule: the next frame's due time (0 before
 * the first) and whether that frame was missing when it fell due. */
struct tx_pace {
	uint64_t due;
	bool late;
};

/*
 * One wake-up on or after the due time.  A frame that is not there in
 * time is counted as an underrun once and leaves at the first wake-up
 * that finds it; the due time stays, so the frames behind it follow one
 * a wake-up until the schedule is met again and no delay is left behind.
 * A source away for longer than a few frames is caught up that far only:
 * what it brings beyond stands in the buffer until trimmed.  A late frame
 * with nothing behind it starts the schedule again from its own send
 * time, so that a source running slower than our clock is not found late
 * at every frame.  tx.mtx is held.
 */
static void tx_due(struct audio *a, struct autx *tx, struct tx_pace *p,
		   uint64_t now)
{
	const uint64_t period = (uint64_t)tx->ptime * 1000;
	const uint64_t catchup = TX_CATCHUP_FRAMES * period;

	if (aubuf_cur_size(tx->aubuf) < tx->psize) {
		if (!p->due)
			return;
		if (!p->late) {
			++tx->stats.aubuf_underrun;
			p->late = true;
		}
		if (now - p->due > catchup)
			p->due = now - catchup;
		trim_surplus(tx, aubuf_cur_size(tx->aubuf), false);
		return;
	}

	send_frame(a, tx);

	if (!p->due || (p->late && p->due + period > now))
		p->due = now + period;
	else
		p->due += period;
	p->late = false;

	trim_surplus(tx, aubuf_cur_size(tx->aubuf), true);
}

static const struct audio_tx_clock *_Atomic tx_clock;

void audio_tx_clock_set(const struct audio_tx_clock *clk)
{
	atomic_store(&tx_clock, clk);
}

static void *tx_thread(void *arg)
{
	struct audio *a = arg;
	struct autx *tx = &a->tx;
	const struct audio_tx_clock *clk = atomic_load(&tx_clock);
	struct tx_pace pace = {0, false};
	uint64_t tel_due = 0;

	(void)pthread_setname_np(pthread_self(), "Audio TX");

	pthread_mutex_lock(&tx->mtx);
	tx->surplus.level_min = SIZE_MAX;
	tx->surplus.frames = 0;
	pthread_mutex_unlock(&tx->mtx);

	if (clk)
		clk->start();

	while (atomic_load(&tx->thr.run)) {
		uint64_t now;

		sys_usleep(TX_SLEEP_US);

		/* a driven source hands over what fell due, so the frame
		 * is there for this wake-up's packet */
		if (clk)
			clk->tick();

		if (!atomic_load(&tx->aubuf_started))
			continue;

		now = clk && clk->now ? clk->now() : now_usec();

		/* the first frame goes at once; then each is due one
		 * packet time after the previous due time, so that no
		 * drift adds up */
		if (pace.due && now < pace.due && now < tel_due)
			continue;

		pthread_mutex_lock(&tx->mtx);

		if (!pace.due || now >= pace.due)
			tx_due(a, tx, &pace, now);

		/* telephone events keep their own packet-time beat, which a
		 * late frame does not hold up */
		if (now >= tel_due) {
			const uint64_t period = (uint64_t)tx->ptime * 1000;

			poll_telev(a, tx);
			tel_due = tel_due && tel_due + period > now
					  ? tel_due + period
					  : now + period;
		}

		pthread_mutex_unlock(&tx->mtx);
	}

	if (clk)
		clk->stop();

	return NULL;
}

static void ausrc_read_handler(struct auframe *af, void *arg)
{
	struct audio *a = arg;
	struct autx *tx = &a->tx;
	size_t sz, cur, blk;

	pthread_mutex_lock(&tx->mtx);

	if (!tx->aubuf || (int)af->fmt != tx->src_fmt)
		goto out;

	/* hold music is never muted */
	if (atomic_load(&tx->muted) && !tx->product_source)
		auframe_mute(af);

	sz = auframe_size(af);
	cur = aubuf_cur_size(tx->aubuf);

	/* a delivery larger than the buffer is not held whole: as a block
	 * it counts only as large as the buffer */
	blk = sz < tx->aubuf_maxsz ? sz : tx->aubuf_maxsz;
	if (blk > tx->surplus.blk_cur)
		tx->surplus.blk_cur = blk;

	/* The buffer's size is the most delay the transmit path keeps: a
	 * delivery that does not fit (a backlog after a stall, a block
	 * larger than the buffer) pushes out the oldest audio, and what is
	 * lost is counted in frames. */
	if (cur + sz > tx->aubuf_maxsz) {
		tx->stats.overrun_part += cur + sz - tx->aubuf_maxsz;
		tx->stats.aubuf_overrun += tx->stats.overrun_part / tx->psize;
		tx->stats.overrun_part %= tx->psize;
	}

	(void)aubuf_write_auframe(tx->aubuf, af);

	if (aubuf_cur_size(tx->aubuf) >= tx->psize)
		atomic_store(&tx->aubuf_started, true);

out:
	pthread_mutex_unlock(&tx->mtx);
}

/* Source errors arrive on the source's thread; the owner hears of them
 * on the loop thread. */
static void ausrc_error_handler(int err, const char *str, void *arg)
{
	struct audio *a = arg;

	pthread_mutex_lock(&a->tx.mtx);
	str_ncpy(a->errstr, str ? str : "", sizeof(a->errstr));
	pthread_mutex_unlock(&a->tx.mtx);

	(void)mqueue_push(a->mq, err, NULL);
}

static void mqueue_handler(int id, void *data, void *arg)
{
	struct audio *a = arg;
	char str[ERRSTR_SZ];

	(void)data;

	pthread_mutex_lock(&a->tx.mtx);
	str_ncpy(str, a->errstr, sizeof(str));
	pthread_mutex_unlock(&a->tx.mtx);

	if (a->errh)
		a->errh(id, str, a->arg);
}

static void stop_tx(struct autx *tx, struct audio *a)
{
	struct ausrc_st *ausrc;
	struct aubuf *aubuf;

	stream_enable_tx(a->strm, false);
	stream_product_hold_source(a->strm, false);

	if (tx->thr.started) {
		atomic_store(&tx->thr.run, false);
		pthread_join(tx->thr.tid, NULL);
		tx->thr.started = false;
	}

	pthread_mutex_lock(&tx->mtx);
	ausrc = tx->ausrc;
	tx->ausrc = NULL;
	pthread_mutex_unlock(&tx->mtx);

	/* joins the source's thread, whose read handler takes tx.mtx */
	mem_deref(ausrc);

	pthread_mutex_lock(&tx->mtx);
	aubuf = tx->aubuf;
	tx->aubuf = NULL;
	atomic_store(&tx->aubuf_started, false);
	list_flush(&tx->filtl);
	pthread_mutex_unlock(&tx->mtx);

	mem_deref(aubuf);
}

static int start_source(struct autx *tx, struct audio *a, struct list *ausrcl,
			struct list *aufiltl)
{
	const char *pmod = NULL, *pdev = NULL;
	const char *module, *device;
	struct ausrc_st *st = NULL;
	struct ausrc_prm prm;
	bool melody;
	int err = 0;

	if (sip_product_audio_source_v1)
		pmod = sip_product_audio_source_v1(a, &pdev);
	if (!pmod)
		pdev = NULL;

	if (!tx->ac)
		return 0;

	/* a changed override (compared as pointers) restarts the source:
	 * this is how a call enters and leaves hold music */
	if (pmod != tx->product_source || pdev != tx->product_device) {
		stop_tx(tx, a);
		pthread_mutex_lock(&tx->mtx);
		tx->product_source = pmod;
		tx->product_device = pdev;
		pthread_mutex_unlock(&tx->mtx);
	}

	if (!tx->ausrc && !list_isempty(ausrcl)) {
		size_t psize;

		prm.srate = a->cfg.srate_src ? a->cfg.srate_src : tx->ac->srate;
		prm.ch = a->cfg.channels_src ? (uint8_t)a->cfg.channels_src
					     : tx->ac->ch;
		prm.ptime = tx->ptime;
		prm.fmt = tx->src_fmt;
		prm.duration = 0;

		pthread_mutex_lock(&tx->mtx);
		tx->ausrc_prm = prm;
		psize = frame_bytes(tx);
		tx->psize = psize;
		tx->aubuf_maxsz = AUBUF_MAX_FRAMES * psize;
		if (!tx->aubuf)
			err = aubuf_alloc(&tx->aubuf, psize, tx->aubuf_maxsz);
		pthread_mutex_unlock(&tx->mtx);
		if (err)
			return err;

		module = pmod ? pmod : tx->module;
		device = pmod ? pdev : tx->device;

		err = ausrc_alloc(&st, ausrcl, module, &prm, device,
				  ausrc_read_handler, ausrc_error_handler, a);
		if (err)
			return err;

		pthread_mutex_lock(&tx->mtx);

		tx->ausrc = st;

		/* the source may have chosen another sample format */
		if (prm.fmt != tx->src_fmt) {
			tx->src_fmt = prm.fmt;
			tx->ausrc_prm = prm;
			psize = frame_bytes(tx);
		}
		if (psize != tx->psize || prm.fmt != tx->ausrc_prm.fmt) {
			tx->psize = psize;
			tx->aubuf_maxsz = AUBUF_MAX_FRAMES * psize;
			err = aubuf_resize(tx->aubuf, psize, tx->aubuf_maxsz);
		}

		tx->as = ausrc_find(ausrcl, module);

		/* stopping the previous source flushed the encode filters:
		 * they are back before the thread takes the first frame */
		if (!err)
			encfilt_setup_locked(a, aufiltl);

		if (!err && !tx->thr.started) {
			atomic_store(&tx->thr.run, true);
			err = pthread_create(&tx->thr.tid, NULL, tx_thread, a);
			if (err)
				atomic_store(&tx->thr.run, false);
			else
				tx->thr.started = true;
		}

		pthread_mutex_unlock(&tx->mtx);

		if (err) {
			stop_tx(tx, a);
			return err;
		}
	}

	melody = pmod && !strcmp(pmod, hold_module) && pdev &&
		 !strcmp(pdev, hold_melody);
	stream_product_hold_source(a->strm, melody);
	(void)stream_enable_tx(a->strm, true);

	return 0;
}

/*
 * Filters
 */

/* Builds the encode filters when the transmit half has none; tx->mtx is
 * held. A filter's encoder and decoder state are built apart, so a filter
 * gets no context shared between them. The audio never depends on a
 * filter: one whose state cannot be built is left out, the others run, and
 * the filter itself reports its failure where it reports its others. */
static void encfilt_setup_locked(struct audio *a, struct list *aufiltl)
{
	struct autx *tx = &a->tx;
	struct aufilt_prm prm;

	if (!tx->ac || !list_isempty(&tx->filtl))
		return;

	prm.srate = tx->ausrc_prm.srate ? tx->ausrc_prm.srate : tx->ac->srate;
	prm.ch = tx->ausrc_prm.ch ? tx->ausrc_prm.ch : tx->ac->ch;
	prm.fmt = tx->src_fmt;

	for (struct le *le = list_head(aufiltl); le; le = le->next) {
		struct aufilt *af = le->data;
		struct aufilt_enc_st *encst = NULL;
		void *ctx = NULL;

		if (!af->enabled || !af->encupdh)
			continue;

		if (af->encupdh(&encst, &ctx, af, &prm, a))
			continue;
		if (encst) {
			encst->af = af;
			list_append(&tx->filtl, &encst->le, encst);
		}
	}
}

/* Each side gets its filters when it has none: a source switch flushes
 * the encode filters while the decode filters stay. A filter that cannot
 * be built is left out on either side. */
static void aufilt_setup(struct audio *a, struct list *aufiltl)
{
	struct aufilt_prm decprm;
	const struct aucodec *dec;
	struct autx *tx = &a->tx;

	if (list_isempty(aufiltl))
		return;

	pthread_mutex_lock(&tx->mtx);
	encfilt_setup_locked(a, aufiltl);
	pthread_mutex_unlock(&tx->mtx);

	dec = aurecv_codec(a->aur);
	if (!dec || !aurecv_filt_empty(a->aur))
		return;

	decprm.srate = dec->srate;
	decprm.ch = dec->ch;
	decprm.fmt = a->cfg.dec_fmt;

	for (struct le *le = list_head(aufiltl); le; le = le->next) {
		struct aufilt *af = le->data;
		struct aufilt_dec_st *decst = NULL;
		void *ctx = NULL;

		if (!af->enabled || !af->decupdh)
			continue;

		if (af->decupdh(&decst, &ctx, af, &decprm, a) || !decst)
			continue;
		decst->af = af;
		if (aurecv_filt_append(a->aur, decst))
			mem_deref(decst);
	}
}

/*
 * Receive
 */

static void stream_recv_handler(const struct rtp_header *hdr,
				struct rtpext *extv, size_t extc,
				struct mbuf *mb, unsigned lostc, bool *ignore,
				void *arg)
{
	struct audio *a = arg;

	/* a new source has its own timestamps: start the receive half
	 * afresh */
	if (a->ssrc_set && hdr->ssrc != a->ssrc)
		aurecv_reset(a->aur);
	a->ssrc = hdr->ssrc;
	a->ssrc_set = true;

	aurecv_receive(a->aur, hdr, extv, extc, mb, lostc, ignore);
}

static void handle_telev(struct audio *a, struct mbuf *mb)
{
	int event, digit;
	bool end;
	int err;

	pthread_mutex_lock(&a->tx.mtx);
	err = telev_recv(a->telev, mb, &event, &end);
	pthread_mutex_unlock(&a->tx.mtx);

	if (err)
		return;

	digit = telev_code2digit(event);
	if (digit >= 0 && a->eventh)
		a->eventh(digit, end, a->arg);
}

/* Every received packet before the jitter buffer: telephone events are
 * taken out here, and another known format switches the decoder. */
static int stream_pt_handler(uint8_t pt, struct mbuf *mb, void *arg)
{
	struct audio *a = arg;
	const struct sdp_format *lc;

	lc = sdp_media_lformat(stream_sdpmedia(a->strm), pt);
	if (!lc)
		return 0;

	if (!str_casecmp(lc->name, telev_rtpfmt)) {
		handle_telev(a, mb);
		return 1;
	}

	if (lc->data && (int)pt != aurecv_payload_type(a->aur)) {
		const struct aucodec *old = aurecv_codec(a->aur);
		const struct aucodec *ac = lc->data;
		bool restart = aurecv_player_started(a->aur) && old &&
			       (old->srate != ac->srate || old->ch != ac->ch);

		if (restart)
			aurecv_stop_auplay(a->aur);
		if (aurecv_decoder_set(a->aur, ac, pt, lc->params))
			return 1;
		if (restart)
			(void)aurecv_start_player(a->aur, baresip_auplayl());
	}

	return 0;
}

/*
 * Allocation
 */

static int add_telev_format(struct audio *a, struct sdp_media *m,
			    const struct account *acc)
{
	char pt[8];
	uint32_t telev_pt = acc ? account_autelev_pt((struct account *)acc) : 0;

	if (telev_pt)
		(void)re_snprintf(pt, sizeof(pt), "%u", telev_pt);

	return sdp_format_add(NULL, m, false, telev_pt ? pt : NULL,
			      telev_rtpfmt, TELEV_SRATE, 1, NULL, NULL, NULL,
			      false, "0-15");
}

int audio_alloc(struct audio **ap, struct list *streaml,
		const struct stream_param *stream_prm, const struct config *cfg,
		struct account *acc, struct sdp_session *sdp_sess,
		const struct mnat *mnat, struct mnat_sess *mnat_sess,
		const struct menc *menc, struct menc_sess *menc_sess,
		uint32_t ptime, const struct list *aucodecl, bool offerer,
		audio_event_h *eventh, audio_level_h *levelh, audio_err_h *errh,
		void *arg)
{
	struct audio *a;
	struct autx *tx;
	struct sdp_media *m;
	uint32_t minptime = ptime;
	size_t sampsz;
	int err;

	if (!ap || !cfg || !stream_prm || !sdp_sess)
		return EINVAL;

	if (ptime < 1 || ptime > MAX_PTIME)
		return ENOTSUP;

	sampsz = aufmt_sample_size(cfg->audio.src_fmt);
	if (!sampsz || !aufmt_sample_size(cfg->audio.dec_fmt))
		return ENOTSUP;

	a = mem_zalloc(sizeof(*a), destructor);
	if (!a)
		return ENOMEM;

	tx = &a->tx;
	pthread_mutex_init(&tx->mtx, NULL);
	atomic_init(&tx->aubuf_started, false);
	atomic_init(&tx->muted, false);
	atomic_init(&tx->thr.run, false);
	atomic_init(&a->conference, false);

	a->cfg = cfg->audio;
	a->offerer = offerer;
	a->eventh = eventh;
	a->levelh = levelh;
	a->errh = errh;
	a->arg = arg;

	tx->ptime = ptime;
	tx->src_fmt = cfg->audio.src_fmt;
	tx->enc_fmt = cfg->audio.enc_fmt;
	tx->cur_key = KEYCODE_NONE;

	err = mqueue_alloc(&a->mq, mqueue_handler, a);
	if (err)
		goto out;

	err = stream_alloc(&a->strm, streaml, stream_prm, &cfg->avt, sdp_sess,
			   MEDIA_AUDIO, mnat, mnat_sess, menc, menc_sess,
			   offerer, stream_recv_handler, stream_pt_handler, a);
	if (err)
		goto out;

	m = (struct sdp_media *)stream_sdpmedia(a->strm);

	if (cfg->avt.rtp_bw.max)
		sdp_media_set_lbandwidth(m, SDP_BANDWIDTH_AS,
					 AUDIO_BANDWIDTH / 1000);

	for (struct le *le = list_head(aucodecl); le; le = le->next) {
		struct aucodec *ac = le->data;

		if (ac->crate < 8000)
			continue;

		if (!ac->ch) {
			err = EINVAL;
			goto out;
		}

		err = sdp_format_add(NULL, m, false, ac->pt, ac->name,
				     ac->crate, ac->pch ? ac->pch : ac->ch,
				     ac->fmtp_ench, ac->fmtp_cmph, ac, false,
				     "%s", ac->fmtp ? ac->fmtp : "");
		if (err)
			goto out;

		if (ac->ptime && ac->ptime < minptime)
			minptime = ac->ptime;
	}

	err = sdp_media_set_lattr(m, true, "minptime", "%u", minptime);
	err |= sdp_media_set_lattr(m, true, "ptime", "%u", ptime);
	if (err)
		goto out;

	err = telev_alloc(&a->telev, ptime);
	if (err)
		goto out;

	err = add_telev_format(a, m, acc);
	if (err)
		goto out;

	tx->mb = mbuf_alloc(RTP_BUFSZ);
	tx->sampv = mem_zalloc(AUDIO_SAMPSZ * sampsz, NULL);
	if (!tx->mb || !tx->sampv) {
		err = ENOMEM;
		goto out;
	}

	err = aurecv_alloc(&a->aur, &a->cfg, AUDIO_SAMPSZ, ptime);
	if (err)
		goto out;

	if (acc && account_ausrc_mod(acc)) {
		err = str_dup(&tx->module, account_ausrc_mod(acc));
		if (!err && account_ausrc_dev(acc))
			err = str_dup(&tx->device, account_ausrc_dev(acc));
		if (!err)
			err = aurecv_set_module(a->aur,
						account_auplay_mod(acc));
		if (!err)
			err = aurecv_set_device(a->aur,
						account_auplay_dev(acc));
	}
	else {
		if (str_isset(a->cfg.src_mod))
			err = str_dup(&tx->module, a->cfg.src_mod);
		if (!err && str_isset(a->cfg.src_dev))
			err = str_dup(&tx->device, a->cfg.src_dev);
	}
	if (err)
		goto out;

	tx->ts_base = rand_u16();
	tx->ts_ext = tx->ts_base;
	tx->marker = true;

out:
	if (err)
		mem_deref(a);
	else
		*ap = a;

	return err;
}

/*
 * Updates from SDP
 */

static int encoder_set(struct audio *a, const struct aucodec *ac, int pt_tx,
		       const char *params)
{
	struct autx *tx = &a->tx;
	struct auenc_param prm = {.bitrate = a->bitrate};
	bool reset;
	int err = 0;

	reset = tx->ac && (ac->srate != tx->ac->srate || ac->ch != tx->ac->ch);

	/* another rate or channel count needs another source */
	if (reset)
		stop_tx(tx, a);

	pthread_mutex_lock(&tx->mtx);

	if (ac != tx->ac) {
		tx->enc = mem_deref(tx->enc);
		tx->ac = ac;
	}

	if (ac->encupdh)
		err = ac->encupdh(&tx->enc, ac, &prm, params);

	pthread_mutex_unlock(&tx->mtx);

	if (err)
		return err;

	stream_set_srate(a->strm, ac->crate, ac->crate);
	stream_update_encoder(a->strm, pt_tx);

	return 0;
}

static int decoder_set(struct audio *a, const struct aucodec *ac, int pt_rx,
		       const char *params)
{
	const struct aucodec *old = aurecv_codec(a->aur);
	bool restart = aurecv_player_started(a->aur) && old &&
		       (old->srate != ac->srate || old->ch != ac->ch);
	int err;

	if (restart)
		aurecv_stop_auplay(a->aur);

	err = aurecv_decoder_set(a->aur, ac, pt_rx, params);
	if (err)
		return err;

	if (restart)
		err = aurecv_start_player(a->aur, baresip_auplayl());

	return err;
}

int audio_update(struct audio *a)
{
	const struct sdp_format *sc = NULL;
	const struct sdp_media *m;
	enum sdp_dir dir;
	int err = 0;

	if (!a)
		return EINVAL;

	m = stream_sdpmedia(a->strm);

	if (!sdp_media_disabled((struct sdp_media *)m)) {
		const struct list *rfmts = sdp_media_format_lst(m, false);

		for (struct le *le = list_head(rfmts); le; le = le->next) {
			const struct sdp_format *f = le->data;

			if (f->sup && f->data) {
				sc = f;
				break;
			}
		}
	}

	if (!sc) {
		audio_stop(a);
		return 0;
	}

	dir = sdp_media_dir(m);

	if (dir & SDP_RECVONLY)
		err |= decoder_set(a, sc->data, sc->pt, sc->rparams);

	if (dir & SDP_SENDONLY)
		err |= encoder_set(a, sc->data, sc->pt, sc->params);

	if (dir & SDP_RECVONLY) {
		(void)stream_enable_rx(a->strm, true);
		err |= aurecv_start_player(a->aur, baresip_auplayl());
	}
	else {
		(void)stream_enable_rx(a->strm, false);
		aurecv_stop(a->aur);
	}

	if (dir & SDP_SENDONLY)
		err |= start_source(&a->tx, a, baresip_ausrcl(),
				    baresip_aufiltl());
	else
		stop_tx(&a->tx, a);

	aufilt_setup(a, baresip_aufiltl());

	a->started = true;

	return err;
}

int audio_start_source(struct audio *a, struct list *ausrcl,
		       struct list *aufiltl)
{
	int err;

	if (!a)
		return EINVAL;

	err = start_source(&a->tx, a, ausrcl, aufiltl);
	if (!err)
		aufilt_setup(a, aufiltl);

	return err;
}

void audio_stop(struct audio *a)
{
	if (!a)
		return;

	stop_tx(&a->tx, a);
	aurecv_stop(a->aur);
	a->started = false;
}

bool audio_started(const struct audio *a)
{
	return a ? a->started : false;
}

/* The remote's id for the audio-level extension, adopted for both
 * directions and echoed. */
static bool extmap_handler(const char *name, const char *value, void *arg)
{
	struct audio *a = arg;
	struct sdp_extmap extmap;

	(void)name;

	if (sdp_extmap_decode(&extmap, value))
		return false;

	if (pl_strcasecmp(&extmap.name, uri_aulevel))
		return false;

	if (extmap.id < RTPEXT_ID_MIN || extmap.id > RTPEXT_ID_MAX)
		return false;

	pthread_mutex_lock(&a->tx.mtx);
	a->extmap_aulevel = (uint8_t)extmap.id;
	pthread_mutex_unlock(&a->tx.mtx);
	aurecv_set_extmap(a->aur, (uint8_t)extmap.id);
	(void)sdp_media_set_lattr((struct sdp_media *)stream_sdpmedia(a->strm),
				  true, "extmap", "%u %s", extmap.id,
				  uri_aulevel);

	return true;
}

void audio_sdp_attr_decode(struct audio *a)
{
	struct sdp_media *m;
	const char *attr;

	if (!a)
		return;

	m = (struct sdp_media *)stream_sdpmedia(a->strm);

	attr = sdp_media_rattr(m, "ptime");
	if (attr) {
		struct pl pl;
		uint32_t ptime_tx;

		pl_set_str(&pl, attr);
		ptime_tx = pl_u32(&pl);

		if (ptime_tx >= 1 && ptime_tx <= MAX_PTIME &&
		    ptime_tx != a->tx.ptime) {
			struct autx *tx = &a->tx;

			pthread_mutex_lock(&tx->mtx);
			tx->ptime = ptime_tx;
			if (tx->ausrc_prm.srate) {
				tx->psize = frame_bytes(tx);
				tx->aubuf_maxsz = AUBUF_MAX_FRAMES * tx->psize;
				if (tx->aubuf)
					(void)aubuf_resize(tx->aubuf, tx->psize,
							   tx->aubuf_maxsz);
			}
			pthread_mutex_unlock(&tx->mtx);

			(void)sdp_media_set_lattr(m, true, "ptime", "%u",
						  ptime_tx);
		}
	}

	if (a->level_enabled)
		(void)sdp_media_rattr_apply(m, "extmap", extmap_handler, a);
}

/*
 * Controls and accessors
 */

void audio_mute(struct audio *a, bool muted)
{
	if (a)
		atomic_store(&a->tx.muted, muted);
}

bool audio_ismuted(const struct audio *a)
{
	return a ? atomic_load(&a->tx.muted) : false;
}

int audio_send_digit(struct audio *a, char key)
{
	int err = 0;

	if (!a)
		return EINVAL;

	pthread_mutex_lock(&a->tx.mtx);

	if (key > 0 && key != KEYCODE_REL) {
		int event = telev_digit2code(key);

		if (event == -1) {
			err = EINVAL;
			goto out;
		}

		err = telev_send(a->telev, event, false);
		if (!err)
			a->tx.cur_key = (unsigned char)key;
	}
	else if (a->tx.cur_key && a->tx.cur_key != KEYCODE_REL) {
		int event = telev_digit2code(a->tx.cur_key);

		if (event != -1)
			err = telev_send(a->telev, event, true);
		a->tx.cur_key = KEYCODE_REL;
	}

out:
	pthread_mutex_unlock(&a->tx.mtx);

	return err;
}

void audio_set_devicename(struct audio *a, const char *src, const char *play)
{
	if (!a)
		return;

	(void)str_dup_replace(&a->tx.device, src);

	(void)aurecv_set_device(a->aur, play);
}

int audio_set_source(struct audio *au, const char *mod, const char *device)
{
	int err;

	if (!au)
		return EINVAL;

	stop_tx(&au->tx, au);

	err = str_dup_replace(&au->tx.module, mod);
	if (!err)
		err = str_dup_replace(&au->tx.device, device);
	if (err)
		return err;

	if (!au->started || !au->tx.ac)
		return 0;

	return start_source(&au->tx, au, baresip_ausrcl(), baresip_aufiltl());
}

int audio_set_player(struct audio *au, const char *mod, const char *device)
{
	int err;

	if (!au)
		return EINVAL;

	aurecv_stop_auplay(au->aur);

	err = aurecv_set_module(au->aur, mod);
	if (!err)
		err = aurecv_set_device(au->aur, device);
	if (err)
		return err;

	if (!au->started)
		return 0;

	return aurecv_start_player(au->aur, baresip_auplayl());
}

int audio_level_get(const struct audio *au, double *level)
{
	if (!au || !level)
		return EINVAL;

	if (!au->level_enabled)
		return ENOTSUP;

	if (!aurecv_level_set(au->aur))
		return ENOENT;

	*level = aurecv_level(au->aur);

	return 0;
}

void audio_enable_level(struct audio *au, bool enable)
{
	if (!au)
		return;

	uint8_t id;

	pthread_mutex_lock(&au->tx.mtx);
	au->level_enabled = enable;
	id = au->extmap_aulevel;
	pthread_mutex_unlock(&au->tx.mtx);

	if (!enable || !au->offerer || id)
		return;

	/* as offerer we choose the id */
	id = stream_generate_extmap_id(au->strm);

	pthread_mutex_lock(&au->tx.mtx);
	au->extmap_aulevel = id;
	pthread_mutex_unlock(&au->tx.mtx);

	aurecv_set_extmap(au->aur, id);
	(void)sdp_media_set_lattr((struct sdp_media *)stream_sdpmedia(au->strm),
				  true, "extmap", "%u %s", id, uri_aulevel);
}

int audio_debug(struct re_printf *pf, const struct audio *a)
{
	int err;

	if (!a)
		return 0;

	err = re_hprintf(pf, "\n--- Audio stream ---\n");
	err |= re_hprintf(pf, " tx: %s ptime=%ums overrun=%llu underrun=%llu\n",
			  a->tx.ac ? a->tx.ac->name : "none", a->tx.ptime,
			  (unsigned long long)a->tx.stats.aubuf_overrun,
			  (unsigned long long)a->tx.stats.aubuf_underrun);
	err |= aurecv_debug(pf, a->aur);
	err |= stream_debug(pf, a->strm);

	return err;
}

struct stream *audio_strm(const struct audio *au)
{
	return au ? au->strm : NULL;
}

int audio_set_bitrate(struct audio *au, uint32_t bitrate)
{
	struct autx *tx;
	int err = 0;

	if (!au)
		return EINVAL;

	tx = &au->tx;
	au->bitrate = bitrate;

	pthread_mutex_lock(&tx->mtx);
	if (tx->ac && tx->ac->encupdh) {
		struct auenc_param prm = {.bitrate = bitrate};

		err = tx->ac->encupdh(&tx->enc, tx->ac, &prm, NULL);
	}
	pthread_mutex_unlock(&tx->mtx);

	return err;
}

bool audio_rxaubuf_started(const struct audio *au)
{
	return au ? aurecv_started(au->aur) : false;
}

void audio_set_hold(struct audio *au, bool hold)
{
	if (au)
		au->hold = hold;
}

void audio_set_conference(struct audio *au, bool conference)
{
	if (au)
		atomic_store(&au->conference, conference);
}

bool audio_is_conference(const struct audio *au)
{
	return au ? atomic_load(&au->conference) : false;
}

const struct aucodec *audio_codec(const struct audio *au, bool tx)
{
	if (!au)
		return NULL;

	return tx ? au->tx.ac : aurecv_codec(au->aur);
}

struct config_audio *audio_config(struct audio *au)
{
	return au ? &au->cfg : NULL;
}

void audio_tx_stats(const struct audio *au, struct audio_tx_stat *st)
{
	struct autx *tx;

	if (!au || !st)
		return;

	tx = (struct autx *)&au->tx;

	pthread_mutex_lock(&tx->mtx);
	st->n_overrun = tx->stats.aubuf_overrun;
	st->n_underrun = tx->stats.aubuf_underrun;
	st->n_frames = tx->stats.frames;
	st->n_dropped = tx->stats.dropped;
	pthread_mutex_unlock(&tx->mtx);
}

void audio_rx_stats(const struct audio *au, struct audio_rx_stat *st)
{
	struct aurecv_stat rst = {0};

	if (!au || !st)
		return;

	aurecv_stats(au->aur, &rst);
	st->n_underrun = rst.n_underrun;
	st->n_overrun = rst.n_overrun;
	st->n_drained = rst.n_drained;
}
