// No registration Date hook is linked.
#include "reg_hooks.hpp"

namespace zt::test::reghooks {
bool date_hook_linked()
{
	return false;
}
std::vector<DateCall> &date_calls()
{
	static std::vector<DateCall> calls;
	return calls;
}
} // namespace zt::test::reghooks
