/*
 * Desktop audio routing on Linux: which audio module and devices the
 * user-agent library is configured with (from the environment), and which
 * PulseAudio source and sink the application selected at run time.
 *
 * The library is linked with --wrap=conf_configure_buf,
 * --wrap=pa_stream_connect_playback and --wrap=pa_stream_connect_record,
 * so that every caller of those functions reaches the versions here.
 */
#ifndef ZT_LINUX_AUDIO_H__
#define ZT_LINUX_AUDIO_H__

#include <stddef.h>
#include <stdint.h>

#include <pulse/stream.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Environment: QUORVANEX_AUDIO ("pulse", the default, or "aufile"),
 * QUORVANEX_AUDIO_INPUT and QUORVANEX_AUDIO_OUTPUT. */
#define ZT_AUDIO_ENV_MODULE "QUORVANEX_AUDIO"
#define ZT_AUDIO_ENV_INPUT  "QUORVANEX_AUDIO_INPUT"
#define ZT_AUDIO_ENV_OUTPUT "QUORVANEX_AUDIO_OUTPUT"

/* Selects the PulseAudio source and sink of the streams connected from
 * now on; an empty name is PulseAudio's default device.  0, EINVAL for a
 * missing or too long name (512 bytes or more), ENOTSUP in aufile mode. */
int zintaro_desktop_audio_devices(const char *source, const char *player);

/* The library's configuration parser, with the audio module line and the
 * audio devices set from the environment. */
int __wrap_conf_configure_buf(const uint8_t *buf, size_t sz);
int __real_conf_configure_buf(const uint8_t *buf, size_t sz);

int __wrap_pa_stream_connect_playback(pa_stream *s, const char *dev,
				      const pa_buffer_attr *attr,
				      pa_stream_flags_t flags,
				      const pa_cvolume *volume,
				      pa_stream *sync_stream);
int __real_pa_stream_connect_playback(pa_stream *s, const char *dev,
				      const pa_buffer_attr *attr,
				      pa_stream_flags_t flags,
				      const pa_cvolume *volume,
				      pa_stream *sync_stream);
int __wrap_pa_stream_connect_record(pa_stream *s, const char *dev,
				    const pa_buffer_attr *attr,
				    pa_stream_flags_t flags);
int __real_pa_stream_connect_record(pa_stream *s, const char *dev,
				    const pa_buffer_attr *attr,
				    pa_stream_flags_t flags);

#ifdef __cplusplus
}
#endif

#endif
