/*
 * Registries of audio codecs, sources, players and filters, video
 * codecs, media encryption and media NAT.
 */
#include <string.h>
#include "core.h"

/* Audio codecs */

void aucodec_register(struct list *aucodecl, struct aucodec *ac)
{
	if (!aucodecl || !ac)
		return;

	/* The list node sits inside the caller's codec, so nothing is allocated here. The codec has to
	   stay in memory until aucodec_unregister() has unlinked it. */
	list_append(aucodecl, &ac->le, ac);
}

void aucodec_unregister(struct aucodec *ac)
{
	if (!ac)
		return;

	list_unlink(&ac->le);
}

/* Returns the first match in registration order. A NULL name, a zero rate and a zero channel count
   each act as a wildcard: ("opus", 0, 0) gives the first opus entry, while ("L16", 16000, 2) skips
   an L16 entry with 16000 and one channel. */
const struct aucodec *aucodec_find(const struct list *aucodecl,
				   const char *name, uint32_t srate, uint8_t ch)
{
	struct le *le;

	if (!aucodecl)
		return NULL;

	for (le = aucodecl->head; le; le = le->next) {
		const struct aucodec *ac = le->data;

		if (name && str_casecmp(name, ac->name))
			continue;
		if (srate && srate != ac->srate)
			continue;
		if (ch && ch != ac->ch)
			continue;

		return ac;
	}

	return NULL;
}

/* Audio sources */

static void ausrc_destructor(void *arg)
{
	struct ausrc *as = arg;

	/* Runs when the last reference goes, which makes releasing the source the way to unregister
	   it. The node must leave the list before the memory is freed, or the next lookup would walk
	   into it. */
	list_unlink(&as->le);
	list_flush(&as->dev_list);
}

/* The list holds no reference of its own: the one handed out in *asp keeps the source registered,
   so the caller has to store it and drop it to unregister. */
int ausrc_register(struct ausrc **asp, struct list *ausrcl, const char *name,
		   ausrc_alloc_h *alloch)
{
	struct ausrc *as;

	if (!asp || !ausrcl || !name || !*name || !alloch)
		return EINVAL;

	/* two sources of one name would make lookups ambiguous */
	if (ausrc_find(ausrcl, name))
		return EALREADY;

	as = mem_zalloc(sizeof(*as), ausrc_destructor);
	if (!as)
		return ENOMEM;

	list_append(ausrcl, &as->le, as);

	/* Only the pointer is kept, so the name string must live as long as the source. */
	as->name = name;
	as->alloch = alloch;

	*asp = as;

	return 0;
}

/* An unset name matches whatever comes first, so registration order decides the default source.
   With "alsa" registered before "pulse", NULL gives "alsa" and "PULSE" gives the second one. */
const struct ausrc *ausrc_find(const struct list *ausrcl, const char *name)
{
	struct le *le;

	if (!ausrcl)
		return NULL;

	for (le = ausrcl->head; le; le = le->next) {
		const struct ausrc *as = le->data;

		if (str_isset(name) && str_casecmp(name, as->name))
			continue;

		return as;
	}

	return NULL;
}

int ausrc_alloc(struct ausrc_st **stp, struct list *ausrcl, const char *name,
		struct ausrc_prm *prm, const char *device, ausrc_read_h *rh,
		ausrc_error_h *errh, void *arg)
{
	const struct ausrc *as;

	/* The error handler is not required here and goes to the driver as it is. A missing list is
	   reported as ENOENT, through the failed lookup. */
	if (!stp || !prm || !rh)
		return EINVAL;

	as = ausrc_find(ausrcl, name);
	if (!as)
		return ENOENT;

	return as->alloch(stp, as, prm, device, rh, errh, arg);
}

int ausrc_info(struct list *ausrcl, const char *name, struct ausrc_prm *prm,
	       const char *device)
{
	const struct ausrc *as;

	if (!prm)
		return EINVAL;

	as = ausrc_find(ausrcl, name);
	if (!as)
		return ENOENT;

	/* Registration leaves this handler NULL, and a driver that can describe its devices sets it
	   afterwards. ENOTSUP thus means a known source without that ability, ENOENT an unknown one. */
	if (!as->infoh)
		return ENOTSUP;

	return as->infoh(as, prm, device);
}

/* Audio players */

static void auplay_destructor(void *arg)
{
	struct auplay *ap = arg;

	list_unlink(&ap->le);
	list_flush(&ap->dev_list);
}

/* Follows the same ownership rule as ausrc_register(): the reference in *pp is the registration,
   and dropping it takes the player off the list. */
int auplay_register(struct auplay **pp, struct list *auplayl, const char *name,
		    auplay_alloc_h *alloch)
{
	struct auplay *ap;

	if (!pp || !auplayl || !name || !*name || !alloch)
		return EINVAL;

	if (auplay_find(auplayl, name))
		return EALREADY;

	ap = mem_zalloc(sizeof(*ap), auplay_destructor);
	if (!ap)
		return ENOMEM;

	list_append(auplayl, &ap->le, ap);

	ap->name = name;
	ap->alloch = alloch;

	*pp = ap;

	return 0;
}

/* As with sources, an unset name selects the first registered player. */
const struct auplay *auplay_find(const struct list *auplayl, const char *name)
{
	struct le *le;

	if (!auplayl)
		return NULL;

	for (le = auplayl->head; le; le = le->next) {
		const struct auplay *ap = le->data;

		if (str_isset(name) && str_casecmp(name, ap->name))
			continue;

		return ap;
	}

	return NULL;
}

int auplay_alloc(struct auplay_st **stp, struct list *auplayl, const char *name,
		 struct auplay_prm *prm, const char *device, auplay_write_h *wh,
		 void *arg)
{
	const struct auplay *ap;

	if (!stp || !prm || !wh)
		return EINVAL;

	ap = auplay_find(auplayl, name);
	if (!ap)
		return ENOENT;

	return ap->alloch(stp, ap, prm, device, wh, arg);
}

/* Audio filters */

void aufilt_register(struct list *aufiltl, struct aufilt *af)
{
	if (!aufiltl || !af)
		return;

	/* Registration switches the filter on whatever the field held before, so a call to
	   aufilt_enable() only has an effect after this. */
	af->enabled = true;
	list_append(aufiltl, &af->le, af);
}

void aufilt_unregister(struct aufilt *af)
{
	if (!af)
		return;

	list_unlink(&af->le);
}

void aufilt_enable(struct list *aufiltl, const char *name, bool enable)
{
	struct le *le;

	if (!aufiltl || !name)
		return;

	/* The walk goes on after a match, because aufilt_register() accepts several filters of one
	   name and all of them must change together. An unknown name changes nothing. */
	for (le = aufiltl->head; le; le = le->next) {
		struct aufilt *af = le->data;

		if (!str_casecmp(af->name, name))
			af->enabled = enable;
	}
}

/* Video codecs */

void vidcodec_register(struct list *vidcodecl, struct vidcodec *vc)
{
	if (!vidcodecl || !vc)
		return;

	list_append(vidcodecl, &vc->le, vc);
}

void vidcodec_unregister(struct vidcodec *vc)
{
	if (!vc)
		return;

	list_unlink(&vc->le);
}

/* Name and variant narrow the search only when given. Several entries may share a name and differ
   in variant, and a NULL variant then yields the one registered first. */
const struct vidcodec *vidcodec_find(const struct list *vidcodecl,
				     const char *name, const char *variant)
{
	struct le *le;

	if (!vidcodecl)
		return NULL;

	for (le = vidcodecl->head; le; le = le->next) {
		const struct vidcodec *vc = le->data;

		if (name && str_casecmp(name, vc->name))
			continue;
		if (variant && str_casecmp(variant, vc->variant))
			continue;

		return vc;
	}

	return NULL;
}

/* Media encryption */

void menc_register(struct list *mencl, struct menc *menc)
{
	if (!mencl || !menc)
		return;

	list_append(mencl, &menc->le, menc);
}

void menc_unregister(struct menc *menc)
{
	if (!menc)
		return;

	list_unlink(&menc->le);
}

/* Unlike the codec and device lookups, a NULL id matches nothing here: encryption has no default
   entry and must be asked for by id. */
const struct menc *menc_find(const struct list *mencl, const char *id)
{
	struct le *le;

	if (!mencl)
		return NULL;

	for (le = mencl->head; le; le = le->next) {
		const struct menc *me = le->data;

		if (id && !str_casecmp(id, me->id))
			return me;
	}

	return NULL;
}

const char *menc_event_name(enum menc_event event)
{
	switch (event) {
	case MENC_EVENT_SECURE:
		return "Secure";
	case MENC_EVENT_VERIFY_REQUEST:
		return "Verify Request";
	case MENC_EVENT_PEER_VERIFIED:
		return "Peer Verified";
	/* A value outside the three events still gives a printable string, so callers need no NULL
	   check. */
	default:
		return "?";
	}
}

/* Media NAT */

void mnat_register(struct list *mnatl, struct mnat *mnat)
{
	if (!mnatl || !mnat)
		return;

	list_append(mnatl, &mnat->le, mnat);
}

void mnat_unregister(struct mnat *mnat)
{
	if (!mnat)
		return;

	list_unlink(&mnat->le);
}

/* Like menc_find(), this has no default: a NULL or unknown id gives NULL, and registration order
   matters only between entries with equal ids. */
const struct mnat *mnat_find(const struct list *mnatl, const char *id)
{
	struct le *le;

	if (!mnatl)
		return NULL;

	for (le = mnatl->head; le; le = le->next) {
		const struct mnat *mnat = le->data;

		if (id && !str_casecmp(mnat->id, id))
			return mnat;
	}

	return NULL;
}
