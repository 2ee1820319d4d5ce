// Start, registration events, stop, the stop timer, the exit handler and
// destroy, each as a sequence of library calls, core states and owner
// notifications.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "backend_fixture.hpp"

namespace zt::test {
namespace {

using Steps = std::vector<BackendTest::StateStep>;

// These tests drive one backend through whole runs against a scripted library that logs its calls
// as text. They compare that log, the state steps queued in the core and the count of owner
// notifications. A typical test starts a run, hooks what the library does inside one of its own
// calls (lib.inside), raises events or the exit by hand, and calls settle() to let timers fire
// before it looks at the result. drain_core() hands over the queued steps and empties the queue,
// so calling it after start limits a later comparison to what followed. The generation from start
// ties the parts together: it is the exit handler's argument and the value a stop request must
// name.
constexpr uint32_t kIdle = SIP_CORE_STATE_IDLE;
constexpr uint32_t kStarting = SIP_CORE_STATE_STARTING;
constexpr uint32_t kRunning = SIP_CORE_STATE_RUNNING;
constexpr uint32_t kStopping = SIP_CORE_STATE_STOPPING;
constexpr uint32_t kFailed = SIP_CORE_STATE_FAILED;
constexpr uint32_t kCommand = SIP_CORE_CAUSE_COMMAND;
constexpr uint32_t kStarted = SIP_CORE_CAUSE_BACKEND_STARTED;
constexpr uint32_t kStopped = SIP_CORE_CAUSE_BACKEND_STOPPED;
constexpr uint32_t kBackendFailed = SIP_CORE_CAUSE_BACKEND_FAILED;

class Lifecycle : public BackendTest {
      public:
	// Library calls recorded from index `from` on.
	std::vector<std::string> calls_since(size_t from) const
	{
		// Iterator arithmetic takes a signed offset, hence the cast. The index must not exceed the
		// log's size; when equal to it the result is an empty list.
		return std::vector<std::string>(
			lib.calls.begin() + static_cast<std::ptrdiff_t>(from),
			lib.calls.end());
	}
	// Searches the backend for the password and the login. Both are needed only while the account
	// is being set up, so they must be gone once start has returned as well as after a close.
	void expect_wiped()
	{
		EXPECT_FALSE(backend_holds(input.password));
		EXPECT_FALSE(backend_holds("alice"));
	}
	// What a finished close has to leave behind: no library layer up, neither handler registered
	// and no timer pending. The last check matters to the core: if it stayed pinned, later
	// commands would be refused.
	void expect_library_closed()
	{
		EXPECT_FALSE(lib.conf_loaded);
		EXPECT_FALSE(lib.baresip_up);
		EXPECT_FALSE(lib.ua_up);
		EXPECT_EQ(nullptr, lib.event_handler);
		EXPECT_EQ(nullptr, lib.exit_handler);
		EXPECT_FALSE(lib.timer_running());
		EXPECT_EQ(0u, core->backend_operation_active);
	}
	std::string ua0() const
	{
		// The method is const, so lib is const here, and the cast lets ua() be called on it. Index
		// 0 is the first agent the library hands out, which is the primary one.
		return ptr_text(const_cast<ScriptedLibrary &>(lib).ua(0));
	}
};

TEST_F(Lifecycle, StartWithRegistrationRunsTheStepsInOrder)
{
	uint64_t g = 0;
	ASSERT_EQ(0, start(&g));
	// Built after start because the generation, the agent's address and the configuration text are
	// known only then. Both handlers are registered before ua_alloc, so that an event or exit
	// raised during creation is already heard. The address carries regint=0, and the interval of
	// 60 follows after user and password, so ua_register comes last, on a complete account.
	const std::vector<std::string> want = {
		"dbg_disable",
		"conf_configure_buf " +
			std::string(reinterpret_cast<char *>(backend()->config),
				    backend()->config_size),
		"conf_config",
		"baresip_init",
		"ua_init quorVanex 1 0 0",
		"uag_set_exit_handler set arg " + std::to_string(g),
		"bevent_register",
		"ua_alloc sip:alice@sip.example.net:5060;transport=udp;regint=0",
		"ua_bind " + ua0() + " 1 1",
		"ua_account " + ua0(),
		"account_set_auth_user alice",
		"account_set_auth_pass " + input.password,
		"account_set_regint 60",
		"account_set_mwi 0",
		"account_set_call_transfer 0",
		"account_set_video_codecs ",
		"ua_update_account " + ua0(),
		"ua_register " + ua0(),
	};
	EXPECT_EQ(want, lib.calls);
	EXPECT_EQ(kStarting, core->state);
	EXPECT_EQ(lib.ua(0), backend()->ua_handle);
	// Start returns while the registration is still unanswered. The step from idle to starting
	// follows from the caller's own command, so the owner has not been notified.
	EXPECT_EQ(0u, notifications);
	EXPECT_EQ(0u, core->backend_operation_active);
	expect_wiped();

	// Registration succeeded counts only once the agent says so.
	lib.raise_event(SIP_CORE_BARESIP_EVENT_REGISTER_OK, lib.ua(0));
	// The first event finds the agent not registered and is ignored. The event alone proves
	// nothing, because the same one also answers an unregistration, as the stop tests below rely
	// on.
	EXPECT_EQ(kStarting, core->state);
	lib.registered.insert(lib.ua(0));
	lib.raise_event(SIP_CORE_BARESIP_EVENT_REGISTER_OK, lib.ua(0));
	EXPECT_EQ(kRunning, core->state);
	EXPECT_EQ(1u, notifications);
	// This mark decides how the run ends: a confirmed registration is unregistered first, an
	// unconfirmed one is not.
	EXPECT_EQ(1u, backend()->registration_confirmed);
	EXPECT_EQ((Steps{{kIdle, kStarting, kCommand, 0},
			 {kStarting, kRunning, kStarted, 0}}),
		  drain_core());
	// The primary account reports through the core, not the slots.
	EXPECT_EQ(0u, sip_core_baresip_backend_account_changes_v1(core));
	sip_core_baresip_account_status_v1_t st{};
	ASSERT_EQ(0, sip_core_baresip_backend_account_status_v1(core, 1, &st));
	// State 3 is what a slot shows after a confirmed registration, and flag 1 is the registration
	// flag that account_set takes.
	EXPECT_EQ(3u, st.state);
	EXPECT_EQ(1u, st.flags);
}

TEST_F(Lifecycle, RegistrationOffReportsStartedInsideStart)
{
	// Has to come before start, since the setting is refused while a run exists. With no answer to
	// wait for, start itself moves the core to running, so both steps and the one notification are
	// there when it returns.
	ASSERT_EQ(0, sip_core_baresip_backend_primary_register_v1(core, 0));
	uint64_t g = 0;
	ASSERT_EQ(0, start(&g));
	EXPECT_EQ(kRunning, core->state);
	EXPECT_EQ(0u, lib.count("ua_register"));
	EXPECT_EQ(1u, lib.calls_of("account_set_regint 0").size());
	EXPECT_EQ(1u, lib.calls_of("ua_bind " + ua0() + " 1 0").size());
	EXPECT_EQ(1u, notifications);
	EXPECT_EQ((Steps{{kIdle, kStarting, kCommand, 0},
			 {kStarting, kRunning, kStarted, 0}}),
		  drain_core());
	// Without the primary registration account 1 reports like a slot, in the bit of its id: 1 << 1
	// is 0x2. In a registering run the mask stays 0.
	EXPECT_EQ(0x2u, sip_core_baresip_backend_account_changes_v1(core));
	expect_wiped();

	// Stop: nothing to unregister, the agents are stopped gently and
	// the library's exit ends the run.
	lib.inside["ua_stop_all"] = [this] { lib.raise_exit(); };
	ASSERT_EQ(0, sip_core_stop(core, g));
	EXPECT_EQ(0u, lib.count("ua_unregister"));
	settle();
	EXPECT_EQ(kIdle, core->state);
	expect_library_closed();
}

TEST_F(Lifecycle, StartRefusals)
{
	const sip_core_backend_account_view_v1_t view = view_of(input);
	// Generation 0, a missing core, a missing context and a password with a line break are all
	// turned down before the first library call, so a refusal leaves nothing to undo.
	EXPECT_EQ(-7, ops.start(context, core, 0, &view));
	EXPECT_EQ(-7, ops.start(context, nullptr, 1, &view));
	EXPECT_EQ(-7, ops.start(nullptr, core, 1, &view));
	AccountInput bad = input;
	bad.password = "line\nbreak";
	const sip_core_backend_account_view_v1_t bad_view = view_of(bad);
	EXPECT_EQ(-7, ops.start(context, core, 1, &bad_view));
	EXPECT_TRUE(lib.calls.empty());

	// Runtime activation not verified: -6 at start.
	sip_core_destroy(&core);
	auto api = lib.api();
	api.runtime_activation_verified = 0;
	auto call_api = lib.call_api();
	auto audio = desktop_audio();
	// Creation accepts the cleared flag. The refusal waits until start and still comes ahead of
	// the first library call.
	ASSERT_EQ(0, sip_core_baresip_backend_create_with_calls_and_media_v1(
			     &api, &call_api, nullptr, &audio, nullptr,
			     owner_event, this, &ops, &call_ops, &context));
	ASSERT_EQ(0, sip_core_create_internal_with_calls(
			     1, &ops, &call_ops, context, nullptr, &core));
	uint64_t g = 0;
	EXPECT_EQ(-6, start(&g));
	EXPECT_TRUE(lib.calls.empty());
}

// A start step fails: the forced close undoes exactly what was set up.
struct StepFailure {
	// Becomes the suffix of the generated test name, so it may hold letters, digits and
	// underscores only and must be unique in the list.
	const char *name;
	const char *fail; // operation scripted to fail
	std::vector<std::string> close;
};

class StartStepFails : public Lifecycle,
		       public ::testing::WithParamInterface<StepFailure> {};

TEST_P(StartStepFails, ForcedCloseUndoesWhatWasSetUp)
{
	const StepFailure &c = GetParam();
	// These two calls report failure by returning null, so each has a switch of its own. The
	// others return an error code, and whichever way a step fails, start answers -7.
	if (std::string(c.fail) == "conf_config")
		lib.conf_config_null = true;
	else if (std::string(c.fail) == "ua_account")
		lib.ua_account_null = true;
	else
		lib.fail[c.fail] = EIO;
	uint64_t g = 0;
	EXPECT_EQ(-7, start(&g));
	EXPECT_EQ(kFailed, core->state);

	// The last line that starts with the failing name marks the failure. Taking the last one
	// matters because this is a prefix test: for conf_config it also matches the earlier
	// conf_configure_buf line.
	size_t failed_at = 0;
	for (size_t i = 0; i < lib.calls.size(); ++i)
		if (lib.calls[i].compare(0, std::strlen(c.fail), c.fail) == 0)
			failed_at = i;
	std::vector<std::string> want;
	for (const std::string &s : c.close) {
		std::string line = s;
		// The agent's address differs from run to run, so the table writes UA and the real address
		// is put in here. Call names are in lower case and cannot be hit by mistake.
		const size_t at = line.find("UA");
		if (at != std::string::npos)
			line.replace(at, 2, ua0());
		want.push_back(line);
	}
	// An exact comparison, so a missing close step, an extra one or a changed order fails the
	// test.
	EXPECT_EQ(want, calls_since(failed_at + 1));
	expect_library_closed();
	expect_wiped();
	EXPECT_EQ(0u, backend()->phase);
	// The caller learns of the failure from start's return value, so the owner gets no
	// notification on top.
	EXPECT_EQ(0u, notifications);

	// The core returns to idle; a second start then works from scratch.
	ASSERT_EQ(0, sip_core_stop(core, g));
	EXPECT_EQ(kIdle, core->state);
	// Scripted failures stay in force until cleared and would break the second start too.
	lib.fail.clear();
	lib.conf_config_null = false;
	lib.ua_account_null = false;
	start_running();
}

// The close once an agent exists, whichever account step failed. The handlers go first so that
// nothing calls back during the teardown, then the agent is unbound and stopped by force (the 1),
// and the layers come down from the agents to baresip itself.
const std::vector<std::string> kCloseAfterAgent = {
	"bevent_unregister", "uag_set_exit_handler null null 0",
	"ua_bind UA 0 0",    "ua_stop_all 1",
	"ua_close",	     "conf_close",
	"baresip_close"};

// The expected lists grow with what the earlier steps had set up. A failed conf_configure_buf
// leaves nothing to undo, a failed bevent_register clears the exit handler but has no event
// handler to remove, and a failed ua_alloc adds bevent_unregister.
INSTANTIATE_TEST_SUITE_P(
	EachStep, StartStepFails,
	::testing::Values(
		StepFailure{"configure", "conf_configure_buf", {}},
		StepFailure{"config", "conf_config", {"conf_close"}},
		// Initialisation that fails after loading modules is closed.
		StepFailure{"init",
			    "baresip_init",
			    {"conf_close", "baresip_close"}},
		// So is a group that fails after setting up its stack.
		StepFailure{"ua_init",
			    "ua_init",
			    {"ua_stop_all 1", "ua_close", "conf_close",
			     "baresip_close"}},
		StepFailure{"events",
			    "bevent_register",
			    {"uag_set_exit_handler null null 0", "ua_stop_all 1",
			     "ua_close", "conf_close", "baresip_close"}},
		StepFailure{"alloc",
			    "ua_alloc",
			    {"bevent_unregister",
			     "uag_set_exit_handler null null 0", "ua_stop_all 1",
			     "ua_close", "conf_close", "baresip_close"}},
		StepFailure{"account", "ua_account", kCloseAfterAgent},
		StepFailure{"user", "account_set_auth_user", kCloseAfterAgent},
		StepFailure{"pass", "account_set_auth_pass", kCloseAfterAgent},
		StepFailure{"regint", "account_set_regint", kCloseAfterAgent},
		StepFailure{"mwi", "account_set_mwi", kCloseAfterAgent},
		StepFailure{"transfer", "account_set_call_transfer",
			    kCloseAfterAgent},
		StepFailure{"video", "account_set_video_codecs",
			    kCloseAfterAgent},
		StepFailure{"update", "ua_update_account", kCloseAfterAgent},
		StepFailure{"register", "ua_register", kCloseAfterAgent}),
	[](const auto &info) { return std::string(info.param.name); });

// Writing ua_handle inside ua_alloc has the effect of an event that claimed an agent first. When
// ua_alloc then returns a different one, start fails and closes instead of picking one of the two.
TEST_F(Lifecycle, AgentAnnouncedDuringCreationMustBeTheOneReturned)
{
	// The announcement names another agent than ua_alloc returns.
	lib.inside["ua_alloc"] = [this] { backend()->ua_handle = lib.ua(5); };
	uint64_t g = 0;
	EXPECT_EQ(-7, start(&g));
	expect_library_closed();
}

TEST_F(Lifecycle, ExitInsideAgentCreationFailsTheStart)
{
	// The exit arrives before ua_alloc has returned, so start has to notice it afterwards and give
	// up before it registers.
	lib.inside["ua_alloc"] = [this] { lib.raise_exit(); };
	uint64_t g = 0;
	EXPECT_EQ(-7, start(&g));
	EXPECT_EQ(kFailed, core->state);
	EXPECT_EQ(0u, lib.count("ua_register"));
	expect_library_closed();
	EXPECT_EQ(0u, backend()->call_effect_fault);
	ASSERT_EQ(0, sip_core_stop(core, g));
	// The hook would raise the exit again in the next start.
	lib.inside.clear();
	start_running();
}

TEST_F(Lifecycle, RegistrationFailureWhileStartingStopsTheRun)
{
	uint64_t g = 0;
	ASSERT_EQ(0, start(&g));
	// Hooked before the event is raised, because the failure makes the backend stop its agents by
	// itself, without a stop command.
	lib.inside["ua_stop_all"] = [this] { lib.raise_exit(); };
	lib.raise_event(SIP_CORE_BARESIP_EVENT_REGISTER_FAIL, lib.ua(0));
	// The core hears of the failure inside the event, but the library is closed on a later turn,
	// which is why idle shows up only after settle().
	EXPECT_EQ(kFailed, core->state);
	EXPECT_EQ(1u, notifications);
	settle();
	EXPECT_EQ(kIdle, core->state);
	EXPECT_FALSE(core->account.configured);
	EXPECT_EQ((Steps{{kIdle, kStarting, kCommand, 0},
			 {kStarting, kFailed, kBackendFailed, -7},
			 {kFailed, kIdle, kStopped, 0}}),
		  drain_core());
	// The registration was never confirmed, so there is nothing to unregister and the agents are
	// stopped directly, gently (the 0).
	EXPECT_EQ(0u, lib.count("ua_unregister"));
	EXPECT_EQ(1u, lib.calls_of("ua_stop_all 0").size());
	expect_library_closed();
	expect_wiped();
}

TEST_F(Lifecycle, RegistrationFailureInsideRegisterFailsTheStart)
{
	// Here the failure arrives while start is still running. Start can then report it itself with
	// -7 and has closed the library by the time it returns, so no settle() is needed.
	lib.inside["ua_register"] = [this] {
		lib.raise_event(SIP_CORE_BARESIP_EVENT_REGISTER_FAIL,
				lib.ua(0));
	};
	uint64_t g = 0;
	EXPECT_EQ(-7, start(&g));
	EXPECT_EQ(kFailed, core->state);
	expect_library_closed();
	ASSERT_EQ(0, sip_core_stop(core, g));
	EXPECT_EQ(kIdle, core->state);
}

TEST_F(Lifecycle, RegistrationConfirmedInsideRegister)
{
	// The agent is marked as registered before the event, since the backend asks the agent and
	// does not rely on the event alone.
	lib.inside["ua_register"] = [this] {
		lib.registered.insert(lib.ua(0));
		lib.raise_event(SIP_CORE_BARESIP_EVENT_REGISTER_OK, lib.ua(0));
	};
	uint64_t g = 0;
	ASSERT_EQ(0, start(&g));
	EXPECT_EQ(kRunning, core->state);
	// Start must not report the run a second time when it finishes after the event already did.
	EXPECT_EQ(1u, notifications);
}

// The core already heard that the run started when a later step fails:
// start answers 0 and the run fails and stops in order instead.
TEST_F(Lifecycle, StepFailingAfterTheCoreWasToldStopsTheRunInOrder)
{
	// One call does both: it confirms the registration through the event and then returns an
	// error.
	lib.inside["ua_register"] = [this] {
		lib.registered.insert(lib.ua(0));
		lib.raise_event(SIP_CORE_BARESIP_EVENT_REGISTER_OK, lib.ua(0));
	};
	lib.fail["ua_register"] = EIO;
	uint64_t g = 0;
	ASSERT_EQ(0, start(&g));
	EXPECT_EQ(kFailed, core->state);
	// The confirmation came first, so the failing run takes the orderly way and unregisters before
	// it stops the agents.
	EXPECT_EQ(1u, lib.count("ua_unregister"));
	// A second start of the same backend is refused meanwhile.
	const sip_core_backend_account_view_v1_t view = view_of(input);
	EXPECT_EQ(-7, ops.start(context, core, g + 1, &view));
	lib.inside["ua_stop_all"] = [this] { lib.raise_exit(); };
	// An OK event for an agent that is no longer registered is the answer to the unregistration.
	// With the set left as it was, the event would look like a fresh confirmation.
	lib.registered.clear();
	lib.raise_event(SIP_CORE_BARESIP_EVENT_REGISTER_OK, lib.ua(0));
	settle();
	EXPECT_EQ(kIdle, core->state);
	EXPECT_EQ((Steps{{kIdle, kStarting, kCommand, 0},
			 {kStarting, kRunning, kStarted, 0},
			 {kRunning, kFailed, kBackendFailed, -7},
			 {kFailed, kIdle, kStopped, 0}}),
		  drain_core());
	expect_library_closed();
}

TEST_F(Lifecycle, RegistrationFailureWhileRunningStopsTheRun)
{
	const uint64_t g = start_running();
	drain_core();
	lib.registered.clear();
	lib.raise_event(SIP_CORE_BARESIP_EVENT_REGISTER_FAIL, lib.ua(0));
	EXPECT_EQ(kFailed, core->state);
	// No answer to the unregistration has come yet, so the run waits here in the failed state with
	// the library still up.
	settle();
	// The run unregisters first: the registration was confirmed.
	EXPECT_EQ(1u, lib.count("ua_unregister"));
	lib.inside["ua_stop_all"] = [this] { lib.raise_exit(); };
	lib.raise_event(SIP_CORE_BARESIP_EVENT_REGISTER_OK, lib.ua(0));
	settle();
	EXPECT_EQ(kIdle, core->state);
	EXPECT_EQ((Steps{{kRunning, kFailed, kBackendFailed, -7},
			 {kFailed, kIdle, kStopped, 0}}),
		  drain_core());
	expect_library_closed();
	(void)g;
}

// Stop of a running run: the unregistration is answered, fails or stays
// silent.
TEST_F(Lifecycle, StopWithUnregistrationAnswered)
{
	const uint64_t g = start_running();
	drain_core();
	const unsigned before = notifications;
	ASSERT_EQ(0, sip_core_stop(core, g));
	EXPECT_EQ(1u, lib.count("ua_unregister"));
	// The answer to the unregistration has 5000 ms to arrive before the stop is forced.
	EXPECT_EQ(5000u, lib.timer_delay);
	const size_t mark = lib.calls.size();
	lib.inside["ua_stop_all"] = [this] { lib.raise_exit(); };
	lib.registered.clear();
	lib.raise_event(SIP_CORE_BARESIP_EVENT_REGISTER_OK, lib.ua(0));
	settle();
	EXPECT_EQ(kIdle, core->state);
	EXPECT_EQ((Steps{{kRunning, kStopping, kCommand, 0},
			 {kStopping, kIdle, kStopped, 0}}),
		  drain_core());
	// The answer cancels the 5000 ms timer and starts one of 0 ms, so the next step runs on a
	// fresh turn and not inside the event handler. The exit inside ua_stop_all sets a 0 ms timer
	// in the same way, and the turn after it removes the exit handler, unbinds the agent and
	// closes the library.
	EXPECT_EQ((std::vector<std::string>{
			  "stop_timer_cancel", "stop_timer_start 0",
			  "bevent_unregister", "ua_stop_all 0",
			  // The exit came inside ua_stop_all: no new timeout.
			  "stop_timer_start 0",
			  "uag_set_exit_handler null null 0",
			  "ua_bind " + ua0() + " 0 0", "ua_close", "conf_close",
			  "baresip_close"}),
		  calls_since(mark));
	// One notification covers the whole stop: the step to stopping belongs to the caller's
	// command, and only the arrival at idle is news to the owner.
	EXPECT_EQ(before + 1, notifications);
	expect_library_closed();
	expect_wiped();
}

TEST_F(Lifecycle, StopWithUnregistrationFailed)
{
	const uint64_t g = start_running();
	drain_core();
	ASSERT_EQ(0, sip_core_stop(core, g));
	// A failed answer turns the stop into a forced one: the core passes through failed and the
	// agents get ua_stop_all 1. No exit is raised here, because a forced close does not wait for
	// one.
	lib.raise_event(SIP_CORE_BARESIP_EVENT_REGISTER_FAIL, lib.ua(0));
	settle();
	EXPECT_EQ(kIdle, core->state);
	EXPECT_EQ((Steps{{kRunning, kStopping, kCommand, 0},
			 {kStopping, kFailed, kBackendFailed, -7},
			 {kFailed, kIdle, kStopped, 0}}),
		  drain_core());
	EXPECT_EQ(1u, lib.calls_of("ua_stop_all 1").size());
	expect_library_closed();
}

TEST_F(Lifecycle, SilentStopIsForcedAfter5000ms)
{
	const uint64_t g = start_running();
	drain_core();
	ASSERT_EQ(0, sip_core_stop(core, g));
	// One millisecond short of the limit nothing has been forced yet; the next one makes it 5000
	// and ends the wait.
	settle(4999);
	EXPECT_EQ(kStopping, core->state);
	EXPECT_EQ(0u, lib.count("ua_stop_all"));
	settle(1);
	EXPECT_EQ(kIdle, core->state);
	EXPECT_EQ(1u, lib.calls_of("ua_stop_all 1").size());
	EXPECT_EQ((Steps{{kRunning, kStopping, kCommand, 0},
			 {kStopping, kFailed, kBackendFailed, -7},
			 {kFailed, kIdle, kStopped, 0}}),
		  drain_core());
	expect_library_closed();
	expect_wiped();
}

TEST_F(Lifecycle, StopWhileStartingStopsTheAgentsGently)
{
	uint64_t g = 0;
	ASSERT_EQ(0, start(&g));
	ASSERT_EQ(0, sip_core_stop(core, g));
	// The registration is still unanswered, so the stop skips the unregistration and reaches
	// ua_stop_all inside sip_core_stop.
	EXPECT_EQ(0u, lib.count("ua_unregister"));
	EXPECT_EQ(1u, lib.calls_of("ua_stop_all 0").size());
	EXPECT_EQ(kStopping, core->state);
	// A late registration answer changes nothing any more.
	lib.registered.insert(lib.ua(0));
	lib.raise_event(SIP_CORE_BARESIP_EVENT_REGISTER_OK, lib.ua(0));
	EXPECT_EQ(kStopping, core->state);
	// This exit comes from outside a library call, yet the close is still left to the turn that
	// settle() runs.
	lib.raise_exit();
	settle();
	EXPECT_EQ(kIdle, core->state);
	expect_library_closed();
}

TEST_F(Lifecycle, ExitInsideStopAllFinalizesOnTheNextTurn)
{
	uint64_t g = 0;
	ASSERT_EQ(0, start(&g));
	// The exit handler runs while ua_stop_all has not returned. A close at that point would take
	// the library down under its own call, so the handler may only schedule it.
	lib.inside["ua_stop_all"] = [this] { lib.raise_exit(); };
	ASSERT_EQ(0, sip_core_stop(core, g));
	// Not closed from inside the library's own call.
	EXPECT_TRUE(lib.ua_up);
	EXPECT_EQ(kStopping, core->state);
	settle();
	EXPECT_EQ(kIdle, core->state);
	EXPECT_EQ(0u, core->backend_operation_active);
	expect_library_closed();
}

TEST_F(Lifecycle, StopRequestedTwiceBeginsOnce)
{
	const uint64_t g = start_running();
	// Calls the backend directly, so the core's own state checks cannot hide a repeated request.
	// The second one answers 0 without a second unregistration, and a generation other than the
	// run's is refused.
	ASSERT_EQ(0, ops.request_stop(context, g));
	ASSERT_EQ(0, ops.request_stop(context, g));
	EXPECT_EQ(1u, lib.count("ua_unregister"));
	EXPECT_EQ(-7, ops.request_stop(context, g + 1));
}

TEST_F(Lifecycle, ExitWithStaleEpochIsIgnored)
{
	const uint64_t g = start_running();
	drain_core();
	const size_t mark = lib.calls.size();
	// The epoch has to equal the generation given to uag_set_exit_handler. Neither g + 1 nor 0
	// does, so no library call follows and the core keeps running.
	lib.raise_exit_with_epoch(g + 1);
	lib.raise_exit_with_epoch(0);
	settle();
	EXPECT_EQ(mark, lib.calls.size());
	EXPECT_EQ(kRunning, core->state);

	// The current epoch while running ends the run as failed.
	lib.raise_exit_with_epoch(g);
	EXPECT_EQ(kFailed, core->state);
	settle();
	EXPECT_EQ(kIdle, core->state);
	// Nobody had asked for a stop, so the exit counts as a backend failure with -7 before the run
	// reaches idle.
	EXPECT_EQ((Steps{{kRunning, kFailed, kBackendFailed, -7},
			 {kFailed, kIdle, kStopped, 0}}),
		  drain_core());
	expect_library_closed();
}

TEST_F(Lifecycle, ExitOfAFinishedRunIsIgnored)
{
	const uint64_t g = start_running();
	// A late exit reaches a handler that the library kept.
	const sip_core_baresip_exit_h exit_handler = lib.exit_handler;
	// Handler and argument are copied while the run lives, because the close sets the library's
	// handler to null.
	void *exit_argument = lib.exit_argument;
	lib.inside["ua_stop_all"] = [this] { lib.raise_exit(); };
	ASSERT_EQ(0, sip_core_stop(core, g));
	lib.registered.clear();
	lib.raise_event(SIP_CORE_BARESIP_EVENT_REGISTER_OK, lib.ua(0));
	settle();
	ASSERT_EQ(kIdle, core->state);
	const size_t mark = lib.calls.size();
	// The epoch is the right one for that run, so a comparison with it alone would let the call
	// through; it must have no effect because the run is over.
	exit_handler(exit_argument, g);
	EXPECT_EQ(kIdle, core->state);
	settle();
	EXPECT_EQ(mark, lib.calls.size());
}

// The ring timeout hangs the call up through the core's own command path,
// which refuses a pinned core: the timer must run it unpinned.
TEST_F(Lifecycle, RingTimeoutRunsTheHangUpUnpinned)
{
	const uint64_t g = start_running();
	uint64_t call_id = 0;
	const uint8_t caller[] = "48123456789";
	ASSERT_EQ(0, sip_core_backend_call_incoming(core, g, 1, caller, 11,
						    &call_id));
	// Empties the call event queue, so that the events read below come from the timeout alone.
	while (true) {
		sip_core_call_event_v1_t e;
		if (sip_core_call_next_event(core, &e) != 0)
			break;
	}
	// Nothing but the address of this byte is used as the call. It is static so that the address
	// stays valid while the timer holds it.
	static char call_object;
	auto *call = reinterpret_cast<struct call *>(&call_object);
	ASSERT_EQ(0, sip_core_baresip_backend_ring_timeout_arm(
			     backend(), lib.ua(0), call, call_id, 77));
	EXPECT_EQ(90000u, lib.timer_delay);
	// One millisecond before the 90000 are up the call must still be ringing.
	settle(89999);
	EXPECT_EQ(SIP_CORE_CALL_STATE_INCOMING, core->call.state);
	settle(1);

	std::vector<sip_core_call_event_v1_t> events;
	sip_core_call_event_v1_t e;
	while (sip_core_call_next_event(core, &e) == 0)
		events.push_back(e);
	ASSERT_FALSE(events.empty());
	// The hang-up reached the backend as if the user had pressed it.
	EXPECT_EQ(SIP_CORE_CALL_STATE_INCOMING, events[0].old_state);
	EXPECT_EQ(SIP_CORE_CALL_STATE_ENDING, events[0].new_state);
	EXPECT_EQ(SIP_CORE_CALL_CAUSE_HANGUP, events[0].cause);
	EXPECT_EQ(SIP_CORE_END_HUNG_UP_HERE, events[0].end_reason);
	// A hang-up refused because the core was pinned would show up as this result.
	for (const auto &ev : events)
		EXPECT_NE(SIP_CORE_RESULT_INVALID_STATE, ev.result);
	EXPECT_EQ(0u, core->backend_operation_active);
	EXPECT_EQ(0u, backend()->backend_operation_depth);
}

// An owner caught while binding its call: it cannot be emptied now.
void hold_binding_owner(sip_core_baresip_dial_owner_t *owner)
{
	// Callbacks that answer 0 and do nothing, so no real agent or call is touched if the owner
	// uses them.
	owner->callbacks.retain = [](void *, struct ua *, struct call *,
				     uint64_t, struct ua **,
				     struct call **) { return 0; };
	owner->callbacks.validate = [](void *, struct ua *, struct call *,
				       uint64_t, uint64_t,
				       uint64_t) { return 0; };
	owner->callbacks.release = [](void *, struct ua *, struct call *) {};
	owner->generation = 1;
	owner->call_id = 1;
	// This state is what makes the close answer EBUSY: the bind is still under way, so the call
	// cannot be let go.
	owner->state = SIP_CORE_BARESIP_OWNER_BINDING;
}

// A dial owner that still holds a call cannot be closed: the run stays
// failed with the library up until a later stop request finds it empty.
TEST_F(Lifecycle, CloseWaitsForAnEmptyDialOwner)
{
	const uint64_t g = start_running();
	drain_core();
	hold_binding_owner(&backend()->dial_owner);
	lib.inside["ua_stop_all"] = [this] { lib.raise_exit(); };
	ASSERT_EQ(0, sip_core_stop(core, g));
	lib.registered.clear();
	lib.raise_event(SIP_CORE_BARESIP_EVENT_REGISTER_OK, lib.ua(0));
	settle();
	// The stop gets as far as the dial owner and ends in failed. The agents and baresip stay up
	// because the owner still refers to a call that belongs to them.
	EXPECT_EQ(kFailed, core->state);
	EXPECT_EQ(EBUSY, backend()->dial_owner_close_status);
	EXPECT_TRUE(lib.baresip_up);
	EXPECT_EQ(0u, lib.count("ua_close"));
	// The close went as far as it could: nothing calls back any more.
	EXPECT_EQ(nullptr, lib.exit_handler);
	EXPECT_EQ(nullptr, lib.event_handler);

	// Makes the owner empty again. The next stop request then resumes the close from the failed
	// state and finishes it before it returns, with no further turn.
	sip_core_baresip_dial_owner_init(&backend()->dial_owner);
	ASSERT_EQ(0, sip_core_stop(core, g));
	EXPECT_EQ(kIdle, core->state);
	EXPECT_EQ((Steps{{kRunning, kStopping, kCommand, 0},
			 {kStopping, kFailed, kBackendFailed, -7},
			 {kFailed, kStopping, kCommand, 0},
			 {kStopping, kIdle, kStopped, 0}}),
		  drain_core());
	expect_library_closed();
}

TEST_F(Lifecycle, DestroyWithABusyDialOwnerFreesOnlyTheCore)
{
	start_running();
	hold_binding_owner(&backend()->dial_owner);
	// Destroy has no result to report EBUSY with. The core pointer is cleared all the same, while
	// the backend stays allocated and marked as destroying.
	sip_core_destroy(&core);
	EXPECT_EQ(nullptr, core);
	// The backend is still there, its library given up only partly.
	EXPECT_EQ(1u, backend()->destroying);
	EXPECT_EQ(EBUSY, backend()->dial_owner_close_status);
	EXPECT_EQ(0u, lib.count("ua_close"));

	// Cleared by hand here so that the test frees what it made.
	sip_core_baresip_dial_owner_init(&backend()->dial_owner);
	backend()->destroying = 0;
	// Calling destroy directly is allowed now because the core is gone; with a living core the
	// same call is refused.
	ops.destroy(context);
	EXPECT_FALSE(lib.baresip_up);
}

TEST_F(Lifecycle, DestroyAloneFreesWithoutTouchingTheLibrary)
{
	// A backend that never ran, destroyed on its own.
	sip_core_destroy(&core);
	// Drops whatever the first core's end may have logged, so that the final check sees the new
	// backend alone.
	lib.calls.clear();
	auto api = lib.api();
	auto call_api = lib.call_api();
	auto audio = desktop_audio();
	ASSERT_EQ(0, sip_core_baresip_backend_create_with_calls_and_media_v1(
			     &api, &call_api, nullptr, &audio, nullptr,
			     owner_event, this, &ops, &call_ops, &context));
	ops.destroy(context);
	EXPECT_TRUE(lib.calls.empty());
}

TEST_F(Lifecycle, DestroyThroughTheCoreClosesTheRun)
{
	const uint64_t g = start_running();
	drain_core();
	// Not on its own while the core it runs for lives: that misuse
	// fails the run, which then stops itself.
	ops.destroy(context);
	EXPECT_EQ(0u, backend()->destroying);
	EXPECT_EQ((Steps{{kRunning, kFailed, kBackendFailed, -7}}),
		  drain_core());

	const size_t mark = lib.calls.size();
	sip_core_destroy(&core);
	// No answer to the unregistration is awaited: destroy cancels the stop timer and does the
	// forced close before it returns, so no settle() is needed.
	EXPECT_EQ((std::vector<std::string>{
			  "stop_timer_cancel", "bevent_unregister",
			  "uag_set_exit_handler null null 0",
			  "ua_bind " + ua0() + " 0 0", "ua_stop_all 1",
			  "ua_close", "conf_close", "baresip_close"}),
		  calls_since(mark));
	EXPECT_FALSE(lib.baresip_up);
	(void)g;
}

} // namespace
} // namespace zt::test
