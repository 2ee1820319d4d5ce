// Shared fixture: a core over the scripted backend, with helpers that
// build valid records and drain the event rings.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_backend.hpp"

namespace zt::test {

// The span borrows the string's storage, so the string must stay alive and unchanged while the
// span is in use. After an assign() or a resize, take a new span.
inline sip_core_bytes_v1_t span(const std::string &s)
{
	return sip_core_bytes_v1_t{reinterpret_cast<const uint8_t *>(s.data()),
				   static_cast<uint32_t>(s.size()), 0};
}

// Owns the bytes that an account and a secret record point at.
struct AccountInput {
	std::string login = "alice";
	std::string server = "sip.example.net";
	std::string password = "s3cret-Pa55";
	uint32_t port = 5060;
	uint32_t transport = 1;

	sip_core_account_v1_t account() const
	{
		// Value-initialisation zeroes the reserved fields; the core refuses a record in which one
		// is nonzero.
		sip_core_account_v1_t a{};
		a.struct_size = sizeof(a);
		a.abi_version = 1;
		a.login = span(login);
		a.server = span(server);
		a.port = port;
		a.transport = transport;
		return a;
	}
	sip_core_secret_v1_t secret() const
	{
		sip_core_secret_v1_t s{};
		s.struct_size = sizeof(s);
		s.abi_version = 1;
		s.password = span(password);
		return s;
	}
};

inline const uint8_t *bytes(const char *s)
{
	return reinterpret_cast<const uint8_t *>(s);
}
inline uint32_t len(const char *s)
{
	// Counts up to the first NUL, so a target with an embedded NUL cannot go through dial().
	return static_cast<uint32_t>(std::strlen(s));
}

class CoreTest : public ::testing::Test {
      public:
	FakeBackend backend;
	sip_core_t *core = nullptr;

	void SetUp() override
	{
		create(true);
	}
	void TearDown() override
	{
		// Runs while the backend member is still alive, which the destroy callback needs. A handle
		// that a test has already destroyed is null and is accepted here.
		sip_core_destroy(&core);
	}

	// Overwrites the handle without releasing it, so a test that calls this again must destroy the
	// old core first.
	void create(bool with_calls)
	{
		const sip_core_backend_ops_v1_t ops = backend.ops();
		const sip_core_backend_call_ops_v1_t call_ops =
			backend.call_ops();
		ASSERT_EQ(0, sip_core_create_internal_with_calls(
				     1, &ops, with_calls ? &call_ops : nullptr,
				     &backend, nullptr, &core));
		// The handle exists only after creation. A test that replaces the backend object loses
		// this link until it calls create() again.
		backend.core = core;
	}

	sip_core_result_t set_account(const AccountInput &in = AccountInput{})
	{
		const sip_core_account_v1_t a = in.account();
		const sip_core_secret_v1_t s = in.secret();
		return sip_core_account_set(core, core->generation, &a, &s);
	}

	// Account, start, and the backend's report of a successful start.
	uint64_t start_running()
	{
		// EXPECT is used because gtest's fatal ASSERT macros cannot appear in a function that
		// returns a value.
		EXPECT_EQ(0, set_account());
		uint64_t generation = 0;
		EXPECT_EQ(0,
			  sip_core_start(core, core->generation, &generation));
		EXPECT_EQ(0, sip_core_backend_started(core, generation));
		// Tests then see just their own events, but numbering goes on: account, starting and
		// running took 1 to 3, so the next core event has sequence 4.
		drain_core();
		drain_calls();
		return generation;
	}

	std::vector<sip_core_event_v1_t> drain_core()
	{
		std::vector<sip_core_event_v1_t> out;
		sip_core_event_v1_t e;
		// Any nonzero result ends the loop, the lost-event result 2 as well as 1 for an empty
		// ring, so an empty vector does not prove that nothing was lost.
		while (sip_core_next_event(core, &e) == 0)
			out.push_back(e);
		return out;
	}

	std::vector<sip_core_call_event_v1_t> drain_calls()
	{
		std::vector<sip_core_call_event_v1_t> out;
		sip_core_call_event_v1_t e;
		while (sip_core_call_next_event(core, &e) == 0)
			out.push_back(e);
		return out;
	}

	sip_core_snapshot_v1_t snapshot()
	{
		sip_core_snapshot_v1_t s{};
		EXPECT_EQ(0, sip_core_snapshot(core, &s));
		return s;
	}

	sip_core_call_snapshot_v1_t call_snapshot()
	{
		sip_core_call_snapshot_v1_t s{};
		EXPECT_EQ(0, sip_core_call_snapshot(core, &s));
		return s;
	}

	sip_core_result_t dial(const char *target, uint64_t *id,
			       uint32_t policy = 3)
	{
		return sip_core_call_dial(core, core->generation, bytes(target),
					  len(target), policy, id);
	}

	uint64_t incoming(uint32_t presentation = 1,
			  const char *number = "+48123456789")
	{
		uint64_t id = 0;
		EXPECT_EQ(0, sip_core_backend_call_incoming(
				     core, core->generation, presentation,
				     bytes(number), len(number), &id));
		return id;
	}
};

} // namespace zt::test
