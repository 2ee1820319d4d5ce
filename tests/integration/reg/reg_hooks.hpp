// The registration Date hook of the registration test binaries: one
// binary defines it and records every call, the other links none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ua;

namespace zt::test::reghooks {

bool date_hook_linked();

struct DateCall {
	struct ua *ua = nullptr;
	uint16_t scode = 0;
	std::string cseq_method;
	std::string date;      // the response's Date header
	uint32_t contacts = 0; // Contact headers of the response
};

std::vector<DateCall> &date_calls();

} // namespace zt::test::reghooks
