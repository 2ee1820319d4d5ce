// The outgoing call: the call adapter's dial (dial string to request URI,
// internal-routing header around the connect) and the session-connect
// interposer that shapes every INVITE the call module sends.
//
// The interposer sends the INVITE from the product's own session socket
// with only the product's header lines (the routing key, or the lines
// toward a transfer target); the call module's own lines (Allow,
// Supported, Require, its custom headers) are never passed on. Both run on
// the worker.
#include "sip_core_baresip_product.hpp"
#include "sip_core_baresip_trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "sip_core_internal.h"

namespace {

constexpr char kSdp[] = "application/sdp";
constexpr char kNetHeader[] = "X-Quorvanex-Net";
constexpr size_t kRouteLineSize = 64;
constexpr size_t kTransferLinesSize = 1024;
constexpr uint32_t kDialTargetMax = 64;
constexpr uint16_t kSipPort = 5060;

std::string_view bounded(const char *text, size_t capacity)
{
	return std::string_view(text, strnlen(text, capacity));
}

// The bound account id of the call's user agent; 0 when unbound.
uint32_t call_bound_account(const struct call *call)
{
	struct ua *ua = call_get_ua(call);
	const product_account_entry_t *e =
		ua != nullptr ? product_account_find(ua) : nullptr;
	return e != nullptr ? e->id : 0;
}

bool product_invite_shape(struct sipsess **sessp, struct sipsess_sock *sock,
			  const char *to_uri, const char *from_uri,
			  const char *cuser, const char *ctype,
			  sip_auth_h *authh, void *aarg, bool aref,
			  sipsess_desc_h *desch, sipsess_answer_h *answerh,
			  sipsess_progr_h *progrh, sipsess_estab_h *estabh,
			  sipsess_close_h *closeh, void *arg, const char *fmt)
{
	if (sessp == nullptr || *sessp != nullptr || sock != nullptr ||
	    to_uri == nullptr || from_uri == nullptr || cuser == nullptr)
		return false;
	if (ctype == nullptr || std::strcmp(ctype, kSdp) != 0)
		return false;
	if (authh == nullptr || aarg == nullptr || !aref)
		return false;
	if (desch == nullptr || answerh == nullptr || progrh == nullptr ||
	    estabh == nullptr || closeh == nullptr)
		return false;
	if (arg == nullptr || fmt == nullptr ||
	    z004_authenticated_call_socket == nullptr)
		return false;
	return call_product_instance_id_v1(static_cast<struct call *>(arg)) !=
	       0;
}

} // namespace

bool product_referred_by_writable(std::string_view uri)
{
	if (uri.empty())
		return false;
	for (const char c : uri) {
		const auto b = static_cast<unsigned char>(c);
		if (b < 0x21 || b > 0x7e || c == '<' || c == '>' || c == '"')
			return false;
	}
	return true;
}

bool product_transfer_lines(char *out, size_t size,
			    std::string_view referred_by,
			    std::string_view replaces)
{
	if (out == nullptr || size == 0)
		return false;
	out[0] = '\0';
	size_t at = 0;
	const auto put = [&](const char *format, std::string_view value) {
		const int n = std::snprintf(out + at, size - at, format,
					    static_cast<int>(value.size()),
					    value.data());
		if (n < 0 || static_cast<size_t>(n) >= size - at)
			return false;
		at += static_cast<size_t>(n);
		return true;
	};
	// A Referred-By that could break out of its header line or its angle
	// brackets is left out; the transfer goes on without it.
	if (product_referred_by_writable(referred_by) &&
	    !put("Referred-By: <%.*s>\r\n", referred_by)) {
		sip_core_secure_clear(out, static_cast<uint32_t>(size));
		return false;
	}
	if (!replaces.empty() &&
	    !put("Replaces: %.*s\r\nRequire: replaces\r\n", replaces)) {
		sip_core_secure_clear(out, static_cast<uint32_t>(size));
		return false;
	}
	return true;
}

extern "C" int __wrap_sipsess_connect(
	struct sipsess **sessp, struct sipsess_sock *sock, const char *to_uri,
	const char *from_name, const char *from_uri, const char *cuser,
	const char *routev[], uint32_t routec, const char *ctype,
	sip_auth_h *authh, void *aarg, bool aref, const char *callid,
	sipsess_desc_h *desch, sipsess_offer_h *offerh,
	sipsess_answer_h *answerh, sipsess_progr_h *progrh,
	sipsess_estab_h *estabh, sipsess_info_h *infoh, sipsess_refer_h *referh,
	sipsess_close_h *closeh, void *arg, const char *fmt, ...)
{
	if (!product_invite_shape(sessp, sock, to_uri, from_uri, cuser, ctype,
				  authh, aarg, aref, desch, answerh, progrh,
				  estabh, closeh, arg, fmt))
		return EACCES;
	auto *call = static_cast<struct call *>(arg);
	const uint32_t bound = call_bound_account(call);

	char display[kProductDisplayNameSize];
	{
		std::lock_guard<std::mutex> lock(product_display_name_lock);
		const size_t entry = bound != 0 ? bound - 1 : 0;
		std::memcpy(display, product_display_name[entry],
			    sizeof(display));
	}
	display[sizeof(display) - 1] = '\0';
	const char *name = display[0] != '\0' ? display : from_name;
	const uint32_t account_id = bound != 0 ? bound : 1;

	char lines[kTransferLinesSize] = {0};
	char route_line[kRouteLineSize] = {0};
	sipsess_close_h *close_handler = closeh;
	bool header_added = false;
	// The call is never NULL here, so an idle record never matches.
	const bool transfer_target = blind.target == call;
	const bool enabled = internal_route.core != nullptr &&
			     internal_enabled_for(account_id);
	int err = 0;

	const bool routed = enabled && !transfer_target &&
			    consult.target != call;
	if (routed) {
		internal_route.close_handler = closeh;
		internal_route.close_argument = arg;
		internal_route.instance = call_product_instance_id_v1(call);
		const std::string_view net =
			bounded(internal_route.net, sizeof(internal_route.net));
		if (internal_route.internal_dial && !net.empty()) {
			const int n = std::snprintf(
				route_line, sizeof(route_line), "%s: %.*s\r\n",
				kNetHeader, static_cast<int>(net.size()),
				net.data());
			header_added = n > 0 && static_cast<size_t>(n) <
							sizeof(route_line);
			if (!header_added)
				route_line[0] = '\0';
		}
		close_handler = internal_close;
	}
	else if (transfer_target &&
		 !product_transfer_lines(
			 lines, sizeof(lines),
			 bounded(blind.referred_by, sizeof(blind.referred_by)),
			 bounded(blind.replaces, sizeof(blind.replaces)))) {
		err = EOVERFLOW;
	}

	if (err == 0)
		err = __real_sipsess_connect(
			sessp, z004_authenticated_call_socket, to_uri, name,
			from_uri, cuser, routev, routec, ctype, authh, aarg,
			true, callid, desch, offerh, answerh, progrh, estabh,
			infoh, referh, close_handler, arg, "%s%s", route_line,
			lines);
	// Without a session nothing will ever close through the routing
	// handler: forget the call it would have stood in front of.
	if (err != 0 && routed) {
		internal_route.close_handler = nullptr;
		internal_route.close_argument = nullptr;
		internal_route.instance = 0;
	}

	internal_route_note(header_added, internal_route_out_reason(
						  header_added, account_id));

	sip_core_secure_clear(lines, sizeof(lines));
	sip_core_secure_clear(route_line, sizeof(route_line));
	sip_core_secure_clear(display, sizeof(display));
	return err;
}

namespace {

bool all_digits(const uint8_t *text, uint32_t size)
{
	for (uint32_t i = 0; i < size; i++)
		if (text[i] < '0' || text[i] > '9')
			return false;
	return true;
}

// The dial's part of the internal-routing record. Returns whether the
// routing header was added to the user agent's custom headers; an error
// of adding it is returned through err after its note was sent.
bool internal_dial_prepare(struct ua *ua, const uint8_t *target, uint32_t size,
			   int &err)
{
	err = 0;
	sip_core_t *core = internal_route.core;
	if (core == nullptr)
		return false;
	internal_route.generation = core->call.runtime_generation;
	internal_route.call_id = core->call.call_id;
	sip_core_secure_clear(internal_route.net, sizeof(internal_route.net));
	internal_route.net_reason = ROUTE_NOT_INTERNAL;
	internal_route.internal_dial = size <= 6 && all_digits(target, size);
	{
		std::lock_guard<std::mutex> lock(internal_settings_lock);
		internal_route.revision = internal_settings.revision;
	}
	if (core->call.route_used != 0) {
		internal_route.net_reason = ROUTE_CITY_ROUTE;
		return false;
	}
	if (!internal_route.internal_dial)
		return false;
	if (!internal_net_key(ua, internal_route.net,
			      &internal_route.net_reason)) {
		sip_core_secure_clear(internal_route.net,
				      sizeof(internal_route.net));
		return false;
	}
	internal_route.net[sizeof(internal_route.net) - 1] = '\0';
	struct pl name;
	struct pl value;
	pl_set_str(&name, kNetHeader);
	pl_set_str(&value, internal_route.net);
	err = ua_add_custom_hdr(ua, &name, &value);
	if (err != 0) {
		internal_route_note(false, ROUTE_HEADER_ERROR);
		return false;
	}
	return true;
}

void uri_release(char *&uri)
{
	if (uri == nullptr)
		return;
	sip_core_secure_clear(uri, static_cast<uint32_t>(std::strlen(uri)));
	uri = static_cast<char *>(mem_deref(uri));
}

// sip:user@host[:port] for the account, with the port always named.
int request_uri(struct ua *ua, const char *user, char *&uri)
{
	uri = nullptr;
	struct account *acc = ua_account(ua);
	if (acc == nullptr)
		return EINVAL;
	struct pl pl;
	pl_set_str(&pl, user);
	const int err = account_uri_complete_strdup(acc, &uri, &pl);
	if (err != 0) {
		uri_release(uri);
		return err;
	}
	if (uri == nullptr)
		return EIO;
	const struct uri *own = account_luri(acc);
	const uint16_t port = own != nullptr ? own->port : 0;
	if (port != 0 && port != kSipPort)
		return 0;
	// The account's completion names a non-default port itself; the
	// default one is written here so the request URI always carries it.
	const std::string_view text(uri);
	constexpr std::string_view kDefaultPort = ":5060";
	if (port == kSipPort && text.size() > kDefaultPort.size() &&
	    text.substr(text.size() - kDefaultPort.size()) == kDefaultPort)
		return 0;
	char *with_port = nullptr;
	if (re_sdprintf(&with_port, "%s:%u", uri, unsigned{kSipPort}) != 0 ||
	    with_port == nullptr) {
		uri_release(uri);
		return ENOMEM;
	}
	uri_release(uri);
	uri = with_port;
	return 0;
}

} // namespace

int real_call_dial(void *, struct ua *ua, const uint8_t *target,
		   uint32_t target_size, struct call **out_call)
{
	if (out_call != nullptr)
		*out_call = nullptr;
	if (out_call == nullptr || ua == nullptr || target == nullptr ||
	    target_size < 1 || target_size > kDialTargetMax)
		return EINVAL;
	if (sip_core_validate_dial_target(target, target_size) !=
	    SIP_CORE_RESULT_OK)
		return EINVAL;
	uint32_t size = target_size;
	if (target[size - 1] == '#')
		size--;
	if (size == 0 ||
	    sip_core_validate_dial_target(target, size) != SIP_CORE_RESULT_OK)
		return EINVAL;

	// Every inner '#' becomes %23: at most three bytes per symbol.
	char user[kDialTargetMax * 3 + 1];
	size_t at = 0;
	for (uint32_t i = 0; i < size; i++) {
		if (target[i] == '#') {
			std::memcpy(user + at, "%23", 3);
			at += 3;
		}
		else {
			user[at++] = static_cast<char>(target[i]);
		}
	}
	user[at] = '\0';
	char *uri = nullptr;
	int err = request_uri(ua, user, uri);
	sip_core_secure_clear(user, sizeof(user));
	if (err != 0)
		return err;

	const bool header = internal_dial_prepare(ua, target, target_size, err);
	if (err != 0) {
		uri_release(uri);
		return err;
	}
	struct call *call = nullptr;
	err = ua_connect(ua, &call, nullptr, uri, VIDMODE_OFF);
	if (header) {
		struct pl name;
		pl_set_str(&name, kNetHeader);
		(void)ua_rm_custom_hdr(ua, &name);
	}
	uri_release(uri);
	if (err != 0)
		return err;
	*out_call = call;
	const uint64_t instance = call_product_instance_id_v1(call);
	if (instance != 0)
		z003_trace_follow(instance);
	return 0;
}
