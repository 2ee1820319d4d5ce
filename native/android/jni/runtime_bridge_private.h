/*
 * Internals of the runtime shared by the JNI layer and the tests: the
 * runtime and command records, the core factory and the creation entry
 * that takes one.
 */
#ifndef ZINTARO_RUNTIME_BRIDGE_PRIVATE_H
#define ZINTARO_RUNTIME_BRIDGE_PRIVATE_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include <zintaro/sip_core.h>

#include "call_set_codec.h"
#include "runtime_bridge.h"
#include "sip_core_baresip_backend.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mqueue;

/* The destroy command's operation code (-1 as an unsigned field). */
#define ZINTARO_RUNTIME_OP_DESTROY 0xFFFFFFFFu

/* Operation carried by spontaneous runtime and call events. */
#define ZINTARO_RUNTIME_OP_RUNTIME_EVENT 6u
#define ZINTARO_RUNTIME_OP_CALL_EVENT	 7u

/* Pending commands the queue takes; safety commands may use the rest. */
#define ZINTARO_RUNTIME_PENDING_LIMIT	     29u
#define ZINTARO_RUNTIME_PENDING_SAFETY_LIMIT 31u

/* Queue message ids. */
enum {
	ZINTARO_RUNTIME_MSG_COMMAND = 1,
	ZINTARO_RUNTIME_MSG_KEEPALIVE = 2,
	ZINTARO_RUNTIME_MSG_REBIND = 3
};

typedef void (*zintaro_runtime_owner_event_h)(void *argument);
typedef sip_core_result_t (*zintaro_runtime_core_factory_h)(
	void *factory_context, zintaro_runtime_owner_event_h owner_event,
	void *owner_argument, sip_core_t **out_core);

typedef struct zintaro_runtime_factory_config {
	const sip_core_baresip_media_nat_config_v1_t *media_nat;
	const sip_core_baresip_audio_config_v1_t *audio;
} zintaro_runtime_factory_config;

typedef struct zintaro_runtime_command {
	uint32_t operation;
	uint32_t safety;
	zintaro_call_set_frame_v2 call_set_frame;
	uint64_t request_id;
	uint64_t expected_generation;
	uint32_t login_size;
	uint32_t password_size;
	uint32_t server_size;
	uint32_t port;
	uint32_t transport;
	uint32_t target_size;
	uint32_t policy_flags;
	uint32_t z016_allowed_target_count;
	uint32_t call_value; /* mute flag, DTMF character, account slot or registration switch */
	uint64_t call_id;
	uint8_t login[256];
	uint8_t password[1024];
	uint8_t server[253];
	uint8_t target[64];
	uint8_t z016_allowed_targets[3][9];
	struct zintaro_runtime_command *next;
} zintaro_runtime_command;

typedef struct zintaro_runtime_instance {
	pthread_mutex_t lock;
	pthread_cond_t startup_condition;
	pthread_t worker;
	struct mqueue *queue;
	sip_core_t *core;
	sip_core_session_v2_t call_set_session;
	bool call_set_bound;
	zintaro_runtime_core_factory_h core_factory;
	void *core_factory_context;
	zintaro_runtime_frame_h callback;
	void *callback_context;
	zintaro_runtime_command *pending_head;
	zintaro_runtime_command *pending_tail;
	zintaro_runtime_command destroy_command;
	uint64_t handle;
	uint64_t rebind_network_handle;
	bool rebind_pending;
	uint64_t last_request_id;
	uint64_t busy_incoming_sequence;
	uint64_t owner_event_request_id;
	uint64_t observed_call_id;
	uint32_t observed_call_account;
	uint32_t owner_event_operation;
	uint32_t pending_count;
	sip_core_result_t startup_result;
	bool startup_done;
	bool callback_in_flight;
	bool callback_failed;
	bool closing;
	bool destroy_started;
	bool worker_finished;
	bool libre_initialized;
	bool owner_event_command_active;
	bool owner_event_draining;
	bool owner_event_suppressed;

	/* Set by the worker itself: the id pthread_create hands back may
	 * not be stored yet when the worker first runs. */
	pthread_t worker_self;
	bool worker_self_known;
	/* Threads asleep on startup_condition inside a submission; the
	 * runtime is freed only when none is left. */
	uint32_t submit_waiters;
	/* Events popped from a ring whose snapshot then failed: reported
	 * as lost by the next drain of that ring. */
	uint64_t unreported_runtime_events;
	uint64_t unreported_call_events;
} zintaro_runtime_instance;

/* Creates the runtime with the given core factory; the handle, or 0. */
uint64_t runtime_create_internal(zintaro_runtime_frame_h callback,
				 void *callback_context,
				 zintaro_runtime_core_factory_h core_factory,
				 void *factory_context);

/* The production factory: the product layer's core over the user-agent
 * backend, for a context that is one of the runtime's configurations. */
sip_core_result_t runtime_product_core_factory(
	void *factory_context, zintaro_runtime_owner_event_h owner_event,
	void *owner_argument, sip_core_t **out_core);

/* The one configuration the runtime creates its core with: no media NAT,
 * desktop audio. */
const zintaro_runtime_factory_config *runtime_desktop_factory_config(void);

#ifdef __cplusplus
}
#endif

#endif /* ZINTARO_RUNTIME_BRIDGE_PRIVATE_H */
