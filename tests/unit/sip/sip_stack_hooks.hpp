// Product hooks of the hooked stack test binary.  Without them (the other
// binary) the stack must behave as if each one said "no".
//
//   method:   admits "OPTIONS", "REFER" and "NOTIFY"
//   validate: approves a message that carries an "X-Approve" header
//   receive:  claims a request that carries an "X-Claim" header
//   re-INVITE match: a session owns the dialog whose To tag is "live"
#pragma once

#include <string>
#include <vector>

namespace zt::test::hooks {

struct Calls {
	std::vector<std::string> receive; // Call-IDs shown to the receive hook
	int validate = 0;
	int method = 0;
	int reinvite = 0;
};

Calls &calls();
void reset();

} // namespace zt::test::hooks
