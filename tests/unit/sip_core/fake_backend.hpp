// A scripted backend behind the core's two operation tables: every
// operation takes its result from a per-operation script (0 once the
// script is used up), records what it was asked, and can run a hook that
// reports back into the core from inside the operation.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sip_core_internal.h"

namespace zt::test {

struct BackendCall {
	std::string op;
	uint64_t generation = 0;
	uint64_t call_id = 0;
	std::string data; // dial target, or the login seen by start
	uint32_t value = 0;
};

class FakeBackend {
      public:
	using Hook = std::function<void(sip_core_t *core, uint64_t generation,
					uint64_t call_id)>;

	// Scripted results, consumed front first.
	std::deque<sip_core_result_t> start_results, stop_results, dial_results,
		accept_results, reject_results, hangup_results, mute_results,
		dtmf_results;
	// Hooks run inside the operation, before it returns its result.
	Hook on_start, on_request_stop, on_dial, on_accept, on_reject,
		on_hangup;

	std::vector<BackendCall> log;
	int destroyed = 0;
	std::string seen_password; // what start received through the account view
	std::string seen_server;
	uint32_t seen_port = 0;
	sip_core_t *core = nullptr; // set by the fixture, for hooks of stop

	sip_core_backend_ops_v1_t ops();
	sip_core_backend_call_ops_v1_t call_ops();

	size_t count(const std::string &op) const;
	const BackendCall &last(const std::string &op) const;

	static sip_core_result_t next(std::deque<sip_core_result_t> &script);
};

} // namespace zt::test
