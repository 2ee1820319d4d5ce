// Single failures of calls the product layer makes into the system and the
// user-agent library, for the binaries linked with their wrappers
// (failing_calls.cpp): each armed failure hits the next such call made on
// the arming thread, once; every other call goes through unchanged.
#pragma once

#include <cstddef>

namespace zt::test {

// The next anonymous memory mapping fails as out of memory.
void fail_next_mapping();

// Where the next anonymous memory mapping went (address and length), once
// it is made; it is made as usual.
struct Mapping {
	void *addr = nullptr;
	size_t length = 0;
};
void watch_next_mapping(Mapping *where);

// The next zeroed allocation of the user-agent library's memory fails as out
// of memory.
void fail_next_allocation();

// The next header added to a user agent's custom headers fails with err.
void fail_next_custom_header(int err);

} // namespace zt::test
