/*
 * Audio buffer: a byte ring of whole samples between one writer and one
 * reader thread.
 */
#include <pthread.h>
#include <string.h>
#include <re.h>
#include "re_compat_audio.h"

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
};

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
		drop_head(ab, ab->len + sz - ab->cap, af);
		++ab->stat.n_overrun;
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
	put_bytes(ab, p, sz, NULL);
	++ab->stat.n_write;
	pthread_mutex_unlock(&ab->mtx);

	return 0;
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
		if (ab->started)
			++ab->stat.n_underrun;
		ab->started = false;
		return;
	}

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
			  " overrun=%llu underrun=%llu",
			  ab->min_sz, aubuf_cur_size(ab), ab->cap,
			  (unsigned long long)st.n_overrun,
			  (unsigned long long)st.n_underrun);
}
