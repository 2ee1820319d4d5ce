/*
 * Video, bundle and the video device registries.  This build carries no
 * video codec, source or display and does not multiplex media (BUNDLE):
 * the registries stay empty, and the entry points the call module can
 * reach either refuse (ENOTSUP) or, for a missing object, do nothing.
 */
#include "core.h"

/* Video sources and displays */

const struct vidsrc *vidsrc_find(const struct list *vidsrcl, const char *name)
{
	if (!vidsrcl)
		return NULL;

	for (struct le *le = vidsrcl->head; le; le = le->next) {
		const struct vidsrc *vs = le->data;

		if (!str_isset(name) || !str_casecmp(name, vs->name))
			return vs;
	}

	return NULL;
}

const struct vidisp *vidisp_find(const struct list *vidispl, const char *name)
{
	if (!vidispl)
		return NULL;

	for (struct le *le = vidispl->head; le; le = le->next) {
		const struct vidisp *vd = le->data;

		if (!str_isset(name) || !str_casecmp(name, vd->name))
			return vd;
	}

	return NULL;
}

/* Video stream */

int video_alloc(struct video **vp, struct list *streaml,
		const struct stream_param *stream_prm, const struct config *cfg,
		const struct account *acc, struct sdp_session *sdp_sess,
		const struct mnat *mnat, struct mnat_sess *mnat_sess,
		const struct menc *menc, struct menc_sess *menc_sess,
		const char *content, const struct list *vidcodecl,
		const struct list *vidfiltl, bool offerer, video_err_h *errh,
		void *arg)
{
	(void)vp;
	(void)streaml;
	(void)stream_prm;
	(void)cfg;
	(void)acc;
	(void)sdp_sess;
	(void)mnat;
	(void)mnat_sess;
	(void)menc;
	(void)menc_sess;
	(void)content;
	(void)vidcodecl;
	(void)vidfiltl;
	(void)offerer;
	(void)errh;
	(void)arg;

	return ENOTSUP;
}

int video_update(struct video *v, const char *peer)
{
	(void)peer;

	return v ? ENOTSUP : EINVAL;
}

int video_start_source(struct video *v)
{
	return v ? ENOTSUP : EINVAL;
}

int video_start_display(struct video *v, const char *peer)
{
	(void)peer;

	return v ? ENOTSUP : EINVAL;
}

void video_stop(struct video *v)
{
	(void)v;
}

void video_stop_display(struct video *v)
{
	(void)v;
}

struct stream *video_strm(const struct video *v)
{
	(void)v;

	return NULL;
}

const struct vidcodec *video_codec(const struct video *vid, bool tx)
{
	(void)vid;
	(void)tx;

	return NULL;
}

void video_sdp_attr_decode(struct video *v)
{
	(void)v;
}

void video_req_keyframe(struct video *vid)
{
	(void)vid;
}

int video_debug(struct re_printf *pf, const struct video *v)
{
	(void)pf;
	(void)v;

	return 0;
}

/* BUNDLE: refused in the configuration, refused here. */

int bundle_sdp_encode(struct sdp_session *sdp, const struct list *streaml)
{
	(void)sdp;
	(void)streaml;

	return ENOTSUP;
}

int bundle_sdp_decode(struct sdp_session *sdp, struct list *streaml)
{
	(void)sdp;
	(void)streaml;

	return ENOTSUP;
}
