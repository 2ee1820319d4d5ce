// A user agent of the product layer whose requests all go through a peer
// on 127.0.0.1 (sipp in the tests) as outbound proxy, bound as account 2.
#pragma once

#include <cstdint>
#include <string>

#include "sip_core_baresip_product.hpp"

namespace zt::test {

// NULL when the user agent could not be made.
inline struct ua *outbound_dialer(void *ctx, const std::string &user,
				  uint16_t proxy_port)
{
	struct ua *ua = nullptr;
	const std::string aor = "<sip:" + user +
				"@127.0.0.1>;outbound=\"sip:127.0.0.1:" +
				std::to_string(proxy_port) + "\";regint=0";
	if (real_api.ua_alloc(ctx, &ua, aor.c_str()) != 0 ||
	    real_api.account_set_video_codecs(ctx, real_api.ua_account(ctx, ua),
					      "") != 0 ||
	    real_api.ua_update_account(ctx, ua) != 0)
		return nullptr;
	real_accounts_api.ua_bind(ctx, ua, 2, 1);
	return ua;
}

} // namespace zt::test
