// The INVITE gate: every new incoming session passes here before the
// user-agent library sees it. The first step that answers the INVITE
// ends the gate; an INVITE that becomes a call leaves its caller identity
// in the store, and one the library refuses as a second call is answered
// "Busy Here" with the caller handed to the busy notice.
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"

#include <zintaro/sip_core.h>

namespace {

constexpr uint16_t kBusyHere = 486;
constexpr uint32_t kIncomingAllowed = 1u << 0;
constexpr uint32_t kAdmittedCallLimit = 2;

// The call the library created for this request, over all user agents.
struct call *call_of_request(const struct sip_msg *msg)
{
	for (struct le *le = list_head(uag_list()); le != nullptr;
	     le = le->next) {
		struct call *call = ua_find_call_msg(
			static_cast<struct ua *>(le->data), msg);
		if (call != nullptr)
			return call;
	}
	return nullptr;
}

void busy_reply(const struct sip_msg *msg,
		const sip_core_incoming_identity_t &identity)
{
	if (sip_treply(nullptr, uag_sip(), msg, kBusyHere, "Busy Here") != 0)
		return;
	product_busy_incoming_notify(&identity);
}

} // namespace

void product_busy_incoming_notify(const sip_core_incoming_identity_t *id)
{
	if (id != nullptr && id->present != 0 &&
	    product_busy_handler != nullptr)
		product_busy_handler(id, product_busy_argument);
}

void product_identity_conn_handler(const struct sip_msg *msg, void *arg)
{
	if (msg == nullptr)
		return;
	auto **socket = static_cast<struct sipsess_sock **>(arg);
	struct sipsess_sock *sock = socket != nullptr ? *socket : nullptr;
	const bool invite = pl_strcmp(&msg->met, "INVITE") == 0;
	const bool initial = invite && !pl_isset(&msg->to.tag);

	if (invite && sip_msg_hdr(msg, SIP_HDR_REPLACES) != nullptr) {
		product_replaces_receive(msg, sock);
		return;
	}

	struct ua *ua = uag_find_msg(msg);
	const product_account_entry_t *entry =
		ua != nullptr ? product_account_find(ua) : nullptr;
	if (initial && entry != nullptr &&
	    (entry->flags & kIncomingAllowed) == 0) {
		(void)sip_treply(nullptr, uag_sip(), msg, kBusyHere,
				 "Busy Here");
		return;
	}

	if (initial && ua != nullptr && ua_req_check_origin(ua, msg) &&
	    internal_incoming(ua, msg))
		return;

	sip_core_incoming_identity_t identity{};
	if (invite)
		identity_capture(&identity, msg, ua);

	product_incoming_scope_t scope{msg, false};
	product_incoming_scope_t *previous = product_incoming_scope;
	product_incoming_scope = &scope;
	struct config *cfg = conf_config();
	const uint32_t limit = cfg != nullptr ? cfg->call.max_calls : 0;

	const bool waiting = initial && waiting_can_admit(msg, ua);
	if (waiting) {
		if (cfg != nullptr)
			cfg->call.max_calls = kAdmittedCallLimit;
		waiting_admit_begin(ua, identity);
	}

	sipsess_conn_handler(msg, sock);

	if (cfg != nullptr)
		cfg->call.max_calls = limit;
	product_incoming_scope = previous;

	if (waiting)
		waiting_admit_end(msg);

	if (scope.busy) {
		busy_reply(msg, identity);
	}
	else if (identity.present != 0) {
		struct call *call = call_of_request(msg);
		if (call != nullptr)
			(void)product_identities_store(
				call_product_instance_id_v1(call), identity);
	}
	sip_core_secure_clear(&identity, sizeof(identity));
}
