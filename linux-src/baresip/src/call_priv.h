/*
 * The call object as the call module's files share it.
 */
#ifndef BARESIP_CALL_PRIV_H__
#define BARESIP_CALL_PRIV_H__

#include <time.h>
#include "core.h"

/* Carries the state of one call between the signalling, stream, timer and transfer callbacks,
   which receive it as their void pointer argument and cast it back. The media hang on streaml,
   while audio and video give direct access to their own streams. Flags such as got_offer and
   mnat_wait pass a decision from one callback to a later one, so when they are set matters as much
   as their value. */
struct call {
	struct le le;
	const struct config *cfg;
	uint64_t product_instance_id;
	struct ua *ua;
	struct account *acc;
	struct sipsess *sess;
	struct sip *product_call_tx_sip;
	struct sip_product_call_tx_capability_v1 product_call_tx_root;
	bool product_call_tx_root_holder;
	struct sdp_session *sdp;
	struct sipsub *sub;
	struct sipnot * not ;
	/* Linked call of a transfer; sess_close_handler clears the pointer on both ends. */
	struct call *xcall;
	struct list streaml;
	struct audio *audio;
	struct video *video;
	enum call_state state;
	int32_t adelay;
	char *aluri;
	char *local_uri;
	char *local_name;
	char *contact_uri;
	char *peer_uri;
	char *peer_name;
	struct call_product_caller_snapshot_v1 product_caller;
	struct sa msg_src;
	char *diverter_uri;
	char *id;
	char *replaces;
	uint16_t supported;
	struct tmr tmr_inv;
	struct tmr tmr_dtmf;
	struct tmr tmr_answ;
	struct tmr tmr_reinv;
	bool remote_hold;
	time_t time_start;
	time_t time_conn;
	time_t time_stop;
	bool outgoing;
	bool answered;
	/* True while the SDP in play was offered by the peer, so this side encodes an answer. */
	bool got_offer;
	bool on_hold;
	/* Set when the answer timer fires during an outstanding PRACK; prack_handler then answers. */
	bool ans_queued;
	bool progr_queued;
	struct mnat_sess *mnats;
	bool mnat_wait;
	struct menc_sess *mencs;
	int af;
	uint16_t scode;
	call_event_h *eh;
	call_dtmf_h *dtmfh;
	void *arg;
	struct config_avt config_avt;
	struct config_call config_call;
	uint32_t rtp_timeout_ms;
	uint32_t linenum;
	struct list custom_hdrs;
	/* Direction wanted once established, which may differ from the stream's present one. */
	enum sdp_dir estadir;
	enum sdp_dir estvdir;
	bool use_video;
	bool use_rtp;
	char *user_data;
	struct sa laddr; /* the SDP session's local address */

	/* A final response to the INVITE already left from call_accept
	 * (a refusal); the user agent must not answer it again. */
	bool replied;
};

/* Shared between the call module's files */
void call_event_handler(struct call *call, enum call_event ev, const char *fmt,
			...);
void call_stop_streams(struct call *call);
void call_mnat_handler(int err, uint16_t scode, const char *reason, void *arg);
void call_menc_event_handler(enum menc_event event, const char *prm,
			     struct stream *strm, void *arg);
void call_menc_error_handler(int err, void *arg);
int call_sess_desc_handler(struct mbuf **descp, const struct sa *src,
			   const struct sa *dst, void *arg);
int print_replaces(struct re_printf *pf, const struct call *call);
int rtpstat_print(struct re_printf *pf, const struct call *call);

#endif
