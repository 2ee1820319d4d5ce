// Deployment settings of the operator's service, fixed at build time (the
// CMake cache options of the same names). The same values must be used by
// every installation that recognises the others' network keys.
#pragma once

#include <string_view>

#if !defined(ZT_OPERATOR_REGISTRAR_HOST) || \
	!defined(ZT_OPERATOR_REGISTRAR_ADDRESS)
#error "the build names the operator's registrar (ZT_OPERATOR_REGISTRAR_HOST, ZT_OPERATOR_REGISTRAR_ADDRESS)"
#endif

namespace operator_settings {

// Makes the network-key digest specific to this protocol; exactly 16.
inline constexpr std::string_view kNetKeyLabel = "quorvanex-netkey";
static_assert(kNetKeyLabel.size() == 16);

// The registrar's host name and the address literal it resolves to.
inline constexpr std::string_view kRegistrarHost = ZT_OPERATOR_REGISTRAR_HOST;
inline constexpr std::string_view kRegistrarAddress =
	ZT_OPERATOR_REGISTRAR_ADDRESS;

} // namespace operator_settings
