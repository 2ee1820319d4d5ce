/*
 * The library instance: the network object and the registries that the
 * modules fill.
 */
#include "core.h"

static struct {
	struct network *net;
	struct contacts *contacts;
	struct list mnatl;
	struct list mencl;
	struct list aucodecl;
	struct list ausrcl;
	struct list auplayl;
	struct list aufiltl;
	struct list vidcodecl;
	struct list vidsrcl;
	struct list vidispl;
	struct list vidfiltl;
	bool initialized;
} baresip;

int baresip_init(struct config *cfg)
{
	int err;

	if (!cfg)
		return EINVAL;

	/* a second instance would orphan the first one's network */
	if (baresip.initialized)
		return EALREADY;

	err = net_alloc(&baresip.net, &cfg->net);
	if (err)
		return err;

	err = contact_init(&baresip.contacts);
	if (err) {
		baresip.net = mem_deref(baresip.net);
		return err;
	}

	baresip.initialized = true;

	return 0;
}

void baresip_close(void)
{
	/* The registries are emptied by the modules themselves when they
	 * are unloaded, which happens after this. */
	baresip.contacts = mem_deref(baresip.contacts);
	baresip.net = mem_deref(baresip.net);
	baresip.initialized = false;
}

struct network *baresip_network(void)
{
	return baresip.net;
}
struct contacts *baresip_contacts(void)
{
	return baresip.contacts;
}
struct list *baresip_mnatl(void)
{
	return &baresip.mnatl;
}
struct list *baresip_mencl(void)
{
	return &baresip.mencl;
}
struct list *baresip_aucodecl(void)
{
	return &baresip.aucodecl;
}
struct list *baresip_ausrcl(void)
{
	return &baresip.ausrcl;
}
struct list *baresip_auplayl(void)
{
	return &baresip.auplayl;
}
struct list *baresip_aufiltl(void)
{
	return &baresip.aufiltl;
}
struct list *baresip_vidcodecl(void)
{
	return &baresip.vidcodecl;
}
struct list *baresip_vidsrcl(void)
{
	return &baresip.vidsrcl;
}
struct list *baresip_vidispl(void)
{
	return &baresip.vidispl;
}
struct list *baresip_vidfiltl(void)
{
	return &baresip.vidfiltl;
}

const char *baresip_version(void)
{
	return BARESIP_VERSION;
}
