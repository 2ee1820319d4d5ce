// Internal (same-network) routing: the internal-line settings Java
// supplies, the public address learned from the registrar's "received"
// parameter, the same-network key carried in "X-Quorvanex-Net", the
// decision on an incoming internal INVITE and the caller's reroute to the
// city number that a 486 with "X-Quorvanex-Alt" names.
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_operator.hpp"
#include "sip_core_baresip_product.hpp"
#include "sip_core_baresip_trace.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include <openssl/evp.h>

#include "sip_core_internal.h"

std::mutex internal_settings_lock;
internal_settings_t internal_settings;
internal_account_settings_t internal_extra[kProductAccounts - 1];
internal_route_t internal_route;

namespace {

constexpr uint64_t kFreshMs = 60000;
constexpr std::string_view kNetHeader = "X-Quorvanex-Net";
constexpr std::string_view kAltHeader = "X-Quorvanex-Alt";

// The close handler of the calls seen last; a close that reaches
// internal_close after its record was wiped still finds its way on.
sipsess_close_h *last_close_handler = nullptr;

std::string_view view(const struct pl &p)
{
	return p.p != nullptr ? std::string_view(p.p, p.l) : std::string_view();
}

bool all_digits(std::string_view v)
{
	for (char c : v)
		if (c < '0' || c > '9')
			return false;
	return true;
}

bool short_digits(std::string_view v)
{
	return !v.empty() && v.size() <= 6 && all_digits(v);
}

bool flag_valid(int v)
{
	return v == 0 || v == 1;
}

bool extension_valid(const char *t)
{
	const size_t n = std::strlen(t);
	return n <= 6 && all_digits(std::string_view(t, n));
}

bool city_text_valid(const char *t)
{
	const size_t n = std::strlen(t);
	if (n > 16)
		return false;
	if (n == 0)
		return true;
	return (t[0] == '+' || (t[0] >= '0' && t[0] <= '9')) &&
	       all_digits(std::string_view(t + 1, n - 1));
}

bool ipv4_literal(const char *t, uint32_t *out = nullptr)
{
	struct in_addr a {};
	if (t == nullptr || inet_pton(AF_INET, t, &a) != 1)
		return false;
	if (out != nullptr)
		*out = ntohl(a.s_addr);
	return true;
}

bool local_ip_valid(const char *t)
{
	const size_t n = std::strlen(t);
	return n <= 15 && (n == 0 || ipv4_literal(t));
}

void copy_text(char *dst, size_t cap, const char *src)
{
	const size_t n = std::min(std::strlen(src), cap - 1);
	std::memset(dst, 0, cap);
	std::memcpy(dst, src, n);
	dst[n] = '\0';
}

bool account_equal(const internal_account_settings_t &a, bool profile,
		   bool enabled, bool confirmed, const char *extension,
		   const char *city)
{
	return a.profile == profile && a.enabled == enabled &&
	       a.confirmed == confirmed &&
	       std::strcmp(a.extension, extension) == 0 &&
	       std::strcmp(a.city, city) == 0;
}

void account_store(internal_account_settings_t &a, bool profile, bool enabled,
		   bool confirmed, const char *extension, const char *city)
{
	a.profile = profile;
	a.enabled = enabled;
	a.confirmed = confirmed;
	copy_text(a.extension, sizeof(a.extension), extension);
	copy_text(a.city, sizeof(a.city), city);
}

bool account_args_valid(int profile, int enabled, int confirmed,
			const char *extension, const char *city)
{
	return extension != nullptr && city != nullptr && flag_valid(profile) &&
	       flag_valid(enabled) && flag_valid(confirmed) &&
	       extension_valid(extension) && city_text_valid(city);
}

// Account 1 with a network description; the lock is held.
int store_primary(int profile, int enabled, int confirmed,
		  const char *extension, const char *city, const char *local_ip,
		  unsigned prefix, uint64_t network, unsigned net_source)
{
	internal_settings_t &s = internal_settings;
	const bool net_changed = s.network != network ||
				 s.net_source != net_source ||
				 s.prefix != prefix ||
				 std::strcmp(s.local_ip, local_ip) != 0;
	if (!net_changed && account_equal(s.account, profile != 0, enabled != 0,
					  confirmed != 0, extension, city))
		return 0;
	if (net_changed)
		++s.network_revision;
	s.network = network;
	s.net_source = net_source;
	s.prefix = prefix;
	copy_text(s.local_ip, sizeof(s.local_ip), local_ip);
	account_store(s.account, profile != 0, enabled != 0, confirmed != 0,
		      extension, city);
	++s.revision;
	return 0;
}

// The settings of the user agent's account: an extra slot 2..10, else
// account 1; the learned address of the same account.
struct AccountView {
	internal_account_settings_t settings{};
	bool registered_valid = false;
	uint64_t registered_network_revision = 0;
	struct sa registered {};
};

product_account_entry_t *extra_entry(struct ua *ua)
{
	product_account_entry_t *e = ua != nullptr ? product_account_find(ua)
						   : nullptr;
	return e != nullptr && e->id >= 2 && e->id <= kProductAccounts
		       ? e
		       : nullptr;
}

// Call with the lock held.
AccountView account_view(struct ua *ua)
{
	AccountView v;
	if (product_account_entry_t *e = extra_entry(ua)) {
		v.settings = internal_extra[e->id - 2];
		v.registered_valid = e->registered_valid;
		v.registered_network_revision = e->registered_network_revision;
		v.registered = e->registered;
	}
	else {
		v.settings = internal_settings.account;
		v.registered_valid = internal_route.registered_valid;
		v.registered_network_revision =
			internal_route.registered_network_revision;
		v.registered = internal_route.registered;
	}
	return v;
}

const char *source_name(uint32_t source)
{
	switch (source) {
	case 0:
		return "NONE";
	case 1:
		return "WIFI";
	case 2:
		return "MOBILE";
	case 3:
		return "ETHERNET";
	default:
		return "OTHER";
	}
}

// "age=%s net_src=%s" of the primary account's learned address.
void network_state(char *out, size_t size)
{
	uint64_t revision;
	uint32_t source;
	{
		std::lock_guard<std::mutex> lock(internal_settings_lock);
		revision = internal_settings.network_revision;
		source = internal_settings.net_source;
	}
	const internal_route_t &r = internal_route;
	const char *age = "NONE";
	if (r.registered_network_revision != 0 &&
	    r.registered_network_revision != revision)
		age = "STALE";
	else if (r.registered_valid)
		age = product_boottime_ms() - r.registered_ms <= kFreshMs
			      ? "FRESH"
			      : "CURRENT";
	(void)std::snprintf(out, size, "age=%s net_src=%s", age,
			    source_name(source));
}

void send_note(const char *line)
{
	sip_core_baresip_note_send(line);
}

void route_state_note()
{
	char state[64];
	char line[96];
	network_state(state, sizeof(state));
	(void)std::snprintf(line, sizeof(line), "ROUTE_STATE %s", state);
	send_note(line);
}

void route_in_note(bool net, const char *compare, bool on, bool city, bool free,
		   const char *decision, uint32_t reason)
{
	char state[64];
	char line[224];
	network_state(state, sizeof(state));
	(void)std::snprintf(line, sizeof(line),
			    "ROUTE_IN net=%s compare=%s on=%s city=%s free=%s "
			    "decision=%s reason=%s %s",
			    net ? "T" : "N", compare, on ? "T" : "N",
			    city ? "T" : "N", free ? "T" : "N", decision,
			    internal_route_reason_name(reason), state);
	send_note(line);
}

bool public_ipv4(const struct pl &text, struct sa *out)
{
	char buf[16];
	if (text.p == nullptr || text.l == 0 || text.l >= sizeof(buf))
		return false;
	std::memcpy(buf, text.p, text.l);
	buf[text.l] = '\0';
	uint32_t a = 0;
	if (!ipv4_literal(buf, &a))
		return false;
	const uint32_t first = a >> 24;
	if (first < 1 || first > 223)
		return false;
	if (first == 10 || first == 127 || (a >> 16) == 0xa9fe ||
	    (a >> 20) == 0xac1 || (a >> 16) == 0xc0a8)
		return false;
	sa_set_in(out, a, 0);
	return true;
}

// Takes the registrar's "received" address of a 2xx; false without one
// worth learning.
bool received_address(const struct sip_msg *msg, struct sa *out)
{
	struct pl received;
	if (msg_param_decode(&msg->via.params, "received", &received) != 0)
		return false;
	return public_ipv4(received, out);
}

bool is_register(const struct sip_msg *msg)
{
	return pl_strcasecmp(&msg->cseq.met, "REGISTER") == 0;
}

uint64_t request_revision()
{
	std::lock_guard<std::mutex> lock(internal_settings_lock);
	return internal_settings.network != 0
		       ? internal_settings.network_revision
		       : 0;
}

uint32_t account_of_ua(struct ua *ua)
{
	const product_account_entry_t *e =
		ua != nullptr ? product_account_find(ua) : nullptr;
	return e != nullptr && e->id >= 1 && e->id <= kProductAccounts ? e->id
								       : 1;
}

uint64_t settings_revision()
{
	std::lock_guard<std::mutex> lock(internal_settings_lock);
	return internal_settings.revision;
}

uint32_t identity_shape(std::string_view user)
{
	if (user.empty())
		return 0;
	if (all_digits(user))
		return 1;
	bool letter = false;
	for (char c : user) {
		const bool alpha = (c >= 'a' && c <= 'z') ||
				   (c >= 'A' && c <= 'Z');
		if (!alpha && (c < '0' || c > '9'))
			return 3;
		letter = letter || alpha;
	}
	return letter ? 2 : 3;
}

void candidate_from(sip_core_identity_candidate_t &c, const struct uri &uri,
		    const struct pl &display)
{
	std::string_view number;
	if (pl_strcasecmp(&uri.scheme, "sip") == 0 ||
	    pl_strcasecmp(&uri.scheme, "sips") == 0)
		number = view(uri.user);
	else if (pl_strcasecmp(&uri.scheme, "tel") == 0)
		number = view(uri.host);
	else
		return;
	static_assert(sizeof(c.user) == 64 && sizeof(c.display) == 64);
	if (!number.empty() && number.size() <= 64) {
		std::memcpy(c.user, number.data(), number.size());
		c.user_size = static_cast<uint32_t>(number.size());
	}
	const std::string_view d = view(display);
	if (!d.empty() && d.size() <= 64) {
		std::memcpy(c.display, d.data(), d.size());
		c.display_size = static_cast<uint32_t>(d.size());
	}
}

// The single Remote-Party-ID header, decoded; false when there is none,
// more than one, or it does not decode.
bool single_rpid(const struct sip_msg *msg, struct sip_addr *out)
{
	if (sip_msg_xhdr_count(msg, "Remote-Party-ID") != 1)
		return false;
	const struct sip_hdr *h = sip_msg_xhdr(msg, "Remote-Party-ID");
	return h != nullptr && sip_addr_decode(out, &h->val) == 0;
}

} // namespace

void internal_busy_identity(uint32_t account_id, const struct sip_msg *msg,
			    sip_core_incoming_identity_t &id)
{
	id = sip_core_incoming_identity_t{};
	id.present = 1;
	id.reserved = 1;
	id.account_id = account_id;
	const std::string_view user = view(msg->from.uri.user);
	id.from_shape = identity_shape(user);
	id.from_length =
		static_cast<uint32_t>(std::min<size_t>(user.size(), 65535));
	id.from_display = msg->from.dname.l != 0 ? 1 : 0;
	candidate_from(id.candidates[0], msg->from.uri, msg->from.dname);
	if (sip_msg_xhdr_count(msg, "Remote-Party-ID") != 0) {
		id.rpid_present = 1;
		struct sip_addr rpid {};
		if (single_rpid(msg, &rpid))
			candidate_from(id.candidates[2], rpid.uri, rpid.dname);
	}
}

namespace {

// Hands the refused INVITE's caller to the busy handler, marked as
// refused with an alternative route.
void notify_busy(uint32_t account_id, const struct sip_msg *msg)
{
	sip_core_incoming_identity_t id;
	internal_busy_identity(account_id, msg, id);
	product_busy_incoming_notify(&id);
	sip_core_secure_clear(&id, sizeof(id));
}

bool net_header_valid(std::string_view v)
{
	if (v.size() != 27 || v.substr(0, 3) != "v1;")
		return false;
	for (char c : v.substr(3))
		if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
			return false;
	return true;
}

} // namespace

uint64_t product_boottime_ms()
{
	if (tmr_test_clock_active())
		return tmr_jiffies();
	struct timespec ts {};
	if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
		return 0;
	return static_cast<uint64_t>(ts.tv_sec) * 1000u +
	       static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

extern "C" int sip_core_baresip_internal_settings(
	int profile, int enabled, int confirmed, const char *extension,
	const char *city, const char *local_ip, unsigned prefix,
	uint64_t network, unsigned net_source)
{
	if (!account_args_valid(profile, enabled, confirmed, extension, city) ||
	    local_ip == nullptr || !local_ip_valid(local_ip) || prefix > 32 ||
	    net_source > 4)
		return 22;
	if (network != 0 && net_source == 0)
		return 22;
	if (network == 0 &&
	    (local_ip[0] != '\0' || prefix != 0 || net_source != 0))
		return 22;
	std::lock_guard<std::mutex> lock(internal_settings_lock);
	return store_primary(profile, enabled, confirmed, extension, city,
			     local_ip, prefix, network, net_source);
}

extern "C" int sip_core_baresip_internal_settings_account(
	uint32_t account_id, int profile, int enabled, int confirmed,
	const char *extension, const char *city)
{
	if (account_id < 1 || account_id > kProductAccounts ||
	    !account_args_valid(profile, enabled, confirmed, extension, city))
		return 22;
	std::lock_guard<std::mutex> lock(internal_settings_lock);
	if (account_id == 1) {
		const internal_settings_t &s = internal_settings;
		char local_ip[sizeof(s.local_ip)];
		std::memcpy(local_ip, s.local_ip, sizeof(local_ip));
		return store_primary(profile, enabled, confirmed, extension,
				     city, local_ip, s.prefix, s.network,
				     s.net_source);
	}
	internal_account_settings_t &a = internal_extra[account_id - 2];
	if (account_equal(a, profile != 0, enabled != 0, confirmed != 0,
			  extension, city))
		return 0;
	account_store(a, profile != 0, enabled != 0, confirmed != 0, extension,
		      city);
	++internal_settings.revision;
	return 0;
}

bool internal_network_revision(uint64_t *revision)
{
	std::lock_guard<std::mutex> lock(internal_settings_lock);
	if (revision != nullptr)
		*revision = internal_settings.network_revision;
	return internal_settings.network != 0;
}

bool internal_enabled_for(uint32_t account_id)
{
	std::lock_guard<std::mutex> lock(internal_settings_lock);
	const internal_account_settings_t &a =
		account_id >= 2 && account_id <= kProductAccounts
			? internal_extra[account_id - 2]
			: internal_settings.account;
	return a.profile && a.enabled;
}

bool internal_profile_for(uint32_t account_id)
{
	std::lock_guard<std::mutex> lock(internal_settings_lock);
	if (account_id >= 2 && account_id <= kProductAccounts)
		return internal_extra[account_id - 2].profile;
	return internal_settings.account.profile;
}

bool internal_profile_any()
{
	std::lock_guard<std::mutex> lock(internal_settings_lock);
	bool any = internal_settings.account.profile;
	for (const internal_account_settings_t &a : internal_extra)
		any = any || a.profile;
	return any;
}

// Both are string literals, so their views end in a terminating zero.
const char *internal_registrar_name()
{
	return operator_settings::kRegistrarHost.data();
}

const char *internal_registrar_address()
{
	return operator_settings::kRegistrarAddress.data();
}

bool internal_net_key(struct ua *ua, char net[28],
		      internal_route_reason *reason)
{
	internal_route_reason why = ROUTE_ACCOUNT;
	bool built = false;
	if (net != nullptr)
		std::memset(net, 0, 28);
	if (ua != nullptr && net != nullptr) {
		AccountView v;
		char local_ip[16];
		uint32_t prefix;
		bool usable;
		{
			std::lock_guard<std::mutex> lock(
				internal_settings_lock);
			v = account_view(ua);
			std::memcpy(local_ip, internal_settings.local_ip,
				    sizeof(local_ip));
			prefix = internal_settings.prefix;
			usable = internal_settings.network != 0 &&
				 v.registered_valid &&
				 v.registered_network_revision ==
					 internal_settings.network_revision;
		}
		uint32_t local = 0;
		const struct account *acc = ua_account(ua);
		const struct uri *luri = acc != nullptr ? account_luri(acc)
							: nullptr;
		std::string_view host = luri != nullptr ? view(luri->host)
							: std::string_view();
		if (!v.settings.profile)
			why = ROUTE_CUSTOM;
		else if (!v.settings.enabled)
			why = ROUTE_OFF;
		else if (!usable || sa_af(&v.registered) != AF_INET)
			why = ROUTE_NO_PUBLIC_IP;
		else if (prefix == 0 || !ipv4_literal(local_ip, &local))
			why = ROUTE_NO_SUBNET;
		else if (!host.empty() && host.size() <= 253) {
			using namespace operator_settings;
			if (host.size() == kRegistrarHost.size() &&
			    strncasecmp(host.data(), kRegistrarHost.data(),
					host.size()) == 0)
				host = kRegistrarAddress;
			const uint32_t mask =
				prefix >= 32 ? 0xffffffffu
					     : ~(0xffffffffu >> prefix);
			char text[352];
			const int n = std::snprintf(
				text, sizeof(text), "%.*s|%.*s|%08x|%08x/%u",
				static_cast<int>(kNetKeyLabel.size()),
				kNetKeyLabel.data(),
				static_cast<int>(host.size()), host.data(),
				sa_in(&v.registered), local & mask, prefix);
			unsigned char digest[EVP_MAX_MD_SIZE];
			unsigned int digest_size = 0;
			if (n > 0 && static_cast<size_t>(n) < sizeof(text) &&
			    EVP_Digest(text, static_cast<size_t>(n), digest,
				       &digest_size, EVP_sha256(),
				       nullptr) == 1 &&
			    digest_size >= 12) {
				net[0] = 'v';
				net[1] = '1';
				net[2] = ';';
				for (size_t i = 0; i < 12; ++i)
					(void)std::snprintf(net + 3 + 2 * i, 3,
							    "%02x", digest[i]);
				why = ROUTE_ADDED;
				built = true;
			}
			sip_core_secure_clear(text, sizeof(text));
			sip_core_secure_clear(digest, sizeof(digest));
		}
		sip_core_secure_clear(local_ip, sizeof(local_ip));
		sip_core_secure_clear(&v, sizeof(v));
	}
	if (reason != nullptr)
		*reason = why;
	return built;
}

void internal_route_note(bool header_added, internal_route_reason reason)
{
	char state[64];
	char line[128];
	network_state(state, sizeof(state));
	(void)std::snprintf(line, sizeof(line), "ROUTE_OUT net=%s reason=%s %s",
			    header_added ? "T" : "N",
			    internal_route_reason_name(reason), state);
	send_note(line);
}

internal_route_reason internal_route_out_reason(bool header_added,
						uint32_t account_id)
{
	if (header_added)
		return ROUTE_ADDED;
	if (internal_route.core == nullptr)
		return ROUTE_NO_CORE;
	std::lock_guard<std::mutex> lock(internal_settings_lock);
	const internal_account_settings_t &a =
		account_id >= 2 && account_id <= kProductAccounts
			? internal_extra[account_id - 2]
			: internal_settings.account;
	if (!a.profile)
		return ROUTE_CUSTOM;
	if (!a.enabled)
		return ROUTE_OFF;
	return internal_route.net_reason;
}

bool internal_incoming(struct ua *ua, const struct sip_msg *msg)
{
	if (ua == nullptr || msg == nullptr)
		return false;
	const uint32_t calls = uag_call_count();
	const bool free = calls == 0;

	const uint32_t headers = sip_msg_xhdr_count(msg, kNetHeader.data());
	const struct sip_hdr *h = sip_msg_xhdr(msg, kNetHeader.data());
	const bool present = headers != 0;
	const bool valid = headers == 1 && h != nullptr &&
			   net_header_valid(view(h->val));

	const uint32_t account_id = account_of_ua(ua);
	internal_account_settings_t s;
	{
		std::lock_guard<std::mutex> lock(internal_settings_lock);
		s = account_id >= 2 ? internal_extra[account_id - 2]
				    : internal_settings.account;
	}
	const bool city = s.confirmed && sip_core_city_number_valid(s.city);
	char own[28];
	internal_route_reason own_reason = ROUTE_ACCOUNT;
	const bool has_own = internal_net_key(ua, own, &own_reason);

	const char *compare;
	if (!present)
		compare = "BRAK_NET";
	else if (!valid)
		compare = "NIEPRAWIDLOWY";
	else if (!has_own)
		compare = "BRAK_WLASNEGO";
	else
		compare = view(h->val) == std::string_view(own, 27) ? "ROWNE"
								    : "ROZNE";
	const bool equal = std::strcmp(compare, "ROWNE") == 0;

	const std::string_view to_user = view(msg->to.uri.user);
	const std::string_view from_user = view(msg->from.uri.user);
	struct sip_addr rpid {};
	const bool has_rpid = single_rpid(msg, &rpid);
	const std::string_view rpid_user = has_rpid ? view(rpid.uri.user)
						    : std::string_view();
	auto city_user = [](std::string_view u) {
		char b[20];
		if (u.empty() || u.size() >= sizeof(b))
			return false;
		std::memcpy(b, u.data(), u.size());
		b[u.size()] = '\0';
		return sip_core_city_number_valid(b) != 0;
	};

	int reason = -1;
	if (!present)
		reason = calls != 0 ? ROUTE_BUSY : ROUTE_NO_NET;
	else if (!valid)
		reason = calls != 0 ? ROUTE_BUSY : ROUTE_INVALID_NET;
	else if (calls != 0)
		reason = ROUTE_BUSY;
	else if (!s.profile)
		reason = ROUTE_CUSTOM;
	else if (!s.enabled)
		reason = ROUTE_OFF;
	else if (!s.confirmed)
		reason = ROUTE_UNCONFIRMED;
	else if (!city)
		reason = ROUTE_INVALID_CITY;
	else if (!extension_valid(s.extension) || s.extension[0] == '\0' ||
		 to_user != std::string_view(s.extension))
		reason = ROUTE_TARGET;
	else if (!has_own)
		reason = own_reason;
	else if (equal)
		reason = ROUTE_SAME_NET;
	else if (from_user.size() > 64)
		reason = ROUTE_IDENTITY;
	else if (city_user(from_user) || (has_rpid && city_user(rpid_user)))
		reason = ROUTE_CITY_ORIGIN;
	else if (!short_digits(from_user) &&
		 !(has_rpid && short_digits(rpid_user)))
		reason = ROUTE_NOT_INTERNAL;
	sip_core_secure_clear(own, sizeof(own));

	if (reason >= 0) {
		route_in_note(present, compare, s.enabled, city, free,
			      calls != 0 ? "BUSY" : "RING",
			      static_cast<uint32_t>(reason));
		sip_core_secure_clear(&s, sizeof(s));
		return false;
	}

	const int err = sip_replyf(uag_sip(), msg, 486, "Busy Here",
				   "X-Quorvanex-Alt: v1;%s\r\n"
				   "Content-Length: 0\r\n\r\n",
				   s.city);
	sip_core_secure_clear(&s, sizeof(s));
	if (err != 0) {
		route_in_note(true, "ROZNE", true, true, true, "ERROR",
			      ROUTE_REPLY_ERROR);
		return true;
	}
	route_in_note(true, "ROZNE", true, true, true, "486_ALT",
		      ROUTE_REDIRECT);
	notify_busy(account_id, msg);
	return true;
}

void internal_close(int err, const struct sip_msg *msg, void *arg)
{
	internal_route_t &r = internal_route;
	auto *call = static_cast<struct call *>(arg);
	sipsess_close_h *handler = r.close_handler;
	if (handler != nullptr)
		last_close_handler = handler;
	const bool ours = handler != nullptr && arg != nullptr &&
			  arg == r.close_argument && r.instance != 0 &&
			  call_product_instance_id_v1(call) == r.instance;
	if (arg == r.close_argument) {
		r.close_handler = nullptr;
		r.close_argument = nullptr;
	}
	if (ours && r.core != nullptr && err == 0 && msg != nullptr &&
	    msg->scode == 486 && pl_strcasecmp(&msg->cseq.met, "INVITE") == 0 &&
	    r.internal_dial && r.net[0] != '\0' &&
	    internal_enabled_for(account_of_ua(call_get_ua(call))) &&
	    sip_msg_xhdr_count(msg, kAltHeader.data()) == 1) {
		const struct sip_hdr *alt =
			sip_msg_xhdr(msg, kAltHeader.data());
		const std::string_view v = alt != nullptr ? view(alt->val)
							  : std::string_view();
		char city[20] = {0};
		if (v.size() >= 4 && v.size() <= 19 &&
		    v.substr(0, 3) == "v1;" &&
		    settings_revision() == r.revision) {
			std::memcpy(city, v.data() + 3, v.size() - 3);
			if (sip_core_city_number_valid(city) &&
			    sip_core_call_route_prepare(r.core, r.generation,
							r.call_id, 0) ==
				    SIP_CORE_RESULT_OK)
				copy_text(r.next_city, sizeof(r.next_city),
					  city);
		}
		sip_core_secure_clear(city, sizeof(city));
	}
	// Never swallow a close: the call module must always hear of it.
	if (handler == nullptr)
		handler = last_close_handler;
	if (handler != nullptr)
		handler(err, msg, arg);
}

void internal_route_reset()
{
	internal_route_t &r = internal_route;
	// A session that still has internal_close in front of its own
	// handler must reach that handler after the wipe too.
	if (r.close_handler != nullptr)
		last_close_handler = r.close_handler;
	sip_core_secure_clear(r.net, sizeof(r.net));
	sip_core_secure_clear(r.next_city, sizeof(r.next_city));
	sip_core_secure_clear(r.register_id, sizeof(r.register_id));
	sip_core_secure_clear(r.branch, sizeof(r.branch));
	struct tmr timer = r.timer;
	sip_core_secure_clear(&r, sizeof(r));
	r.timer = timer;
	sa_init(&r.pending, AF_UNSPEC);
	sa_init(&r.registered, AF_UNSPEC);
	r.net_reason = ROUTE_NOT_INTERNAL;
	for (auto &e : product_accounts) {
		e.registered_valid = false;
		e.pending_valid = false;
		e.request_network_revision = 0;
		e.registered_network_revision = 0;
		sa_init(&e.registered, AF_UNSPEC);
		sa_init(&e.pending, AF_UNSPEC);
	}
	std::lock_guard<std::mutex> lock(internal_settings_lock);
	internal_settings.manual_generation = 0;
	internal_settings.manual_call_id = 0;
	sip_core_secure_clear(internal_settings.manual_city,
			      sizeof(internal_settings.manual_city));
}

void internal_route_tick_step(sip_core_t *core)
{
	if (core == nullptr)
		return;
	internal_route_t &r = internal_route;
	uint64_t network_revision;
	uint64_t revision;
	internal_account_settings_t s;
	const sip_core_call_storage_t &c = core->call;
	{
		std::lock_guard<std::mutex> lock(internal_settings_lock);
		// Manual reroutes are never requested in this system.
		internal_settings.manual_generation = 0;
		internal_settings.manual_call_id = 0;
		network_revision = internal_settings.network_revision;
		revision = internal_settings.revision;
		s = c.account_id >= 2 && c.account_id <= kProductAccounts
			    ? internal_extra[c.account_id - 2]
			    : internal_settings.account;
	}
	if (network_revision != r.noted_network_revision) {
		r.noted_network_revision = network_revision;
		route_state_note();
	}
	if (c.route_pending == 0)
		return;
	const bool holds = s.profile && s.enabled && revision == r.revision &&
			   core->state == SIP_CORE_STATE_RUNNING &&
			   c.runtime_generation == r.generation &&
			   c.call_id == r.call_id;
	if (holds && c.state != SIP_CORE_CALL_STATE_ENDED &&
	    c.state != SIP_CORE_CALL_STATE_FAILED)
		return;
	if (!holds ||
	    sip_core_call_route_continue(core, c.runtime_generation, c.call_id,
					 r.next_city) != SIP_CORE_RESULT_OK)
		sip_core_call_route_cancel(core, c.runtime_generation,
					   c.call_id);
	sip_core_secure_clear(r.next_city, sizeof(r.next_city));
}

void internal_register_learn(bool outgoing, const struct sip_msg *msg)
{
	if (msg == nullptr || !is_register(msg))
		return;
	internal_route_t &r = internal_route;
	const std::string_view id = view(msg->callid);
	const std::string_view branch = view(msg->via.branch);
	if (outgoing && msg->req) {
		r.pending_valid = false;
		if (id.empty() || id.size() > sizeof(r.register_id) ||
		    branch.empty() || branch.size() > sizeof(r.branch))
			return;
		const bool again =
			msg->cseq.num == r.cseq &&
			id == std::string_view(r.register_id,
					       r.register_id_size) &&
			branch == std::string_view(r.branch, r.branch_size);
		if (!again)
			r.request_network_revision = request_revision();
		std::memset(r.register_id, 0, sizeof(r.register_id));
		std::memset(r.branch, 0, sizeof(r.branch));
		std::memcpy(r.register_id, id.data(), id.size());
		std::memcpy(r.branch, branch.data(), branch.size());
		r.register_id_size = id.size();
		r.branch_size = branch.size();
		r.cseq = msg->cseq.num;
		return;
	}
	if (outgoing || msg->req || msg->scode < 200 || msg->scode > 299 ||
	    r.register_id_size == 0 || msg->cseq.num != r.cseq ||
	    id != std::string_view(r.register_id, r.register_id_size) ||
	    branch != std::string_view(r.branch, r.branch_size))
		return;
	r.pending_valid = false;
	if (received_address(msg, &r.pending))
		r.pending_valid = true;
}

void internal_extra_register_learn(product_account_entry_t &e, bool outgoing,
				   const struct sip_msg *msg)
{
	if (msg == nullptr || !is_register(msg))
		return;
	if (outgoing && msg->req) {
		e.pending_valid = false;
		e.request_network_revision = request_revision();
		return;
	}
	if (outgoing || msg->req || msg->scode < 200 || msg->scode > 299)
		return;
	e.pending_valid = false;
	if (received_address(msg, &e.pending))
		e.pending_valid = true;
}

void internal_registration_event(enum bevent_ev ev)
{
	internal_route_t &r = internal_route;
	if (ev == BEVENT_REGISTER_OK) {
		uint64_t revision = 0;
		const bool network = internal_network_revision(&revision);
		r.registered_valid = r.pending_valid && network &&
				     r.request_network_revision == revision;
		r.registered_network_revision = r.request_network_revision;
		r.registered_ms = product_boottime_ms();
		if (r.registered_valid)
			r.registered = r.pending;
		r.pending_valid = false;
		route_state_note();
	}
	else if (ev == BEVENT_REGISTER_FAIL || ev == BEVENT_UNREGISTERING) {
		r.registered_valid = false;
		r.pending_valid = false;
		route_state_note();
	}
}
