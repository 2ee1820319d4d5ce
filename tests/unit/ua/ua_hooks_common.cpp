// The parts of the hook state every user-agent test binary has: the
// state itself and the session-connect interposer, which supplies the
// test's session socket (the group opens none) and records arguments.
#include "ua_hooks.hpp"

#include <cstdarg>

#include <re.h>

#include "sipsess_connect_wrap.hpp"

namespace zt::test::uahooks {

State &state()
{
	static State s;
	return s;
}

std::vector<std::string> &trace()
{
	static std::vector<std::string> t;
	return t;
}

void reset()
{
	state() = State{};
	trace().clear();
}

} // namespace zt::test::uahooks

using zt::test::uahooks::state;

// Like the product's interposer, the call module's header lines are not
// passed on.
extern "C" int __wrap_sipsess_connect(ZT_SIPSESS_CONNECT_PARAMS)
{
	auto &s = state();
	++s.connect_calls;
	s.connect_sock_was_null = sock == nullptr;
	s.connect_aref = aref;
	s.connect_refer_handler = referh != nullptr;
	s.connect_callid = callid ? callid : "";
	s.connect_to = to_uri ? to_uri : "";
	(void)fmt;

	return ZT_SIPSESS_CONNECT_FORWARD(s.connect_sock);
}

// Doubles of the call owner's two functions (the owner is not linked
// yet): the root is issued and released as the test arranges.
namespace zt::test::uahooks {
int owner_begin_result = 0;
int owner_release_result = 0;
int owner_release_calls = 0;
} // namespace zt::test::uahooks

extern "C" int sip_product_call_tx_owner_begin_v1(
	struct sip *sip, uint64_t attempt_serial, uint64_t dialog_serial,
	uint64_t call_instance_id,
	struct sip_product_call_tx_capability_v1 *capability)
{
	(void)sip;
	(void)dialog_serial;
	if (zt::test::uahooks::owner_begin_result)
		return zt::test::uahooks::owner_begin_result;
	capability->private_words[0] = attempt_serial;
	capability->private_words[1] = call_instance_id;
	return 0;
}

extern "C" int sip_product_call_tx_capability_release_v1(
	struct sip *sip, struct sip_product_call_tx_capability_v1 *capability)
{
	(void)sip;
	++zt::test::uahooks::owner_release_calls;
	if (zt::test::uahooks::owner_release_result)
		return zt::test::uahooks::owner_release_result;
	capability->private_words[0] = 0;
	return 0;
}

// ua_init refuses a stack whose server switch is not 1; tests flip it.
namespace zt::test::uahooks {
int uas_disabled_override = -1;
}

extern "C" uint32_t __real_sip_product_uas_disabled_v1(void);
extern "C" uint32_t __wrap_sip_product_uas_disabled_v1(void)
{
	if (zt::test::uahooks::uas_disabled_override >= 0)
		return (uint32_t)zt::test::uahooks::uas_disabled_override;
	return __real_sip_product_uas_disabled_v1();
}
