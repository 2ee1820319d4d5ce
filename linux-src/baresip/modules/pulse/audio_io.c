/*
 * Player and recorder of the driver.  Their data callbacks run on the
 * loop thread of the stream's connection with its lock held; releasing
 * the stream object takes that lock, so no callback runs after it.
 */
#include <string.h>
#include "pulse.h"

/* Playback state. The stream in b holds this object as its callback argument, so the stream has to
   be released before this memory goes. */
struct auplay_st {
	struct pastream_st *b;
	struct auplay_prm prm;
	size_t sampsz;
	auplay_write_h *wh;
	void *arg;
};

/* Recording state. sampv is owned here and filled by record_h on the loop thread; samps counts the
   samples of all channels together. */
struct ausrc_st {
	struct pastream_st *b;
	struct ausrc_prm prm;
	size_t sampsz;
	uint8_t *sampv;
	size_t sampv_cap; /* bytes */
	uint64_t samps;	  /* samples delivered so far */
	ausrc_read_h *rh;
	ausrc_error_h *errh;
	void *arg;
};

static void player_destructor(void *arg)
{
	struct auplay_st *st = arg;

	mem_deref(st->b);
}

static void recorder_destructor(void *arg)
{
	struct ausrc_st *st = arg;

	/* The stream goes first: record_h writes into sampv, and it may run until the stream is
	   released. */
	mem_deref(st->b);
	mem_deref(st->sampv);
}

/* PulseAudio asks for len bytes; the player writes what the write
 * buffer it got can hold. */
static void playback_h(struct pastream_st *b, pa_stream *s, size_t len,
		       void *arg)
{
	struct auplay_st *st = arg;
	struct auframe af;
	void *buf = NULL;
	size_t sz = len;

	(void)b;

	/* sz goes in as the wish and comes back as the size of the buffer, so the code below uses sz
	   and not len. */
	if (pa_stream_begin_write(s, &buf, &sz) < 0 || !buf || !sz)
		return;

	/* Whole samples only: 1921 bytes of 2-byte samples become 1920 bytes, passed on as 960
	   samples. */
	sz -= sz % st->sampsz;
	auframe_init(&af, st->prm.fmt, buf, sz / st->sampsz, st->prm.srate,
		     st->prm.ch);
	st->wh(&af, st->arg);

	(void)pa_stream_write(s, buf, sz, NULL, 0, PA_SEEK_RELATIVE);
}

int pulse_player_alloc(struct auplay_st **stp, const struct auplay *ap,
		       struct auplay_prm *prm, const char *device,
		       auplay_write_h *wh, void *arg)
{
	struct auplay_st *st;
	int err;

	if (!stp || !ap || !prm || !wh)
		return EINVAL;

	st = mem_zalloc(sizeof(*st), player_destructor);
	if (!st)
		return ENOMEM;

	st->prm = *prm;
	/* A size of zero never reaches the division in playback_h, because pastream_alloc refuses
	   formats other than its two before the stream can start. */
	st->sampsz = aufmt_sample_size(prm->fmt);
	st->wh = wh;
	st->arg = arg;

	err = pastream_alloc(&st->b, device, "Baresip", "VoIP Player",
			     PASTREAM_PLAYBACK, prm->srate, prm->ch, prm->ptime,
			     prm->fmt);
	if (err)
		goto out;

	/* Callbacks may run from here on, before this function returns, so the handler and its
	   argument are set above. */
	if (pastream_start(st->b, playback_h, st))
		err = ENODEV;

out:
	if (err)
		mem_deref(st);
	else
		*stp = st;

	return err;
}

static int grow(struct ausrc_st *st, size_t need)
{
	uint8_t *p;
	/* The capacity doubles from 1024 or its present value: a need of 3840 gives 4096. On failure
	   the old buffer and capacity stay valid. */
	size_t cap = st->sampv_cap ? st->sampv_cap : 1024;

	while (cap < need)
		cap *= 2;

	p = st->sampv ? mem_realloc(st->sampv, cap) : mem_alloc(cap, NULL);
	if (!p)
		return ENOMEM;

	st->sampv = p;
	st->sampv_cap = cap;

	return 0;
}

/* Everything readable now, holes as silence, delivered as one frame. */
static void record_h(struct pastream_st *b, pa_stream *s, size_t len, void *arg)
{
	struct ausrc_st *st = arg;
	struct auframe af;
	size_t pos = 0, sampc;

	(void)b;
	(void)len;

	/* On an error libpulse returns (size_t)-1, which passes this test; the peek below then fails
	   and ends the loop. */
	while (pa_stream_readable_size(s) > 0) {
		const void *data = NULL;
		size_t n = 0;

		/* A size of zero means that nothing is buffered, and then there is no fragment to drop. */
		if (pa_stream_peek(s, &data, &n) < 0 || n == 0)
			break;

		/* Without memory this fragment is dropped, and what was gathered before it is still
		   delivered. */
		if (pos + n > st->sampv_cap && grow(st, pos + n)) {
			(void)pa_stream_drop(s);
			break;
		}

		if (data)
			memcpy(st->sampv + pos, data, n);
		else
			memset(st->sampv + pos, 0, n);
		pos += n;

		(void)pa_stream_drop(s);
	}

	sampc = pos / st->sampsz;
	if (!sampc)
		return;

	auframe_init(&af, st->prm.fmt, st->sampv, sampc, st->prm.srate,
		     st->prm.ch);
	/* samps is advanced after the handler, so this is the time of the frame's first sample. At
	   48000 Hz stereo, 96000 earlier samples give exactly one AUDIO_TIMEBASE. */
	af.timestamp = st->samps * AUDIO_TIMEBASE /
		       ((uint64_t)st->prm.srate * st->prm.ch);

	st->rh(&af, st->arg);

	st->samps += sampc;
}

int pulse_recorder_alloc(struct ausrc_st **stp, const struct ausrc *as,
			 struct ausrc_prm *prm, const char *device,
			 ausrc_read_h *rh, ausrc_error_h *errh, void *arg)
{
	struct ausrc_st *st;
	size_t sampc;
	int err;

	if (!stp || !as || !prm || !rh)
		return EINVAL;

	st = mem_zalloc(sizeof(*st), recorder_destructor);
	if (!st)
		return ENOMEM;

	st->prm = *prm;
	st->sampsz = aufmt_sample_size(prm->fmt);
	st->rh = rh;
	st->errh = errh;
	st->arg = arg;

	/* record_h divides by this size, so an unknown format ends here. */
	if (!st->sampsz) {
		err = ENOTSUP;
		goto out;
	}

	/* Multiplying before dividing keeps precision: 20 ms at 8000 Hz mono is 160 samples. Larger
	   deliveries make record_h grow the buffer. */
	sampc = (size_t)prm->ptime * prm->srate * prm->ch / 1000;
	err = grow(st, sampc * st->sampsz);
	if (err)
		goto out;

	err = pastream_alloc(&st->b, device, "Baresip", "VoIP Recorder",
			     PASTREAM_RECORD, prm->srate, prm->ch, prm->ptime,
			     prm->fmt);
	if (err)
		goto out;

	if (pastream_start(st->b, record_h, st))
		err = ENODEV;

out:
	if (err)
		mem_deref(st);
	else
		*stp = st;

	return err;
}

/* The pointer is borrowed: no reference is added, so it lasts only as long as the player holds its
   stream. */
struct pastream_st *pulse_player_stream(struct auplay_st *st)
{
	return st ? st->b : NULL;
}

struct pastream_st *pulse_recorder_stream(struct ausrc_st *st)
{
	return st ? st->b : NULL;
}
