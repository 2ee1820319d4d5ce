// Caller identity of incoming INVITEs: the capture rules, the dialled
// number of the To header, the store of identities of live calls, the
// busy-notice handler and the per-account display names of outgoing
// INVITEs. Everything but the display-name setter runs on the worker.
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"

#include <cerrno>
#include <cstring>

#include <zintaro/sip_core.h>

char product_display_name[kProductAccounts][kProductDisplayNameSize];
std::mutex product_display_name_lock;

product_identity_entry_t product_identities[kProductIdentities];
sip_core_baresip_busy_incoming_h product_busy_handler = nullptr;
void *product_busy_argument = nullptr;

namespace {

constexpr uint32_t kCandidateMax = 64;
constexpr uint32_t kFromLengthMax = 65535;
constexpr size_t kDdiTextMax = 512;
constexpr size_t kDdiNumberMax = 40;
constexpr size_t kDdiDigits = 9;

enum : uint32_t {
	kPrivacyUnknown = 0,
	kPrivacyNone = 1,
	kPrivacyWithheld = 2,
};

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

bool is_letter(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

bool scheme_is(const struct pl *scheme, const char *name)
{
	return pl_strcasecmp(scheme, name) == 0;
}

// 0 empty, 1 digits only, 2 letters and digits with a letter, 3 other.
uint32_t identity_shape(const struct pl *user)
{
	if (user->l == 0)
		return 0;
	bool letter = false;
	for (size_t i = 0; i < user->l; i++) {
		const char c = user->p[i];
		if (is_letter(c))
			letter = true;
		else if (!is_digit(c))
			return 3;
	}
	return letter ? 2 : 1;
}

bool fits(const struct pl *pl)
{
	return pl->p != nullptr && pl->l >= 1 && pl->l <= kCandidateMax;
}

// The number of a sip, sips or tel URI: the user, or a tel URI's host.
bool uri_number(const struct uri *uri, struct pl *number)
{
	if (scheme_is(&uri->scheme, "sip") || scheme_is(&uri->scheme, "sips")) {
		*number = uri->user;
		return true;
	}
	if (scheme_is(&uri->scheme, "tel")) {
		*number = uri->host;
		return true;
	}
	return false;
}

// A part that does not fit is left out, never cut. The display name goes
// as received, quotes and escapes included: Java alone decodes it, and
// only the whole text tells a quoted name from a plain one.
void identity_from_uri(sip_core_identity_candidate_t &candidate,
		       const struct uri *uri, const struct pl *display)
{
	struct pl number = PL_INIT;
	if (!uri_number(uri, &number))
		return;
	if (fits(&number)) {
		std::memcpy(candidate.user, number.p, number.l);
		candidate.user_size = static_cast<uint32_t>(number.l);
	}
	if (fits(display)) {
		std::memcpy(candidate.display, display->p, display->l);
		candidate.display_size = static_cast<uint32_t>(display->l);
	}
}

struct HeaderVisit {
	sip_core_incoming_identity_t *identity;
	bool rpid;
	bool filled;
};

bool identity_privacy_header(const struct sip_hdr *hdr, const struct sip_msg *,
			     void *arg)
{
	auto *identity = static_cast<sip_core_incoming_identity_t *>(arg);
	struct pl value = hdr->val;
	while (value.l > 0 && is_blank(value.p[0])) {
		value.p++;
		value.l--;
	}
	while (value.l > 0 && is_blank(value.p[value.l - 1]))
		value.l--;
	if (identity->privacy != kPrivacyWithheld)
		identity->privacy = pl_strcasecmp(&value, "none") == 0
					    ? kPrivacyNone
					    : kPrivacyWithheld;
	return false;
}

bool identity_address_header(const struct sip_hdr *hdr, const struct sip_msg *,
			     void *arg)
{
	auto *visit = static_cast<HeaderVisit *>(arg);
	sip_core_incoming_identity_t &identity = *visit->identity;
	if (visit->rpid)
		identity.rpid_present = 1;
	else
		identity.pai_present = 1;

	struct sip_addr addr;
	if (sip_addr_decode(&addr, &hdr->val) != 0)
		return false;
	if (!visit->filled) {
		visit->filled = true;
		identity_from_uri(identity.candidates[visit->rpid ? 2 : 1],
				  &addr.uri, &addr.dname);
	}
	if (pl_strcasecmp(&addr.uri.user, "anonymous") == 0)
		identity.privacy = kPrivacyWithheld;
	struct pl privacy = PL_INIT;
	if (visit->rpid &&
	    msg_param_decode(&addr.params, "privacy", &privacy) == 0 &&
	    pl_strcasecmp(&privacy, "off") != 0 &&
	    pl_strcasecmp(&privacy, "none") != 0)
		identity.privacy = kPrivacyWithheld;
	return false;
}

// The user of the account's own URI, the login the To number is checked
// against.
struct pl account_login(struct ua *ua)
{
	struct account *acc = ua != nullptr ? ua_account(ua) : nullptr;
	const struct uri *luri = acc != nullptr ? account_luri(acc) : nullptr;
	return luri != nullptr ? luri->user : pl_null;
}

// The dialled number's value plus 1, or 0; `symbols` holds the kept
// symbols (at most 40) for the caller to wipe.
uint32_t ddi_value(const struct pl &number, char *symbols)
{
	size_t n = 0;
	for (size_t i = 0; i < number.l; i++) {
		const char c = number.p[i];
		if (is_blank(c))
			continue;
		if (c != '+' && !is_digit(c))
			return 0;
		symbols[n++] = c;
	}

	size_t prefix = 0;
	if (n == kDdiDigits)
		prefix = 0;
	else if (n == 11 && std::memcmp(symbols, "48", 2) == 0)
		prefix = 2;
	else if (n == 12 && std::memcmp(symbols, "+48", 3) == 0)
		prefix = 3;
	else if (n == 13 && std::memcmp(symbols, "0048", 4) == 0)
		prefix = 4;
	else
		return 0;

	uint32_t value = 0;
	for (size_t i = prefix; i < n; i++) {
		if (!is_digit(symbols[i]))
			return 0;
		value = value * 10 + static_cast<uint32_t>(symbols[i] - '0');
	}
	return value + 1;
}

} // namespace

// --- Capture ---------------------------------------------------------------

void identity_capture(sip_core_incoming_identity_t *identity,
		      const struct sip_msg *msg, struct ua *ua)
{
	if (identity == nullptr)
		return;
	sip_core_secure_clear(identity, sizeof(*identity));
	if (msg == nullptr)
		return;
	identity->present = 1;
	const product_account_entry_t *entry =
		ua != nullptr ? product_account_find(ua) : nullptr;
	identity->account_id = entry != nullptr ? entry->id : 1;
	if (ua != nullptr && internal_profile_for(identity->account_id)) {
		const struct pl login = account_login(ua);
		identity->ddi_number = sip_core_baresip_ddi_to(
			msg->to.val.p, msg->to.val.l, login.p, login.l, 1);
	}

	const struct pl &user = msg->from.uri.user;
	identity->from_shape = identity_shape(&user);
	identity->from_length = user.l > kFromLengthMax
					? kFromLengthMax
					: static_cast<uint32_t>(user.l);
	identity->from_display = msg->from.dname.l > 0 ? 1 : 0;
	identity_from_uri(identity->candidates[0], &msg->from.uri,
			  &msg->from.dname);

	HeaderVisit pai{identity, false, false};
	(void)sip_msg_hdr_apply(msg, true, SIP_HDR_P_ASSERTED_IDENTITY,
				identity_address_header, &pai);
	HeaderVisit rpid{identity, true, false};
	(void)sip_msg_xhdr_apply(msg, true, "Remote-Party-ID",
				 identity_address_header, &rpid);
	(void)sip_msg_hdr_apply(msg, true, SIP_HDR_PRIVACY,
				identity_privacy_header, identity);
}

// --- Store -----------------------------------------------------------------

bool product_identities_store(uint64_t call_instance_id,
			      const sip_core_incoming_identity_t &identity)
{
	if (call_instance_id == 0)
		return false;
	for (auto &e : product_identities) {
		if (e.instance == 0 || e.instance == call_instance_id) {
			e.instance = call_instance_id;
			e.identity = identity;
			return true;
		}
	}
	return false;
}

void product_identities_forget(uint64_t call_instance_id)
{
	if (call_instance_id == 0)
		return;
	for (auto &e : product_identities)
		if (e.instance == call_instance_id)
			sip_core_secure_clear(&e, sizeof(e));
}

void product_identities_wipe()
{
	sip_core_secure_clear(product_identities, sizeof(product_identities));
}

extern "C" int sip_core_baresip_read_identity(const struct call *call,
					      sip_core_incoming_identity_t *out)
{
	if (out == nullptr)
		return -1;
	sip_core_secure_clear(out, sizeof(*out));
	const uint64_t instance =
		call != nullptr ? call_product_instance_id_v1(call) : 0;
	if (instance == 0)
		return -1;
	for (const auto &e : product_identities) {
		if (e.instance == instance) {
			*out = e.identity;
			return 0;
		}
	}
	return -1;
}

extern "C" void sip_core_baresip_set_busy_incoming_handler(
	sip_core_baresip_busy_incoming_h handler, void *argument)
{
	product_busy_handler = handler;
	product_busy_argument = handler != nullptr ? argument : nullptr;
}

// --- Dialled number ----------------------------------------------------------

extern "C" uint32_t sip_core_baresip_ddi_to(const char *to, size_t to_size,
					    const char *login,
					    size_t login_size, uint32_t profile)
{
	if (profile != 1 || to == nullptr || to_size < 1 ||
	    to_size > kDdiTextMax)
		return 0;
	const struct pl text = {to, to_size};
	struct sip_addr addr;
	if (sip_addr_decode(&addr, &text) != 0)
		return 0;

	struct pl number = PL_INIT;
	if (scheme_is(&addr.uri.scheme, "sip") ||
	    scheme_is(&addr.uri.scheme, "sips"))
		number = addr.uri.user;
	else if (scheme_is(&addr.uri.scheme, "tel") && addr.uri.user.l == 0)
		number = addr.uri.host;
	else
		return 0;
	if (number.p == nullptr || number.l < 1 || number.l > kDdiNumberMax)
		return 0;
	// Addressed to the account itself: no dialled extension.
	if (login != nullptr && login_size == number.l &&
	    std::memcmp(login, number.p, number.l) == 0)
		return 0;

	char symbols[kDdiNumberMax];
	const uint32_t value = ddi_value(number, symbols);
	sip_core_secure_clear(symbols, sizeof(symbols));
	return value;
}

// --- Display names -----------------------------------------------------------

extern "C" int sip_core_baresip_set_display_name_account(uint32_t account_id,
							 const uint8_t *name,
							 uint32_t size)
{
	if (account_id < 1 || account_id > kProductAccounts ||
	    name == nullptr || size > kProductDisplayNameSize - 1)
		return EINVAL;
	for (size_t i = 0; i < size; i++) {
		const uint8_t c = name[i];
		if (c < 0x20 || c == 0x7F || c == '"' || c == '\\')
			return EINVAL;
	}
	const std::lock_guard<std::mutex> hold(product_display_name_lock);
	char *entry = product_display_name[account_id - 1];
	sip_core_secure_clear(entry, kProductDisplayNameSize);
	std::memcpy(entry, name, size);
	return 0;
}
