/*
 * Stream object of the driver: one PulseAudio playback or record stream
 * whose start is idempotent and whose release is safe while PulseAudio
 * is still creating the stream.
 *
 * Every call into PulseAudio holds the main-loop lock of the stream's own
 * connection; the stream keeps a reference to that connection, so that a
 * reconnection in between cannot free the loop under it.
 */
#include <string.h>
#include "pulse.h"

/* 0x200A */
static const pa_stream_flags_t STREAM_FLAGS =
	(pa_stream_flags_t)(PA_STREAM_INTERPOLATE_TIMING |
			    PA_STREAM_AUTO_TIMING_UPDATE |
			    PA_STREAM_ADJUST_LATENCY);

/* A stream released while CREATING: once PulseAudio has decided, the
 * stream goes without ever touching the freed object (no userdata). */
static void deferred_release_cb(pa_stream *s, void *arg)
{
	pa_stream_state_t state = pa_stream_get_state(s);

	(void)arg;

	if (state == PA_STREAM_CREATING || state == PA_STREAM_UNCONNECTED)
		return;

	/* The callback is removed first, so that the state change caused by disconnecting cannot run
	   this function again and drop the reference twice. */
	pa_stream_set_state_callback(s, NULL, NULL);
	if (state == PA_STREAM_READY)
		pa_stream_disconnect(s);
	pa_stream_unref(s);
}

/* Wakes the destructor, which waits on the same main loop for its flush to finish. */
static void flush_done_cb(pa_stream *s, int success, void *arg)
{
	pa_threaded_mainloop *m = arg;

	(void)s;
	(void)success;

	pa_threaded_mainloop_signal(m, 0);
}

static void destructor(void *arg)
{
	struct pastream_st *st = arg;
	pa_threaded_mainloop *m;
	pa_stream_state_t state;
	pa_stream *s = st->stream;

	/* Never started, or the connect was refused: there is no stream to take down, but a connection
	   may still be held. */
	if (!s) {
		mem_deref(st->conn);
		return;
	}

	m = st->conn->mainloop;

	pa_threaded_mainloop_lock(m);

	/* Unhooked before the flush, because waiting for it gives up the lock and lets the loop thread
	   run callbacks. The state callback stays for now: its signal ends the wait when the stream
	   fails meanwhile. */
	st->shutdown = true;
	pa_stream_set_write_callback(s, NULL, NULL);
	pa_stream_set_read_callback(s, NULL, NULL);
	pa_stream_set_latency_update_callback(s, NULL, NULL);
	pa_stream_set_underflow_callback(s, NULL, NULL);
	pa_stream_set_overflow_callback(s, NULL, NULL);

	state = pa_stream_get_state(s);

	if (st->direction == PASTREAM_PLAYBACK && state == PA_STREAM_READY) {
		pa_operation *op = pa_stream_flush(s, flush_done_cb, m);

		/* Other events signal this loop too, so the operation is checked again after each wake-up. */
		while (op && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
			pa_threaded_mainloop_wait(m);
		if (op)
			pa_operation_unref(op);

		/* The state may have changed while the lock was given up. */
		state = pa_stream_get_state(s);
	}

	/* A stream still being created is left to deferred_release_cb, which gets no pointer to this
	   object because it is freed soon after. */
	if (state == PA_STREAM_CREATING) {
		pa_stream_set_state_callback(s, deferred_release_cb, NULL);
	}
	else {
		pa_stream_set_state_callback(s, NULL, NULL);
		if (state == PA_STREAM_READY)
			pa_stream_disconnect(s);
		pa_stream_unref(s);
	}

	st->stream = NULL;

	pa_threaded_mainloop_unlock(m);

	/* Only after unlocking: the last reference stops the loop thread and frees the loop together
	   with its lock. */
	mem_deref(st->conn);
}

int pastream_alloc(struct pastream_st **stp, const char *device,
		   const char *pname, const char *sname, enum pastream_dir dir,
		   uint32_t srate, uint8_t ch, uint32_t ptime, int fmt)
{
	struct pastream_st *st;
	pa_sample_format_t pafmt;

	if (!stp || !srate || !ch || !ptime)
		return EINVAL;

	/* Two sample formats are mapped; others end with ENOTSUP before anything is allocated. */
	switch (fmt) {
	case AUFMT_S16LE:
		pafmt = PA_SAMPLE_S16LE;
		break;
	case AUFMT_FLOAT:
		pafmt = PA_SAMPLE_FLOAT32LE;
		break;
	default:
		return ENOTSUP;
	}

	st = mem_zalloc(sizeof(*st), destructor);
	if (!st)
		return ENOMEM;

	str_ncpy(st->pname, pname ? pname : "", sizeof(st->pname));
	str_ncpy(st->device, device ? device : "", sizeof(st->device));
	str_ncpy(st->sname, sname ? sname : "", sizeof(st->sname));
	st->direction = dir;

	st->ss.format = pafmt;
	st->ss.rate = srate;
	st->ss.channels = ch;

	/* the server chooses the largest and the prebuffering */
	st->attr.maxlength = UINT32_MAX;
	st->attr.prebuf = UINT32_MAX;
	/* One packet time is the target fill. 20 ms at 48000 Hz stereo S16LE is 3840 bytes, which
	   makes minreq 960. */
	st->attr.tlength = (uint32_t)pa_usec_to_bytes(
		(pa_usec_t)ptime * PA_USEC_PER_MSEC, &st->ss);
	st->attr.minreq = st->attr.tlength / 4;
	/* The division is in whole milliseconds: 20 / 3 is 6 ms, 1152 bytes in the same example. */
	st->attr.fragsize = (uint32_t)pa_usec_to_bytes(
		(pa_usec_t)(ptime / 3) * PA_USEC_PER_MSEC, &st->ss);

	*stp = st;

	return 0;
}

/* Serves both directions, since read_cb forwards here. The handler runs with the loop lock held,
   so it must not take that lock or wait for long. */
static void write_cb(pa_stream *s, size_t len, void *arg)
{
	struct pastream_st *st = arg;

	if (!st->shutdown && st->datah)
		st->datah(st, s, len, st->arg);

	pa_threaded_mainloop_signal(st->conn->mainloop, 0);
}

static void read_cb(pa_stream *s, size_t len, void *arg)
{
	write_cb(s, len, arg);
}

static void latency_cb(pa_stream *s, void *arg)
{
	struct pastream_st *st = arg;

	(void)s;

	pa_threaded_mainloop_signal(st->conn->mainloop, 0);
}

static void underflow_cb(pa_stream *s, void *arg)
{
	struct pastream_st *st = arg;

	(void)s;

	if (!st->shutdown)
		++st->stats.underflow;
}

static void overflow_cb(pa_stream *s, void *arg)
{
	struct pastream_st *st = arg;

	(void)s;

	++st->stats.overflow;
}

/* The signal lets a destructor waiting for its flush look at the operation again after a state
   change. */
static void state_cb(pa_stream *s, void *arg)
{
	struct pastream_st *st = arg;

	(void)s;

	pa_threaded_mainloop_signal(st->conn->mainloop, 0);
}

/* An empty name or "default" (any case) is the server's default. */
static const char *device_arg(const char *device)
{
	/* libpulse takes a NULL device name as the server's default. */
	if (!device[0] || !strcasecmp(device, "default"))
		return NULL;

	return device;
}

int pastream_start(struct pastream_st *st, pastream_data_h *datah, void *arg)
{
	struct paconn_st *c;
	int err = 0;
	int r;

	if (!st)
		return EINVAL;

	/* A stream that already holds a connection stays with it; otherwise the module's current one
	   is used. */
	c = st->conn ? st->conn : pulse_conn();
	if (!c)
		return EINVAL;

	pa_threaded_mainloop_lock(c->mainloop);

	/* There is no waiting for a connection that is still coming up: the start fails, and the
	   caller may try again. */
	if (pa_context_get_state(c->context) != PA_CONTEXT_READY) {
		err = EINVAL;
		goto out;
	}

	/* a second start changes nothing */
	if (st->stream)
		goto out;

	/* The reference is kept even if connecting fails below; the destructor gives it back. */
	if (!st->conn)
		st->conn = mem_ref(c);
	st->datah = datah;
	st->arg = arg;

	st->stream = pa_stream_new(c->context, st->sname, &st->ss, NULL);
	if (!st->stream) {
		err = ENOMEM;
		goto out;
	}

	/* The callbacks are set before connecting and under the lock, so the loop thread cannot
	   deliver an event before they are in place. */
	if (st->direction == PASTREAM_PLAYBACK)
		pa_stream_set_write_callback(st->stream, write_cb, st);
	else
		pa_stream_set_read_callback(st->stream, read_cb, st);
	pa_stream_set_latency_update_callback(st->stream, latency_cb, st);
	pa_stream_set_underflow_callback(st->stream, underflow_cb, st);
	pa_stream_set_overflow_callback(st->stream, overflow_cb, st);
	pa_stream_set_state_callback(st->stream, state_cb, st);

	if (st->direction == PASTREAM_PLAYBACK)
		r = pa_stream_connect_playback(st->stream,
					       device_arg(st->device),
					       &st->attr, STREAM_FLAGS, NULL,
					       NULL);
	else
		r = pa_stream_connect_record(st->stream, device_arg(st->device),
					     &st->attr, STREAM_FLAGS);
	/* Clearing the pointer after a refused connect lets a later start try again, and makes the
	   destructor skip the stream. */
	if (r < 0) {
		pa_stream_set_state_callback(st->stream, NULL, NULL);
		pa_stream_unref(st->stream);
		st->stream = NULL;
		err = EINVAL;
	}

out:
	pa_threaded_mainloop_unlock(c->mainloop);

	return err;
}
