/*
 * Call recorder: both sides of the current call as one stereo stream of
 * 16 kHz 16-bit PCM (left the local side, right the remote side), pulled
 * by Java in blocks of 20 ms. Any thread may call these; they take the
 * recorder's lock and never wait for SIP work.
 */
#ifndef ZINTARO_SIP_CORE_CALL_RECORDER_H
#define ZINTARO_SIP_CORE_CALL_RECORDER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Samples of one pulled block: 320 left/right pairs. */
#define SIP_CORE_RECORDING_BLOCK_SAMPLES 640u
/* Values filled by sip_core_baresip_recording_stats. */
#define SIP_CORE_RECORDING_STATS	 20u

/* Session id (> 0), or -4 recorder not available, -1 zero generation or
 * call id, -2 the call is already recorded or no slot is free, -6 no
 * memory for the recording. */
int64_t sip_core_baresip_recording_start(uint64_t generation, uint64_t call_id);

/* Blocks written (never more than `blocks`), or -1 bad argument, -3
 * unknown session, -5 the recording ended and everything was pulled.
 * info[0] first block's sequence, [1] its grid time (us), [2] OR of the
 * block flags, [3] state + 256 * end reason. */
int32_t sip_core_baresip_recording_pull(uint64_t session, int16_t *pcm,
					uint32_t blocks, int64_t *info);

/* 0, or -3 unknown session. Data not yet pulled is lost. */
int32_t sip_core_baresip_recording_stop(uint64_t session);

/* 0, -1 count below 20 or null out, -3 unknown session. The unsupported
 * frames (value 13) also count each time the recorded audio had to go
 * without the recorder on one of its sides (its filter state could not be
 * built): that side then stays empty. */
int32_t sip_core_baresip_recording_stats(uint64_t session, int64_t *out,
					 uint32_t count);

#ifdef __cplusplus
}
#endif

#endif /* ZINTARO_SIP_CORE_CALL_RECORDER_H */
