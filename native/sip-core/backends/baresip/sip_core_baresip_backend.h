/*
 * User-agent backend of the telephony core: configuration records, the
 * owner notification, the account slots and the caller identity of the
 * retained incoming call. Plain C; every function runs on the runtime's
 * worker thread.
 */
#ifndef ZINTARO_SIP_CORE_BARESIP_BACKEND_H
#define ZINTARO_SIP_CORE_BARESIP_BACKEND_H

#include <stdint.h>

#include <zintaro/sip_core.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called on the worker whenever core events may be waiting. */
typedef void (*sip_core_baresip_owner_event_h)(void *argument);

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

/* Identity of the retained incoming call (generation, call id). */
sip_core_result_t sip_core_baresip_incoming_identity(
	sip_core_t *core, uint64_t generation, uint64_t call_id,
	sip_core_incoming_identity_t *out_identity);

#ifdef __cplusplus
}
#endif

#endif /* ZINTARO_SIP_CORE_BARESIP_BACKEND_H */
