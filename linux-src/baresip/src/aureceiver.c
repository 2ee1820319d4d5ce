/*
 * Audio receive pipeline: RTP payload -> decoder -> decode filters ->
 * receive buffer -> player.
 *
 * The decode side runs on the receiving thread; the player calls back
 * from its own thread and only reads the receive buffer.
 */
#include <string.h>
#include "core.h"

/* Turns each accepted RTP packet into decoded audio and hands it to a player thread through a
   buffer. A decoder must be set first, since without one packets are ignored and starting the
   player does nothing. Each packet then updates the level and timestamp state, conceals losses, is
   decoded into one shared sample area and passes the filters into the buffer, from which the
   player's callback reads. One mutex guards this path on both threads, so it must be free whenever
   a player is being created or released. */
enum {
	PLC_MAX_FRAMES = 10
};

struct audio_recv {
	pthread_mutex_t mtx;
	struct config_audio cfg;

	const struct aucodec *ac;
	struct audec_state *dec;
	/* Payload type the decoder answers to, or -1 while no decoder is set. */
	int pt;

	struct list filtl;

	struct aubuf *aubuf;
	/* Limits last asked of the buffer, in bytes, kept so that an unchanged setup can be skipped. */
	size_t aubuf_minsz;
	size_t aubuf_maxsz;

	struct auplay_st *auplay;
	struct auplay_prm auplay_prm;
	char *module;
	char *device;

	void *sampv;
	size_t sampc; /* capacity in samples */
	enum aufmt fmt;
	uint32_t ptime;

	struct timestamp_recv ts_recv;

	uint8_t extmap_aulevel;
	double level_last;
	bool level_set;

	bool started;
	struct aurecv_stat stat;
};

/* The player goes first because its callback uses the mutex and the buffer; the mutex goes last.
   Members still NULL after a partial allocation are harmless to mem_deref(). */
static void destructor(void *arg)
{
	struct audio_recv *ar = arg;

	mem_deref(ar->auplay); /* joins the player thread */
	list_flush(&ar->filtl);
	mem_deref(ar->dec);
	mem_deref(ar->aubuf);
	mem_deref(ar->sampv);
	mem_deref(ar->module);
	mem_deref(ar->device);
	pthread_mutex_destroy(&ar->mtx);
}

/* sampc is the most samples, over all channels, that one decoded frame may hold. A format without
   a known sample size gives ENOTSUP, and *aupp is written only on success. */
int aurecv_alloc(struct audio_recv **aupp, const struct config_audio *cfg,
		 size_t sampc, uint32_t ptime)
{
	struct audio_recv *ar;
	size_t ssz;
	int err = 0;

	if (!aupp || !cfg || !sampc || !ptime)
		return EINVAL;

	ssz = aufmt_sample_size(cfg->dec_fmt);
	if (!ssz)
		return ENOTSUP;

	ar = mem_zalloc(sizeof(*ar), destructor);
	if (!ar)
		return ENOMEM;

	pthread_mutex_init(&ar->mtx, NULL);

	ar->cfg = *cfg;
	ar->fmt = cfg->dec_fmt;
	ar->sampc = sampc;
	ar->ptime = ptime;
	ar->pt = -1;
	ar->level_last = AULEVEL_UNDEF;

	ar->sampv = mem_zalloc(sampc * ssz, NULL);
	if (!ar->sampv) {
		err = ENOMEM;
		goto out;
	}

	if (str_isset(cfg->play_mod))
		err = str_dup(&ar->module, cfg->play_mod);
	if (!err && str_isset(cfg->play_dev))
		err = str_dup(&ar->device, cfg->play_dev);

out:
	if (err)
		mem_deref(ar);
	else
		*aupp = ar;

	return err;
}

/* Buffer bytes for ms milliseconds of the decoder's audio. */
static size_t ms_bytes(const struct audio_recv *ar, uint32_t ms)
{
	/* Dividing before scaling by the sample size keeps the result a whole number of samples. For
	   48000 Hz stereo, 20 ms and 2-byte samples: 48000 * 2 * 20 / 1000 = 1920 samples, or 3840
	   bytes. */
	return (size_t)ar->ac->srate * ar->ac->ch * ms / 1000 *
	       aufmt_sample_size(ar->fmt);
}

static int aubuf_setup(struct audio_recv *ar)
{
	size_t frame = ms_bytes(ar, ar->ptime);
	size_t minsz = ms_bytes(ar, ar->cfg.buffer.min);
	size_t maxsz = ms_bytes(ar, ar->cfg.buffer.max);
	int err;

	/* The minimum holds at least one frame and the maximum at least one frame more. With a 20 ms
	   frame and a configured 10 to 25 ms, the limits become 20 and 40 ms. */
	if (minsz < frame)
		minsz = frame;
	if (maxsz < minsz + frame)
		maxsz = minsz + frame;

	/* Same limits as before: the buffer and the audio queued in it are left alone. */
	if (ar->aubuf && ar->aubuf_minsz == minsz && ar->aubuf_maxsz == maxsz)
		return 0;

	ar->aubuf_minsz = minsz;
	ar->aubuf_maxsz = maxsz;

	if (ar->aubuf)
		err = aubuf_resize(ar->aubuf, minsz, maxsz);
	else
		err = aubuf_alloc(&ar->aubuf, minsz, maxsz);
	if (err)
		return err;

	/* adaptive: the buffer keeps only the delay the arrival jitter
	 * needs, dropping surplus frames where the far end is quiet */
	aubuf_set_mode(ar->aubuf,
		       ar->cfg.adaptive ? AUBUF_ADAPTIVE : AUBUF_FIXED);
	aubuf_set_silence(ar->aubuf, ar->cfg.silence);

	return 0;
}

/* Selecting the current codec again keeps its decoder state and only passes on the new parameters.
   Another codec starts from a NULL state, which decupdh may fill. */
int aurecv_decoder_set(struct audio_recv *ar, const struct aucodec *ac, int pt,
		       const char *params)
{
	int err = 0;

	if (!ar || !ac)
		return EINVAL;

	if (pt < 0 || pt > 127)
		return EINVAL;

	pthread_mutex_lock(&ar->mtx);

	if (ac != ar->ac) {
		bool reformat = !ar->ac || ar->ac->srate != ac->srate ||
				ar->ac->ch != ac->ch;

		ar->dec = mem_deref(ar->dec);
		ar->ac = ac;

		/* Queued samples of another rate or channel count can't be played as the new format, so
		   they are discarded and timestamp tracking starts again. A codec change with equal rate
		   and channels keeps the queue. */
		if (reformat) {
			ar->ts_recv.is_set = false;
			if (ar->aubuf)
				aubuf_flush(ar->aubuf);
		}
	}

	if (ac->decupdh) {
		err = ac->decupdh(&ar->dec, ac, params);
		if (err)
			goto out;
	}

	ar->pt = pt;

	err = aubuf_setup(ar);

out:
	/* Any failure leaves no decoder at all, so aurecv_receive() ignores packets instead of working
	   with a half-made setup. */
	if (err) {
		ar->ac = NULL;
		ar->dec = mem_deref(ar->dec);
		ar->pt = -1;
	}

	pthread_mutex_unlock(&ar->mtx);

	return err;
}

int aurecv_payload_type(const struct audio_recv *ar)
{
	int pt;

	if (!ar)
		return -1;

	/* Locking modifies the mutex, hence the cast from const here and in the other getters. */
	pthread_mutex_lock((pthread_mutex_t *)&ar->mtx);
	pt = ar->pt;
	pthread_mutex_unlock((pthread_mutex_t *)&ar->mtx);

	return pt;
}

/* The list takes over the caller's reference: list_append() adds none, and list_flush() releases
   it. Filters run in the order they were appended. */
int aurecv_filt_append(struct audio_recv *ar, struct aufilt_dec_st *decst)
{
	if (!ar || !decst)
		return EINVAL;

	pthread_mutex_lock(&ar->mtx);
	list_append(&ar->filtl, &decst->le, decst);
	pthread_mutex_unlock(&ar->mtx);

	return 0;
}

bool aurecv_filt_empty(const struct audio_recv *ar)
{
	bool empty;

	if (!ar)
		return true;

	pthread_mutex_lock((pthread_mutex_t *)&ar->mtx);
	empty = list_isempty(&ar->filtl);
	pthread_mutex_unlock((pthread_mutex_t *)&ar->mtx);

	return empty;
}

/* Drops the filters and the queued audio; decoder, timestamp state and player stay. */
void aurecv_flush(struct audio_recv *ar)
{
	if (!ar)
		return;

	pthread_mutex_lock(&ar->mtx);
	list_flush(&ar->filtl);
	if (ar->aubuf)
		aubuf_flush(ar->aubuf);
	pthread_mutex_unlock(&ar->mtx);
}

/* Unlike aurecv_flush(), this keeps the filters and restarts timestamp tracking with the next
   packet. */
void aurecv_reset(struct audio_recv *ar)
{
	if (!ar)
		return;

	pthread_mutex_lock(&ar->mtx);
	ar->ts_recv.is_set = false;
	ar->ts_recv.num_wraps = 0;
	if (ar->aubuf)
		aubuf_flush(ar->aubuf);
	pthread_mutex_unlock(&ar->mtx);
}

void aurecv_set_extmap(struct audio_recv *ar, uint8_t aulevel)
{
	if (!ar)
		return;

	pthread_mutex_lock(&ar->mtx);
	ar->extmap_aulevel = aulevel;
	pthread_mutex_unlock(&ar->mtx);
}

/* The copy is made before locking, so a failed allocation leaves the old text in place. An unset
   or empty src stores NULL. A running player is not touched; the text is used at the next
   aurecv_start_player(). */
static int set_text(struct audio_recv *ar, char **dst, const char *src)
{
	char *s = NULL;
	int err = 0;

	if (!ar)
		return EINVAL;

	if (str_isset(src))
		err = str_dup(&s, src);
	if (err)
		return err;

	pthread_mutex_lock(&ar->mtx);
	mem_deref(*dst);
	*dst = s;
	pthread_mutex_unlock(&ar->mtx);

	return 0;
}

int aurecv_set_module(struct audio_recv *ar, const char *module)
{
	return set_text(ar, ar ? &ar->module : NULL, module);
}

int aurecv_set_device(struct audio_recv *ar, const char *device)
{
	return set_text(ar, ar ? &ar->device : NULL, device);
}

/* One decoded or concealed frame into the buffer. */
static void push_frame(struct audio_recv *ar, size_t sampc, uint64_t ts,
		       bool drop)
{
	struct auframe af;

	/* The frame points at the shared sample area, so it must be consumed before the next decode
	   overwrites it. */
	auframe_init(&af, ar->fmt, ar->sampv, sampc, ar->ac->srate, ar->ac->ch);
	af.timestamp = ts;

	/* A dropped frame bypasses the filters, isn't counted and doesn't mark the receiver as
	   started. */
	if (drop) {
		aubuf_drop_auframe(ar->aubuf, &af);
		return;
	}

	for (struct le *le = ar->filtl.head; le; le = le->next) {
		struct aufilt_dec_st *st = le->data;

		/* A filter that returns non-zero discards the frame: later filters don't see it and it
		   isn't counted. */
		if (st->af && st->af->dech && st->af->dech(st, &af))
			return;
	}

	(void)aubuf_write_auframe(ar->aubuf, &af);
	++ar->stat.n_frames;
	ar->started = true;
}

/* On entry *ignore asks for the audio to be dropped; on return it tells whether the packet was
   refused for lack of a decoder or for another payload type. A packet to be dropped is still
   decoded, which keeps a stateful decoder in step with the stream. */
void aurecv_receive(struct audio_recv *ar, const struct rtp_header *hdr,
		    struct rtpext *extv, size_t extc, struct mbuf *mb,
		    unsigned lostc, bool *ignore)
{
	const struct rtpext *ext;
	bool drop;
	uint64_t ts;
	size_t sampc;
	int err;

	if (!ar || !hdr || !mb || !ignore)
		return;

	drop = *ignore;

	pthread_mutex_lock(&ar->mtx);

	if (!ar->ac || hdr->pt != ar->pt) {
		*ignore = true;
		goto out;
	}

	*ignore = false;

	ext = rtpext_find(extv, extc, ar->extmap_aulevel);
	/* Id 0, the value after allocation, turns level reading off. The length is checked before the
	   first byte is read. */
	if (ar->extmap_aulevel && ext && ext->len >= 1) {
		/* The low seven bits are the level's magnitude below zero; the top bit is masked off. 0x9e
		   gives 0x1e, that is -30. */
		ar->level_last = -(double)(ext->data[0] & 0x7f);
		ar->level_set = true;
	}

	if (!ar->ts_recv.is_set) {
		timestamp_set(&ar->ts_recv, hdr->ts);
	}
	else {
		/* RTP timestamps are 32 bits wide. Going from 0xffffff00 to 0x00000060 counts one wrap; a
		   late packet from before the wrap takes it back, but never below zero. */
		int wrap = timestamp_wrap(hdr->ts, ar->ts_recv.last);

		if (wrap == 1)
			++ar->ts_recv.num_wraps;
		else if (wrap == -1 && ar->ts_recv.num_wraps)
			--ar->ts_recv.num_wraps;
		ar->ts_recv.last = hdr->ts;
	}

	/* Converts clock ticks to AUDIO_TIMEBASE units, multiplying first to keep precision. At a
	   clock rate of 48000, 960 ticks are a fiftieth of AUDIO_TIMEBASE. The fallback of 8000 avoids
	   dividing by zero. */
	ts = timestamp_calc_extended(ar->ts_recv.num_wraps, hdr->ts) *
	     AUDIO_TIMEBASE / (ar->ac->crate ? ar->ac->crate : 8000);

	/* conceal the frames lost in front of this one */
	if (lostc && ar->ac->plch && !drop) {
		/* A long gap is concealed only in part: 25 lost packets give at most 10 frames. */
		unsigned n = lostc < PLC_MAX_FRAMES ? lostc : PLC_MAX_FRAMES;

		for (unsigned i = 0; i < n; i++) {
			/* Capacity on the way in, samples produced on the way out, so it is set afresh for
			   each call. */
			sampc = ar->sampc;
			err = ar->ac->plch(ar->dec, ar->fmt, ar->sampv, &sampc,
					   mbuf_buf(mb), mbuf_get_left(mb));
			if (err || !sampc)
				break;
			++ar->stat.n_plc;
			push_frame(ar, sampc, ts, false);
		}
	}

	if (!ar->ac->dech)
		goto out;

	sampc = ar->sampc;
	err = ar->ac->dech(ar->dec, ar->fmt, ar->sampv, &sampc, hdr->m,
			   mbuf_buf(mb), mbuf_get_left(mb));
	if (err) {
		++ar->stat.n_decode_err;
		goto out;
	}

	push_frame(ar, sampc, ts, drop);

out:
	pthread_mutex_unlock(&ar->mtx);
}

/* Runs on the player's thread and waits while a packet is being decoded. Without a buffer, or with
   another sample format, it delivers silence. */
static void auplay_write_handler(struct auframe *af, void *arg)
{
	struct audio_recv *ar = arg;

	pthread_mutex_lock(&ar->mtx);

	if (!ar->aubuf || af->fmt != ar->fmt)
		auframe_mute(af);
	else
		aubuf_read_auframe(ar->aubuf, af);

	pthread_mutex_unlock(&ar->mtx);
}

/* Returns 0 also when a player already runs or no decoder is set, so success alone doesn't mean
   that a player exists; aurecv_player_started() tells. */
int aurecv_start_player(struct audio_recv *ar, struct list *auplayl)
{
	struct auplay_prm prm;
	struct auplay_st *st = NULL;
	char *module = NULL, *device = NULL;
	int err;

	if (!ar)
		return EINVAL;

	pthread_mutex_lock(&ar->mtx);

	if (ar->auplay || !ar->ac) {
		pthread_mutex_unlock(&ar->mtx);
		return 0;
	}

	/* A configured rate or channel count of zero means following the decoder. */
	prm.srate = ar->cfg.srate_play ? ar->cfg.srate_play : ar->ac->srate;
	prm.ch = ar->cfg.channels_play ? (uint8_t)ar->cfg.channels_play
				       : ar->ac->ch;
	prm.ptime = ar->ptime;
	prm.fmt = ar->cfg.play_fmt;

	/* There is no resampler or format converter in this pipeline: a
	 * player that wants another rate, channel count or sample format
	 * than the decoder gives would play noise. */
	if (prm.srate != ar->ac->srate || prm.ch != ar->ac->ch ||
	    prm.fmt != (int)ar->fmt) {
		pthread_mutex_unlock(&ar->mtx);
		return ENOTSUP;
	}

	err = aubuf_setup(ar);
	/* Private copies, because set_text() may free the originals once the lock is released. */
	if (!err && ar->module)
		err = str_dup(&module, ar->module);
	if (!err && ar->device)
		err = str_dup(&device, ar->device);

	pthread_mutex_unlock(&ar->mtx);

	if (err)
		goto out;

	/* the player calls back at once from its thread: no lock held */
	err = auplay_alloc(&st, auplayl, module, &prm, device,
			   auplay_write_handler, ar);
	if (err)
		goto out;

	pthread_mutex_lock(&ar->mtx);
	ar->auplay = st;
	ar->auplay_prm = prm;
	pthread_mutex_unlock(&ar->mtx);

out:
	mem_deref(module);
	mem_deref(device);

	return err;
}

bool aurecv_player_started(const struct audio_recv *ar)
{
	bool started;

	if (!ar)
		return false;

	pthread_mutex_lock((pthread_mutex_t *)&ar->mtx);
	started = ar->auplay != NULL;
	pthread_mutex_unlock((pthread_mutex_t *)&ar->mtx);

	return started;
}

void aurecv_stop_auplay(struct audio_recv *ar)
{
	struct auplay_st *st;

	if (!ar)
		return;

	/* Taking the pointer out under the lock ensures that only one caller releases the player. */
	pthread_mutex_lock(&ar->mtx);
	st = ar->auplay;
	ar->auplay = NULL;
	pthread_mutex_unlock(&ar->mtx);

	/* joins the player thread, which takes the lock */
	mem_deref(st);
}

void aurecv_stop(struct audio_recv *ar)
{
	if (!ar)
		return;

	aurecv_stop_auplay(ar);

	pthread_mutex_lock(&ar->mtx);
	ar->started = false;
	pthread_mutex_unlock(&ar->mtx);
}

const struct aucodec *aurecv_codec(const struct audio_recv *ar)
{
	const struct aucodec *ac;

	if (!ar)
		return NULL;

	pthread_mutex_lock((pthread_mutex_t *)&ar->mtx);
	ac = ar->ac;
	pthread_mutex_unlock((pthread_mutex_t *)&ar->mtx);

	return ac;
}

uint64_t aurecv_latency(const struct audio_recv *ar)
{
	uint64_t ms = 0;

	if (!ar)
		return 0;

	pthread_mutex_lock((pthread_mutex_t *)&ar->mtx);
	if (ar->ac && ar->aubuf) {
		struct auframe af;

		/* An empty frame that only carries the format for the conversion. At 48000 Hz stereo with
		   2-byte samples, 7680 queued bytes are 40 ms. */
		auframe_init(&af, ar->fmt, NULL, 0, ar->ac->srate, ar->ac->ch);
		ms = auframe_bytes_to_ms(&af, aubuf_cur_size(ar->aubuf));
	}
	pthread_mutex_unlock((pthread_mutex_t *)&ar->mtx);

	return ms;
}

/* True once a frame has been written to the buffer, whether or not a player runs, until
   aurecv_stop(). */
bool aurecv_started(const struct audio_recv *ar)
{
	bool started;

	if (!ar)
		return false;

	pthread_mutex_lock((pthread_mutex_t *)&ar->mtx);
	started = ar->started;
	pthread_mutex_unlock((pthread_mutex_t *)&ar->mtx);

	return started;
}

bool aurecv_level_set(const struct audio_recv *ar)
{
	return ar ? ar->level_set : false;
}

double aurecv_level(const struct audio_recv *ar)
{
	return ar ? ar->level_last : AULEVEL_UNDEF;
}

void aurecv_stats(const struct audio_recv *ar, struct aurecv_stat *st)
{
	if (!ar || !st)
		return;

	pthread_mutex_lock((pthread_mutex_t *)&ar->mtx);
	*st = ar->stat;
	/* These counters live in the buffer, so they are filled in after the struct copy, which would
	   overwrite them. */
	if (ar->aubuf) {
		struct aubuf_stat bst;

		aubuf_stats(ar->aubuf, &bst);
		st->n_underrun = bst.n_underrun;
		st->n_overrun = bst.n_overrun;
		st->n_drained = bst.n_drained;
	}
	pthread_mutex_unlock((pthread_mutex_t *)&ar->mtx);
}

int aurecv_debug(struct re_printf *pf, const struct audio_recv *ar)
{
	int err;

	if (!ar)
		return 0;

	pthread_mutex_lock((pthread_mutex_t *)&ar->mtx);
	/* %H makes re_hprintf() call aubuf_debug with the buffer, all under the lock. */
	err = re_hprintf(pf,
			 " rx: decode: %s pt=%d frames=%llu errors=%llu"
			 "\n     aubuf: %H\n",
			 ar->ac ? ar->ac->name : "none", ar->pt,
			 (unsigned long long)ar->stat.n_frames,
			 (unsigned long long)ar->stat.n_decode_err, aubuf_debug,
			 ar->aubuf);
	pthread_mutex_unlock((pthread_mutex_t *)&ar->mtx);

	return err;
}
