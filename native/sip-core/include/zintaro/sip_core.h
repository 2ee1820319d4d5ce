/*
 * Telephony core: the backend-neutral owner of the SIP account, the
 * lifecycle of the SIP stack, the single current call, its event rings and
 * the call-set v2 projection of that call.
 *
 * Plain C11; usable from C++ as well. Every record that carries
 * struct_size and abi_version is checked on entry, reserved fields must be
 * zero, and every integer is in host byte order. All functions are meant
 * for one thread (the runtime's worker); the core takes no lock.
 */
#ifndef ZINTARO_SIP_CORE_H
#define ZINTARO_SIP_CORE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Results                                                              */
/* ------------------------------------------------------------------ */

typedef int32_t sip_core_result_t;

enum {
	SIP_CORE_RESULT_OK = 0,
	SIP_CORE_RESULT_NO_EVENT = 1,
	SIP_CORE_RESULT_EVENT_LOST = 2,
	SIP_CORE_RESULT_INVALID_ARGUMENT = -1,
	SIP_CORE_RESULT_UNSUPPORTED_ABI = -2,
	SIP_CORE_RESULT_INVALID_STATE = -3,
	SIP_CORE_RESULT_LIMIT_REACHED = -4,
	SIP_CORE_RESULT_OUT_OF_MEMORY = -5,
	SIP_CORE_RESULT_BACKEND_UNAVAILABLE = -6,
	SIP_CORE_RESULT_BACKEND_ERROR = -7,
	SIP_CORE_RESULT_EVENT_QUEUE_FULL = -8,
	SIP_CORE_RESULT_STALE_GENERATION = -9,
	SIP_CORE_RESULT_ACCOUNT_NOT_CONFIGURED = -10,
	SIP_CORE_RESULT_EVENT_RESYNC_REQUIRED = -11,
	SIP_CORE_RESULT_CALL_BUSY = -12,
	SIP_CORE_RESULT_STALE_CALL = -13,
	SIP_CORE_RESULT_CALL_POLICY_REQUIRED = -14
};

#define SIP_CORE_ABI_VERSION	      1u
#define SIP_CORE_EVENT_RING_SIZE      32u
#define SIP_CORE_CALL_EVENT_RING_SIZE 32u
#define SIP_CORE_MAX_DIAL_TARGET      64u
#define SIP_CORE_MAX_ACCOUNT_ID	      10u

/* ------------------------------------------------------------------ */
/* Enumerations (their numbers travel in frames)                        */
/* ------------------------------------------------------------------ */

enum {
	SIP_CORE_STATE_IDLE = 0,
	SIP_CORE_STATE_STARTING = 1,
	SIP_CORE_STATE_RUNNING = 2,
	SIP_CORE_STATE_STOPPING = 3,
	SIP_CORE_STATE_FAILED = 4
};

enum {
	SIP_CORE_EVENT_STATE_CHANGE = 1,
	SIP_CORE_EVENT_ACCOUNT_CHANGE = 2
};

enum {
	SIP_CORE_CAUSE_COMMAND = 1,
	SIP_CORE_CAUSE_BACKEND_STARTED = 2,
	SIP_CORE_CAUSE_BACKEND_STOPPED = 3,
	SIP_CORE_CAUSE_BACKEND_FAILED = 4
};

enum {
	SIP_CORE_FLAG_ACCOUNT_CONFIGURED = 0x1,
	SIP_CORE_FLAG_BACKEND_ATTACHED = 0x2,
	SIP_CORE_FLAG_EVENT_LOSS_PENDING = 0x4
};

enum {
	SIP_CORE_CALL_STATE_NONE = 0,
	SIP_CORE_CALL_STATE_INCOMING = 1,
	SIP_CORE_CALL_STATE_DIALING = 2,
	SIP_CORE_CALL_STATE_RINGING = 3,
	SIP_CORE_CALL_STATE_EARLY_MEDIA = 4,
	SIP_CORE_CALL_STATE_ACCEPTING = 5,
	SIP_CORE_CALL_STATE_ACTIVE = 6,
	SIP_CORE_CALL_STATE_ENDING = 7,
	SIP_CORE_CALL_STATE_ENDED = 8,
	SIP_CORE_CALL_STATE_FAILED = 9
};

enum {
	SIP_CORE_CALL_DIRECTION_INCOMING = 1,
	SIP_CORE_CALL_DIRECTION_OUTGOING = 2
};

enum {
	SIP_CORE_CALL_FLAG_CURRENT = 0x001,
	SIP_CORE_CALL_FLAG_EVENT_LOSS_PENDING = 0x002,
	SIP_CORE_CALL_FLAG_NUMBER_PRESENT = 0x004,
	SIP_CORE_CALL_FLAG_NUMBER_WITHHELD = 0x008,
	SIP_CORE_CALL_FLAG_IDENTITY_RESOLVED = 0x010,
	SIP_CORE_CALL_FLAG_MUTED = 0x020,
	SIP_CORE_CALL_FLAG_ACCEPT_REQUESTED = 0x040,
	SIP_CORE_CALL_FLAG_LOCAL_END = 0x080,
	SIP_CORE_CALL_FLAG_ROUTE_USED = 0x100
};

enum {
	SIP_CORE_CALL_CAUSE_DIAL = 1,
	SIP_CORE_CALL_CAUSE_INCOMING = 2,
	SIP_CORE_CALL_CAUSE_RINGING = 3,
	SIP_CORE_CALL_CAUSE_EARLY_MEDIA = 4,
	SIP_CORE_CALL_CAUSE_ACCEPT = 5,
	SIP_CORE_CALL_CAUSE_ACTIVE = 6,
	SIP_CORE_CALL_CAUSE_REJECT = 7,
	SIP_CORE_CALL_CAUSE_HANGUP = 8,
	SIP_CORE_CALL_CAUSE_BACKEND_ENDED = 9,
	SIP_CORE_CALL_CAUSE_BACKEND_FAILED = 10,
	SIP_CORE_CALL_CAUSE_RUNTIME_STOP = 11,
	SIP_CORE_CALL_CAUSE_MUTE = 12,
	SIP_CORE_CALL_CAUSE_DIAL_FAILED = 13
};

enum {
	SIP_CORE_END_REJECTED_HERE = 1,
	SIP_CORE_END_HUNG_UP_HERE = 2,
	SIP_CORE_END_CALLER_CANCELLED = 3,
	SIP_CORE_END_REMOTE_HANGUP = 4,
	SIP_CORE_END_BUSY = 5,
	SIP_CORE_END_DECLINED = 6,
	SIP_CORE_END_AUTH_REFUSED = 7,
	SIP_CORE_END_NOT_FOUND = 8,
	SIP_CORE_END_REQUEST_TIMEOUT = 9,
	SIP_CORE_END_RESERVED_10 = 10,
	SIP_CORE_END_TEMPORARILY_UNAVAILABLE = 11,
	SIP_CORE_END_SERVER_ERROR = 12,
	SIP_CORE_END_OTHER_FAILURE = 13,
	SIP_CORE_END_MEDIA_ERROR = 14,
	SIP_CORE_END_RUNTIME_STOP = 15,
	SIP_CORE_END_ADDRESS_INCOMPLETE = 16,
	SIP_CORE_END_NO_MEDIA = 17
};

enum {
	SIP_CORE_PRESENTATION_NONE = 0,
	SIP_CORE_PRESENTATION_NUMBER = 1,
	SIP_CORE_PRESENTATION_WITHHELD = 2
};

enum {
	SIP_CORE_DIAL_POLICY_BIT_1 = 0x1,
	SIP_CORE_DIAL_POLICY_BIT_2 = 0x2,
	SIP_CORE_DIAL_POLICY_REQUIRED = 0x3
};

enum {
	SIP_CORE_CONTROL_DIAL = 1,
	SIP_CORE_CONTROL_ACCEPT = 2,
	SIP_CORE_CONTROL_REJECT = 3,
	SIP_CORE_CONTROL_HANGUP = 4,
	SIP_CORE_CONTROL_SET_MUTED = 5,
	SIP_CORE_CONTROL_SEND_DTMF = 6,
	SIP_CORE_CONTROL_CALLER_ID = 7,
	SIP_CORE_CONTROL_FORGET_CALLER_ID = 8
};

enum {
	SIP_CORE_CALL_SET_EVENT_SNAPSHOT = 1,
	SIP_CORE_CALL_SET_EVENT_LOSS = 2
};

/* ------------------------------------------------------------------ */
/* Core object and public records                                       */
/* ------------------------------------------------------------------ */

typedef struct sip_core sip_core_t;

typedef struct sip_core_bytes_v1 {
	const uint8_t *data;
	uint32_t size;
	uint32_t reserved;
} sip_core_bytes_v1_t;

typedef struct sip_core_account_v1 {
	uint32_t struct_size; /* 64 */
	uint32_t abi_version; /* 1 */
	sip_core_bytes_v1_t login;
	sip_core_bytes_v1_t server;
	uint32_t port;
	uint32_t transport; /* 1 = UDP, the only transport */
	uint64_t reserved[2];
} sip_core_account_v1_t;

typedef struct sip_core_secret_v1 {
	uint32_t struct_size; /* 40 */
	uint32_t abi_version; /* 1 */
	sip_core_bytes_v1_t password;
	uint64_t reserved[2];
} sip_core_secret_v1_t;

typedef struct sip_core_snapshot_v1 {
	uint32_t struct_size; /* 72 */
	uint32_t abi_version; /* 1 */
	uint64_t generation;
	uint64_t last_sequence;
	uint64_t account_revision;
	uint64_t dropped_events;
	uint32_t state;
	uint32_t pending_events;
	uint32_t flags;
	uint32_t reserved32;
	uint64_t reserved[2];
} sip_core_snapshot_v1_t;

typedef struct sip_core_event_v1 {
	uint32_t struct_size; /* 72 */
	uint32_t abi_version; /* 1 */
	uint64_t generation;
	uint64_t sequence;
	uint64_t account_revision;
	uint32_t type;
	uint32_t flags;
	uint32_t old_state;
	uint32_t new_state;
	int32_t result;
	uint32_t cause;
	uint64_t reserved[2];
} sip_core_event_v1_t;

/* Hand-over record: pointers into the core's account storage, valid only
 * during the backend call that receives it. */
typedef struct sip_core_backend_account_view_v1 {
	const uint8_t *login;
	uint32_t login_size;
	const uint8_t *password;
	uint32_t password_size;
	const uint8_t *server;
	uint32_t server_size;
	uint32_t port;
	uint32_t transport;
} sip_core_backend_account_view_v1_t;

typedef struct sip_core_backend_ops_v1 {
	uint32_t struct_size; /* 48 */
	uint32_t abi_version; /* 1 */
	sip_core_result_t (*start)(
		void *context, sip_core_t *core, uint64_t generation,
		const sip_core_backend_account_view_v1_t *account);
	sip_core_result_t (*request_stop)(void *context, uint64_t generation);
	void (*destroy)(void *context);
	uint64_t reserved[2];
} sip_core_backend_ops_v1_t;

typedef struct sip_core_backend_call_ops_v1 {
	uint32_t struct_size; /* 72 */
	uint32_t abi_version; /* 1 */
	sip_core_result_t (*call_dial)(void *context, sip_core_t *core,
				       uint64_t generation, uint64_t call_id,
				       const uint8_t *target,
				       uint32_t target_size);
	sip_core_result_t (*call_accept)(void *context, sip_core_t *core,
					 uint64_t generation, uint64_t call_id);
	sip_core_result_t (*call_reject)(void *context, sip_core_t *core,
					 uint64_t generation, uint64_t call_id);
	sip_core_result_t (*call_hangup)(void *context, sip_core_t *core,
					 uint64_t generation, uint64_t call_id);
	sip_core_result_t (*call_set_muted)(void *context, sip_core_t *core,
					    uint64_t generation,
					    uint64_t call_id, uint32_t muted);
	sip_core_result_t (*call_send_dtmf)(void *context, sip_core_t *core,
					    uint64_t generation,
					    uint64_t call_id, uint32_t symbol);
	uint64_t reserved[2];
} sip_core_backend_call_ops_v1_t;

/* Absent allocator: malloc and free with a NULL context. */
typedef struct sip_core_allocator_v1 {
	void *(*allocate)(void *context, size_t size);
	void (*deallocate)(void *context, void *memory, size_t size);
	void *context;
} sip_core_allocator_v1_t;

typedef struct sip_core_call_snapshot_v1 {
	uint32_t struct_size; /* 80 */
	uint32_t abi_version; /* 1 */
	uint64_t runtime_generation;
	uint64_t call_id;
	uint64_t last_sequence;
	uint64_t call_revision;
	uint64_t dropped_events;
	uint32_t state;
	uint32_t direction;
	uint32_t pending_events;
	uint32_t flags;
	int32_t result;
	uint32_t end_reason;
	uint64_t reserved;
} sip_core_call_snapshot_v1_t;

typedef struct sip_core_call_event_v1 {
	uint32_t struct_size; /* 80 */
	uint32_t abi_version; /* 1 */
	uint64_t runtime_generation;
	uint64_t sequence;
	uint64_t call_id;
	uint64_t call_revision;
	uint32_t type; /* always 1 */
	uint32_t flags;
	uint32_t old_state;
	uint32_t new_state;
	int32_t result;
	uint32_t cause;
	uint32_t direction;
	uint32_t end_reason;
	uint64_t reserved;
} sip_core_call_event_v1_t;

typedef struct sip_core_caller_id_v1 {
	uint32_t struct_size; /* 120 */
	uint32_t abi_version; /* 1 */
	uint64_t runtime_generation;
	uint64_t call_id;
	uint32_t presentation;
	uint32_t flags; /* 0x1 identity resolved, 0x2 number present */
	uint32_t value_size;
	uint32_t reserved32;
	uint8_t value[64];
	uint64_t reserved[2];
} sip_core_caller_id_v1_t;

/* ------------------------------------------------------------------ */
/* Call-set v2 records                                                  */
/* ------------------------------------------------------------------ */

#define SIP_CORE_CALL_SET_ABI_VERSION	     2u
#define SIP_CORE_CALL_SET_IDENTITY_SIZE	     36u
#define SIP_CORE_CALL_SET_EVENT_RING_SIZE    32u
#define SIP_CORE_CALL_SET_REQUEST_TABLE_SIZE 128u

typedef struct sip_core_session_v2 {
	uint32_t struct_size; /* 56 */
	uint32_t abi_version; /* 2 */
	uint64_t connection_id;
	uint8_t core_generation[36];
	uint32_t reserved;
} sip_core_session_v2_t;

typedef struct sip_core_leg_v2 {
	uint32_t struct_size; /* 160 */
	uint32_t abi_version; /* 2 */
	uint64_t call_id;
	uint64_t revision;
	uint32_t role;
	uint32_t direction;
	uint32_t lifecycle;
	uint32_t local_hold;
	uint32_t remote_hold;
	uint32_t can_send;
	uint32_t receive;
	uint32_t admission;
	uint32_t activity;
	uint32_t label_size;
	uint64_t platform_op_id;
	uint8_t display_label[64];
	uint64_t runtime_generation;
	uint32_t call_state;
	uint32_t call_flags;
	int32_t call_result;
	uint32_t end_reason;
} sip_core_leg_v2_t;

typedef struct sip_core_transfer_v2 {
	uint32_t struct_size; /* 72 */
	uint32_t abi_version; /* 2 */
	uint64_t transfer_id;
	uint64_t revision;
	uint64_t original_id;
	uint64_t consult_id;
	uint32_t phase;
	uint32_t outcome;
	uint32_t cleanup;
	uint32_t reason;
	uint32_t refer_submitted;
	uint32_t refer_accepted;
	uint32_t completion_known;
	uint32_t outcome_ambiguous;
} sip_core_transfer_v2_t;

typedef struct sip_core_offer_v2 {
	uint32_t struct_size; /* 40 */
	uint32_t abi_version; /* 2 */
	uint64_t offer_id;
	uint64_t call_id;
	uint64_t transfer_id;
	uint32_t kind;
	uint32_t reserved;
} sip_core_offer_v2_t;

typedef struct sip_core_effect_v2 {
	uint32_t struct_size; /* 80 */
	uint32_t abi_version; /* 2 */
	uint64_t op_id;
	uint64_t revision;
	uint64_t call_id;
	uint64_t call_revision;
	uint64_t from_leg;
	uint64_t to_leg;
	uint64_t budget_millis;
	uint64_t callback_id;
	uint32_t kind;
	uint32_t callback_accepted;
} sip_core_effect_v2_t;

typedef struct sip_core_call_set_snapshot_v2 {
	uint32_t struct_size; /* 1480 */
	uint32_t abi_version; /* 2 */
	sip_core_session_v2_t session;
	uint64_t graph_revision;
	uint64_t event_sequence;
	uint64_t account_id;
	uint64_t account_revision;
	uint64_t selected_audio_leg;
	uint64_t runtime_generation;
	uint32_t leg_count;
	uint32_t has_transfer;
	uint32_t offer_count;
	uint32_t effect_count;
	sip_core_leg_v2_t legs[2];
	sip_core_transfer_v2_t transfer;
	sip_core_offer_v2_t offers[8];
	sip_core_effect_v2_t effects[8];
} sip_core_call_set_snapshot_v2_t;

typedef struct sip_core_call_set_event_v2 {
	uint32_t struct_size; /* 1504 */
	uint32_t abi_version; /* 2 */
	uint32_t kind;	      /* 1 snapshot, 2 loss */
	uint32_t reserved;
	uint64_t loss_watermark;
	sip_core_call_set_snapshot_v2_t snapshot;
} sip_core_call_set_event_v2_t;

typedef struct sip_core_command_v2 {
	uint32_t struct_size; /* 192 */
	uint32_t abi_version; /* 2 */
	sip_core_session_v2_t session;
	uint64_t request_id;
	uint64_t expected_graph_revision;
	uint64_t offer_id;
	uint64_t call_id;
	uint64_t call_revision;
	uint64_t transfer_id;
	uint64_t transfer_revision;
	uint32_t kind;	      /* 1..5 */
	uint32_t target_size; /* 0..64 */
	uint8_t target[64];
} sip_core_command_v2_t;

typedef struct sip_core_receipt_v2 {
	uint32_t struct_size; /* 96 */
	uint32_t abi_version; /* 2 */
	sip_core_session_v2_t session;
	uint64_t request_id;
	uint64_t offer_id;
	uint64_t accepted_event_sequence;
	uint32_t status;
	uint32_t refusal;
} sip_core_receipt_v2_t;

typedef struct sip_core_control_v2 {
	uint32_t struct_size; /* 160 */
	uint32_t abi_version; /* 2 */
	sip_core_session_v2_t session;
	uint64_t runtime_generation;
	uint64_t call_id;
	uint32_t kind;
	uint32_t value;
	uint32_t policy_flags;
	uint32_t target_size;
	uint8_t target[64];
} sip_core_control_v2_t;

/* ------------------------------------------------------------------ */
/* Core object, results and helpers                                     */
/* ------------------------------------------------------------------ */

uint32_t sip_core_abi_version(void);
const char *sip_core_result_name(sip_core_result_t result);

/* Zeroes size bytes with stores the compiler cannot drop. */
void sip_core_secure_clear(void *buffer, uint32_t size);

/* 1..64 bytes of digits, '*' and '#'; '+' only as the first byte of a
 * target of at least two bytes. */
sip_core_result_t sip_core_validate_dial_target(const uint8_t *data,
						uint32_t size);

sip_core_result_t sip_core_create(uint32_t requested_abi,
				  sip_core_t **out_core);
sip_core_result_t sip_core_create_internal(
	uint32_t requested_abi, const sip_core_backend_ops_v1_t *backend_ops,
	void *backend_context, const sip_core_allocator_v1_t *allocator,
	sip_core_t **out_core);
sip_core_result_t sip_core_create_internal_with_calls(
	uint32_t requested_abi, const sip_core_backend_ops_v1_t *backend_ops,
	const sip_core_backend_call_ops_v1_t *call_ops, void *backend_context,
	const sip_core_allocator_v1_t *allocator, sip_core_t **out_core);
void sip_core_destroy(sip_core_t **core);

sip_core_result_t sip_core_account_set(sip_core_t *core,
				       uint64_t expected_generation,
				       const sip_core_account_v1_t *account,
				       const sip_core_secret_v1_t *secret);
sip_core_result_t sip_core_account_clear(sip_core_t *core,
					 uint64_t expected_generation);
sip_core_result_t sip_core_start(sip_core_t *core, uint64_t expected_generation,
				 uint64_t *out_generation);
sip_core_result_t sip_core_stop(sip_core_t *core, uint64_t expected_generation);
sip_core_result_t sip_core_snapshot(sip_core_t *core,
				    sip_core_snapshot_v1_t *out_snapshot);
sip_core_result_t sip_core_next_event(sip_core_t *core,
				      sip_core_event_v1_t *out_event);

/* Backend reports. */
sip_core_result_t sip_core_backend_started(sip_core_t *core,
					   uint64_t generation);
sip_core_result_t sip_core_backend_stopped(sip_core_t *core,
					   uint64_t generation);
sip_core_result_t sip_core_backend_failed(sip_core_t *core, uint64_t generation,
					  sip_core_result_t safe_error);

/* ------------------------------------------------------------------ */
/* Call commands                                                        */
/* ------------------------------------------------------------------ */

sip_core_result_t sip_core_call_dial(
	sip_core_t *core, uint64_t expected_generation, const uint8_t *target,
	uint32_t target_size, uint32_t policy_flags, uint64_t *out_call_id);
sip_core_result_t sip_core_call_accept(sip_core_t *core,
				       uint64_t expected_generation,
				       uint64_t call_id);
sip_core_result_t sip_core_call_reject(sip_core_t *core,
				       uint64_t expected_generation,
				       uint64_t call_id);
sip_core_result_t sip_core_call_hangup(sip_core_t *core,
				       uint64_t expected_generation,
				       uint64_t call_id);
sip_core_result_t sip_core_call_set_muted(sip_core_t *core,
					  uint64_t expected_generation,
					  uint64_t call_id, uint32_t muted);
sip_core_result_t sip_core_call_send_dtmf(sip_core_t *core,
					  uint64_t expected_generation,
					  uint64_t call_id, uint32_t symbol);
sip_core_result_t sip_core_call_snapshot(
	sip_core_t *core, sip_core_call_snapshot_v1_t *out_snapshot);
sip_core_result_t sip_core_call_next_event(sip_core_t *core,
					   sip_core_call_event_v1_t *out_event);
sip_core_result_t sip_core_call_caller_id(
	sip_core_t *core, uint64_t expected_generation, uint64_t call_id,
	sip_core_caller_id_v1_t *out_caller_id);
sip_core_result_t sip_core_call_forget_caller_id(sip_core_t *core,
						 uint64_t expected_generation,
						 uint64_t call_id);

/* Backend call reports. */
sip_core_result_t sip_core_backend_call_incoming(
	sip_core_t *core, uint64_t generation, uint32_t presentation,
	const uint8_t *caller, uint32_t caller_size, uint64_t *out_call_id);
sip_core_result_t sip_core_backend_call_ringing(sip_core_t *core,
						uint64_t generation,
						uint64_t call_id);
sip_core_result_t sip_core_backend_call_early_media(sip_core_t *core,
						    uint64_t generation,
						    uint64_t call_id);
sip_core_result_t sip_core_backend_call_active(sip_core_t *core,
					       uint64_t generation,
					       uint64_t call_id);
sip_core_result_t sip_core_backend_call_ended(sip_core_t *core,
					      uint64_t generation,
					      uint64_t call_id,
					      uint32_t end_reason);
sip_core_result_t sip_core_backend_call_failed(sip_core_t *core,
					       uint64_t generation,
					       uint64_t call_id,
					       uint32_t end_reason,
					       sip_core_result_t safe_error);
/* Ends the call as if the user had hung up (ring timeout). */
sip_core_result_t sip_core_backend_call_hangup_owned(sip_core_t *core,
						     uint64_t generation,
						     uint64_t call_id);

/* 1 for an optional '+' followed by 9 to 15 digits, else 0. */
int sip_core_city_number_valid(const char *text);

/* ------------------------------------------------------------------ */
/* Call-set v2                                                          */
/* ------------------------------------------------------------------ */

sip_core_result_t sip_core_call_set_identity_v2(sip_core_t *core,
						const uint8_t *identity);
sip_core_result_t sip_core_call_set_bind_v2(sip_core_t *core,
					    uint64_t connection_id,
					    sip_core_session_v2_t *out_session);
sip_core_result_t sip_core_call_set_unbind_v2(
	sip_core_t *core, const sip_core_session_v2_t *session);
sip_core_result_t sip_core_call_set_snapshot_v2(
	sip_core_t *core, const sip_core_session_v2_t *session,
	sip_core_call_set_snapshot_v2_t *out_snapshot);
sip_core_result_t sip_core_call_set_next_event_v2(
	sip_core_t *core, const sip_core_session_v2_t *session,
	sip_core_call_set_event_v2_t *out_event);
sip_core_result_t sip_core_call_set_command_v2(
	sip_core_t *core, const sip_core_command_v2_t *command,
	sip_core_receipt_v2_t *out_receipt);
sip_core_result_t sip_core_call_control_v2(
	sip_core_t *core, const sip_core_control_v2_t *control,
	uint64_t *out_call_id, sip_core_caller_id_v1_t *out_caller_id);

#ifdef __cplusplus
}
#endif

#endif /* ZINTARO_SIP_CORE_H */
