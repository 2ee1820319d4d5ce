// Every product hook of the call and user-agent modules, switchable and
// recording its arguments.
#include "ua_hooks.hpp"
#include "sipsess_hooks.hpp"

#include <re.h>
#include <baresip.h>

namespace zt::test::uahooks {
bool hooks_linked()
{
	return true;
}
bool match_hook_linked()
{
	return true;
}
void admit_all(bool on)
{
	// The reset comes first so that either setting starts from fresh session-hook state; it also
	// drops whatever else a test had set there.
	sesshooks::reset();
	sesshooks::state().admit_all = on;
}
} // namespace zt::test::uahooks

using zt::test::uahooks::state;
using zt::test::uahooks::trace;

extern "C" struct call *sip_product_replaces_match_v1(const struct list *calls,
						      const struct pl *val)
{
	(void)calls;
	// The value is a pointer and a length into a larger buffer, not a terminated string, so it is
	// copied by length.
	state().match_values.emplace_back(val->p, val->l);
	return state().match_result;
}

extern "C" bool sip_product_replaces_prepare_v1(struct call *call,
						struct call *replaced,
						const struct sip_msg *msg)
{
	(void)call;
	(void)replaced;
	(void)msg;
	++state().prepare_calls;
	return state().prepare_result;
}

extern "C" bool sip_product_replaces_requirement_v1(const struct sip_msg *msg,
						    struct ua *ua)
{
	(void)msg;
	(void)ua;
	++state().requirement_calls;
	return state().requirement_result;
}

extern "C" bool sip_product_blind_audio_allowed_v1(struct call *call)
{
	(void)call;
	++state().audio_allowed_calls;
	return state().audio_allowed;
}

extern "C" void sip_product_media_rtcp_v1(struct call *call)
{
	(void)call;
	++state().rtcp_calls;
	// The name goes into the trace shared with the event recorder, which places this call among
	// the events.
	trace().emplace_back("hook:rtcp");
}

extern "C" void sip_product_consult_answer_v1(struct call *call,
					      const struct sip_msg *msg)
{
	(void)call;
	++state().answer_calls;
	// A missing message is stored as 0, so the list keeps one entry per call and its size matches
	// answer_calls.
	state().answer_scodes.push_back(msg ? msg->scode : 0);
	trace().emplace_back("hook:answer");
}
