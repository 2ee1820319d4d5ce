/*
 * Module registry.  Every module of this build is linked in; a module is
 * named by its name alone or by a file name such as "g711.so", and is
 * found in the table of linked modules.  A module that this build does
 * not contain is an error (ENOENT), not a silent omission.
 */
#include <string.h>
#include "core.h"

/* Modules built into this library. */
extern const struct mod_export exports_g711;
extern const struct mod_export exports_aufile;
extern const struct mod_export exports_pulse;

/* Modules that the program linking this library may add; a weak
 * reference stays NULL when one is absent from the link. */
extern const struct mod_export exports_stun __attribute__((weak));
extern const struct mod_export exports_ice __attribute__((weak));
extern const struct mod_export exports_natpmp __attribute__((weak));

static const struct mod_export *linked_module(size_t i)
{
	switch (i) {
	case 0:
		return &exports_g711;
	case 1:
		return &exports_aufile;
	case 2:
		return &exports_pulse;
	case 3:
		return &exports_stun;
	case 4:
		return &exports_ice;
	case 5:
		return &exports_natpmp;
	default:
		return NULL;
	}
}

enum {
	LINKED_MODULES = 6
};

static struct list app_modules;

struct app_mod {
	struct le le;
	struct mod *m;
};

/* "dir/g711.so" and "g711" both name the module "g711". */
static int module_basename(char *buf, size_t sz, const char *name)
{
	const char *base, *dot;
	size_t n;

	if (!name || !*name)
		return EINVAL;

	base = strrchr(name, '/');
	base = base ? base + 1 : name;

	dot = strrchr(base, '.');
	if (dot && !strcmp(dot, MOD_EXT))
		n = (size_t)(dot - base);
	else
		n = strlen(base);

	if (!n || n >= sz)
		return EINVAL;

	memcpy(buf, base, n);
	buf[n] = '\0';

	return 0;
}

const struct mod_export *module_static_find(const char *name)
{
	for (size_t i = 0; i < LINKED_MODULES; i++) {
		const struct mod_export *me = linked_module(i);

		if (me && me->name && !str_casecmp(me->name, name))
			return me;
	}

	return NULL;
}

/* The installed registry looks modules up by their file name. */
static struct mod *find_loaded(const char *base)
{
	char file[80];

	if (re_snprintf(file, sizeof(file), "%s%s", base, MOD_EXT) < 0)
		return NULL;

	return mod_find(file);
}

static int load(struct mod **mp, const char *name)
{
	const struct mod_export *me;
	char base[64];
	int err;

	err = module_basename(base, sizeof(base), name);
	if (err)
		return err;

	if (find_loaded(base)) {
		if (mp)
			*mp = find_loaded(base);
		return EALREADY;
	}

	me = module_static_find(base);
	if (!me)
		return ENOENT;

	return mod_add(mp, me);
}

int module_load(const char *path, const char *name)
{
	struct mod *m = NULL;
	int err;

	(void)path;

	err = load(&m, name);
	if (err == EALREADY)
		return 0;

	return err;
}

int module_preload(const char *module)
{
	return module_load(NULL, module);
}

void module_unload(const char *name)
{
	char base[64];
	struct mod *m;

	if (module_basename(base, sizeof(base), name))
		return;

	m = find_loaded(base);
	if (!m)
		return;

	for (struct le *le = app_modules.head; le; le = le->next) {
		struct app_mod *am = le->data;

		if (am->m == m) {
			list_unlink(&am->le);
			mem_deref(am);
			break;
		}
	}

	mem_deref(m);
}

static void app_mod_destructor(void *arg)
{
	struct app_mod *am = arg;

	list_unlink(&am->le);
}

void module_app_unload(void)
{
	struct le *le;

	/* last loaded, first unloaded */
	while ((le = list_tail(&app_modules))) {
		struct app_mod *am = le->data;
		struct mod *m = am->m;

		mem_deref(am);
		mem_deref(m);
	}
}

static int module_handler(const struct pl *val, void *arg)
{
	char name[64];
	bool app = arg != NULL;
	struct mod *m = NULL;
	int err;

	if (pl_strcpy(val, name, sizeof(name)))
		return EINVAL;

	err = load(&m, name);
	if (err == EALREADY)
		return 0;
	if (err)
		return err;

	if (app) {
		struct app_mod *am =
			mem_zalloc(sizeof(*am), app_mod_destructor);
		if (!am)
			return ENOMEM;
		am->m = m;
		list_append(&app_modules, &am->le, am);
	}

	return 0;
}

int module_init(const struct conf *conf)
{
	int err;

	if (!conf)
		return EINVAL;

	err = conf_apply(conf, "module", module_handler, NULL);
	if (err)
		return err;

	return conf_apply(conf, "module_app", module_handler, (void *)1);
}
