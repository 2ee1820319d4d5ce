/*
 * Contacts: addresses the application knows, with an optional
 * ";access=block" that refuses calls from that address.
 */
#include <string.h>
#include "core.h"

/* Keeps a list of addresses and answers whether calls from a given URI are blocked. contact_add
   splits the address text into URI and parameters and appends an entry that the list owns;
   contact_block_access looks the URI up and reads its flag. Releasing an entry unlinks it, and
   releasing the container releases its entries. */
struct contacts {
	struct list cl;
};

struct contact {
	struct le le;
	char *buf; /* the address text as added */
	char *uri; /* the URI within it         */
	/* False unless the parameters say access=block. */
	bool block;
};

static void contact_destructor(void *arg)
{
	struct contact *c = arg;

	/* Harmless for an entry not yet linked, as when contact_add fails halfway. */
	list_unlink(&c->le);
	mem_deref(c->buf);
	mem_deref(c->uri);
}

static void contacts_destructor(void *arg)
{
	struct contacts *cs = arg;

	list_flush(&cs->cl);
}

int contact_init(struct contacts **contactsp)
{
	struct contacts *cs;

	if (!contactsp)
		return EINVAL;

	cs = mem_zalloc(sizeof(*cs), contacts_destructor);
	if (!cs)
		return ENOMEM;

	*contactsp = cs;

	return 0;
}

/* Duplicates are not checked. The pointer stored in *contactp is borrowed from the list. */
int contact_add(struct contacts *contacts, struct contact **contactp,
		const struct pl *addr)
{
	struct contact *c;
	struct pl uri, params = PL_INIT, access;
	const char *lt, *gt;
	int err;

	if (!contacts || !addr || !addr->l)
		return EINVAL;

	lt = pl_strchr(addr, '<');
	if (lt) {
		struct pl rest = {lt + 1, (size_t)(addr->p + addr->l - lt - 1)};

		gt = pl_strchr(&rest, '>');
		if (!gt)
			return EINVAL;
		uri.p = rest.p;
		uri.l = (size_t)(gt - rest.p);
		params.p = gt + 1;
		params.l = (size_t)(addr->p + addr->l - params.p);
	}
	else {
		/* Without brackets the first semicolon ends the URI: "sip:a;access=block" gives 5 bytes of
		   URI and 13 of parameters. With brackets, parameters inside them stay part of the URI. */
		const char *semi = pl_strchr(addr, ';');

		uri = *addr;
		if (semi) {
			uri.l = (size_t)(semi - addr->p);
			params.p = semi;
			params.l = addr->l - uri.l;
		}
	}

	if (!uri.l)
		return EINVAL;

	c = mem_zalloc(sizeof(*c), contact_destructor);
	if (!c)
		return ENOMEM;

	err = pl_strdup(&c->buf, addr);
	err |= pl_strdup(&c->uri, &uri);
	if (err) {
		mem_deref(c);
		return ENOMEM;
	}

	if (params.l && !msg_param_decode(&params, "access", &access))
		c->block = !pl_strcasecmp(&access, "block");

	list_append(&contacts->cl, &c->le, c);

	if (contactp)
		*contactp = c;

	return 0;
}

void contact_remove(struct contacts *contacts, struct contact *c)
{
	(void)contacts;

	/* The destructor takes the entry off its list, so the container is not needed. */
	mem_deref(c);
}

struct contact *contact_find(const struct contacts *contacts, const char *uri)
{
	if (!contacts || !uri)
		return NULL;

	for (struct le *le = contacts->cl.head; le; le = le->next) {
		struct contact *c = le->data;

		/* Compares the whole URI, ignoring case; the oldest of several equal entries wins. */
		if (!str_casecmp(c->uri, uri))
			return c;
	}

	return NULL;
}

bool contact_block_access(const struct contacts *contacts, const char *uri)
{
	const struct contact *c = contact_find(contacts, uri);

	/* Unknown callers are not blocked. */
	return c ? c->block : false;
}

struct list *contact_list(const struct contacts *contacts)
{
	return contacts ? (struct list *)&contacts->cl : NULL;
}

const char *contact_str(const struct contact *c)
{
	return c ? c->buf : NULL;
}

const char *contact_uri(const struct contact *c)
{
	return c ? c->uri : NULL;
}
