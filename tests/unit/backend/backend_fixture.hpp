// Shared fixture: a real core over the backend, the backend over the
// scripted library, timers on the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_fixture.hpp"
#include "re_loop.hpp"
#include "scripted_library.hpp"
#include "sip_core_internal.h"

namespace zt::test {

// The account of the core's own tests, as the core hands it to a backend.
inline sip_core_backend_account_view_v1_t view_of(const AccountInput &in)
{
	// The view borrows the strings of the input, which must outlive it and stay unchanged. Lengths
	// are passed separately.
	sip_core_backend_account_view_v1_t v{};
	v.login = reinterpret_cast<const uint8_t *>(in.login.data());
	v.login_size = static_cast<uint32_t>(in.login.size());
	v.password = reinterpret_cast<const uint8_t *>(in.password.data());
	v.password_size = static_cast<uint32_t>(in.password.size());
	v.server = reinterpret_cast<const uint8_t *>(in.server.data());
	v.server_size = static_cast<uint32_t>(in.server.size());
	v.port = in.port;
	v.transport = in.transport;
	return v;
}

// The runtime's desktop preset.
inline sip_core_baresip_audio_config_v1_t desktop_audio()
{
	// Starting from zero matters: creation refuses non-zero reserved fields and a non-zero byte
	// after a name.
	sip_core_baresip_audio_config_v1_t a{};
	a.struct_size = sizeof(a);
	a.abi_version = 1;
	// The length of "pulse" without a terminator; change it together with the three copies below.
	a.module_name_size = a.source_name_size = a.player_name_size = 5;
	std::memcpy(a.module_name, "pulse", 5);
	std::memcpy(a.source_name, "pulse", 5);
	std::memcpy(a.player_name, "pulse", 5);
	a.sample_rate = 8000;
	a.packet_time_ms = 20;
	a.channels = 1;
	a.format = 1;
	return a;
}

// Fills a NAT record without judging the values, so tests can build invalid ones too. The size
// holds the full host length even if the copy is cut to the field, and the unused tail stays zero.
inline sip_core_baresip_media_nat_config_v1_t media_nat(uint32_t mode,
							const std::string &host,
							uint32_t port,
							uint32_t rtp_timeout,
							uint32_t pinhole)
{
	sip_core_baresip_media_nat_config_v1_t m{};
	m.struct_size = sizeof(m);
	m.abi_version = 1;
	m.mode = mode;
	m.stun_host_size = static_cast<uint32_t>(host.size());
	std::memcpy(m.stun_host, host.data(),
		    std::min(host.size(), sizeof(m.stun_host)));
	m.stun_port = port;
	m.rtp_timeout_seconds = rtp_timeout;
	m.natpinhole = pinhole;
	return m;
}

// After create the core owns the backend, and context is a borrowed pointer into it, valid until
// the core is destroyed.
class BackendTest : public ::testing::Test {
      public:
	// Declared before the library, so it is built first and torn down last.
	ReLoop loop;
	ScriptedLibrary lib;
	sip_core_t *core = nullptr;
	void *context = nullptr;
	sip_core_backend_ops_v1_t ops{};
	sip_core_backend_call_ops_v1_t call_ops{};
	// Raised by owner_event, which gets the fixture back through the argument given at creation.
	unsigned notifications = 0;
	AccountInput input;

	static void owner_event(void *argument)
	{
		static_cast<BackendTest *>(argument)->notifications++;
	}

	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
		tmr_test_clock_enable(1000);
		create();
	}
	void TearDown() override
	{
		// Whatever the sequence, no password byte stays behind.
		if (core != nullptr && context != nullptr) {
			// Has to run before the core is destroyed, because that releases the block being
			// searched.
			EXPECT_FALSE(backend_holds(input.password));
		}
		sip_core_destroy(&core);
		tmr_test_clock_disable();
	}

	// Builds the backend, then the core on top of it, then attaches the accounts table, which
	// needs the finished core. Pass false to test a core without that table.
	void create(bool attach_accounts = true)
	{
		const sip_core_baresip_api_v1_t api = lib.api();
		const sip_core_baresip_call_api_v1_t call_api = lib.call_api();
		const sip_core_baresip_audio_config_v1_t audio =
			desktop_audio();
		ASSERT_EQ(
			0,
			sip_core_baresip_backend_create_with_calls_and_media_v1(
				&api, &call_api, nullptr, &audio, nullptr,
				owner_event, this, &ops, &call_ops, &context));
		ASSERT_EQ(0,
			  sip_core_create_internal_with_calls(
				  1, &ops, &call_ops, context, nullptr, &core));
		if (attach_accounts) {
			const sip_core_baresip_accounts_api_v1_t acc =
				lib.accounts_api();
			ASSERT_EQ(0,
				  sip_core_baresip_backend_accounts_attach_v1(
					  core, &acc));
		}
	}

	sip_core_baresip_backend_t *backend() const
	{
		return static_cast<sip_core_baresip_backend_t *>(context);
	}

	sip_core_result_t set_account()
	{
		const sip_core_account_v1_t a = input.account();
		const sip_core_secret_v1_t s = input.secret();
		// Uses the core's current generation rather than a fixed 0, so it also works after an
		// earlier run.
		return sip_core_account_set(core, core->generation, &a, &s);
	}

	// Account, start; the core's start result.
	sip_core_result_t start(uint64_t *generation)
	{
		// EXPECT instead of ASSERT, because ASSERT can't be used in a function that returns a
		// value.
		EXPECT_EQ(0, set_account());
		return sip_core_start(core, core->generation, generation);
	}

	// Start, then the registrar confirms: the run is running.
	uint64_t start_running()
	{
		uint64_t g = 0;
		EXPECT_EQ(0, start(&g));
		// The handle exists only after start, and is marked registered before the event goes out,
		// so library state and event agree while it is handled.
		lib.registered.insert(backend()->ua_handle);
		lib.raise_event(SIP_CORE_BARESIP_EVENT_REGISTER_OK,
				backend()->ua_handle);
		EXPECT_EQ(SIP_CORE_STATE_RUNNING, core->state);
		return g;
	}

	// Pending timers run; each 0 ms timer may start the next.
	void settle(uint64_t ms = 0)
	{
		// Runs what is due after ms, then follows a chain of 0 ms timers for at most 8 steps, so
		// one that keeps rearming can't hang the test. A timer with a longer delay stays pending.
		tmr_test_clock_advance(ms);
		for (int i = 0;
		     i < 8 && lib.timer_running() && lib.timer_delay == 0; ++i)
			tmr_test_clock_advance(0);
	}

	struct StateStep {
		uint32_t from, to, cause;
		int32_t result;
	};
	// Empties the core's event queue and keeps only the state changes. Other events are dropped,
	// so a test that needs them must read them first.
	std::vector<StateStep> drain_core()
	{
		std::vector<StateStep> out;
		sip_core_event_v1_t e;
		while (sip_core_next_event(core, &e) == 0)
			if (e.type == SIP_CORE_EVENT_STATE_CHANGE)
				out.push_back({e.old_state, e.new_state,
					       e.cause, e.result});
		return out;
	}

	// True when the bytes occur anywhere in the backend's block.
	bool backend_holds(const std::string &bytes) const
	{
		const auto *p = reinterpret_cast<const uint8_t *>(context);
		const size_t n = sizeof(sip_core_baresip_backend_t);
		// An empty string would match at every position, and a longer one could not fit.
		if (bytes.empty() || bytes.size() > n)
			return false;
		// The last start position counts: 5 bytes in a block of 100 are tried at 0 to 95. Memory
		// the block merely points to isn't searched.
		for (size_t i = 0; i + bytes.size() <= n; ++i)
			if (std::memcmp(p + i, bytes.data(), bytes.size()) == 0)
				return true;
		return false;
	}
};

// Lets a test compare the whole result of drain_core with an expected list.
inline bool operator==(const BackendTest::StateStep &a,
		       const BackendTest::StateStep &b)
{
	return a.from == b.from && a.to == b.to && a.cause == b.cause &&
	       a.result == b.result;
}

// Found by GoogleTest through the namespace, so a failed comparison shows readable steps such as
// {1->2 cause 0 result 0} instead of raw bytes.
inline void PrintTo(const BackendTest::StateStep &s, std::ostream *os)
{
	*os << "{" << s.from << "->" << s.to << " cause " << s.cause
	    << " result " << s.result << "}";
}

} // namespace zt::test
