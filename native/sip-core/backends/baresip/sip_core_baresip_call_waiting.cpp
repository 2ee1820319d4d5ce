// Call waiting as the backend sees it: which user agent a waiting call
// occupies, so that the account slot behind it is not changed under it.
// Worker thread only.
#include "sip_core_baresip_backend_internal.h"

namespace {
struct ua *waiting_ua;
} // namespace

extern "C" void sip_core_baresip_waiting_ua_set(struct ua *ua)
{
	waiting_ua = ua;
}

extern "C" int sip_core_baresip_waiting_ua_in_use(struct ua *ua)
{
	return ua != nullptr && ua == waiting_ua ? 1 : 0;
}
