// Stand-in for the layer's session-connect interposer in the product unit
// tests: outgoing INVITEs leave from the product's own session socket (the
// library's group has none of its own here), without the call module's
// header lines, so calls we place reach a loopback peer.
#include "sip_core_baresip_product.hpp"
#include "sipsess_connect_wrap.hpp"

extern "C" int __wrap_sipsess_connect(ZT_SIPSESS_CONNECT_PARAMS)
{
	(void)sock;
	(void)fmt;
	return ZT_SIPSESS_CONNECT_FORWARD(z004_authenticated_call_socket);
}
