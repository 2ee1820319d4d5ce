/*
 * Product feature layer over the user-agent backend: creation of the core
 * with its backend, the feature tick attachment, busy notices and the
 * stored registration result. Plain C; runs on the runtime's worker
 * thread unless stated.
 */
#ifndef ZINTARO_SIP_CORE_BARESIP_API_H
#define ZINTARO_SIP_CORE_BARESIP_API_H

#include <stddef.h>
#include <stdint.h>

#include "sip_core_baresip_backend.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Receives the identity of an incoming call that was refused as busy. */
typedef void (*sip_core_baresip_busy_incoming_h)(
	const sip_core_incoming_identity_t *identity, void *argument);

/* Create the backend and the core that owns it. */
sip_core_result_t sip_core_baresip_product_create(
	const sip_core_allocator_v1_t *allocator,
	sip_core_baresip_owner_event_h owner_event_handler,
	void *owner_event_argument, sip_core_t **out_core);
sip_core_result_t sip_core_baresip_product_create_with_media_nat_v1(
	const sip_core_baresip_media_nat_config_v1_t *media_nat,
	const sip_core_allocator_v1_t *allocator,
	sip_core_baresip_owner_event_h owner_event_handler,
	void *owner_event_argument, sip_core_t **out_core);
sip_core_result_t sip_core_baresip_product_create_with_media_v1(
	const sip_core_baresip_media_nat_config_v1_t *media_nat,
	const sip_core_baresip_audio_config_v1_t *audio,
	const sip_core_allocator_v1_t *allocator,
	sip_core_baresip_owner_event_h owner_event_handler,
	void *owner_event_argument, sip_core_t **out_core);

/* NULL handler removes it. */
void sip_core_baresip_set_busy_incoming_handler(
	sip_core_baresip_busy_incoming_h handler, void *argument);

/* Caller identity stored for an incoming call by its instance id: 0 and a
 * copy, or -1 with *out zeroed when out is NULL, the call has no instance
 * id or nothing is stored for it. Worker thread. */
struct call;
int sip_core_baresip_read_identity(const struct call *call,
				   sip_core_incoming_identity_t *out);

/* The dialled national number of a To address plus 1, or 0: the address
 * (1..512 bytes) must decode, profile must be 1, and its sip/sips user or
 * tel number (1..40 bytes, not the login; blanks and tabs ignored) must be
 * 9 digits, alone or behind "48", "+48" or "0048". */
uint32_t sip_core_baresip_ddi_to(const char *to, size_t to_size,
				 const char *login, size_t login_size,
				 uint32_t profile);

/* Display name of account 1..10 in the From of its outgoing INVITEs: at
 * most 64 bytes, none below 0x20, no 0x7F, '"' or '\\'; size 0 clears it.
 * 0 or EINVAL. Any thread. */
int sip_core_baresip_set_display_name_account(uint32_t account_id,
					      const uint8_t *name,
					      uint32_t size);

/* Attaches the feature layer to a core and starts the 100 ms tick; a NULL
 * core detaches and stops it. */
void sip_core_baresip_internal_attach(sip_core_t *core,
				      sip_core_baresip_owner_event_h notify,
				      void *argument);

/* Blind transfer of the current call to a number ('+'? and 1 to 15
 * digits), from any thread: 0 queued, -1 invalid argument, -12 while
 * another transfer or consultation is queued or running. */
int sip_core_baresip_blind_start(uint64_t generation, uint64_t call_id,
				 const uint8_t *target, uint32_t size);
/* Cancels the published transfer: 0 queued, -3 when it is not the
 * published cancellable transfer of that call. */
int sip_core_baresip_blind_cancel(uint64_t generation, uint64_t call_id,
				  uint64_t transfer_id);
/* Copies the 256-byte "BTR1" snapshot. */
void sip_core_baresip_blind_snapshot(uint8_t *out);
/* Internal-line settings from Java, on any thread: 0, or 22 (EINVAL) for
 * an invalid value, which changes nothing. Account 1 with the network
 * description; account_id 1..10 without it (1 keeps the stored one). */
int sip_core_baresip_internal_settings(int profile, int enabled, int confirmed,
				       const char *extension, const char *city,
				       const char *local_ip, unsigned prefix,
				       uint64_t network, unsigned net_source);
int sip_core_baresip_internal_settings_account(uint32_t account_id, int profile,
					       int enabled, int confirmed,
					       const char *extension,
					       const char *city);

/* Registration result of the last attempt (SIP status, or -15..-17);
 * take returns it and clears it. */
int32_t sip_core_baresip_registration_result_take(void);
void sip_core_baresip_registration_result_clear(void);

/* Keepalive probe now: 0, or -3 without an active primary keepalive. */
int sip_core_baresip_product_keepalive_now_v1(void);

/* Diagnostic notes: one process-wide handler receives every one-line note
 * of every feature, on the thread that raises it and with the note lock
 * held. A non-null handler replaces the installed one; a null handler
 * removes it only when `context` is the installed context. */
typedef void (*sip_core_baresip_note_h)(const char *note, void *context);
void sip_core_baresip_registration_failure_handler(
	sip_core_baresip_note_h handler, void *context);

/* The registrar's Date text (29 printable characters) of a confirmed
 * registration, with the account slot; same install and removal rules. */
typedef void (*sip_core_baresip_registration_date_h)(uint32_t account_slot,
						     const char *date,
						     void *context);
void sip_core_baresip_registration_date_handler(
	sip_core_baresip_registration_date_h handler, void *context);

/* Wire trace: attaches a descriptor (an owner-only regular file, mode 0600,
 * opened for writing) or detaches with -1. 0, or EINVAL below -1, EACCES
 * for a refused descriptor, EBUSY while one is attached, EIO at detach
 * when any line was lost since the attach. The descriptor stays the
 * caller's: it is synced at detach and never closed. */
int sip_core_baresip_z003_trace_fd_set(int fd);

/* 1 when the traced INVITE transaction has completed: final response and
 * ACK seen, and when the INVITE came back to this agent, its 486 and that
 * ACK too; else 0. */
int sip_core_baresip_z005_invite_transaction_complete(void);

/* --- Operator features reached from Java on the calling thread ----------
 * Each checks its own arguments, writes a request for the 100 ms feature
 * tick or copies a published snapshot under its feature's lock, and
 * returns at once: 0, -1 invalid argument, -3 no match with the published
 * snapshot or the state forbids it, -12 another transfer or consultation
 * is queued or running (where a function says otherwise, that holds). */

/* Blind transfer of (generation, call_id) to a number of `size` bytes;
 * the snapshot "BTR1" is 256 bytes. */
int sip_core_baresip_blind_start(uint64_t generation, uint64_t call_id,
				 const uint8_t *target, uint32_t size);
void sip_core_baresip_blind_snapshot(uint8_t *out);
int sip_core_baresip_blind_cancel(uint64_t generation, uint64_t call_id,
				  uint64_t transfer_id);

/* Consultation: start (empty target or a number), dial, and action 2
 * return, 3 transfer, 4 retry return; the snapshot "CTR1" is 256 bytes. */
int sip_core_baresip_consult_start(uint64_t generation, uint64_t call_id,
				   const uint8_t *target, uint32_t size);
int sip_core_baresip_consult_dial(uint64_t generation, uint64_t call_id,
				  uint64_t transfer_id, const uint8_t *target,
				  uint32_t size);
int sip_core_baresip_consult_action(uint64_t generation, uint64_t call_id,
				    uint64_t transfer_id, uint32_t action);
void sip_core_baresip_consult_snapshot(uint8_t *out);

/* Call waiting per account (1..10), its action on the waiting call, and
 * its 768-byte snapshot; system hold (held 1, resume 0) and its state. */
int sip_core_baresip_waiting_policy(uint32_t account, uint32_t notify);
int sip_core_baresip_waiting_action(uint64_t generation, uint64_t token,
				    uint32_t accept);
void sip_core_baresip_waiting_snapshot(uint8_t *out);
int sip_core_baresip_system_hold(uint64_t generation, uint64_t call_id,
				 uint32_t held);
int sip_core_baresip_system_hold_state(uint64_t generation, uint64_t call_id);

/* Internal (same-network) line of account 1 with the network description,
 * and of one account slot; the texts are zero-terminated. 0 or EINVAL. */
int sip_core_baresip_internal_settings(int profile, int enabled, int confirmed,
				       const char *extension, const char *city,
				       const char *local_ip, uint32_t prefix,
				       uint64_t network, uint32_t net_source);
int sip_core_baresip_internal_settings_account(uint32_t account_id, int profile,
					       int enabled, int confirmed,
					       const char *extension,
					       const char *city);

/* RTP statistics of the measured call: 20 values (a null pointer does
 * nothing). */
void sip_core_baresip_z006_rtp_stats_v1(uint64_t *out);

/* The measured call's audio buffers, taken with the same snapshot as the
 * RTP statistics, 7 values (a null pointer does nothing):
 *   0 transmit underruns (frames late at their due time)
 *   1 transmit overruns (frames lost because they did not fit)
 *   2 transmit frames dropped to bring the delay down
 *   3 transmit frames sent
 *   4 receive underruns (player reads the buffer could not fill)
 *   5 receive overruns (frames lost at the buffer's maximum)
 *   6 receive frames dropped to bring the delay down */
void sip_core_baresip_audio_tx_stats_v1(uint64_t *out);

/* Call recorder: a session id (positive) or -4 not available, -1, -2, -6;
 * pulls of at most `blocks` 20 ms blocks of 640 interleaved samples with
 * 4 info values; stop; 20 statistics. */
int64_t sip_core_baresip_recording_start(uint64_t generation, uint64_t call_id);
int sip_core_baresip_recording_pull(uint64_t session, int16_t *pcm,
				    uint32_t blocks, int64_t *info);
int sip_core_baresip_recording_stop(uint64_t session);
int sip_core_baresip_recording_stats(uint64_t session, int64_t *out,
				     uint32_t count);

#ifdef __cplusplus
}
#endif

#endif /* ZINTARO_SIP_CORE_BARESIP_API_H */
