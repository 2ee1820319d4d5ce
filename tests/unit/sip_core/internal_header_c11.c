/* The core's internal header is read by C code of the backend and the
 * runtime: it must compile as C11 too. */
#include "sip_core_internal.h"

_Static_assert(offsetof(struct sip_core, backend_ops) == 0,
	       "backend ops first");

unsigned zt_internal_header_probe(const sip_core_t *core);
unsigned zt_internal_header_probe(const sip_core_t *core)
{
	return core->call.state + core->call.account_id +
	       (unsigned)core->call.route_pending;
}
