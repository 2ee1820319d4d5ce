/*
 * Layout of the telephony core object. Shared with the backend, the
 * product feature layer and the runtime, which read fields of the current
 * call (`call`) directly; only the core writes them. Plain C.
 */
#ifndef ZINTARO_SIP_CORE_INTERNAL_H
#define ZINTARO_SIP_CORE_INTERNAL_H

#include <zintaro/sip_core.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIP_CORE_LOGIN_MAX	 256u
#define SIP_CORE_PASSWORD_MAX	 1024u
#define SIP_CORE_SERVER_MAX	 253u
#define SIP_CORE_CITY_NUMBER_MAX 16u

/* Each byte array keeps its value followed by at least one zero byte. */
typedef struct sip_core_account_storage {
	uint8_t login[257];
	uint8_t password[1025];
	uint8_t server[254];
	uint32_t login_size;
	uint32_t password_size;
	uint32_t server_size;
	uint32_t port;
	uint32_t transport;
	uint32_t configured;
} sip_core_account_storage_t;

typedef struct sip_core_call_storage {
	uint32_t route_pending; /* a city reroute is prepared, neither continued nor cancelled */
	uint32_t route_used; /* the current call has used its one reroute */
	sip_core_call_event_v1_t events[32];
	uint8_t caller_id[65];
	uint64_t runtime_generation;
	uint64_t call_id;
	uint64_t last_call_id;
	uint64_t sequence;
	uint64_t revision;
	uint64_t dropped_events;
	int32_t result;
	uint32_t state;
	uint32_t direction;
	uint32_t flags;
	uint32_t end_reason;
	uint32_t caller_presentation;
	uint32_t caller_size;
	uint32_t event_head;
	uint32_t event_count;
	uint32_t event_loss_pending;
	uint32_t backend_active; /* the backend holds a live call for this id */
	uint32_t account_id;	 /* 1..10 */
	uint32_t next_account_id; /* 0 = default account */
} sip_core_call_storage_t;

typedef struct sip_core_call_set_storage_v2 {
	sip_core_session_v2_t session;
	sip_core_call_set_snapshot_v2_t current; /* last published graph */
	sip_core_call_set_snapshot_v2_t events[32];
	sip_core_command_v2_t requests[128];
	sip_core_receipt_v2_t receipts[128]; /* receipt i answers request i */
	uint64_t last_connection;
	uint64_t loss_watermark;
	uint32_t identity_set;
	uint32_t bound;
	uint32_t dispatch; /* a control is running */
	uint32_t resync_required;
	uint32_t exhausted; /* a counter reached its limit; projection stopped for good */
	uint32_t event_head;
	uint32_t event_count;
	uint32_t request_count;
} sip_core_call_set_storage_v2_t;

struct sip_core {
	sip_core_backend_ops_v1_t backend_ops;
	sip_core_backend_call_ops_v1_t call_ops;
	void *backend_context;
	sip_core_allocator_v1_t allocator;
	sip_core_account_storage_t account;
	sip_core_event_v1_t events[32];
	uint64_t generation;
	uint64_t sequence;
	uint64_t account_revision;
	uint64_t dropped_events;
	uint32_t state;
	uint32_t event_head;
	uint32_t event_count;
	uint32_t event_loss_pending;
	uint32_t backend_attached;
	uint32_t call_backend_attached;
	uint32_t backend_active; /* started and not yet reported stopped */
	uint32_t backend_operation_active; /* a backend or call operation is running */
	uint32_t destroy_operation_active;
	sip_core_call_storage_t call;
	sip_core_call_set_storage_v2_t call_set_v2;
};

/* Internal call functions used by the backend, the feature layer and the
 * runtime. */
sip_core_result_t sip_core_call_next_account_internal(sip_core_t *core,
						      uint32_t account_id);
uint32_t sip_core_call_account_internal(const sip_core_t *core,
					uint64_t call_id);

sip_core_result_t sip_core_call_route_prepare(sip_core_t *core,
					      uint64_t generation,
					      uint64_t call_id,
					      uint32_t manual);
void sip_core_call_route_cancel(sip_core_t *core, uint64_t generation,
				uint64_t call_id);
sip_core_result_t sip_core_call_route_continue(sip_core_t *core,
					       uint64_t generation,
					       uint64_t call_id,
					       const char *city_number);

/* Called by the core's own lifecycle. */
sip_core_result_t sip_core_call_request_runtime_stop(sip_core_t *core);
void sip_core_call_force_runtime_stopped(sip_core_t *core);
sip_core_result_t sip_core_call_set_changed_v2(sip_core_t *core);

#ifdef __cplusplus
}
#endif

#endif /* ZINTARO_SIP_CORE_INTERNAL_H */
