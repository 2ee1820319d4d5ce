/* placeholder bodies; replaced by the implementation */
#include <re.h>
#include "core.h"

int audio_alloc(struct audio **ap, struct list *streaml,
		const struct stream_param *stream_prm, const struct config *cfg,
		struct account *acc, struct sdp_session *sdp_sess,
		const struct mnat *mnat, struct mnat_sess *mnat_sess,
		const struct menc *menc, struct menc_sess *menc_sess,
		uint32_t ptime, const struct list *aucodecl, bool offerer,
		audio_event_h *eventh, audio_level_h *levelh, audio_err_h *errh,
		void *arg)
{
	(void)ap;
	(void)streaml;
	(void)stream_prm;
	(void)cfg;
	(void)acc;
	(void)sdp_sess;
	(void)mnat;
	(void)mnat_sess;
	(void)menc;
	(void)menc_sess;
	(void)ptime;
	(void)aucodecl;
	(void)offerer;
	(void)eventh;
	(void)levelh;
	(void)errh;
	(void)arg;
	return ENOSYS;
}

void audio_mute(struct audio *a, bool muted)
{
	(void)a;
	(void)muted;
}

bool audio_ismuted(const struct audio *a)
{
	(void)a;
	return false;
}

void audio_set_devicename(struct audio *a, const char *src, const char *play)
{
	(void)a;
	(void)src;
	(void)play;
}

int audio_set_source(struct audio *au, const char *mod, const char *device)
{
	(void)au;
	(void)mod;
	(void)device;
	return ENOSYS;
}

int audio_set_player(struct audio *au, const char *mod, const char *device)
{
	(void)au;
	(void)mod;
	(void)device;
	return ENOSYS;
}

int audio_level_get(const struct audio *au, double *level)
{
	(void)au;
	(void)level;
	return ENOSYS;
}

void audio_enable_level(struct audio *au, bool enable)
{
	(void)au;
	(void)enable;
}

int audio_debug(struct re_printf *pf, const struct audio *a)
{
	(void)pf;
	(void)a;
	return ENOSYS;
}

struct stream *audio_strm(const struct audio *au)
{
	(void)au;
	return NULL;
}

int audio_set_bitrate(struct audio *au, uint32_t bitrate)
{
	(void)au;
	(void)bitrate;
	return ENOSYS;
}

bool audio_rxaubuf_started(const struct audio *au)
{
	(void)au;
	return false;
}

int audio_update(struct audio *a)
{
	(void)a;
	return ENOSYS;
}

int audio_start_source(struct audio *a, struct list *ausrcl,
		       struct list *aufiltl)
{
	(void)a;
	(void)ausrcl;
	(void)aufiltl;
	return ENOSYS;
}

void audio_stop(struct audio *a)
{
	(void)a;
}

bool audio_started(const struct audio *a)
{
	(void)a;
	return false;
}

void audio_set_hold(struct audio *au, bool hold)
{
	(void)au;
	(void)hold;
}

void audio_set_conference(struct audio *au, bool conference)
{
	(void)au;
	(void)conference;
}

bool audio_is_conference(const struct audio *au)
{
	(void)au;
	return false;
}

int audio_send_digit(struct audio *a, char key)
{
	(void)a;
	(void)key;
	return ENOSYS;
}

void audio_sdp_attr_decode(struct audio *a)
{
	(void)a;
}

const struct aucodec *audio_codec(const struct audio *au, bool tx)
{
	(void)au;
	(void)tx;
	return NULL;
}

struct config_audio *audio_config(struct audio *au)
{
	(void)au;
	return NULL;
}

void audio_tx_stats(const struct audio *au, struct audio_tx_stat *st)
{
	(void)au;
	(void)st;
}
