// Only the Replaces match hook is linked: a match without the prepare
// hook must be refused.
#include "ua_hooks.hpp"

#include <re.h>
#include <baresip.h>

namespace zt::test::uahooks {
bool hooks_linked()
{
	return false;
}
void admit_all(bool on)
{
	(void)on;
}
bool match_hook_linked()
{
	return true;
}
} // namespace zt::test::uahooks

using zt::test::uahooks::state;

extern "C" struct call *sip_product_replaces_match_v1(const struct list *calls,
						      const struct pl *val)
{
	(void)calls;
	state().match_values.emplace_back(val->p, val->l);
	return state().match_result;
}
