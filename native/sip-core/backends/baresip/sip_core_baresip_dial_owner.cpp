// Dial owner record: emptiness and the close of an empty owner.
#include <cerrno>

#include "sip_core_baresip_dial_owner.h"

extern "C" {

void sip_core_baresip_dial_owner_init(sip_core_baresip_dial_owner_t *owner)
{
	if (owner != nullptr)
		sip_core_secure_clear(owner, sizeof(*owner));
}

int sip_core_baresip_dial_owner_is_empty(
	const sip_core_baresip_dial_owner_t *owner)
{
	if (owner == nullptr)
		return 0;
	const auto *p = reinterpret_cast<const uint8_t *>(owner);
	for (size_t i = 0; i < sizeof(*owner); ++i)
		if (p[i] != 0)
			return 0;
	return 1;
}

int sip_core_baresip_dial_owner_close_empty(sip_core_baresip_dial_owner_t *owner)
{
	if (owner == nullptr)
		return EINVAL;
	return sip_core_baresip_dial_owner_is_empty(owner) ? 0 : EBUSY;
}

} // extern "C"
