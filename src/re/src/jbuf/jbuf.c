/*
 * Jitter buffer for RTP packets, in place of the installed library's,
 * whose build keeps no statistics.  Same functions and meanings: frames
 * are ordered by sequence number (16-bit, wrapping); playout starts once
 * `min` frames are held and keeps about that many back; at most `max`
 * frames are held, the oldest giving way to a new one.
 */
#include <pthread.h>
#include <string.h>
#include <re.h>

struct frame {
	struct le le;
	struct rtp_header hdr;
	void *mem;
};

struct jbuf {
	pthread_mutex_t mtx;
	struct frame *pool; /* max frames               */
	struct list pooll;  /* unused frames            */
	struct list framel; /* queued, oldest first     */
	uint32_t n;	    /* frames queued            */
	uint32_t min;
	uint32_t max;
	uint16_t seq_put; /* newest sequence queued   */
	uint16_t seq_get; /* last sequence played     */
	bool seq_get_set;
	bool running; /* playout has started      */
	struct jbuf_stat stat;
};

/* a before b, modulo 2^16 */
static inline bool seq_less(uint16_t a, uint16_t b)
{
	return (int16_t)(uint16_t)(a - b) < 0;
}

static void frame_release(struct jbuf *jb, struct frame *f)
{
	list_unlink(&f->le);
	f->mem = mem_deref(f->mem);
	list_append(&jb->pooll, &f->le, f);
	--jb->n;
}

static void flush_frames(struct jbuf *jb)
{
	struct le *le;

	while ((le = jb->framel.head))
		frame_release(jb, le->data);
}

static void destructor(void *arg)
{
	struct jbuf *jb = arg;

	flush_frames(jb);
	list_clear(&jb->pooll);
	mem_deref(jb->pool);
	pthread_mutex_destroy(&jb->mtx);
}

int jbuf_alloc(struct jbuf **jbp, uint32_t min, uint32_t max)
{
	struct jbuf *jb;

	if (!jbp || !max || min > max || max > 10000)
		return EINVAL;

	jb = mem_zalloc(sizeof(*jb), destructor);
	if (!jb)
		return ENOMEM;

	pthread_mutex_init(&jb->mtx, NULL);

	jb->pool = mem_zalloc(max * sizeof(*jb->pool), NULL);
	if (!jb->pool) {
		mem_deref(jb);
		return ENOMEM;
	}

	for (uint32_t i = 0; i < max; i++)
		list_append(&jb->pooll, &jb->pool[i].le, &jb->pool[i]);

	jb->min = min;
	jb->max = max;

	*jbp = jb;

	return 0;
}

int jbuf_put(struct jbuf *jb, const struct rtp_header *hdr, void *mem)
{
	struct frame *f;
	struct le *le;
	uint16_t seq;
	int err = 0;

	if (!jb || !hdr)
		return EINVAL;

	seq = hdr->seq;

	pthread_mutex_lock(&jb->mtx);

	/* its turn has passed: the frames after it are played already */
	if (jb->seq_get_set && !seq_less(jb->seq_get, seq)) {
		++jb->stat.n_late;
		err = ETIMEDOUT;
		goto out;
	}

	/* newest first: most packets belong at the end */
	for (le = jb->framel.tail; le; le = le->prev) {
		struct frame *q = le->data;

		if (q->hdr.seq == seq) {
			++jb->stat.n_dups;
			err = EALREADY;
			goto out;
		}

		if (seq_less(q->hdr.seq, seq))
			break;
	}

	if (jb->n >= jb->max) {
		struct frame *old = jb->framel.head->data;

		/* the new frame is older than everything held: drop it */
		if (!le) {
			++jb->stat.n_overflow;
			err = ENOSPC;
			goto out;
		}

		++jb->stat.n_overflow;
		if (le == &old->le)
			le = NULL; /* insert at the front after removal */
		frame_release(jb, old);
	}

	f = list_ledata(list_head(&jb->pooll));
	list_unlink(&f->le);

	f->hdr = *hdr;
	f->mem = mem_ref(mem);

	if (le) {
		if (le != jb->framel.tail)
			++jb->stat.n_oos;
		list_insert_after(&jb->framel, le, &f->le, f);
	}
	else {
		if (jb->framel.head)
			++jb->stat.n_oos;
		list_prepend(&jb->framel, &f->le, f);
	}

	++jb->n;
	++jb->stat.n_put;

	if ((!jb->seq_get_set && jb->n == 1) || seq_less(jb->seq_put, seq))
		jb->seq_put = seq;

out:
	pthread_mutex_unlock(&jb->mtx);

	return err;
}

int jbuf_get(struct jbuf *jb, struct rtp_header *hdr, void **mem)
{
	struct frame *f;
	int err = 0;

	if (!jb || !hdr || !mem)
		return EINVAL;

	pthread_mutex_lock(&jb->mtx);

	if (!jb->n) {
		if (jb->running)
			++jb->stat.n_underflow;
		jb->running = false;
		err = ENOENT;
		goto out;
	}

	if (!jb->running) {
		/* filling up to the playout delay */
		if (jb->n < (jb->min ? jb->min : 1)) {
			err = ENOENT;
			goto out;
		}
		jb->running = true;
	}

	f = jb->framel.head->data;

	if (jb->seq_get_set) {
		uint16_t diff = (uint16_t)(f->hdr.seq - jb->seq_get);

		if (diff > 1)
			jb->stat.n_lost += diff - 1u;
	}

	jb->seq_get = f->hdr.seq;
	jb->seq_get_set = true;

	*hdr = f->hdr;
	*mem = mem_ref(f->mem);

	frame_release(jb, f);
	++jb->stat.n_get;

	/* more than the delay held: the caller may take another one */
	if (jb->n > jb->min)
		err = EAGAIN;

out:
	pthread_mutex_unlock(&jb->mtx);

	return err;
}

void jbuf_flush(struct jbuf *jb)
{
	if (!jb)
		return;

	pthread_mutex_lock(&jb->mtx);

	if (jb->n)
		++jb->stat.n_flush;

	flush_frames(jb);
	jb->running = false;
	jb->seq_get_set = false;

	pthread_mutex_unlock(&jb->mtx);
}

int jbuf_stats(const struct jbuf *jb, struct jbuf_stat *jstat)
{
	if (!jb || !jstat)
		return EINVAL;

	pthread_mutex_lock((pthread_mutex_t *)&jb->mtx);
	*jstat = jb->stat;
	pthread_mutex_unlock((pthread_mutex_t *)&jb->mtx);

	return 0;
}

int jbuf_debug(struct re_printf *pf, const struct jbuf *jb)
{
	struct jbuf_stat st;

	if (!jb)
		return 0;

	(void)jbuf_stats(jb, &st);

	return re_hprintf(pf,
			  "--- jitter buffer (%u-%u frames), %u queued ---\n"
			  " put=%u get=%u oos=%u dups=%u late=%u lost=%u"
			  " overflow=%u underflow=%u flush=%u\n",
			  jb->min, jb->max, jb->n, st.n_put, st.n_get, st.n_oos,
			  st.n_dups, st.n_late, st.n_lost, st.n_overflow,
			  st.n_underflow, st.n_flush);
}
