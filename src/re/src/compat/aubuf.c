/*
 * Audio buffer: a byte ring of whole samples between one writer and one
 * reader thread.
 *
 * In adaptive mode the buffer also lowers its level.  The reader's own
 * pace is the clock: whatever the level held through a whole window of
 * reads beyond what each read and the minimum needed is delay that the
 * arrival jitter did not need.  Its whole frames are dropped, one per
 * read, preferably where the audio is quiet, and counted.  After an
 * underrun the window is longer, so that a jitter that has just needed
 * more delay is watched for a while before that delay is taken back.
 */
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <re.h>
#include "re_compat_audio.h"

enum {
	WINDOW_FRAMES = 50,	      /* 1 s at 20 ms a frame         */
	WINDOW_UNDERRUN_FRAMES = 150, /* after an underrun            */
	QUIET_WAIT_FRAMES = 100,      /* longest wait for quiet audio */
};

struct aubuf {
	pthread_mutex_t mtx;
	uint8_t *buf;
	size_t cap;  /* == max_sz */
	size_t head; /* read position */
	size_t len;  /* bytes held */
	size_t min_sz;
	bool started;
	uint64_t ts_head; /* timestamp of the byte at head */
	bool ts_valid;
	enum aubuf_mode mode;
	double silence;
	struct aubuf_stat stat;

	/* adaptive mode: the frames written, and the draining of surplus */
	size_t frame_sz;    /* bytes of the last frame written       */
	enum aufmt fmt;	    /* its sample format                     */
	bool fmt_known;	    /* false for byte writes                 */
	size_t least;	    /* least room in the window: level before
			     * a read above what the read needs      */
	size_t win_read;    /* bytes read in the window              */
	size_t win_frames;  /* window length in frames               */
	size_t pending;	    /* surplus frames still to drop          */
	size_t pending_age; /* bytes read while surplus waited       */
};

/* A new window of reads; any surplus found so far is forgotten. */
static void window_restart(struct aubuf *ab, size_t frames)
{
	ab->least = SIZE_MAX;
	ab->win_read = 0;
	ab->win_frames = frames;
	ab->pending = 0;
	ab->pending_age = 0;
}

static void destructor(void *arg)
{
	struct aubuf *ab = arg;

	pthread_mutex_destroy(&ab->mtx);
	mem_deref(ab->buf);
}

int aubuf_alloc(struct aubuf **abp, size_t min_sz, size_t max_sz)
{
	struct aubuf *ab;

	if (!abp || !max_sz || min_sz > max_sz)
		return EINVAL;

	ab = mem_zalloc(sizeof(*ab), destructor);
	if (!ab)
		return ENOMEM;

	pthread_mutex_init(&ab->mtx, NULL);

	ab->buf = mem_zalloc(max_sz, NULL);
	if (!ab->buf) {
		mem_deref(ab);
		return ENOMEM;
	}

	ab->cap = max_sz;
	ab->min_sz = min_sz;
	ab->mode = AUBUF_FIXED;
	ab->silence = -35.0;
	window_restart(ab, WINDOW_FRAMES);

	*abp = ab;

	return 0;
}

void aubuf_set_mode(struct aubuf *ab, enum aubuf_mode mode)
{
	if (!ab)
		return;

	pthread_mutex_lock(&ab->mtx);
	ab->mode = mode;
	pthread_mutex_unlock(&ab->mtx);
}

void aubuf_set_silence(struct aubuf *ab, double silence)
{
	if (!ab)
		return;

	pthread_mutex_lock(&ab->mtx);
	ab->silence = silence;
	pthread_mutex_unlock(&ab->mtx);
}

int aubuf_resize(struct aubuf *ab, size_t min_sz, size_t max_sz)
{
	uint8_t *buf;

	if (!ab || !max_sz || min_sz > max_sz)
		return EINVAL;

	buf = mem_zalloc(max_sz, NULL);
	if (!buf)
		return ENOMEM;

	pthread_mutex_lock(&ab->mtx);
	mem_deref(ab->buf);
	ab->buf = buf;
	ab->cap = max_sz;
	ab->min_sz = min_sz;
	ab->head = 0;
	ab->len = 0;
	ab->started = false;
	ab->ts_valid = false;
	window_restart(ab, WINDOW_FRAMES);
	pthread_mutex_unlock(&ab->mtx);

	return 0;
}

static void drop_head(struct aubuf *ab, size_t n, const struct auframe *af)
{
	if (n > ab->len)
		n = ab->len;

	ab->head = (ab->head + n) % ab->cap;
	ab->len -= n;

	if (af && ab->ts_valid)
		ab->ts_head += auframe_bytes_to_timestamp(af, n);
	if (!ab->len)
		ab->ts_valid = false;
}

static void put_bytes(struct aubuf *ab, const uint8_t *p, size_t sz,
		      const struct auframe *af)
{
	size_t tail, first;

	/* only the newest cap bytes can be kept */
	if (sz > ab->cap) {
		p += sz - ab->cap;
		sz = ab->cap;
	}

	if (ab->len + sz > ab->cap) {
		size_t excess = ab->len + sz - ab->cap;

		if (ab->mode == AUBUF_ADAPTIVE && ab->frame_sz) {
			/* whole frames, so that the reader stays on frame
			 * boundaries; each one lost is counted */
			size_t n = (excess + ab->frame_sz - 1) / ab->frame_sz;

			drop_head(ab, n * ab->frame_sz, af);
			ab->stat.n_overrun += n;
		}
		else {
			drop_head(ab, excess, af);
			++ab->stat.n_overrun;
		}
	}

	if (!ab->len && af) {
		ab->ts_head = af->timestamp;
		ab->ts_valid = true;
	}

	tail = (ab->head + ab->len) % ab->cap;
	first = ab->cap - tail;
	if (first > sz)
		first = sz;

	memcpy(ab->buf + tail, p, first);
	memcpy(ab->buf, p + first, sz - first);
	ab->len += sz;

	if (ab->len >= ab->min_sz)
		ab->started = true;
}

int aubuf_write_auframe(struct aubuf *ab, const struct auframe *af)
{
	size_t sz;

	if (!ab || !af || (!af->sampv && af->sampc))
		return EINVAL;

	sz = auframe_size(af);

	pthread_mutex_lock(&ab->mtx);
	if (sz) {
		ab->frame_sz = sz;
		ab->fmt = af->fmt;
		ab->fmt_known = true;
	}
	put_bytes(ab, af->sampv, sz, af);
	++ab->stat.n_write;
	pthread_mutex_unlock(&ab->mtx);

	return 0;
}

int aubuf_write(struct aubuf *ab, const uint8_t *p, size_t sz)
{
	if (!ab || (!p && sz))
		return EINVAL;

	pthread_mutex_lock(&ab->mtx);
	if (sz) {
		ab->frame_sz = sz;
		ab->fmt_known = false;
	}
	put_bytes(ab, p, sz, NULL);
	++ab->stat.n_write;
	pthread_mutex_unlock(&ab->mtx);

	return 0;
}

/* One sample at byte offset off of the ring, as a value of -1 to 1. */
static double sample_at(const struct aubuf *ab, size_t off)
{
	uint8_t b[4];
	size_t ssz = aufmt_sample_size(ab->fmt);

	for (size_t i = 0; i < ssz && i < sizeof(b); i++)
		b[i] = ab->buf[(off + i) % ab->cap];

	if (ab->fmt == AUFMT_FLOAT) {
		float f;

		memcpy(&f, b, sizeof(f));
		return f;
	}
	else {
		int16_t v;

		memcpy(&v, b, sizeof(v));
		return v / 32768.0;
	}
}

/* Whether the frame at the head is at or below the silence level; audio
 * of unknown loudness never is. */
static bool head_quiet(const struct aubuf *ab)
{
	double sum = 0.0, level;
	size_t ssz, n;

	if (!ab->fmt_known ||
	    (ab->fmt != AUFMT_S16LE && ab->fmt != AUFMT_FLOAT))
		return false;

	ssz = aufmt_sample_size(ab->fmt);
	n = ab->frame_sz / ssz;
	if (!n)
		return false;

	for (size_t i = 0; i < n; i++) {
		double v = sample_at(ab, ab->head + i * ssz);

		sum += v * v;
	}

	level = sum > 0.0 ? 10.0 * log10(sum / (double)n) : AULEVEL_MIN;

	return level <= ab->silence;
}

/*
 * Adaptive mode, before a read of sz bytes while playing: follows the
 * least room of the window (the level above both the read and the
 * minimum) and drops one surplus frame when the head is quiet, or when
 * the surplus has waited long enough for quiet audio.
 */
static void drain(struct aubuf *ab, size_t sz, const struct auframe *af)
{
	size_t frame = ab->frame_sz;
	size_t keep = sz > ab->min_sz ? sz : ab->min_sz;
	size_t room = ab->len > keep ? ab->len - keep : 0;

	if (!frame)
		return;

	if (room < ab->least)
		ab->least = room;

	ab->win_read += sz;
	if (ab->win_read >= ab->win_frames * frame) {
		ab->pending = ab->least / frame;
		if (!ab->pending)
			ab->pending_age = 0;
		ab->least = SIZE_MAX;
		ab->win_read = 0;
		ab->win_frames = WINDOW_FRAMES;
	}

	if (!ab->pending)
		return;

	ab->pending_age += sz;

	if (ab->len < keep + frame)
		return;
	if (!head_quiet(ab) && ab->pending_age < QUIET_WAIT_FRAMES * frame)
		return;

	drop_head(ab, frame, af);
	--ab->pending;
	ab->pending_age = 0;
	++ab->stat.n_drained;

	/* the levels seen so far in this window stood one frame higher
	 * than they would now */
	if (ab->least != SIZE_MAX)
		ab->least = ab->least > frame ? ab->least - frame : 0;
}

static void get_bytes(struct aubuf *ab, uint8_t *p, size_t sz,
		      struct auframe *af)
{
	size_t first;

	++ab->stat.n_read;

	if (!ab->started || ab->len < sz) {
		/* Not enough: play silence and wait until the buffer has
		 * filled to its minimum again, so that the reader does not
		 * chop the stream into tiny pieces. */
		memset(p, 0, sz);
		if (ab->started) {
			++ab->stat.n_underrun;
			window_restart(ab, WINDOW_UNDERRUN_FRAMES);
		}
		ab->started = false;
		return;
	}

	if (ab->mode == AUBUF_ADAPTIVE)
		drain(ab, sz, af);

	if (af && ab->ts_valid)
		af->timestamp = ab->ts_head;

	first = ab->cap - ab->head;
	if (first > sz)
		first = sz;

	memcpy(p, ab->buf + ab->head, first);
	memcpy(p + first, ab->buf, sz - first);

	drop_head(ab, sz, af);
}

void aubuf_read_auframe(struct aubuf *ab, struct auframe *af)
{
	size_t sz;

	if (!ab || !af || !af->sampv)
		return;

	sz = auframe_size(af);

	pthread_mutex_lock(&ab->mtx);
	get_bytes(ab, af->sampv, sz, af);
	pthread_mutex_unlock(&ab->mtx);
}

void aubuf_read(struct aubuf *ab, uint8_t *p, size_t sz)
{
	if (!ab || !p || !sz)
		return;

	pthread_mutex_lock(&ab->mtx);
	get_bytes(ab, p, sz, NULL);
	pthread_mutex_unlock(&ab->mtx);
}

void aubuf_drop_auframe(struct aubuf *ab, const struct auframe *af)
{
	size_t sz;

	if (!ab || !af)
		return;

	sz = auframe_size(af);

	pthread_mutex_lock(&ab->mtx);
	/* keep at least the minimum so that playback does not starve */
	if (ab->len >= ab->min_sz + sz)
		drop_head(ab, sz, af);
	pthread_mutex_unlock(&ab->mtx);
}

void aubuf_flush(struct aubuf *ab)
{
	if (!ab)
		return;

	pthread_mutex_lock(&ab->mtx);
	ab->head = 0;
	ab->len = 0;
	ab->started = false;
	ab->ts_valid = false;
	window_restart(ab, WINDOW_FRAMES);
	pthread_mutex_unlock(&ab->mtx);
}

size_t aubuf_cur_size(const struct aubuf *ab)
{
	size_t n;

	if (!ab)
		return 0;

	pthread_mutex_lock((pthread_mutex_t *)&ab->mtx);
	n = ab->len;
	pthread_mutex_unlock((pthread_mutex_t *)&ab->mtx);

	return n;
}

size_t aubuf_maxsz(const struct aubuf *ab)
{
	return ab ? ab->cap : 0;
}

bool aubuf_started(const struct aubuf *ab)
{
	bool started;

	if (!ab)
		return false;

	pthread_mutex_lock((pthread_mutex_t *)&ab->mtx);
	started = ab->started;
	pthread_mutex_unlock((pthread_mutex_t *)&ab->mtx);

	return started;
}

void aubuf_stats(const struct aubuf *ab, struct aubuf_stat *st)
{
	if (!ab || !st)
		return;

	pthread_mutex_lock((pthread_mutex_t *)&ab->mtx);
	*st = ab->stat;
	pthread_mutex_unlock((pthread_mutex_t *)&ab->mtx);
}

int aubuf_debug(struct re_printf *pf, const struct aubuf *ab)
{
	struct aubuf_stat st;

	if (!ab)
		return 0;

	aubuf_stats(ab, &st);

	return re_hprintf(pf,
			  "wish_sz=%zu cur_sz=%zu max_sz=%zu"
			  " overrun=%llu underrun=%llu drained=%llu",
			  ab->min_sz, aubuf_cur_size(ab), ab->cap,
			  (unsigned long long)st.n_overrun,
			  (unsigned long long)st.n_underrun,
			  (unsigned long long)st.n_drained);
}
