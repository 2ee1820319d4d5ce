// Product hooks of the session test binary.  Each can be switched so that
// it answers as if it were absent: the session module then behaves as it
// does without the feature layer.
#include "sipsess_hooks.hpp"

#include <re.h>

namespace zt::test::sesshooks {

State &state()
{
	static State s;
	return s;
}

void reset()
{
	state() = State{};
}

} // namespace zt::test::sesshooks

using zt::test::sesshooks::state;

namespace {

bool no_body(const struct sip_msg *msg)
{
	return !msg->mb || mbuf_get_left(msg->mb) == 0;
}

} // namespace

// Outbound allow-list: with admit_all, any method and any body-less
// message goes out (the standard forms are checked as usual).
extern "C" bool sip_product_blind_method_v1(const char *method,
					    int method_length)
{
	(void)method;
	(void)method_length;
	return state().admit_all;
}

// Requests of the standard methods and responses with a body keep the
// standard checks; the rest is approved.
extern "C" bool sip_product_blind_validate_v1(const struct sip_msg *msg)
{
	if (!state().admit_all || !msg)
		return false;
	if (!msg->req)
		return no_body(msg);
	for (const char *m : {"INVITE", "ACK", "BYE", "CANCEL"}) {
		if (0 == pl_strcmp(&msg->met, m))
			return false;
	}
	return true;
}

// Inbound filter: with admit_all every well-formed request reaches the stack.
extern "C" bool sip_product_blind_receive_v1(const struct sip_msg *msg)
{
	return state().admit_all && msg != nullptr;
}

extern "C" bool sip_product_blind_refer_v1(struct sip *sip,
					   const struct sip_msg *msg)
{
	(void)sip;
	(void)msg;
	++state().refer_calls;
	return state().refer_consume;
}

extern "C" void sip_product_consult_session_closed_v1(struct sip_dialog *dlg)
{
	state().closed_callids.emplace_back(dlg ? sip_dialog_callid(dlg)
						: "(null)");
}

extern "C" void sip_product_consult_modify_result_v1(void *arg,
						     struct sip_dialog *dlg,
						     int err, uint16_t scode)
{
	(void)dlg;
	state().modify_results.push_back({arg, err, scode});
}
