/*
 * WAV-file audio module: the source "aufile" plays a WAV file as the
 * microphone, the player "aufile" writes what it is given to a WAV file.
 * Each runs a thread of its own that handles one frame per packet time,
 * paced against the monotonic clock.  Releasing a device joins its
 * thread, so a handler must not release the device it is called by.
 *
 * One output file per module life (one configuration): the first player
 * of a name creates the file, and never over an existing one; every later
 * player of that name, in a later call or a restart within a call,
 * continues the same file, so nothing played into it is lost.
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

/* Output files */

/* A file that a player of this module life created.  While players use
 * it, it stays open and they all write into it, in the order their
 * frames come; once the last one is gone it is closed, which completes
 * its header, and the next player opens it again after its samples. */
struct wavout {
	struct le le;
	char *path;
	struct aufile_prm prm;
	uint64_t dev, ino; /* the file created, not just its name   */
	size_t datasize;   /* bytes of samples at the last close    */
	struct aufile *af; /* open while users > 0                  */
	unsigned users;
	int write_err; /* the open file takes nothing more     */
};

/* Players are allocated and released on the main thread; the lock
 * orders that against the player threads' writes. */
static pthread_mutex_t wavout_lock = PTHREAD_MUTEX_INITIALIZER;
static struct list wavouts;

static void wavout_destructor(void *arg)
{
	struct wavout *w = arg;

	/* the list holds a reference: an entry ends only once unlinked */
	mem_deref(w->af);
	mem_deref(w->path);
}

static struct wavout *wavout_find(const char *path)
{
	for (struct le *le = list_head(&wavouts); le; le = le->next) {
		struct wavout *w = le->data;

		if (!strcmp(w->path, path))
			return w;
	}

	return NULL;
}

static bool prm_equal(const struct aufile_prm *a, const struct aufile_prm *b)
{
	return a->srate == b->srate && a->channels == b->channels &&
	       a->fmt == b->fmt;
}

/* A new file under a name no player of this module life has used: it
 * must not exist yet. */
static int wavout_create(struct wavout **wp, const char *path,
			 struct aufile_prm *prm)
{
	struct wavout *w;
	int err;

	w = mem_zalloc(sizeof(*w), wavout_destructor);
	if (!w)
		return ENOMEM;

	w->prm = *prm;

	err = str_dup(&w->path, path);
	if (!err)
		err = aufile_open(&w->af, prm, path, AUFILE_CREATE);
	if (!err)
		err = aufile_file_id(w->af, &w->dev, &w->ino);
	if (err) {
		mem_deref(w);
		return err;
	}

	list_append(&wavouts, &w->le, w);
	*wp = w;

	return 0;
}

/* The file again, after it was closed: it must still be the file that
 * was created, holding what was written into it. */
static int wavout_reopen(struct wavout *w)
{
	struct aufile_prm prm = w->prm;
	struct aufile *af = NULL;
	uint64_t dev, ino;
	int err;

	err = aufile_open(&af, &prm, w->path, AUFILE_APPEND);
	if (err)
		return err;

	err = aufile_file_id(af, &dev, &ino);
	if (!err && (dev != w->dev || ino != w->ino ||
		     aufile_get_size(af) != w->datasize))
		err = ESTALE;

	if (err) {
		/* closing an unchanged file leaves it as it was */
		mem_deref(af);
		return err;
	}

	w->af = af;
	w->write_err = 0;

	return 0;
}

/* Takes the output file of a new player. */
static int wavout_get(struct wavout **wp, const char *path,
		      struct aufile_prm *prm)
{
	struct wavout *w;
	int err = 0;

	pthread_mutex_lock(&wavout_lock);

	w = wavout_find(path);
	if (!w) {
		err = wavout_create(&w, path, prm);
	}
	else if (!prm_equal(prm, &w->prm)) {
		/* the file keeps one format from its start */
		err = ENOTSUP;
	}
	else if (!w->af) {
		err = wavout_reopen(w);
	}

	if (!err) {
		++w->users;
		*wp = mem_ref(w);
	}

	pthread_mutex_unlock(&wavout_lock);

	return err;
}

/* A player has stopped: the last one closes the file. */
static void wavout_put(struct wavout *w)
{
	if (!w)
		return;

	pthread_mutex_lock(&wavout_lock);

	if (w->users && !--w->users) {
		w->datasize = aufile_get_size(w->af);
		w->af = mem_deref(w->af); /* completes the WAV header */
	}

	pthread_mutex_unlock(&wavout_lock);

	mem_deref(w);
}

static void wavout_write(struct wavout *w, const int16_t *sampv, size_t sampc)
{
	pthread_mutex_lock(&wavout_lock);

	/* samples are written in little-endian order */
	if (!w->write_err)
		w->write_err = aufile_write(w->af, (const uint8_t *)sampv,
					    sampc * sizeof(int16_t));

	pthread_mutex_unlock(&wavout_lock);
}

/* Player */

struct auplay_st {
	struct wavout *out;
	struct auplay_prm prm;
	auplay_write_h *wh;
	void *arg;
	int16_t *sampv;
	size_t sampc;
	uint64_t samples;
	struct worker worker;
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

		wavout_write(st->out, st->sampv, st->sampc);

		pacer_wait(&pacer);
	}

	return NULL;
}

static void play_destructor(void *arg)
{
	struct auplay_st *st = arg;

	worker_stop(&st->worker);

	wavout_put(st->out);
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

	err = wavout_get(&st->out, device, &fprm);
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

	/* a new configuration: no file of it exists yet */
	list_init(&wavouts);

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

	/* a player still alive keeps its file's entry until it ends */
	pthread_mutex_lock(&wavout_lock);
	while (!list_isempty(&wavouts)) {
		struct wavout *w = list_head(&wavouts)->data;

		list_unlink(&w->le);
		mem_deref(w);
	}
	pthread_mutex_unlock(&wavout_lock);

	return 0;
}

const struct mod_export exports_aufile = {
	"aufile",
	"sound",
	module_init,
	module_close,
};
