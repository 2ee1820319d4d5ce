/*
 * Contact header printing.
 */
#include <string.h>
#include "sip.h"

void sip_contact_set(struct sip_contact *contact, const char *uri,
		     const struct sa *addr, enum sip_transp tp)
{
	if (!contact)
		return;

	contact->uri = uri;
	contact->addr = addr;
	contact->tp = tp;
}

int sip_contact_print(struct re_printf *pf, const struct sip_contact *contact)
{
	if (!contact)
		return 0;

	/* A full URI is printed as given; anything else is a user part. */
	if (contact->uri && strchr(contact->uri, ':'))
		return re_hprintf(pf, "Contact: <%s>\r\n", contact->uri);

	return re_hprintf(pf, "Contact: <sip:%s@%J%s>\r\n", contact->uri,
			  contact->addr, sip_tp_param(contact->tp));
}
