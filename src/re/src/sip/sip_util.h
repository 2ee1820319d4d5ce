/*
 * Small internal helpers shared by the SIP stack's request checks.
 */
#ifndef SIP_UTIL_H
#define SIP_UTIL_H

#include <string.h>
#include "sip.h"

/* The whole of pl is exactly str, byte for byte */
static inline bool pl_is(const struct pl *pl, const char *str)
{
	const size_t len = strlen(str);

	return pl->p && pl->l == len && 0 == memcmp(pl->p, str, len);
}

/* Headers looked up by their full name, as written, without case. */
struct named {
	const struct sip_hdr *first;
	uint32_t count;
};

static inline struct named named_hdr(const struct sip_msg *msg,
				     const char *name)
{
	struct named nh = {NULL, 0};
	struct le *le;

	for (le = list_head(&msg->hdrl); le; le = le->next) {
		const struct sip_hdr *hdr = le->data;

		if (pl_strcasecmp(&hdr->name, name))
			continue;

		if (!nh.first)
			nh.first = hdr;
		++nh.count;
	}

	return nh;
}

#endif
