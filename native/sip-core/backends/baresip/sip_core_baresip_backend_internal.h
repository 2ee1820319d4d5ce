/*
 * Layout of the user-agent backend's state record, shared with the
 * backend's own helpers and their tests. Plain C; worker thread only.
 */
#ifndef ZINTARO_SIP_CORE_BARESIP_BACKEND_INTERNAL_H
#define ZINTARO_SIP_CORE_BARESIP_BACKEND_INTERNAL_H

#include <stdint.h>

#include "sip_core_baresip_backend.h"
#include "sip_core_baresip_call_tracker.h"
#include "sip_core_baresip_dial_owner.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SIP_CORE_BARESIP_CONFIG_MAX 1024u
#define SIP_CORE_BARESIP_AOR_MAX    922u
#define SIP_CORE_BARESIP_ACCOUNTS   10u

enum {
	SIP_CORE_BARESIP_PHASE_IDLE = 0,
	SIP_CORE_BARESIP_PHASE_STARTING = 1,
	SIP_CORE_BARESIP_PHASE_RUNNING = 2,
	SIP_CORE_BARESIP_PHASE_STOPPING = 3,
	SIP_CORE_BARESIP_PHASE_FAILED = 4
};

/* Kinds of the one stop timer. */
enum {
	SIP_CORE_BARESIP_TIMER_NONE = 0,
	SIP_CORE_BARESIP_TIMER_STOP_TIMEOUT = 1, /* 5000 ms */
	SIP_CORE_BARESIP_TIMER_FINALIZE = 2,	 /* 0 ms, deferred_stop_kind */
	SIP_CORE_BARESIP_TIMER_BEGIN_STOP = 3,	 /* 0 ms */
	SIP_CORE_BARESIP_TIMER_RING = 4		 /* 90000 ms */
};

/* Mapped registration events. */
enum {
	SIP_CORE_BARESIP_EVENT_REGISTERING = 1,
	SIP_CORE_BARESIP_EVENT_REGISTER_OK = 2,
	SIP_CORE_BARESIP_EVENT_REGISTER_FAIL = 3,
	SIP_CORE_BARESIP_EVENT_UNREGISTERING = 4,
	SIP_CORE_BARESIP_EVENT_UA_CREATED = 5
};

/* Account slot states. */
enum {
	SIP_CORE_BARESIP_SLOT_EMPTY = 0,
	SIP_CORE_BARESIP_SLOT_CONFIGURED = 1,
	SIP_CORE_BARESIP_SLOT_REGISTERING = 2,
	SIP_CORE_BARESIP_SLOT_REGISTERED = 3,
	SIP_CORE_BARESIP_SLOT_FAILED = 4,
	SIP_CORE_BARESIP_SLOT_UNREGISTERING = 5
};

typedef struct sip_core_baresip_account_slot {
	struct ua *ua_handle;
	uint64_t revision;
	int32_t last_result;
	uint32_t flags; /* 1 registration wanted */
	uint32_t state;
	uint32_t reserved;
} sip_core_baresip_account_slot_t;

typedef struct sip_core_baresip_busy_candidate {
	struct ua *retained_ua;
	struct call *retained_call;
	uint64_t generation;
	uint64_t call_instance_id;
	uint32_t response_code;
	uint32_t present;
} sip_core_baresip_busy_candidate_t;

typedef struct sip_core_baresip_incoming_call {
	struct ua *retained_ua;
	struct call *retained_call;
	uint64_t generation;
	uint64_t call_id;
	uint64_t call_instance_id;
	uint32_t present;
} sip_core_baresip_incoming_call_t;

typedef struct sip_core_baresip_backend {
	sip_core_baresip_api_v1_t api;
	sip_core_baresip_call_api_v1_t call_api;
	sip_core_baresip_call_tracker_t call_tracker;
	sip_core_baresip_dial_owner_t dial_owner;
	sip_core_allocator_v1_t allocator;
	sip_core_baresip_owner_event_h owner_event_handler;
	void *owner_event_argument;

	sip_core_t *core;
	struct ua *ua_handle;
	uint64_t generation;

	/* Transient copies, terminated, wiped right after use. */
	uint8_t login[257];
	uint8_t password[1025];
	uint8_t server[254];
	uint8_t aor[923];
	uint8_t config[SIP_CORE_BARESIP_CONFIG_MAX]; /* not terminated */

	sip_core_baresip_media_nat_config_v1_t media_nat;
	sip_core_baresip_audio_config_v1_t audio;

	uint32_t login_size;
	uint32_t password_size;
	uint32_t server_size;
	uint32_t config_size;
	uint32_t audio_configured;
	uint32_t phase;
	uint32_t call_api_present;
	/* What the start has set up and the close must undo. */
	uint32_t conf_configured;
	uint32_t baresip_initialized;
	uint32_t ua_initialized;
	uint32_t event_registered;
	uint32_t exit_handler_registered;
	uint32_t timer_kind;
	uint32_t creating_ua;
	uint32_t stop_requested;
	uint32_t failed_reported;
	uint32_t finalizer_active;
	uint32_t finalizer_done;
	uint32_t destroying;
	uint32_t destroy_operation_active;
	uint32_t backend_operation_depth;
	uint32_t start_operation_active;
	uint32_t synchronous_callback_committed;
	uint32_t unregister_pending;
	uint32_t event_callback_depth;
	uint32_t raw_event_callback_depth;
	uint32_t registration_confirmed;
	uint32_t deferred_stop_kind;
	uint32_t stop_dispatch_depth;

	sip_core_baresip_busy_candidate_t busy_candidate;
	sip_core_baresip_incoming_call_t incoming_call;

	uint64_t busy_timer_epoch;
	uint32_t busy_accepting;
	uint32_t busy_timer_armed;
	uint32_t busy_timer_cancel_pending;
	uint32_t busy_cleanup_pending;
	uint32_t busy_lifecycle_fault;
	uint32_t call_effect_fault;
	uint32_t call_owner_notify_pending;
	uint32_t dial_owner_committed_expected;

	uint64_t async_terminal_serial_resolved;
	uint32_t async_terminal_proof_pending;
	uint32_t close_force_stop_pending;
	void *dial_transaction_guard;
	int dial_owner_close_status;

	sip_core_baresip_accounts_api_v1_t accounts_api;
	sip_core_baresip_account_slot_t accounts[SIP_CORE_BARESIP_ACCOUNTS];
	uint64_t account_revision_counter;
	uint32_t accounts_api_present;
	uint32_t primary_register_disabled;
	uint32_t account_changes;
	uint32_t account_operation_active;
} sip_core_baresip_backend_t;

/* Makes the core's current incoming call the retained one and arms its
 * 90 s ring timeout (used by the call-event ingress). 0, or -7 when the
 * run or the record does not allow it. */
sip_core_result_t sip_core_baresip_backend_ring_timeout_arm(
	sip_core_baresip_backend_t *backend, struct ua *ua, struct call *call,
	uint64_t call_id, uint64_t call_instance_id);

/* 1 while a waiting call uses the user agent (call waiting). */
int sip_core_baresip_waiting_ua_in_use(struct ua *ua);
/* Call waiting names the user agent its waiting call occupies (NULL:
 * none, or waiting is stopping). */
void sip_core_baresip_waiting_ua_set(struct ua *ua);

#ifdef __cplusplus
}
#endif

#endif /* ZINTARO_SIP_CORE_BARESIP_BACKEND_INTERNAL_H */
