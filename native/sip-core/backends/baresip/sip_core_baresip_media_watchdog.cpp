// Media watchdog as the backend sees it. The watchdog itself is not built
// yet: no call is ever being hung up by it and no statistics are kept.
#include "sip_core_baresip_product_adapters.h"

extern "C" int sip_core_baresip_media_timeout_active(const struct call *)
{
	return 0;
}

extern "C" int sip_core_baresip_z006_rtp_snapshot_live_v1(struct call *)
{
	return 0;
}
