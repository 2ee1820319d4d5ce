/*
 * User-agent backend of the telephony core: configuration records, the
 * owner notification, the account slots and the caller identity of the
 * retained incoming call. Plain C; every function runs on the runtime's
 * worker thread.
 */
#ifndef ZINTARO_SIP_CORE_BARESIP_BACKEND_H
#define ZINTARO_SIP_CORE_BARESIP_BACKEND_H

#include <stddef.h>
#include <stdint.h>

#include <zintaro/sip_core.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Objects of the user-agent library; the backend only passes them on. */
struct ua;
struct call;
struct config;
struct account;
struct bevent;
struct sip_core_baresip_call_tracker;
struct sip_core_baresip_call_effect;

/* Called on the worker whenever core events may be waiting. */
typedef void (*sip_core_baresip_owner_event_h)(void *argument);

/* Handlers crossing the function tables; all run on the worker and get
 * the value registered with them first. */
typedef void (*sip_core_baresip_event_h)(void *argument, uint32_t event,
					 struct ua *ua);
typedef void (*sip_core_baresip_raw_event_h)(void *argument, uint32_t event,
					     struct bevent *event_object);
typedef void (*sip_core_baresip_exit_h)(void *argument, uint64_t epoch);
typedef void (*sip_core_baresip_timer_h)(void *argument);
typedef void (*sip_core_baresip_busy_timer_h)(void *argument, uint64_t epoch);
typedef int (*sip_core_baresip_busy_defer_h)(void *argument, struct ua *ua,
					     struct call *call,
					     uint64_t generation,
					     uint64_t call_instance_id,
					     uint32_t response_code);
typedef sip_core_result_t (*sip_core_baresip_call_admitted_event_h)(
	void *argument, uint32_t event, struct ua *ua, struct call *call,
	uint64_t generation, uint64_t call_instance_id);
/* The out pointer is given only with an incoming effect. */
typedef sip_core_result_t (*sip_core_baresip_call_effect_h)(
	void *argument, const struct sip_core_baresip_call_effect *effect,
	uint64_t *out_incoming_call_id);

/* The user-agent library as the backend sees it. Every operation first
 * receives `context`. */
typedef struct sip_core_baresip_api_v1 {
	uint32_t struct_size;		      /* 256 */
	uint32_t abi_version;		      /* 2 */
	uint32_t credential_wipe_verified;    /* must be 1 */
	uint32_t runtime_activation_verified; /* 0 or 1; start needs 1 */
	void *context;
	void (*dbg_disable)(void *context);
	int (*conf_configure_buf)(void *context, const uint8_t *text,
				  size_t size);
	struct config *(*conf_config)(void *context);
	void (*conf_close)(void *context);
	int (*baresip_init)(void *context, struct config *config);
	void (*baresip_close)(void *context);
	int (*ua_init)(void *context, const char *name, uint32_t udp,
		       uint32_t tcp, uint32_t tls);
	void (*ua_close)(void *context);
	int (*bevent_register)(void *context, sip_core_baresip_event_h handler,
			       sip_core_baresip_raw_event_h raw_handler,
			       void *argument);
	void (*bevent_unregister)(void *context);
	int (*ua_alloc)(void *context, struct ua **out_ua, const char *aor);
	struct account *(*ua_account)(void *context, struct ua *ua);
	int (*account_set_auth_user)(void *context, struct account *account,
				     const char *user);
	int (*account_set_auth_pass)(void *context, struct account *account,
				     const char *password);
	int (*account_set_regint)(void *context, struct account *account,
				  uint32_t seconds);
	int (*account_set_mwi)(void *context, struct account *account,
			       uint32_t enabled);
	int (*account_set_call_transfer)(void *context, struct account *account,
					 uint32_t enabled);
	int (*account_set_video_codecs)(void *context, struct account *account,
					const char *codecs);
	int (*ua_update_account)(void *context, struct ua *ua);
	int (*ua_register)(void *context, struct ua *ua);
	uint32_t (*ua_isregistered)(void *context, struct ua *ua);
	void (*uag_set_exit_handler)(void *context,
				     sip_core_baresip_exit_h handler,
				     void *argument, uint64_t epoch);
	void (*ua_stop_all)(void *context, uint32_t forced);
	void (*stop_timer_start)(void *context, uint32_t delay_ms,
				 sip_core_baresip_timer_h handler,
				 void *argument);
	void (*stop_timer_cancel)(void *context);
	void (*ua_unregister)(void *context, struct ua *ua);
	uint64_t reserved[3];
} sip_core_baresip_api_v1_t;

/* Calls of the user-agent library; pairs are retained references. */
typedef struct sip_core_baresip_call_api_v1 {
	uint32_t struct_size;		  /* 160 */
	uint32_t abi_version;		  /* 4 */
	uint32_t call_mode;		  /* must be 1 */
	uint32_t busy_lifecycle_verified; /* must be 1 */
	uint32_t busy_action_verified;	  /* must be 1 */
	uint32_t dial_ownership_verified; /* must be 1 */
	void *context;
	int (*call_dial)(void *context, struct ua *ua, const uint8_t *target,
			 uint32_t size, struct call **out_call);
	int (*call_accept)(void *context, struct ua *ua, struct call *call);
	int (*call_reject)(void *context, struct ua *ua, struct call *call);
	int (*call_hangup)(void *context, struct ua *ua, struct call *call);
	int (*call_set_muted)(void *context, struct call *call, uint32_t muted);
	int (*call_send_dtmf)(void *context, struct call *call,
			      uint32_t symbol);
	sip_core_result_t (*call_event_ingress)(
		void *context, struct sip_core_baresip_call_tracker *tracker,
		uint32_t raw_event, struct bevent *event,
		struct ua *expected_ua, uint64_t generation,
		sip_core_baresip_call_admitted_event_h admitted_handler,
		void *admitted_argument,
		sip_core_baresip_call_effect_h effect_handler,
		void *effect_argument,
		sip_core_baresip_busy_defer_h busy_defer_handler,
		void *busy_defer_argument);
	int (*busy_pair_retain)(void *context, struct ua *ua, struct call *call,
				uint64_t call_instance_id, struct ua **out_ua,
				struct call **out_call);
	void (*busy_pair_release)(void *context, struct ua *ua,
				  struct call *call);
	int (*busy_candidate_validate)(void *context, struct ua *ua,
				       struct call *call,
				       uint64_t call_instance_id,
				       uint32_t response_code);
	int (*busy_action)(void *context, struct ua *ua, struct call *call,
			   uint64_t call_instance_id, uint32_t response_code);
	int (*busy_timer_start)(void *context, uint32_t delay_ms,
				sip_core_baresip_busy_timer_h handler,
				void *argument, uint64_t epoch);
	void (*busy_timer_cancel)(void *context);
	int (*dial_pair_retain)(void *context, struct ua *ua, struct call *call,
				uint64_t call_instance_id, struct ua **out_ua,
				struct call **out_call);
	int (*dial_pair_validate)(void *context, struct ua *ua,
				  struct call *call, uint64_t generation,
				  uint64_t call_id, uint64_t call_instance_id);
	void (*dial_pair_release)(void *context, struct ua *ua,
				  struct call *call);
} sip_core_baresip_call_api_v1_t;

/* Binds user agents to account slots inside the product layer. */
typedef struct sip_core_baresip_accounts_api_v1 {
	uint32_t struct_size; /* 48 */
	uint32_t abi_version; /* 1 */
	void *context;
	struct ua *(*raw_event_ua)(void *context, struct bevent *event);
	void (*ua_destroy)(void *context, struct ua *ua);
	void (*ua_bind)(void *context, struct ua *ua, uint32_t account_id,
			uint32_t flags);
	int32_t (*ua_last_result)(void *context, struct ua *ua);
} sip_core_baresip_accounts_api_v1_t;

typedef struct sip_core_baresip_media_nat_config_v1 {
	uint32_t struct_size; /* 288 */
	uint32_t abi_version; /* 1 */
	uint32_t mode;	      /* 1 STUN, 2 ICE */
	uint32_t stun_host_size;
	uint32_t stun_port;
	uint32_t rtp_timeout_seconds;
	uint32_t natpinhole;
	uint32_t reserved0;
	uint8_t stun_host[254];
	uint8_t reserved[2];
} sip_core_baresip_media_nat_config_v1_t;

typedef struct sip_core_baresip_audio_config_v1 {
	uint32_t struct_size; /* 160 */
	uint32_t abi_version; /* 1 */
	uint32_t module_name_size;
	uint32_t source_name_size;
	uint32_t player_name_size;
	uint32_t sample_rate;	 /* 8000 */
	uint32_t packet_time_ms; /* 20 */
	uint32_t channels;	 /* 1 */
	uint32_t format;	 /* 1 */
	uint8_t module_name[32];
	uint8_t source_name[32];
	uint8_t player_name[32];
	uint32_t reserved[7];
} sip_core_baresip_audio_config_v1_t;

typedef struct sip_core_baresip_account_status_v1 {
	uint32_t struct_size; /* 40 */
	uint32_t abi_version; /* 1 */
	uint32_t account_id;
	uint32_t state;
	uint32_t flags;
	int32_t last_result;
	uint64_t revision;
	uint64_t generation;
} sip_core_baresip_account_status_v1_t;

/* Caller identity captured from an incoming INVITE. Texts are copied as
 * received and not terminated. */
typedef struct sip_core_identity_candidate {
	uint32_t user_size;    /* 0..64 */
	uint32_t display_size; /* 0..64 */
	uint8_t user[64];
	uint8_t display[64];
} sip_core_identity_candidate_t;

typedef struct sip_core_incoming_identity {
	uint32_t present;
	uint32_t from_shape;
	uint32_t from_length;
	uint32_t from_display;
	uint32_t pai_present;
	uint32_t rpid_present;
	uint32_t privacy;
	uint32_t reserved; /* 1 only when refused with an alternative route */
	sip_core_identity_candidate_t
		candidates[3]; /* From, P-Asserted-Identity, Remote-Party-ID */
	uint32_t ddi_number;
	uint32_t account_id;
} sip_core_incoming_identity_t;

/* Creates the backend; the audio record is required. On success the out
 * tables are the core's backend and call operations and the out context
 * is the backend. A failure leaves the out records zeroed. */
sip_core_result_t sip_core_baresip_backend_create_with_calls_and_media_v1(
	const sip_core_baresip_api_v1_t *api,
	const sip_core_baresip_call_api_v1_t *call_api,
	const sip_core_baresip_media_nat_config_v1_t *media_nat,
	const sip_core_baresip_audio_config_v1_t *audio,
	const sip_core_allocator_v1_t *allocator,
	sip_core_baresip_owner_event_h owner_event_handler,
	void *owner_event_argument, sip_core_backend_ops_v1_t *out_ops,
	sip_core_backend_call_ops_v1_t *out_call_ops, void **out_context);
/* The same without audio: the configuration text then names the product
 * layer's two synthetic audio devices. */
sip_core_result_t sip_core_baresip_backend_create_with_calls_and_media_nat_v1(
	const sip_core_baresip_api_v1_t *api,
	const sip_core_baresip_call_api_v1_t *call_api,
	const sip_core_baresip_media_nat_config_v1_t *media_nat,
	const sip_core_allocator_v1_t *allocator,
	sip_core_baresip_owner_event_h owner_event_handler,
	void *owner_event_argument, sip_core_backend_ops_v1_t *out_ops,
	sip_core_backend_call_ops_v1_t *out_call_ops, void **out_context);

/* The owned dial, the core's call_dial operation of this backend. */
sip_core_result_t sip_core_baresip_backend_product_dial_owned_v1(
	void *context, sip_core_t *core, uint64_t generation, uint64_t call_id,
	const uint8_t *target, uint32_t target_size);

/* Attaches the account-slot table (idle backend only). */
sip_core_result_t sip_core_baresip_backend_accounts_attach_v1(
	sip_core_t *core, const sip_core_baresip_accounts_api_v1_t *accounts);

/* Account slots 1..10 beside the primary account. */
sip_core_result_t sip_core_baresip_backend_primary_register_v1(
	sip_core_t *core, uint32_t enabled);
sip_core_result_t sip_core_baresip_backend_account_set_v1(
	sip_core_t *core, uint64_t generation, uint32_t account_id,
	uint32_t flags, const sip_core_backend_account_view_v1_t *view);
sip_core_result_t sip_core_baresip_backend_account_remove_v1(
	sip_core_t *core, uint64_t generation, uint32_t account_id);
sip_core_result_t sip_core_baresip_backend_account_status_v1(
	sip_core_t *core, uint32_t account_id,
	sip_core_baresip_account_status_v1_t *out_status);
/* Bit N set: account N changed since the last call. Clears the mask. */
uint32_t sip_core_baresip_backend_account_changes_v1(sip_core_t *core);
/* Chooses the account of the next dial (0: the default account). */
sip_core_result_t sip_core_baresip_backend_dial_account_v1(sip_core_t *core,
							   uint32_t account_id);

/* The library call behind the core's current call, for the product
 * features: blind_current while the call is active; system_current also
 * while it rings in or is being accepted; NULL otherwise. */
struct call *sip_core_baresip_blind_current(sip_core_t *core);
struct call *sip_core_baresip_system_current(sip_core_t *core);
/* A transfer put `new_call` (with its instance id) in place of the current
 * `old_call`: 0, or 22 (EINVAL) with nothing changed. */
int sip_core_baresip_blind_promote(sip_core_t *core, struct call *old_call,
				   struct call *new_call,
				   uint64_t call_instance_id);

/* Identity of the retained incoming call (generation, call id). */
sip_core_result_t sip_core_baresip_incoming_identity(
	sip_core_t *core, uint64_t generation, uint64_t call_id,
	sip_core_incoming_identity_t *out_identity);

#ifdef __cplusplus
}
#endif

#endif /* ZINTARO_SIP_CORE_BARESIP_BACKEND_H */
