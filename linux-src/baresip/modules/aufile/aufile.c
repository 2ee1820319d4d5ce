/*
 * WAV-file audio module: the source "aufile" plays a WAV file as the
 * microphone, the player "aufile" writes what it is given to a WAV file.
 * Each runs a thread of its own that handles one frame per packet time,
 * paced against the monotonic clock.  Releasing a device joins its
 * thread, so a handler must not release the device it is called by.
 */
#include <pthread.h>
#include <stdatomic.h>
#include <string.h>
#include <time.h>
#include <baresip.h>

static struct ausrc *ausrc;
static struct auplay *auplay;

/* Drift-free pacing: the next frame is due one packet time after the
 * previous due time.  A thread that falls more than one packet time
 * behind (a stalled machine) starts a new schedule instead of catching
 * up with a burst. */
struct pacer {
	struct timespec due;
	uint32_t ptime;
};

static void ts_add_ms(struct timespec *ts, uint32_t ms)
{
	ts->tv_nsec += (long)(ms % 1000) * 1000000L;
	ts->tv_sec += ms / 1000;
	if (ts->tv_nsec >= 1000000000L) {
		ts->tv_nsec -= 1000000000L;
		++ts->tv_sec;
	}
}

static int64_t ts_diff_ms(const struct timespec *a, const struct timespec *b)
{
	return (int64_t)(a->tv_sec - b->tv_sec) * 1000 +
	       (a->tv_nsec - b->tv_nsec) / 1000000L;
}

static void pacer_start(struct pacer *p, uint32_t ptime)
{
	p->ptime = ptime;
	clock_gettime(CLOCK_MONOTONIC, &p->due);
}

static void pacer_wait(struct pacer *p)
{
	struct timespec now;

	ts_add_ms(&p->due, p->ptime);

	clock_gettime(CLOCK_MONOTONIC, &now);
	if (ts_diff_ms(&now, &p->due) > (int64_t)p->ptime) {
		p->due = now;
		return;
	}

	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &p->due, NULL) ==
	       EINTR)
		;
}

/* The thread of a device: stopping it waits until it has ended. */
struct worker {
	pthread_t thread;
	atomic_bool run;
	bool started;
};

static int worker_start(struct worker *w, void *(*fn)(void *), void *arg)
{
	int err;

	w->run = true;
	err = pthread_create(&w->thread, NULL, fn, arg);
	if (err) {
		w->run = false;
		return err;
	}
	w->started = true;

	return 0;
}

static void worker_stop(struct worker *w)
{
	if (w->started) {
		w->run = false;
		pthread_join(w->thread, NULL);
	}
}

/* Samples of one packet time, all channels: 0 when it is too short. */
static size_t frame_sampc(uint32_t srate, uint8_t ch, uint32_t ptime)
{
	return (size_t)srate * ch * ptime / 1000;
}

/* The next frame of sampv, stamped with the sample frames before it. */
static void frame_next(struct auframe *af, int16_t *sampv, size_t sampc,
		       uint32_t srate, uint8_t ch, uint64_t *samples)
{
	auframe_init(af, AUFMT_S16LE, sampv, sampc, srate, ch);
	af->timestamp = *samples * AUDIO_TIMEBASE / srate;
	*samples += sampc / ch;
}

/* Source */

struct ausrc_st {
	struct aufile *aufile;
	struct aufile_prm fprm;
	struct ausrc_prm prm;
	ausrc_read_h *rh;
	ausrc_error_h *errh;
	void *arg;
	int16_t *sampv;
	uint8_t *raw;
	size_t sampc;
	uint64_t samples; /* sample frames delivered */
	struct worker worker;
};

static void *src_thread(void *arg)
{
	struct ausrc_st *st = arg;
	size_t ssz = aufmt_sample_size(st->fprm.fmt);
	struct pacer pacer;

	pacer_start(&pacer, st->prm.ptime);

	while (st->worker.run) {
		struct auframe af;
		size_t n = st->sampc * ssz;
		int err;

		err = aufile_read(st->aufile, st->raw, &n);
		if (err || !n) {
			/* the file has ended: tell the owner once */
			st->worker.run = false;
			if (st->errh)
				st->errh(err,
					 err ? "read error" : "end of file",
					 st->arg);
			break;
		}

		n /= ssz;

		switch (st->fprm.fmt) {
		case AUFMT_PCMA:
			for (size_t i = 0; i < n; i++)
				st->sampv[i] = g711_alaw2pcm(st->raw[i]);
			break;

		case AUFMT_PCMU:
			for (size_t i = 0; i < n; i++)
				st->sampv[i] = g711_ulaw2pcm(st->raw[i]);
			break;

		default:
			for (size_t i = 0; i < n; i++)
				st->sampv[i] =
					(int16_t)(st->raw[2 * i] |
						  (st->raw[2 * i + 1] << 8));
			break;
		}

		/* a short last frame is padded with silence */
		if (n < st->sampc)
			memset(st->sampv + n, 0,
			       (st->sampc - n) * sizeof(int16_t));

		frame_next(&af, st->sampv, st->sampc, st->prm.srate, st->prm.ch,
			   &st->samples);

		st->rh(&af, st->arg);

		pacer_wait(&pacer);
	}

	return NULL;
}

static void src_destructor(void *arg)
{
	struct ausrc_st *st = arg;

	worker_stop(&st->worker);

	mem_deref(st->aufile);
	mem_deref(st->sampv);
	mem_deref(st->raw);
}

static int src_alloc(struct ausrc_st **stp, const struct ausrc *as,
		     struct ausrc_prm *prm, const char *device,
		     ausrc_read_h *rh, ausrc_error_h *errh, void *arg)
{
	struct ausrc_st *st;
	int err;

	(void)as;

	if (!stp || !prm || !rh || !str_isset(device))
		return EINVAL;

	if (prm->fmt != AUFMT_S16LE)
		return ENOTSUP;

	if (!prm->ptime || prm->ptime > 1000)
		return EINVAL;

	st = mem_zalloc(sizeof(*st), src_destructor);
	if (!st)
		return ENOMEM;

	st->rh = rh;
	st->errh = errh;
	st->arg = arg;

	err = aufile_open(&st->aufile, &st->fprm, device, AUFILE_READ);
	if (err)
		goto out;

	/* The file decides rate and channels; the caller learns them.
	 * Nothing here converts between rates. */
	if ((prm->srate && prm->srate != st->fprm.srate) ||
	    (prm->ch && prm->ch != st->fprm.channels)) {
		err = ENOTSUP;
		goto out;
	}

	prm->srate = st->fprm.srate;
	prm->ch = st->fprm.channels;
	st->prm = *prm;

	st->sampc = frame_sampc(prm->srate, prm->ch, prm->ptime);
	if (!st->sampc) {
		err = EINVAL;
		goto out;
	}

	st->sampv = mem_zalloc(st->sampc * sizeof(int16_t), NULL);
	st->raw = mem_zalloc(st->sampc * sizeof(int16_t), NULL);
	if (!st->sampv || !st->raw) {
		err = ENOMEM;
		goto out;
	}

	err = worker_start(&st->worker, src_thread, st);

out:
	if (err)
		mem_deref(st);
	else
		*stp = st;

	return err;
}

/* Player */

struct auplay_st {
	struct aufile *aufile;
	struct auplay_prm prm;
	auplay_write_h *wh;
	void *arg;
	int16_t *sampv;
	size_t sampc;
	uint64_t samples;
	struct worker worker;
	int write_err;
};

static void *play_thread(void *arg)
{
	struct auplay_st *st = arg;
	struct pacer pacer;

	pacer_start(&pacer, st->prm.ptime);

	while (st->worker.run) {
		struct auframe af;

		frame_next(&af, st->sampv, st->sampc, st->prm.srate, st->prm.ch,
			   &st->samples);

		st->wh(&af, st->arg);

		/* samples are written in little-endian order */
		if (!st->write_err)
			st->write_err =
				aufile_write(st->aufile, (uint8_t *)st->sampv,
					     st->sampc * sizeof(int16_t));

		pacer_wait(&pacer);
	}

	return NULL;
}

static void play_destructor(void *arg)
{
	struct auplay_st *st = arg;

	worker_stop(&st->worker);

	mem_deref(st->aufile); /* completes the WAV header */
	mem_deref(st->sampv);
}

static int play_alloc(struct auplay_st **stp, const struct auplay *ap,
		      struct auplay_prm *prm, const char *device,
		      auplay_write_h *wh, void *arg)
{
	struct aufile_prm fprm;
	struct auplay_st *st;
	int err;

	(void)ap;

	if (!stp || !prm || !wh || !str_isset(device))
		return EINVAL;

	if (prm->fmt != AUFMT_S16LE)
		return ENOTSUP;

	if (!prm->srate || !prm->ch || !prm->ptime || prm->ptime > 1000)
		return EINVAL;

	st = mem_zalloc(sizeof(*st), play_destructor);
	if (!st)
		return ENOMEM;

	st->prm = *prm;
	st->wh = wh;
	st->arg = arg;

	st->sampc = frame_sampc(prm->srate, prm->ch, prm->ptime);
	if (!st->sampc) {
		err = EINVAL;
		goto out;
	}

	st->sampv = mem_zalloc(st->sampc * sizeof(int16_t), NULL);
	if (!st->sampv) {
		err = ENOMEM;
		goto out;
	}

	fprm.srate = prm->srate;
	fprm.channels = prm->ch;
	fprm.fmt = AUFMT_S16LE;

	err = aufile_open(&st->aufile, &fprm, device, AUFILE_WRITE);
	if (err)
		goto out;

	err = worker_start(&st->worker, play_thread, st);

out:
	if (err)
		mem_deref(st);
	else
		*stp = st;

	return err;
}

static int module_init(void)
{
	int err;

	err = ausrc_register(&ausrc, baresip_ausrcl(), "aufile", src_alloc);
	if (err)
		return err;

	err = auplay_register(&auplay, baresip_auplayl(), "aufile", play_alloc);
	if (err)
		ausrc = mem_deref(ausrc);

	return err;
}

static int module_close(void)
{
	ausrc = mem_deref(ausrc);
	auplay = mem_deref(auplay);

	return 0;
}

const struct mod_export exports_aufile = {
	"aufile",
	"sound",
	module_init,
	module_close,
};
