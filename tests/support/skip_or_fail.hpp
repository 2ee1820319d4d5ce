// A test that needs something of the machine (a tool, a data file, a kernel
// feature) may skip where it is missing, for a developer who runs one test
// by hand.  Where every test must run, scripts/test.sh (and so CI) sets
// ZT_NO_SKIP, and the same test fails with its reason instead: ctest counts
// a skipped test as passed.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace zt::test {

inline bool skips_are_failures()
{
	// Read once per skip on a test thread; nothing sets it while tests run.
	const char *v =
		std::getenv("ZT_NO_SKIP"); // NOLINT(concurrency-mt-unsafe)
	return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

} // namespace zt::test

// Ends the test (or the fixture's SetUp) as skipped, or as failed under
// ZT_NO_SKIP, with the reason given.
#define ZT_SKIP_OR_FAIL(reason)                                               \
	do {                                                                  \
		const std::string zt_skip_reason_ = (reason);                 \
		if (::zt::test::skips_are_failures())                         \
			FAIL() << zt_skip_reason_                             \
			       << " (ZT_NO_SKIP is set: this test must run)"; \
		GTEST_SKIP() << zt_skip_reason_;                              \
	} while (0)
