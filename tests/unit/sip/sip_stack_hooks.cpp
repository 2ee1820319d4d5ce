/*
 * Stands in for the product's decisions in the stack tests: each C function answers from its
 * arguments and leaves a trace in one shared record that tests read through calls(). That record
 * lives as long as the process, so reset() has to run before a test that expects counts from zero.
 */
#include "sip_stack_hooks.hpp"

#include <cstring>

#include <re.h>

namespace zt::test::hooks {

Calls &calls()
{
	static Calls c;
	return c;
}

void reset()
{
	calls() = Calls{};
}

} // namespace zt::test::hooks

using zt::test::hooks::calls;

extern "C" bool sip_product_blind_method_v1(const char *method,
					    int method_length)
{
	++calls().method;
	if (!method || method_length < 0)
		return false;
	const std::string m(method, static_cast<size_t>(method_length));
	return m == "OPTIONS" || m == "REFER" || m == "NOTIFY";
}

extern "C" bool sip_product_blind_validate_v1(const struct sip_msg *msg)
{
	++calls().validate;
	return msg && sip_msg_xhdr(msg, "X-Approve") != nullptr;
}

extern "C" bool sip_product_blind_receive_v1(const struct sip_msg *msg)
{
	// A null message leaves no trace here, as there is no Call-ID to store; the other three hooks
	// count such a call.
	if (!msg)
		return false;
	calls().receive.emplace_back(msg->callid.p, msg->callid.l);
	return sip_msg_xhdr(msg, "X-Claim") != nullptr;
}

extern "C" bool sipsess_product_reinvite_match_v1(struct sip *sip,
						  sip_msg_h *msgh, void *arg,
						  const struct sip_msg *msg)
{
	(void)sip;
	(void)msgh;
	(void)arg;
	++calls().reinvite;
	return msg && 0 == pl_strcmp(&msg->to.tag, "live");
}
