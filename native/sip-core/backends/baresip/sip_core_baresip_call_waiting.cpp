// Call waiting as the backend sees it: which user agent a waiting call
// occupies. No call is ever waiting yet.
#include "sip_core_baresip_backend_internal.h"

extern "C" int sip_core_baresip_waiting_ua_in_use(struct ua *)
{
	return 0;
}
