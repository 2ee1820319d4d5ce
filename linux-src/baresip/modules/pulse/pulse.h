/*
 * Audio driver "pulse": one audio source and one audio player on
 * PulseAudio's threaded main loop.  Internal interface of the module.
 */
#ifndef ZT_PULSE_H__
#define ZT_PULSE_H__

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include <pulse/pulseaudio.h>

#include <re.h>
#include <baresip.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
	PULSE_NAME_SZ = 256,
	PULSE_RECONNECT_MS = 1500,
	PULSE_RECONNECT_MAX = 10,
};

/* The connection to the sound server: a threaded main loop and its
 * context.  Reference counted: the module holds the current one and
 * every stream holds the one it was created on. */
struct paconn_st {
	pa_threaded_mainloop *mainloop;
	pa_context *context;
	unsigned gen;	/* tells this connection's failure messages apart */
	bool was_ready; /* written on the loop thread, under its lock */
};

enum pastream_dir {
	PASTREAM_PLAYBACK = 1,
	PASTREAM_RECORD = 2,
};

struct pastream_st;

/* Data callbacks of a stream, on the loop thread with its lock held. */
typedef void(pastream_data_h)(struct pastream_st *st, pa_stream *s, size_t len,
			      void *arg);

struct pastream_st {
	char pname[PULSE_NAME_SZ];
	char device[PULSE_NAME_SZ];
	char sname[PULSE_NAME_SZ];
	bool shutdown;
	pa_stream *stream;
	pa_sample_spec ss;
	pa_buffer_attr attr;
	enum pastream_dir direction;
	struct {
		uint64_t underflow;
		uint64_t overflow;
	} stats;

	struct paconn_st *conn;
	pastream_data_h *datah;
	void *arg;
};

/* Opens libpulse on first use (once per process): 0, or ENOENT when the
 * library or one of its functions is missing. */
int pulse_library_open(void);

int paconn_start(struct paconn_st **connp);
struct paconn_st *pulse_conn(void);

int pastream_alloc(struct pastream_st **stp, const char *device,
		   const char *pname, const char *sname, enum pastream_dir dir,
		   uint32_t srate, uint8_t ch, uint32_t ptime, int fmt);
int pastream_start(struct pastream_st *st, pastream_data_h *datah, void *arg);

int pulse_player_alloc(struct auplay_st **stp, const struct auplay *ap,
		       struct auplay_prm *prm, const char *device,
		       auplay_write_h *wh, void *arg);
int pulse_recorder_alloc(struct ausrc_st **stp, const struct ausrc *as,
			 struct ausrc_prm *prm, const char *device,
			 ausrc_read_h *rh, ausrc_error_h *errh, void *arg);

/* Device names seen at the last READY: sinks for playback, sources
 * without "output" in their name for recording.  Copies the names,
 * separated by '\n', into buf. */
int pulse_device_names(bool playback, char *buf, size_t sz);
void pulse_device_lists_update(pa_context *ctx);
void pulse_device_lists_flush(void);

/* Reconnection state, for diagnostics and tests. */
unsigned pulse_reconnect_attempts(void);
bool pulse_reconnect_pending(void);
bool pulse_connected(void);

/* The stream object of a player or a recorder. */
struct pastream_st *pulse_player_stream(struct auplay_st *st);
struct pastream_st *pulse_recorder_stream(struct ausrc_st *st);

#ifdef __cplusplus
}
#endif

#endif
