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

// What a raw call event of the scripted library carries.
struct ScriptedCallEvent {
	uint32_t event; // the library's call event, 10 incoming .. 16 closed
	struct ua *ua;
	struct call *call;
	uint64_t instance;
	uint32_t status; // final status of a closed call
};

// Library call events.
enum : uint32_t {
	kCallIncoming = 10,
	kCallOutgoing = 11,
	kCallRinging = 12,
	kCallProgress = 13,
	kCallAnswered = 14,
	kCallEstablished = 15,
	kCallClosed = 16
};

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
	// The n-th call object (0 based); a raw call event through the
	// product chain of the scripted call table.
	struct call *call(unsigned n);
	void raise_call(uint32_t event, struct ua *ua, struct call *call,
			uint64_t instance, uint32_t status = 0);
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
	// Runs inside call_event_ingress once the backend's admitted-event
	// hook let the event through, before the tracker sees it.
	std::function<void()> after_admitted;
	std::set<struct ua *> registered;
	std::map<struct ua *, int32_t> last_result;

	sip_core_baresip_event_h event_handler = nullptr;
	sip_core_baresip_raw_event_h raw_event_handler = nullptr;
	void *event_argument = nullptr;
	sip_core_baresip_exit_h exit_handler = nullptr;
	void *exit_argument = nullptr;
	uint64_t exit_epoch = 0;
	bool timer_running() const;
	bool busy_timer_running() const;

	// Call table state: the call that call_dial hands back, pairs retained
	// and not yet released, what retain keeps by name (bit 1 the agent,
	// bit 2 the call; both by default), the busy request the chain makes
	// and the answers the backend gave it.
	struct call *dial_returns = nullptr;
	int live_dial_pairs = 0;
	int live_busy_pairs = 0;
	std::map<std::string, int> retain_keeps;
	struct ua *busy_ua = nullptr;
	uint32_t busy_code = 486;
	std::vector<int> busy_results;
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
	struct tmr busy_timer_;
	sip_core_baresip_busy_timer_h busy_handler_ = nullptr;
	void *busy_argument_ = nullptr;
	uint64_t busy_epoch_ = 0;
	static constexpr unsigned kCalls = 16;
	char calls_[kCalls] = {};
	char config_object_ = 0;

	friend struct ScriptedOps;
};

// Caller identities by call, answered by the identity store's stand-in.
std::map<const struct call *, sip_core_incoming_identity_t>
	&scripted_identities();

} // namespace zt::test
