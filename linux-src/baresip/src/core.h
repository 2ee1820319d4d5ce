/*
 * Internal interface of the user-agent library layer.
 */
#ifndef BARESIP_CORE_H__
#define BARESIP_CORE_H__

#include <pthread.h>
#include <baresip.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
	AUDIO_BANDWIDTH = 128000,
	ACCOUNT_MAX_AUCODECS = 16,
	ACCOUNT_MAX_VIDCODECS = 8,
};

/*
 * Account
 */

struct account {
	char *buf;	       /* the address text as given         */
	struct sip_addr laddr; /* decoded address, pointing into buf */
	struct uri luri;       /* the address's URI                 */
	char *dispname;
	char *aor;	  /* the address of record (URI text)  */
	char *params_str; /* the parameters, ";"-separated     */

	bool sipans;
	bool autoredirect;
	enum sipansbeep sipansbeep;
	enum account_rel100 rel100;
	enum answermode answermode;
	int32_t adelay;
	enum dtmfmode dtmfmode;
	enum inreq_mode inreq_mode;
	struct le acv[ACCOUNT_MAX_AUCODECS];
	struct list aucodecl;
	char *auth_user;
	char *auth_pass;
	char *mnatid;
	char *mencid;
	const struct mnat *mnat;
	const struct menc *menc;
	char *outboundv[2];
	uint32_t ptime;
	uint32_t regint;
	uint32_t fbregint;
	uint32_t rwait;
	uint32_t pubint;
	uint32_t prio;
	uint16_t tcpsrcport;
	char *regq;
	char *sipnat;
	char *stun_user;
	char *stun_pass;
	struct stun_uri *stun_host;
	struct le vcv[ACCOUNT_MAX_VIDCODECS];
	struct list vidcodecl;
	bool videoen;
	bool mwi;
	bool refer;
	char *cert;
	char *ausrc_mod;
	char *ausrc_dev;
	char *auplay_mod;
	char *auplay_dev;
	uint32_t autelev_pt; /* 0 = none */
	char *extra;
	char *uas_user;
	char *uas_pass;
	bool rtcp_mux;
	bool pinhole;
	bool catchall;
};

/* Overwrites and frees a secret string; NULL is ignored. */
void secret_free(char **strp);

/* Replaces *dst by a copy of src; an empty or NULL src leaves NULL. */
int str_dup_replace(char **dst, const char *src);

/*
 * Call parameters
 */

enum {
	CALL_LINENUM_MIN = 1,
	CALL_LINENUM_MAX = 256,
};

struct call_prm {
	struct sa laddr;
	enum vidmode vidmode;
	int af;
	bool use_rtp;
};

/*
 * Bit masks (transports)
 */

static inline void u32mask_enable(uint32_t *mask, uint8_t bit, bool enable)
{
	if (!mask || bit > 31)
		return;

	if (enable)
		*mask |= 1u << bit;
	else
		*mask &= ~(1u << bit);
}

static inline bool u32mask_enabled(uint32_t mask, uint8_t bit)
{
	return bit < 32 && (mask & (1u << bit)) != 0;
}

/*
 * SDP
 */

int sdp_decode_multipart(const struct pl *ctype_prm, struct mbuf *mb);

/*
 * Configuration (internal)
 */

int conf_get_csv(const struct conf *conf, const char *name, char *str1,
		 size_t sz1, char *str2, size_t sz2);

/*
 * Modules
 */

int module_init(const struct conf *conf);

/* A module linked into this build. */
const struct mod_export *module_static_find(const char *name);

/*
 * Metrics of one direction of an RTP stream
 */

struct metric;

struct metric *metric_alloc(void);
void metric_reset(struct metric *metric);
void metric_add_packet(struct metric *metric, size_t packetsize);
void metric_add_lost(struct metric *metric, uint32_t n);
double metric_avg_bitrate(const struct metric *metric);
uint32_t metric_n_packets(struct metric *metric);
uint32_t metric_n_bytes(struct metric *metric);
uint32_t metric_n_err(struct metric *metric);
uint32_t metric_n_lost(struct metric *metric);
uint32_t metric_bitrate(struct metric *metric);
void metric_inc_err(struct metric *metric);
uint64_t metric_last_packet_ms(struct metric *metric);

/*
 * Timestamp helpers
 */

struct timestamp_recv {
	uint32_t first;
	uint32_t last;
	bool is_set;
	unsigned num_wraps;
};

int timestamp_wrap(uint32_t ts_new, uint32_t ts_old);
void timestamp_set(struct timestamp_recv *ts, uint32_t rtp_ts);
uint64_t timestamp_duration(const struct timestamp_recv *ts);
uint64_t timestamp_calc_extended(uint32_t num_wraps, uint32_t ts);
double timestamp_calc_seconds(uint64_t ts, uint32_t clock_rate);

/*
 * RTP receiver: the RTP socket's receive handler, metrics, SSRC
 * tracking, header extensions and the jitter buffer in front of the
 * media decoder.
 */

struct rtp_receiver;

struct rtprecv_stat {
	uint32_t n_ssrc_change; /* new sources seen               */
	uint32_t n_dropped;	/* late or duplicate, not decoded */
	uint32_t n_lost;	/* sequence gaps after the buffer */
	uint32_t n_rtcp;	/* RTCP packets handed on         */
};

/* RTCP of the stream, handed on as it arrives on the socket. */
typedef void(rtprecv_rtcp_h)(struct rtcp_msg *msg, void *arg);

int rtprecv_alloc(struct rtp_receiver **rxp, const char *name,
		  enum jbuf_type jbtype, const struct range *jbuf_del,
		  stream_rtp_h *rtph, stream_pt_h *pth, void *arg);
void rtprecv_handler(const struct sa *src, const struct rtp_header *hdr,
		     struct mbuf *mb, void *arg);
void rtprecv_decode(struct rtp_receiver *rx, const struct sa *src,
		    struct rtp_header *hdr, struct mbuf *mb);
void rtprecv_rtcp_handler(const struct sa *src, struct rtcp_msg *msg,
			  void *arg);
void rtprecv_set_rtcp_handler(struct rtp_receiver *rx, rtprecv_rtcp_h *rtcph,
			      void *arg);
void rtprecv_enable(struct rtp_receiver *rx, bool enable);
void rtprecv_flush(struct rtp_receiver *rx);
int rtprecv_get_ssrc(const struct rtp_receiver *rx, uint32_t *ssrc);
bool rtprecv_first_packet_seen(const struct rtp_receiver *rx);
struct metric *rtprecv_metric(const struct rtp_receiver *rx);
int rtprecv_jbuf_stats(const struct rtp_receiver *rx, struct jbuf_stat *stat);
void rtprecv_stats(const struct rtp_receiver *rx, struct rtprecv_stat *st);
int rtprecv_debug(struct re_printf *pf, const struct rtp_receiver *rx);

/*
 * Audio receive pipeline: decoder, decode filters, receive buffer and
 * player.
 */

struct audio_recv;

int aurecv_alloc(struct audio_recv **aupp, const struct config_audio *cfg,
		 size_t sampc, uint32_t ptime);
int aurecv_decoder_set(struct audio_recv *ar, const struct aucodec *ac, int pt,
		       const char *params);
int aurecv_payload_type(const struct audio_recv *ar);
int aurecv_filt_append(struct audio_recv *ar, struct aufilt_dec_st *decst);
void aurecv_flush(struct audio_recv *ar);
void aurecv_reset(struct audio_recv *ar);
void aurecv_set_extmap(struct audio_recv *ar, uint8_t aulevel);
int aurecv_set_module(struct audio_recv *ar, const char *module);
int aurecv_set_device(struct audio_recv *ar, const char *device);
void aurecv_receive(struct audio_recv *ar, const struct rtp_header *hdr,
		    struct rtpext *extv, size_t extc, struct mbuf *mb,
		    unsigned lostc, bool *ignore);
int aurecv_start_player(struct audio_recv *ar, struct list *auplayl);
bool aurecv_player_started(const struct audio_recv *ar);
void aurecv_stop(struct audio_recv *ar);
void aurecv_stop_auplay(struct audio_recv *ar);
const struct aucodec *aurecv_codec(const struct audio_recv *ar);
uint64_t aurecv_latency(const struct audio_recv *ar);
bool aurecv_started(const struct audio_recv *ar);
bool aurecv_filt_empty(const struct audio_recv *ar);
bool aurecv_level_set(const struct audio_recv *ar);
double aurecv_level(const struct audio_recv *ar);
int aurecv_debug(struct re_printf *pf, const struct audio_recv *ar);

struct aurecv_stat {
	uint64_t n_frames;     /* frames decoded into the buffer        */
	uint64_t n_decode_err; /* payloads the decoder refused          */
	uint64_t n_plc;	       /* concealed frames                      */
	uint64_t n_underrun;   /* player reads the buffer could not fill */
	uint64_t n_overrun;    /* frames lost at the buffer's maximum    */
	uint64_t n_drained;    /* surplus frames dropped to lower delay  */
};
void aurecv_stats(const struct audio_recv *ar, struct aurecv_stat *st);

/* ---- Audio object and media stream (internal): begin ------------------ */

int stream_alloc(struct stream **sp, struct list *streaml,
		 const struct stream_param *prm, const struct config_avt *cfg,
		 struct sdp_session *sdp_sess, enum media_type type,
		 const struct mnat *mnat, struct mnat_sess *mnat_sess,
		 const struct menc *menc, struct menc_sess *menc_sess,
		 bool offerer, stream_rtp_h *rtph, stream_pt_h *pth, void *arg);
int stream_send(struct stream *s, bool ext, bool marker, int pt, uint32_t ts,
		struct mbuf *mb);
void stream_update_encoder(struct stream *s, int pt_enc);
int stream_jbuf_reset(struct stream *strm, uint32_t frames_min,
		      uint32_t frames_max);
void stream_flush(struct stream *s);
void stream_mnat_connected(struct stream *strm, const struct sa *raddr1,
			   const struct sa *raddr2);
void stream_process_rtcp(struct stream *strm, struct rtcp_msg *msg);
struct metric *stream_metric_tx(const struct stream *strm);
struct metric *stream_metric_rx(const struct stream *strm);
bool stream_product_hold_source_enabled(const struct stream *strm);
bool stream_is_on_hold(const struct stream *strm);
bool stream_tx_enabled(const struct stream *strm);
bool stream_rx_enabled(const struct stream *strm);
bool stream_terminated(const struct stream *strm);

/* ---- Audio object and media stream (internal): end -------------------- */

/* ---- Calls and user agents (internal): begin -------------------------- */

/* Strips spaces and tabs at both ends of pl. */
static inline void pl_trim_blank(struct pl *pl)
{
	while (pl->l && (pl->p[0] == ' ' || pl->p[0] == '\t')) {
		++pl->p;
		--pl->l;
	}
	while (pl->l && (pl->p[pl->l - 1] == ' ' || pl->p[pl->l - 1] == '\t'))
		--pl->l;
}

/* True when all n bytes at p are zero (constant time in n). */
static inline bool mem_all_zero(const void *p, size_t n)
{
	const uint8_t *b = (const uint8_t *)p;
	uint8_t acc = 0;

	for (size_t i = 0; i < n; i++)
		acc |= b[i];

	return acc == 0;
}

/* Adds a header given as two slices to a custom-header list. */
int custom_hdrs_add_pl(struct list *hdrs, const struct pl *name,
		       const struct pl *val);

/* Appends a copy of every header of src to dst. */
int custom_hdrs_copy(struct list *dst, const struct list *src);

/* Line numbers that calls of one list use. */
enum {
	CALL_PRODUCT_LINENUM_MIN = 1,
	CALL_PRODUCT_LINENUM_MAX = 255,
};

int call_alloc(struct call **callp, const struct config *cfg, struct list *lst,
	       const char *local_name, const char *local_uri,
	       struct account *acc, struct ua *ua, const struct call_prm *prm,
	       const struct sip_msg *msg, struct call *xcall, struct dnsc *dnsc,
	       call_event_h *eh, void *arg);
int call_accept(struct call *call, struct sipsess_sock *sess_sock,
		const struct sip_msg *msg);
int call_streams_alloc(struct call *call);
bool call_in_list(const struct list *calls, const struct call *call);
/* call_accept already sent the final response (a refusal) itself. */
bool call_replied(const struct call *call);

/* The call's root capability of the capability-bound transmit path. */
int product_call_tx_root_begin(struct call *call, struct sip *sip,
			       uint64_t attempt_serial, uint64_t dialog_serial);
int product_call_tx_root_release(struct call *call);

/* Validated copy of a stored caller snapshot; out is wiped first. */
int product_caller_copy(struct call_product_caller_snapshot_v1 *out,
			const struct call_product_caller_snapshot_v1 *stored);

int ua_print_allowed(struct re_printf *pf, const struct ua *ua);
int ua_print_supported(struct re_printf *pf, const struct ua *ua);
int ua_print_require(struct re_printf *pf, const struct ua *ua);
int ua_call_alloc(struct call **callp, struct ua *ua, enum vidmode vmode,
		  const struct sip_msg *msg, struct call *xcall,
		  const char *local_uri, bool use_rtp);
int ua_accept_with_socket(struct ua *ua, const struct sip_msg *msg,
			  struct sipsess_sock *sock);

/* ---- Calls and user agents (internal): end ---------------------------- */

/* ---- Registration (internal) ------------------------------------------ */

struct reg;

int reg_add(struct list *lst, struct ua *ua, unsigned regid);
int reg_register(struct reg *reg, const char *reg_uri, const char *params,
		 uint32_t regint, const char *outbound);
void reg_unregister(struct reg *reg);
void reg_stop(struct reg *reg);
int reg_set_custom_hdrs(struct reg *reg, const struct list *hdrs);
bool reg_failed(const struct reg *reg);
uint16_t reg_scode(const struct reg *reg);
unsigned reg_id(const struct reg *reg);
uint32_t reg_regint(const struct reg *reg);
int reg_af(const struct reg *reg);
const char *reg_srv(const struct reg *reg);
uint32_t reg_proxy_expires(const struct reg *reg);

int ua_pub_gruu_set(struct ua *ua, const struct pl *pval);
struct list *ua_regl(const struct ua *ua);
/* Registers every client of the user agent; a fallback registration
 * (interval 0) only probes the registrar. */
int ua_start_register(struct ua *ua, bool fallback);

#ifdef __cplusplus
}
#endif

#endif
