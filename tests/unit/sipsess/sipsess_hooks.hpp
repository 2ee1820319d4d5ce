// Switchable product hooks of the session test binary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zt::test::sesshooks {

struct ModifyResult {
	void *arg;
	int err;
	uint16_t scode;
};

struct State {
	bool admit_all = false;	    // allow-list and inbound filter admit all
	bool refer_consume = false; // the REFER hook claims every REFER
	int refer_calls = 0;
	std::vector<std::string> closed_callids;
	std::vector<ModifyResult> modify_results;
};

State &state();
void reset();

} // namespace zt::test::sesshooks
