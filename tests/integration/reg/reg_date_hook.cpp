// The registration Date hook, recording its arguments and its place
// among the events.
#include "reg_hooks.hpp"
#include "ua_hooks.hpp"

#include <re.h>
#include <baresip.h>

namespace zt::test::reghooks {
bool date_hook_linked()
{
	return true;
}
std::vector<DateCall> &date_calls()
{
	// The list outlives each test, so the fixture's SetUp clears it before counting calls.
	static std::vector<DateCall> calls;
	return calls;
}
} // namespace zt::test::reghooks

extern "C" void sip_product_registration_date_v1(struct ua *ua,
						 const struct sip_msg *msg)
{
	zt::test::reghooks::DateCall c;
	c.ua = ua;
	c.scode = msg->scode;
	// The pointer and length pair is not null-terminated; assign copies it, so the record outlives
	// the message.
	c.cseq_method.assign(msg->cseq.met.p, msg->cseq.met.l);
	const struct sip_hdr *date = sip_msg_hdr(msg, SIP_HDR_DATE);
	// Without a Date header the call is still recorded, with an empty date.
	if (date)
		c.date.assign(date->val.p, date->val.l);
	c.contacts = sip_msg_hdr_count(msg, SIP_HDR_CONTACT);
	zt::test::reghooks::date_calls().push_back(c);
	// ThroughDigestChallenge looks for this entry ahead of "event:REGISTER_OK" in the shared
	// trace.
	zt::test::uahooks::trace().emplace_back("hook:date");
}
