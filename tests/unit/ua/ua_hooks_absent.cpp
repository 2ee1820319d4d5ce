// No product hook of the call and user-agent modules is linked.
#include "ua_hooks.hpp"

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
	return false;
}
} // namespace zt::test::uahooks
