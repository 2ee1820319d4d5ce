/*
 * Audio driver "pulse": the module, its one connection to the sound
 * server, reconnection after a failure, and the device lists.
 *
 * The connection's state callback runs on PulseAudio's loop thread; the
 * only hand-over to the user-agent library's loop is the failure message
 * through the queue.  The reconnect timer runs on the library's loop.
 *
 * Reconnection: the failure of a connection that had been READY starts a
 * series of at most PULSE_RECONNECT_MAX attempts, PULSE_RECONNECT_MS
 * apart.  The failure of an attempt continues the series: libpulse
 * reports a connect to a dead server at once, and counting that as a new
 * failure would retry for ever.
 */
#include <string.h>
#include "pulse.h"

struct devname {
	struct le le;
	char name[];
};

static struct {
	struct paconn_st *paconn;
	struct mqueue *mq;
	struct tmr tmr;
	unsigned retries;
	unsigned gen;
	struct auplay *auplay;
	struct ausrc *ausrc;

	pthread_mutex_t mq_lock;  /* mq, as seen from the loop threads */
	pthread_mutex_t dev_lock; /* sinks, sources */
	struct list sinks;
	struct list sources;
} pa = {
	.mq_lock = PTHREAD_MUTEX_INITIALIZER,
	.dev_lock = PTHREAD_MUTEX_INITIALIZER,
};

static void paconn_destructor(void *arg)
{
	struct paconn_st *c = arg;

	if (c->mainloop)
		pa_threaded_mainloop_stop(c->mainloop);

	/* the loop thread is gone: no lock needed from here */
	if (c->context) {
		pa_context_set_state_callback(c->context, NULL, NULL);
		pa_context_disconnect(c->context);
		pa_context_unref(c->context);
	}

	if (c->mainloop)
		pa_threaded_mainloop_free(c->mainloop);
}

/* On the loop thread. */
static void context_state_cb(pa_context *ctx, void *arg)
{
	struct paconn_st *c = arg;

	switch (pa_context_get_state(ctx)) {
	case PA_CONTEXT_READY:
		c->was_ready = true;
		pa_threaded_mainloop_signal(c->mainloop, 0);
		pulse_device_lists_update(ctx);
		break;

	case PA_CONTEXT_FAILED:
		pa_threaded_mainloop_signal(c->mainloop, 0);
		/* the message names the connection and whether it was up */
		pthread_mutex_lock(&pa.mq_lock);
		if (pa.mq)
			(void)mqueue_push(
				pa.mq, (int)(c->gen * 2 + c->was_ready), NULL);
		pthread_mutex_unlock(&pa.mq_lock);
		break;

	case PA_CONTEXT_TERMINATED:
		pa_threaded_mainloop_signal(c->mainloop, 0);
		break;

	default:
		break;
	}
}

int paconn_start(struct paconn_st **connp)
{
	struct paconn_st *c;
	int err = 0;

	if (!connp)
		return EINVAL;

	c = mem_zalloc(sizeof(*c), paconn_destructor);
	if (!c)
		return ENOMEM;

	c->gen = ++pa.gen;

	c->mainloop = pa_threaded_mainloop_new();
	if (!c->mainloop) {
		err = ENOMEM;
		goto out;
	}

	c->context = pa_context_new(pa_threaded_mainloop_get_api(c->mainloop),
				    "baresip");
	if (!c->context) {
		err = ENOMEM;
		goto out;
	}

	pa_context_set_state_callback(c->context, context_state_cb, c);

	if (pa_context_connect(c->context, NULL, PA_CONTEXT_NOFLAGS, NULL) <
	    0) {
		err = EINVAL;
		goto out;
	}

	pa_threaded_mainloop_lock(c->mainloop);
	if (pa_threaded_mainloop_start(c->mainloop) < 0)
		err = EINVAL;
	pa_threaded_mainloop_unlock(c->mainloop);

out:
	if (err)
		mem_deref(c);
	else
		*connp = c;

	return err;
}

struct paconn_st *pulse_conn(void)
{
	return pa.paconn;
}

static void reconnect_handler(void *arg)
{
	int err;

	(void)arg;

	++pa.retries;

	/* streams still on the old connection keep it alive */
	pa.paconn = mem_deref(pa.paconn);

	err = paconn_start(&pa.paconn);
	if (err && pa.retries < PULSE_RECONNECT_MAX)
		tmr_start(&pa.tmr, PULSE_RECONNECT_MS, reconnect_handler, NULL);
}

/* On the library's loop: a connection failed. */
static void mqueue_handler(int id, void *data, void *arg)
{
	const unsigned gen = (unsigned)id / 2;
	const bool was_ready = id & 1;

	(void)data;
	(void)arg;

	/* a message of a connection dropped since */
	if (!pa.paconn || pa.paconn->gen != gen)
		return;

	pa.paconn = mem_deref(pa.paconn);

	if (was_ready) {
		pa.retries = 0;
	}
	else if (pa.retries >= PULSE_RECONNECT_MAX) {
		/* the series is over until a connection is up again */
		return;
	}

	tmr_start(&pa.tmr, PULSE_RECONNECT_MS, reconnect_handler, NULL);
}

unsigned pulse_reconnect_attempts(void)
{
	return pa.retries;
}

bool pulse_reconnect_pending(void)
{
	return tmr_isrunning(&pa.tmr);
}

bool pulse_connected(void)
{
	bool ready;

	if (!pa.paconn)
		return false;

	pa_threaded_mainloop_lock(pa.paconn->mainloop);
	ready = pa_context_get_state(pa.paconn->context) == PA_CONTEXT_READY;
	pa_threaded_mainloop_unlock(pa.paconn->mainloop);

	return ready;
}

/*
 * Device lists
 */

static void devname_add(struct list *l, const char *name)
{
	size_t n = strlen(name);
	struct devname *d = mem_zalloc(sizeof(*d) + n + 1, NULL);

	if (!d)
		return;

	memcpy(d->name, name, n + 1);
	list_append(l, &d->le, d);
}

static void sink_cb(pa_context *ctx, const pa_sink_info *i, int eol, void *arg)
{
	(void)ctx;
	(void)arg;

	if (eol > 0 || !i || !i->name)
		return;

	pthread_mutex_lock(&pa.dev_lock);
	devname_add(&pa.sinks, i->name);
	pthread_mutex_unlock(&pa.dev_lock);
}

static void source_cb(pa_context *ctx, const pa_source_info *i, int eol,
		      void *arg)
{
	(void)ctx;
	(void)arg;

	if (eol > 0 || !i || !i->name)
		return;

	/* the monitors of outputs are no microphones */
	if (strstr(i->name, "output"))
		return;

	pthread_mutex_lock(&pa.dev_lock);
	devname_add(&pa.sources, i->name);
	pthread_mutex_unlock(&pa.dev_lock);
}

void pulse_device_lists_flush(void)
{
	pthread_mutex_lock(&pa.dev_lock);
	list_flush(&pa.sinks);
	list_flush(&pa.sources);
	pthread_mutex_unlock(&pa.dev_lock);
}

/* On the loop thread, when a connection becomes READY. */
void pulse_device_lists_update(pa_context *ctx)
{
	pa_operation *op;

	pulse_device_lists_flush();

	op = pa_context_get_sink_info_list(ctx, sink_cb, NULL);
	if (op)
		pa_operation_unref(op);

	op = pa_context_get_source_info_list(ctx, source_cb, NULL);
	if (op)
		pa_operation_unref(op);
}

int pulse_device_names(bool playback, char *buf, size_t sz)
{
	struct list *l = playback ? &pa.sinks : &pa.sources;
	size_t pos = 0;
	int err = 0;

	if (!buf || !sz)
		return EINVAL;

	buf[0] = '\0';

	pthread_mutex_lock(&pa.dev_lock);
	for (struct le *le = l->head; le; le = le->next) {
		const struct devname *d = le->data;
		size_t n = strlen(d->name);

		if (pos + n + 2 > sz) {
			err = ENOSPC;
			break;
		}
		memcpy(buf + pos, d->name, n);
		pos += n;
		buf[pos++] = '\n';
		buf[pos] = '\0';
	}
	pthread_mutex_unlock(&pa.dev_lock);

	return err;
}

/*
 * Module
 */

static int module_close(void);

static int module_init(void)
{
	int err;

	tmr_init(&pa.tmr);
	pa.retries = 0;

	err = pulse_library_open();
	if (err)
		return err;

	struct mqueue *mq = NULL;

	err = mqueue_alloc(&mq, mqueue_handler, NULL);
	if (err)
		return err;

	pthread_mutex_lock(&pa.mq_lock);
	pa.mq = mq;
	pthread_mutex_unlock(&pa.mq_lock);

	err = paconn_start(&pa.paconn);
	if (err)
		goto out;

	err = auplay_register(&pa.auplay, baresip_auplayl(), "pulse",
			      pulse_player_alloc);
	if (err)
		goto out;

	err = ausrc_register(&pa.ausrc, baresip_ausrcl(), "pulse",
			     pulse_recorder_alloc);

out:
	if (err)
		module_close();

	return err;
}

static int module_close(void)
{
	struct mqueue *mq;

	tmr_cancel(&pa.tmr);
	pa.paconn = mem_deref(pa.paconn);

	pthread_mutex_lock(&pa.mq_lock);
	mq = pa.mq;
	pa.mq = NULL;
	pthread_mutex_unlock(&pa.mq_lock);
	mem_deref(mq);
	pa.auplay = mem_deref(pa.auplay);
	pa.ausrc = mem_deref(pa.ausrc);
	pulse_device_lists_flush();

	return 0;
}

const struct mod_export exports_pulse = {
	"pulse",
	"sound",
	module_init,
	module_close,
};
