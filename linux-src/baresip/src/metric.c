/*
 * Packet and byte counters of one direction of an RTP stream, with the
 * bit rate of the last full second.  Written by the receive or send
 * thread, read by others.
 */
#include <pthread.h>
#include "core.h"

struct metric {
	pthread_mutex_t mtx;
	uint64_t ts_start;  /* first packet [ms]            */
	uint64_t ts_last;   /* latest packet [ms]           */
	uint64_t win_start; /* start of the current window  */
	uint32_t win_bytes; /* bytes in the current window  */
	uint32_t bitrate;   /* bits/s of the last window    */
	uint32_t n_packets;
	uint32_t n_bytes;
	uint32_t n_err;
	uint32_t n_lost;
	bool started;
};

static void destructor(void *arg)
{
	struct metric *m = arg;

	pthread_mutex_destroy(&m->mtx);
}

struct metric *metric_alloc(void)
{
	struct metric *m = mem_zalloc(sizeof(*m), destructor);

	if (m)
		pthread_mutex_init(&m->mtx, NULL);

	return m;
}

void metric_reset(struct metric *m)
{
	if (!m)
		return;

	pthread_mutex_lock(&m->mtx);
	m->ts_start = m->ts_last = m->win_start = 0;
	m->win_bytes = m->bitrate = 0;
	m->n_packets = m->n_bytes = m->n_err = m->n_lost = 0;
	m->started = false;
	pthread_mutex_unlock(&m->mtx);
}

static void roll_window(struct metric *m, uint64_t now)
{
	uint64_t dt = now - m->win_start;

	if (dt < 1000)
		return;

	/* a window older than two seconds means the stream paused */
	m->bitrate = dt < 2000 ? (uint32_t)(8ULL * m->win_bytes * 1000 / dt)
			       : 0;
	m->win_bytes = 0;
	m->win_start = now;
}

void metric_add_packet(struct metric *m, size_t packetsize)
{
	uint64_t now;

	if (!m)
		return;

	now = tmr_jiffies();

	pthread_mutex_lock(&m->mtx);

	if (!m->started) {
		m->ts_start = now;
		m->win_start = now;
		m->started = true;
	}

	roll_window(m, now);

	m->ts_last = now;
	m->win_bytes += (uint32_t)packetsize;
	m->n_bytes += (uint32_t)packetsize;
	++m->n_packets;

	pthread_mutex_unlock(&m->mtx);
}

void metric_add_lost(struct metric *m, uint32_t n)
{
	if (!m)
		return;

	pthread_mutex_lock(&m->mtx);
	m->n_lost += n;
	pthread_mutex_unlock(&m->mtx);
}

void metric_inc_err(struct metric *m)
{
	if (!m)
		return;

	pthread_mutex_lock(&m->mtx);
	++m->n_err;
	pthread_mutex_unlock(&m->mtx);
}

#define METRIC_GET(field)              \
	uint32_t v;                    \
	if (!m)                        \
		return 0;              \
	pthread_mutex_lock(&m->mtx);   \
	v = m->field;                  \
	pthread_mutex_unlock(&m->mtx); \
	return v

uint32_t metric_n_packets(struct metric *m)
{
	METRIC_GET(n_packets);
}
uint32_t metric_n_bytes(struct metric *m)
{
	METRIC_GET(n_bytes);
}
uint32_t metric_n_err(struct metric *m)
{
	METRIC_GET(n_err);
}
uint32_t metric_n_lost(struct metric *m)
{
	METRIC_GET(n_lost);
}

uint32_t metric_bitrate(struct metric *m)
{
	uint32_t v;

	if (!m)
		return 0;

	pthread_mutex_lock(&m->mtx);
	if (m->started)
		roll_window(m, tmr_jiffies());
	v = m->bitrate;
	pthread_mutex_unlock(&m->mtx);

	return v;
}

double metric_avg_bitrate(const struct metric *mc)
{
	struct metric *m = (struct metric *)mc;
	double v = 0.0;
	uint64_t dt;

	if (!m)
		return 0.0;

	pthread_mutex_lock(&m->mtx);
	dt = m->ts_last - m->ts_start;
	if (m->started && dt)
		v = 8.0 * m->n_bytes * 1000.0 / (double)dt;
	pthread_mutex_unlock(&m->mtx);

	return v;
}

uint64_t metric_last_packet_ms(struct metric *m)
{
	uint64_t v;

	if (!m)
		return 0;

	pthread_mutex_lock(&m->mtx);
	v = m->ts_last;
	pthread_mutex_unlock(&m->mtx);

	return v;
}
