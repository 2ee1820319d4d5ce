/*
 * libpulse, opened when the driver is first used instead of when the
 * process starts.  The sound server's client library brings a long chain
 * of libraries of its own (sound-file codecs, D-Bus, systemd, X11), some
 * 2.5 MB of resident pages once they are mapped and relocated; a process
 * whose calls play and record WAV files never loads this module and so
 * never needs any of them.
 *
 * Every libpulse function the driver calls is defined here under its own
 * name and forwards to the library's.  The device routing's link-time
 * wrappers of the two stream-connect functions reach their "real"
 * function here too, so they stay in front of libpulse as before.
 *
 * The library is opened once per process and never closed: its threads
 * and its handlers outlive any one connection.
 */
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include "pulse.h"

#define PULSE_LIBRARY "libpulse.so.0"

/* Functions that give a result: (result, name, parameters, arguments,
 * result when the library is missing). */
#define PULSE_FUNCTIONS(X)                                                     \
	X(int, pa_context_connect,                                             \
	  (pa_context * c, const char *server, pa_context_flags_t flags,       \
	   const pa_spawn_api *api),                                           \
	  (c, server, flags, api), -1)                                         \
	X(pa_operation *, pa_context_get_sink_info_list,                       \
	  (pa_context * c, pa_sink_info_cb_t cb, void *userdata),              \
	  (c, cb, userdata), NULL)                                             \
	X(pa_operation *, pa_context_get_source_info_list,                     \
	  (pa_context * c, pa_source_info_cb_t cb, void *userdata),            \
	  (c, cb, userdata), NULL)                                             \
	X(pa_context_state_t, pa_context_get_state, (const pa_context *c),     \
	  (c), PA_CONTEXT_FAILED)                                              \
	X(pa_context *, pa_context_new,                                        \
	  (pa_mainloop_api * mainloop, const char *name), (mainloop, name),    \
	  NULL)                                                                \
	X(pa_operation_state_t, pa_operation_get_state,                        \
	  (const pa_operation *o), (o), PA_OPERATION_CANCELLED)                \
	X(int, pa_stream_begin_write,                                          \
	  (pa_stream * p, void **data, size_t *nbytes), (p, data, nbytes), -1) \
	X(int, pa_stream_connect_playback,                                     \
	  (pa_stream * s, const char *dev, const pa_buffer_attr *attr,         \
	   pa_stream_flags_t flags, const pa_cvolume *volume,                  \
	   pa_stream *sync_stream),                                            \
	  (s, dev, attr, flags, volume, sync_stream), -1)                      \
	X(int, pa_stream_connect_record,                                       \
	  (pa_stream * s, const char *dev, const pa_buffer_attr *attr,         \
	   pa_stream_flags_t flags),                                           \
	  (s, dev, attr, flags), -1)                                           \
	X(int, pa_stream_disconnect, (pa_stream * s), (s), -1)                 \
	X(int, pa_stream_drop, (pa_stream * p), (p), -1)                       \
	X(pa_operation *, pa_stream_flush,                                     \
	  (pa_stream * s, pa_stream_success_cb_t cb, void *userdata),          \
	  (s, cb, userdata), NULL)                                             \
	X(pa_stream_state_t, pa_stream_get_state, (const pa_stream *p), (p),   \
	  PA_STREAM_FAILED)                                                    \
	X(pa_stream *, pa_stream_new,                                          \
	  (pa_context * c, const char *name, const pa_sample_spec *ss,         \
	   const pa_channel_map *map),                                         \
	  (c, name, ss, map), NULL)                                            \
	X(int, pa_stream_peek,                                                 \
	  (pa_stream * p, const void **data, size_t *nbytes),                  \
	  (p, data, nbytes), -1)                                               \
	X(size_t, pa_stream_readable_size, (const pa_stream *p), (p),          \
	  (size_t)-1)                                                          \
	X(int, pa_stream_write,                                                \
	  (pa_stream * p, const void *data, size_t nbytes,                     \
	   pa_free_cb_t free_cb, int64_t offset, pa_seek_mode_t seek),         \
	  (p, data, nbytes, free_cb, offset, seek), -1)                        \
	X(pa_mainloop_api *, pa_threaded_mainloop_get_api,                     \
	  (pa_threaded_mainloop * m), (m), NULL)                               \
	X(pa_threaded_mainloop *, pa_threaded_mainloop_new, (void), (), NULL)  \
	X(int, pa_threaded_mainloop_start, (pa_threaded_mainloop * m), (m),    \
	  -1)                                                                  \
	X(size_t, pa_usec_to_bytes, (pa_usec_t t, const pa_sample_spec *spec), \
	  (t, spec), 0)

/* Functions without a result: (name, parameters, arguments). */
#define PULSE_PROCEDURES(X)                                             \
	X(pa_context_disconnect, (pa_context * c), (c))                 \
	X(pa_context_set_state_callback,                                \
	  (pa_context * c, pa_context_notify_cb_t cb, void *userdata),  \
	  (c, cb, userdata))                                            \
	X(pa_context_unref, (pa_context * c), (c))                      \
	X(pa_operation_unref, (pa_operation * o), (o))                  \
	X(pa_stream_set_latency_update_callback,                        \
	  (pa_stream * p, pa_stream_notify_cb_t cb, void *userdata),    \
	  (p, cb, userdata))                                            \
	X(pa_stream_set_overflow_callback,                              \
	  (pa_stream * p, pa_stream_notify_cb_t cb, void *userdata),    \
	  (p, cb, userdata))                                            \
	X(pa_stream_set_read_callback,                                  \
	  (pa_stream * p, pa_stream_request_cb_t cb, void *userdata),   \
	  (p, cb, userdata))                                            \
	X(pa_stream_set_state_callback,                                 \
	  (pa_stream * s, pa_stream_notify_cb_t cb, void *userdata),    \
	  (s, cb, userdata))                                            \
	X(pa_stream_set_underflow_callback,                             \
	  (pa_stream * p, pa_stream_notify_cb_t cb, void *userdata),    \
	  (p, cb, userdata))                                            \
	X(pa_stream_set_write_callback,                                 \
	  (pa_stream * p, pa_stream_request_cb_t cb, void *userdata),   \
	  (p, cb, userdata))                                            \
	X(pa_stream_unref, (pa_stream * s), (s))                        \
	X(pa_threaded_mainloop_free, (pa_threaded_mainloop * m), (m))   \
	X(pa_threaded_mainloop_lock, (pa_threaded_mainloop * m), (m))   \
	X(pa_threaded_mainloop_signal,                                  \
	  (pa_threaded_mainloop * m, int wait_for_accept),              \
	  (m, wait_for_accept))                                         \
	X(pa_threaded_mainloop_stop, (pa_threaded_mainloop * m), (m))   \
	X(pa_threaded_mainloop_unlock, (pa_threaded_mainloop * m), (m)) \
	X(pa_threaded_mainloop_wait, (pa_threaded_mainloop * m), (m))

/* A type and a parameter list cannot stand in parentheses here. */
#define POINTER_OF_FUNCTION(result, name, params, args, missing) \
	result(*name) params; // NOLINT(bugprone-macro-parentheses)
#define POINTER_OF_PROCEDURE(name, params, args) \
	void(*name) params; // NOLINT(bugprone-macro-parentheses)

static struct {
	PULSE_FUNCTIONS(POINTER_OF_FUNCTION)
	PULSE_PROCEDURES(POINTER_OF_PROCEDURE)
} lib;

static pthread_once_t lib_once = PTHREAD_ONCE_INIT;
static int lib_err;

static void lib_open(void)
{
	void *h = dlopen(PULSE_LIBRARY, RTLD_NOW | RTLD_LOCAL);

	if (!h) {
		lib_err = ENOENT;
		return;
	}

	/* All or nothing: a library that lacks one function is not used. */
#define RESOLVE_FUNCTION(result, name, params, args, missing) \
	*(void **)&lib.name = dlsym(h, #name);                \
	if (!lib.name)                                        \
		goto missing_symbol;
#define RESOLVE_PROCEDURE(name, params, args)  \
	*(void **)&lib.name = dlsym(h, #name); \
	if (!lib.name)                         \
		goto missing_symbol;
	PULSE_FUNCTIONS(RESOLVE_FUNCTION)
	PULSE_PROCEDURES(RESOLVE_PROCEDURE)
	return;

missing_symbol:
	memset(&lib, 0, sizeof(lib));
	lib_err = ENOENT;
}

int pulse_library_open(void)
{
	(void)pthread_once(&lib_once, lib_open);
	return lib_err;
}

#define FORWARD_FUNCTION(result, name, params, args, missing) \
	result name params                                    \
	{                                                     \
		if (pulse_library_open())                     \
			return missing;                       \
		return lib.name args;                         \
	}
#define FORWARD_PROCEDURE(name, params, args) \
	void name params                      \
	{                                     \
		if (pulse_library_open())     \
			return;               \
		lib.name args;                \
	}

PULSE_FUNCTIONS(FORWARD_FUNCTION)
PULSE_PROCEDURES(FORWARD_PROCEDURE)
