// A scripted user-agent library behind the backend's function tables:
// every call is recorded in order, results can be scripted per operation,
// events and the exit handler can be raised from inside ua_alloc,
// ua_register, ua_unregister and ua_stop_all, and the stop timer runs on
// libre's timers (the virtual clock in tests).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <re.h>

#include "sip_core_baresip_backend_internal.h"

namespace zt::test {

// A pointer as the recorded calls print it.
std::string ptr_text(const void *pointer);

class ScriptedLibrary {
      public:
	ScriptedLibrary();
	~ScriptedLibrary();
	ScriptedLibrary(const ScriptedLibrary &) = delete;
	ScriptedLibrary &operator=(const ScriptedLibrary &) = delete;

	sip_core_baresip_api_v1_t api();
	sip_core_baresip_call_api_v1_t call_api();
	sip_core_baresip_accounts_api_v1_t accounts_api();

	// The n-th user agent ua_alloc hands out (0 based).
	struct ua *ua(unsigned n);

	void raise_event(uint32_t event, struct ua *ua);
	void raise_exit();
	void raise_exit_with_epoch(uint64_t epoch);

	// Names of the recorded calls, without their arguments.
	std::vector<std::string> names() const;
	// Recorded calls whose text starts with prefix.
	std::vector<std::string> calls_of(const std::string &prefix) const;
	size_t count(const std::string &name) const;

	std::vector<std::string> calls;
	// Scripted non-zero results, by operation name.
	std::map<std::string, int> fail;
	bool conf_config_null = false;
	bool ua_account_null = false;
	bool ua_alloc_null = false;
	// Runs inside the named call, after it is recorded.
	std::map<std::string, std::function<void()>> inside;
	std::set<struct ua *> registered;
	std::map<struct ua *, int32_t> last_result;

	sip_core_baresip_event_h event_handler = nullptr;
	sip_core_baresip_raw_event_h raw_event_handler = nullptr;
	void *event_argument = nullptr;
	sip_core_baresip_exit_h exit_handler = nullptr;
	void *exit_argument = nullptr;
	uint64_t exit_epoch = 0;
	bool timer_running() const;
	uint64_t timer_delay = 0;

	// State a real library would hold.
	bool conf_loaded = false;
	bool baresip_up = false;
	bool ua_up = false;

      private:
	int result(const std::string &name);
	void record(const std::string &text, const std::string &name);

	static constexpr unsigned kAgents = 32;
	char agents_[kAgents] = {};
	char accounts_[kAgents] = {};
	unsigned next_agent_ = 0;
	struct tmr timer_;
	char config_object_ = 0;

	friend struct ScriptedOps;
};

} // namespace zt::test
