/* placeholder bodies; replaced by the implementation */
#include <re.h>
#include "core.h"

void stream_update(struct stream *s)
{
	(void)s;
}

const struct rtcp_stats *stream_rtcp_stats(const struct stream *strm)
{
	(void)strm;
	return NULL;
}

const struct sdp_media *stream_sdpmedia(const struct stream *s)
{
	(void)s;
	return NULL;
}

struct rtp_sock *stream_rtp_sock(const struct stream *strm)
{
	(void)strm;
	return NULL;
}

const struct sa *stream_raddr(const struct stream *strm)
{
	(void)strm;
	return NULL;
}

enum media_type stream_type(const struct stream *strm)
{
	(void)strm;
	return MEDIA_AUDIO;
}

const char *stream_name(const struct stream *strm)
{
	(void)strm;
	return NULL;
}

const char *stream_mid(const struct stream *strm)
{
	(void)strm;
	return NULL;
}

const char *media_kind_name(enum media_type type)
{
	(void)type;
	return NULL;
}

uint8_t stream_generate_extmap_id(struct stream *strm)
{
	(void)strm;
	return 0;
}

int stream_ssrc_rx(const struct stream *strm, uint32_t *ssrc)
{
	(void)strm;
	(void)ssrc;
	return ENOSYS;
}

int stream_jbuf_stats(const struct stream *strm, struct jbuf_stat *stat)
{
	(void)strm;
	(void)stat;
	return ENOSYS;
}

uint32_t stream_metric_get_tx_n_packets(const struct stream *strm)
{
	(void)strm;
	return 0;
}

uint32_t stream_metric_get_tx_n_bytes(const struct stream *strm)
{
	(void)strm;
	return 0;
}

uint32_t stream_metric_get_tx_n_err(const struct stream *strm)
{
	(void)strm;
	return 0;
}

uint32_t stream_metric_get_tx_bitrate(const struct stream *strm)
{
	(void)strm;
	return 0;
}

double stream_metric_get_tx_avg_bitrate(const struct stream *strm)
{
	(void)strm;
	return 0.0;
}

uint32_t stream_metric_get_rx_n_packets(const struct stream *strm)
{
	(void)strm;
	return 0;
}

uint32_t stream_metric_get_rx_n_bytes(const struct stream *strm)
{
	(void)strm;
	return 0;
}

uint32_t stream_metric_get_rx_n_err(const struct stream *strm)
{
	(void)strm;
	return 0;
}

uint32_t stream_metric_get_rx_bitrate(const struct stream *strm)
{
	(void)strm;
	return 0;
}

double stream_metric_get_rx_avg_bitrate(const struct stream *strm)
{
	(void)strm;
	return 0.0;
}

void stream_set_secure(struct stream *strm, bool secure)
{
	(void)strm;
	(void)secure;
}

bool stream_is_secure(const struct stream *strm)
{
	(void)strm;
	return false;
}

int stream_start_mediaenc(struct stream *strm)
{
	(void)strm;
	return ENOSYS;
}

int stream_start_rtcp(const struct stream *strm)
{
	(void)strm;
	return ENOSYS;
}

int stream_enable(struct stream *strm, bool enable)
{
	(void)strm;
	(void)enable;
	return ENOSYS;
}

int stream_enable_tx(struct stream *strm, bool enable)
{
	(void)strm;
	(void)enable;
	return ENOSYS;
}

int stream_enable_rx(struct stream *strm, bool enable)
{
	(void)strm;
	(void)enable;
	return ENOSYS;
}

void stream_enable_natpinhole(struct stream *strm, bool enable)
{
	(void)strm;
	(void)enable;
}

int stream_open_natpinhole(const struct stream *strm)
{
	(void)strm;
	return ENOSYS;
}

void stream_set_rtcp_interval(struct stream *s, uint32_t n)
{
	(void)s;
	(void)n;
}

void stream_hold(struct stream *s, bool hold)
{
	(void)s;
	(void)hold;
}

void stream_set_ldir(struct stream *s, enum sdp_dir dir)
{
	(void)s;
	(void)dir;
}

enum sdp_dir stream_ldir(const struct stream *s)
{
	(void)s;
	return SDP_INACTIVE;
}

void stream_set_srate(struct stream *s, uint32_t srate_tx, uint32_t srate_rx)
{
	(void)s;
	(void)srate_tx;
	(void)srate_rx;
}

bool stream_is_ready(const struct stream *strm)
{
	(void)strm;
	return false;
}

void stream_enable_rtp_timeout(struct stream *strm, uint32_t timeout_ms)
{
	(void)strm;
	(void)timeout_ms;
}

int stream_set_session_handlers(struct stream *strm,
				stream_mnatconn_h *mnatconnh,
				stream_rtpestab_h *rtpestabh,
				stream_rtcp_h *rtcph, stream_error_h *errorh,
				void *arg)
{
	(void)strm;
	(void)mnatconnh;
	(void)rtpestabh;
	(void)rtcph;
	(void)errorh;
	(void)arg;
	return ENOSYS;
}

void stream_mnat_attr(struct stream *strm, const char *name, const char *value)
{
	(void)strm;
	(void)name;
	(void)value;
}

int stream_bundle_init(struct stream *strm, bool offerer)
{
	(void)strm;
	(void)offerer;
	return ENOSYS;
}

int stream_debug(struct re_printf *pf, const struct stream *s)
{
	(void)pf;
	(void)s;
	return ENOSYS;
}

void stream_product_hold_source(struct stream *strm, bool enabled)
{
	(void)strm;
	(void)enabled;
}

int stream_alloc(struct stream **sp, struct list *streaml,
		 const struct stream_param *prm, const struct config_avt *cfg,
		 struct sdp_session *sdp_sess, enum media_type type,
		 const struct mnat *mnat, struct mnat_sess *mnat_sess,
		 const struct menc *menc, struct menc_sess *menc_sess,
		 bool offerer, stream_rtp_h *rtph, stream_pt_h *pth, void *arg)
{
	(void)sp;
	(void)streaml;
	(void)prm;
	(void)cfg;
	(void)sdp_sess;
	(void)type;
	(void)mnat;
	(void)mnat_sess;
	(void)menc;
	(void)menc_sess;
	(void)offerer;
	(void)rtph;
	(void)pth;
	(void)arg;
	return ENOSYS;
}

int stream_send(struct stream *s, bool ext, bool marker, int pt, uint32_t ts,
		struct mbuf *mb)
{
	(void)s;
	(void)ext;
	(void)marker;
	(void)pt;
	(void)ts;
	(void)mb;
	return ENOSYS;
}

void stream_update_encoder(struct stream *s, int pt_enc)
{
	(void)s;
	(void)pt_enc;
}

int stream_jbuf_reset(struct stream *strm, uint32_t frames_min,
		      uint32_t frames_max)
{
	(void)strm;
	(void)frames_min;
	(void)frames_max;
	return ENOSYS;
}

void stream_flush(struct stream *s)
{
	(void)s;
}

void stream_mnat_connected(struct stream *strm, const struct sa *raddr1,
			   const struct sa *raddr2)
{
	(void)strm;
	(void)raddr1;
	(void)raddr2;
}

void stream_process_rtcp(struct stream *strm, struct rtcp_msg *msg)
{
	(void)strm;
	(void)msg;
}

struct metric *stream_metric_tx(const struct stream *strm)
{
	(void)strm;
	return NULL;
}

struct metric *stream_metric_rx(const struct stream *strm)
{
	(void)strm;
	return NULL;
}

bool stream_product_hold_source_enabled(const struct stream *strm)
{
	(void)strm;
	return false;
}

bool stream_is_on_hold(const struct stream *strm)
{
	(void)strm;
	return false;
}

bool stream_tx_enabled(const struct stream *strm)
{
	(void)strm;
	return false;
}

bool stream_rx_enabled(const struct stream *strm)
{
	(void)strm;
	return false;
}

bool stream_terminated(const struct stream *strm)
{
	(void)strm;
	return false;
}
