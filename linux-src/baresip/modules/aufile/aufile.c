/*
 * WAV-file audio module: the source "aufile" plays a WAV file as the
 * microphone, the player "aufile" writes what it is given to a WAV file.
 * One thread of the module handles every device's frames, one per packet
 * time each, paced against the monotonic clock.  Releasing a device waits
 * until its handler has returned, so a handler must not release the
 * device it is called by.
 *
 * One output file per module life (one configuration): the first player
 * of a name creates the file, and never over an existing one; every later
 * player of that name, in a later call or a restart within a call,
 * continues the same file, so nothing played into it is lost.
 */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <baresip.h>

static struct ausrc *ausrc;
static struct auplay *auplay;

/*
 * The module's clock: one thread serves every device, each at its own
 * packet time.  A device's frames are due one packet time after the
 * previous due time, so no drift accumulates.
 *
 * A source whose thread woke late hands over every frame that fell due
 * meanwhile: the transmit thread, paced on the same clock, sends the
 * packets it missed after a stall of the machine and needs the frames
 * for them (without, it skips those packets); only a source more than
 * CATCHUP_MS behind (a suspended machine) starts a new schedule.  A
 * player whose frame is more than two packet times overdue starts a new
 * schedule instead of catching up with a burst: after a stall of the whole process the
 * received frames for that time may not be in the receive buffer yet,
 * and reading ahead of them would write gaps into the file.
 *
 * The first frame is handled at once; the next joins the schedule of a
 * running device of the same packet time, at most one packet time
 * later, so that a call's source and player cost one wake-up per packet
 * time between them rather than one each.
 *
 * While a call's transmit thread runs it drives this clock: on each of
 * its wake-ups (a few milliseconds apart) it hands over what fell due,
 * and the module's own thread sleeps until the last such thread has
 * stopped.  A frame then goes at the first transmit wake-up after its
 * due time, which is when the transmit thread would have sent it
 * anyway, and the call pays for no wake-ups beyond its transmit
 * thread's.
 *
 * Stopping a device waits until its handler has returned, so a handler
 * must not stop the device it is called for.
 */
#define CATCHUP_MS 500

struct tick {
	struct le le;
	bool (*frame)(void *arg); /* false: the device has ended */
	void *arg;
	uint32_t ptime;
	bool source;
	struct timespec due; /* due time of the next frame */
	bool fresh;	     /* not yet on a shared schedule */
	bool ended;
};

/* One serving thread; a stopped one ends on its own flag even when a
 * new one has already taken over. */
struct ticker {
	pthread_t thread;
	bool stop;
};

static pthread_mutex_t clk_mtx = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t clk_cond; /* wakes the module's thread */
static pthread_cond_t clk_idle; /* a handler has returned */
static pthread_once_t clk_once = PTHREAD_ONCE_INIT;
static struct list clk_ticks;
static struct ticker *clk_ticker;
static const struct tick *clk_busy; /* whose handler runs now */
static unsigned clk_drivers;	    /* transmit threads driving the clock */
static int clk_init_err;

static void clk_init(void)
{
	pthread_condattr_t attr;

	clk_init_err = pthread_condattr_init(&attr);
	if (clk_init_err)
		return;

	clk_init_err = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	if (!clk_init_err)
		clk_init_err = pthread_cond_init(&clk_cond, &attr);
	if (!clk_init_err)
		clk_init_err = pthread_cond_init(&clk_idle, NULL);

	(void)pthread_condattr_destroy(&attr);
}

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

static bool ts_before(const struct timespec *a, const struct timespec *b)
{
	return a->tv_sec < b->tv_sec ||
	       (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

/* How many frames are due by now, starting anew (and joining a running
 * schedule again) when the device has fallen too far behind. */
static uint32_t tick_frames(struct tick *t, const struct timespec *now)
{
	struct timespec due;
	uint32_t n = 0;

	if (ts_diff_ms(now, &t->due) >
	    (int64_t)(t->source ? CATCHUP_MS : 2 * t->ptime)) {
		t->due = *now;
		t->fresh = true;
	}

	for (due = t->due; !ts_before(now, &due); ts_add_ms(&due, t->ptime))
		++n;

	return n;
}

/* A device's next due time after its frames due by now were handled:
 * a fresh one joins the schedule of a running device. */
static void tick_advance(struct tick *t, const struct timespec *now)
{
	if (!t->fresh)
		return;

	t->fresh = false;

	for (struct le *le = list_head(&clk_ticks); le; le = le->next) {
		const struct tick *x = le->data;

		if (x == t || x->fresh || x->ended || x->ptime != t->ptime)
			continue;

		t->due = x->due;
		while (!ts_before(now, &t->due))
			ts_add_ms(&t->due, t->ptime);
		return;
	}
}

/*
 * Runs the handler of every device due by now, one device at a time,
 * sources first.  Called and returns with clk_mtx held; it is released
 * while a handler runs.  Returns whether a device waits for a later
 * frame, with the earliest due time in *next.
 */
static bool clk_serve(struct timespec *next)
{
	for (;;) {
		struct timespec now;
		struct tick *t = NULL;
		bool waiting = false;
		bool more = true;
		uint32_t n, done = 0;

		clock_gettime(CLOCK_MONOTONIC, &now);

		for (struct le *le = list_head(&clk_ticks); le; le = le->next) {
			struct tick *x = le->data;

			if (x->ended)
				continue;
			if (!ts_before(&now, &x->due)) {
				t = x;
				break;
			}
			if (!waiting || ts_before(&x->due, next)) {
				*next = x->due;
				waiting = true;
			}
		}

		if (!t)
			return waiting;

		n = tick_frames(t, &now);

		/* the list may change while the handler runs; this device
		 * stays in it until its handler has returned */
		clk_busy = t;
		pthread_mutex_unlock(&clk_mtx);

		while (more && done < n) {
			more = t->frame(t->arg);
			++done;
		}

		pthread_mutex_lock(&clk_mtx);
		clk_busy = NULL;
		pthread_cond_broadcast(&clk_idle);
		if (!clk_drivers)
			pthread_cond_signal(&clk_cond);

		ts_add_ms(&t->due, done * t->ptime);

		if (more)
			tick_advance(t, &now);
		else
			t->ended = true;
	}
}

static void *clk_thread(void *arg)
{
	struct ticker *self = arg;

	(void)pthread_setname_np(pthread_self(), "aufile clock");

	pthread_mutex_lock(&clk_mtx);

	while (!self->stop) {
		struct timespec next = {0, 0};
		bool waiting;

		/* driven by transmit threads, or one of them is running a
		 * handler: nothing to do until that changes */
		if (clk_drivers || clk_busy) {
			(void)pthread_cond_wait(&clk_cond, &clk_mtx);
			continue;
		}

		waiting = clk_serve(&next);

		/* both may have changed while a handler ran */
		if (self->stop || clk_drivers)
			continue;

		if (waiting)
			(void)pthread_cond_timedwait(&clk_cond, &clk_mtx,
						     &next);
		else
			(void)pthread_cond_wait(&clk_cond, &clk_mtx);
	}

	pthread_mutex_unlock(&clk_mtx);

	return NULL;
}

static void clk_drive_start(void)
{
	pthread_mutex_lock(&clk_mtx);
	++clk_drivers;
	pthread_mutex_unlock(&clk_mtx);
}

/* A driver that finds another one (or the module's thread) running a
 * handler leaves the due frames to it. */
static void clk_drive(void)
{
	struct timespec next;

	pthread_mutex_lock(&clk_mtx);
	if (!clk_busy)
		(void)clk_serve(&next);
	pthread_mutex_unlock(&clk_mtx);
}

/* The last driver gone, the module's thread keeps the pace again. */
static void clk_drive_stop(void)
{
	pthread_mutex_lock(&clk_mtx);
	if (clk_drivers && !--clk_drivers)
		pthread_cond_broadcast(&clk_cond);
	pthread_mutex_unlock(&clk_mtx);
}

static const struct audio_tx_clock clk_driven = {
	clk_drive_start,
	clk_drive,
	clk_drive_stop,
	NULL,
};

/* A source goes before the players in a wake-up they share: what it
 * delivers is on its way to the wire, while a player's file can wait. */
static int tick_start(struct tick *t, bool (*frame)(void *arg), void *arg,
		      uint32_t ptime, bool source)
{
	int err;

	err = pthread_once(&clk_once, clk_init);
	if (!err)
		err = clk_init_err;
	if (err)
		return err;

	t->frame = frame;
	t->arg = arg;
	t->ptime = ptime;
	t->source = source;
	t->fresh = true;
	t->ended = false;
	clock_gettime(CLOCK_MONOTONIC, &t->due);

	pthread_mutex_lock(&clk_mtx);

	if (!clk_ticker) {
		struct ticker *k = calloc(1, sizeof(*k));

		err = k ? pthread_create(&k->thread, NULL, clk_thread, k)
			: ENOMEM;
		if (err)
			free(k);
		else
			clk_ticker = k;
	}

	if (!err) {
		if (source)
			list_prepend(&clk_ticks, &t->le, t);
		else
			list_append(&clk_ticks, &t->le, t);
		pthread_cond_broadcast(&clk_cond);
	}

	pthread_mutex_unlock(&clk_mtx);

	return err;
}

/* Once it returns, the device's handler is not running and will not be
 * called again; the last device ends the thread. */
static void tick_stop(struct tick *t)
{
	struct ticker *done = NULL;

	pthread_mutex_lock(&clk_mtx);

	if (!t->le.list) {
		pthread_mutex_unlock(&clk_mtx);
		return;
	}

	list_unlink(&t->le);

	while (clk_busy == t)
		pthread_cond_wait(&clk_idle, &clk_mtx);

	if (list_isempty(&clk_ticks) && clk_ticker) {
		done = clk_ticker;
		clk_ticker = NULL;
		done->stop = true;
		pthread_cond_broadcast(&clk_cond);
	}

	pthread_mutex_unlock(&clk_mtx);

	if (done) {
		pthread_join(done->thread, NULL);
		free(done);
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
	struct tick tick;
};

/* One frame of the file; at its end the owner is told once. */
static bool src_frame(void *arg)
{
	struct ausrc_st *st = arg;
	size_t ssz = aufmt_sample_size(st->fprm.fmt);
	struct auframe af;
	size_t n = st->sampc * ssz;
	int err;

	err = aufile_read(st->aufile, st->raw, &n);
	if (err || !n) {
		if (st->errh)
			st->errh(err, err ? "read error" : "end of file",
				 st->arg);
		return false;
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
			st->sampv[i] = (int16_t)(st->raw[2 * i] |
						 (st->raw[2 * i + 1] << 8));
		break;
	}

	/* a short last frame is padded with silence */
	if (n < st->sampc)
		memset(st->sampv + n, 0, (st->sampc - n) * sizeof(int16_t));

	frame_next(&af, st->sampv, st->sampc, st->prm.srate, st->prm.ch,
		   &st->samples);

	st->rh(&af, st->arg);

	return true;
}

static void src_destructor(void *arg)
{
	struct ausrc_st *st = arg;

	tick_stop(&st->tick);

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

	err = tick_start(&st->tick, src_frame, st, prm->ptime, true);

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
	struct tick tick;
};

static bool play_frame(void *arg)
{
	struct auplay_st *st = arg;
	struct auframe af;

	frame_next(&af, st->sampv, st->sampc, st->prm.srate, st->prm.ch,
		   &st->samples);

	st->wh(&af, st->arg);

	wavout_write(st->out, st->sampv, st->sampc);

	return true;
}

static void play_destructor(void *arg)
{
	struct auplay_st *st = arg;

	tick_stop(&st->tick);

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

	err = tick_start(&st->tick, play_frame, st, prm->ptime, false);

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

	audio_tx_clock_set(&clk_driven);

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
	audio_tx_clock_set(NULL);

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
