// Core object, results, account, start/stop and the core event ring.
#include <cstdlib>
#include <functional>
#include <string>

#include "core_fixture.hpp"

namespace zt::test {
namespace {

TEST(CoreResults, NamesCoverTheTableAndUnknownValues)
{
	// The values run without a gap from 2 down to -14; 3 and -15 lie just outside each end, and
	// 200 lies far outside.
	const std::pair<sip_core_result_t, const char *> table[] = {
		{0, "ok"},
		{1, "no_event"},
		{2, "event_lost"},
		{-1, "invalid_argument"},
		{-2, "unsupported_abi"},
		{-3, "invalid_state"},
		{-4, "limit_reached"},
		{-5, "out_of_memory"},
		{-6, "backend_unavailable"},
		{-7, "backend_error"},
		{-8, "event_queue_full"},
		{-9, "stale_generation"},
		{-10, "account_not_configured"},
		{-11, "event_resync_required"},
		{-12, "call_busy"},
		{-13, "stale_call"},
		{-14, "call_policy_required"},
		{3, "unknown_result"},
		{-15, "unknown_result"},
		{200, "unknown_result"}};
	for (const auto &[value, name] : table)
		EXPECT_STREQ(name, sip_core_result_name(value)) << value;
	EXPECT_EQ(1u, sip_core_abi_version());
}

TEST(CoreHelpers, DialTargetValidation)
{
	const std::string digits64(64, '7');
	const std::string digits65(65, '7');
	// A plus sign is accepted only in front and needs something after it: "+1" passes, "+" and
	// "1+2" fail. The limit is 64 characters. The literal with the NUL is split so that the escape
	// does not take in the digit 2.
	const std::pair<std::string, sip_core_result_t> table[] = {
		{"+1", 0},
		{"*#1", 0},
		{digits64, 0},
		{"0123456789*#", 0},
		{"+", -1},
		{"1+2", -1},
		{"", -1},
		{digits65, -1},
		{"12a", -1},
		{"12 3", -1},
		{std::string("1\0"
			     "2",
			     3),
		 -1}};
	// The size comes from the string object, so the three-byte target with a NUL in the middle
	// reaches the validator whole instead of as "1".
	for (const auto &[target, expected] : table)
		EXPECT_EQ(expected,
			  sip_core_validate_dial_target(
				  bytes(target.c_str()),
				  static_cast<uint32_t>(target.size())))
			<< '"' << target << '"';
	// A null pointer with a nonzero size must be refused before it is read.
	EXPECT_EQ(-1, sip_core_validate_dial_target(nullptr, 3));
}

TEST(CoreHelpers, SecureClearZeroesAndIgnoresEmpty)
{
	uint8_t buffer[16];
	// The fill pattern makes both effects visible: bytes 0 to 7 must become zero, and byte 8, the
	// first one past the cleared range, must keep 0xAB.
	std::memset(buffer, 0xAB, sizeof buffer);
	sip_core_secure_clear(buffer, 8);
	for (int i = 0; i < 8; ++i)
		EXPECT_EQ(0, buffer[i]);
	EXPECT_EQ(0xAB, buffer[8]);
	sip_core_secure_clear(nullptr, 8);
	sip_core_secure_clear(buffer + 8, 0);
	EXPECT_EQ(0xAB, buffer[8]);
}

TEST(CoreCreate, RefusesBadTablesAndArguments)
{
	FakeBackend backend;
	struct Case {
		const char *name;
		std::function<void(uint32_t &, sip_core_backend_ops_v1_t &,
				   sip_core_backend_call_ops_v1_t &, bool &,
				   bool &, sip_core_allocator_v1_t &)>
			mutate;
		sip_core_result_t expected;
	};
	// Each case starts from valid arguments and spoils one thing, so the expected result can be
	// traced to that change.
	const Case cases[] = {
		{"abi 2",
		 [](auto &abi, auto &, auto &, auto &, auto &, auto &) {
			 abi = 2;
		 },
		 -2},
		{"ops size",
		 [](auto &, auto &o, auto &, auto &, auto &, auto &) {
			 o.struct_size = 40;
		 },
		 -1},
		{"ops version",
		 [](auto &, auto &o, auto &, auto &, auto &, auto &) {
			 o.abi_version = 2;
		 },
		 -1},
		{"ops start",
		 [](auto &, auto &o, auto &, auto &, auto &, auto &) {
			 o.start = nullptr;
		 },
		 -1},
		{"ops stop",
		 [](auto &, auto &o, auto &, auto &, auto &, auto &) {
			 o.request_stop = nullptr;
		 },
		 -1},
		{"ops destroy",
		 [](auto &, auto &o, auto &, auto &, auto &, auto &) {
			 o.destroy = nullptr;
		 },
		 -1},
		{"ops reserved",
		 [](auto &, auto &o, auto &, auto &, auto &, auto &) {
			 o.reserved[1] = 1;
		 },
		 -1},
		{"call ops size",
		 [](auto &, auto &, auto &c, auto &, auto &, auto &) {
			 c.struct_size = 64;
		 },
		 -1},
		{"call ops dtmf",
		 [](auto &, auto &, auto &c, auto &, auto &, auto &) {
			 c.call_send_dtmf = nullptr;
		 },
		 -1},
		{"call ops reserved",
		 [](auto &, auto &, auto &c, auto &, auto &, auto &) {
			 c.reserved[0] = 9;
		 },
		 -1},
		{"call ops without ops",
		 [](auto &, auto &, auto &, auto &with_ops, auto &, auto &) {
			 // A call table needs the base table beside it. Leaving out both is allowed, as the
			 // allocation failure test below shows.
			 with_ops = false;
		 },
		 -1},
		{"allocator half",
		 [](auto &, auto &, auto &, auto &, auto &with_alloc, auto &a) {
			 // The allocator is passed in this case alone. A custom allocator must bring both
			 // functions, since memory from one allocator cannot be given back through another.
			 with_alloc = true;
			 a.deallocate = nullptr;
		 },
		 -1},
	};
	for (const Case &c : cases) {
		uint32_t abi = 1;
		// Fresh copies for each case keep one mutation from leaking into the next.
		sip_core_backend_ops_v1_t ops = backend.ops();
		sip_core_backend_call_ops_v1_t call_ops = backend.call_ops();
		bool with_ops = true, with_alloc = false;
		sip_core_allocator_v1_t alloc{
			[](void *, size_t n) { return std::malloc(n); },
			[](void *, void *p, size_t) { std::free(p); }, nullptr};
		c.mutate(abi, ops, call_ops, with_ops, with_alloc, alloc);
		// A non-null marker that is never dereferenced. Starting from null, the check below could
		// not tell whether a refused creation resets the output handle.
		sip_core_t *core = reinterpret_cast<sip_core_t *>(0x1);
		EXPECT_EQ(c.expected,
			  sip_core_create_internal_with_calls(
				  abi, with_ops ? &ops : nullptr, &call_ops,
				  &backend, with_alloc ? &alloc : nullptr,
				  &core))
			<< c.name;
		EXPECT_EQ(nullptr, core) << c.name;
	}
	EXPECT_EQ(-1, sip_core_create(1, nullptr));
}

TEST(CoreCreate, AllocationFailureAndNullBackend)
{
	sip_core_allocator_v1_t failing{[](void *, size_t) -> void * {
						return nullptr;
					},
					[](void *, void *, size_t) {}, nullptr};
	sip_core_t *core = nullptr;
	// Both backend tables are null, which is valid, so creation gets as far as the allocation and
	// reports -5 instead of -1.
	EXPECT_EQ(-5, sip_core_create_internal(1, nullptr, nullptr, &failing,
					       &core));
	EXPECT_EQ(nullptr, core);

	// A core without a backend is still usable for account data: the account is accepted below,
	// and only the start fails, with -6.
	ASSERT_EQ(0, sip_core_create(1, &core));
	sip_core_snapshot_v1_t s{};
	ASSERT_EQ(0, sip_core_snapshot(core, &s));
	EXPECT_EQ(72u, s.struct_size);
	EXPECT_EQ(0u, s.flags & SIP_CORE_FLAG_BACKEND_ATTACHED);
	AccountInput in;
	const auto a = in.account();
	const auto sec = in.secret();
	ASSERT_EQ(0, sip_core_account_set(core, 0, &a, &sec));
	// The marker 99 shows that even a refused start writes the output: it receives the core's
	// current generation, here 0.
	uint64_t generation = 99;
	EXPECT_EQ(-6, sip_core_start(core, 0, &generation));
	EXPECT_EQ(0u, generation);
	// Without a call table there is no call backend either.
	uint64_t id = 0;
	EXPECT_EQ(-3, sip_core_call_dial(core, 0, bytes("123"), 3, 3, &id));
	sip_core_destroy(&core);
	EXPECT_EQ(nullptr, core);
}

using CoreAccountTest = CoreTest;

// The refusals run one after another on the same core, so the checks at the end cover their
// combined effect: one accepted record would show up as a revision or a queued event.
TEST_F(CoreAccountTest, RefusalsLeaveNoAccount)
{
	struct Case {
		const char *name;
		// The mutator also receives the owner of the strings, because a longer text needs storage
		// that outlives the lambda. After changing a string it must rebuild the span, as the old
		// one may point at freed memory or carry the old size.
		std::function<void(AccountInput &, sip_core_account_v1_t &,
				   sip_core_secret_v1_t &)>
			mutate;
		sip_core_result_t expected;
	};
	// A wrong record size or version gives -2, while bad content gives -1. The length cases are
	// one above the limits accepted in the next test: 257, 254 and 1025 against 256, 253 and 1024.
	const Case cases[] = {
		{"size 63", [](auto &, auto &a, auto &) { a.struct_size = 63; },
		 -2},
		{"version 2",
		 [](auto &, auto &a, auto &) { a.abi_version = 2; }, -2},
		{"reserved", [](auto &, auto &a, auto &) { a.reserved[1] = 1; },
		 -1},
		{"port 0", [](auto &, auto &a, auto &) { a.port = 0; }, -1},
		{"port 65536", [](auto &, auto &a, auto &) { a.port = 65536; },
		 -1},
		{"transport 2",
		 [](auto &, auto &a, auto &) { a.transport = 2; }, -1},
		{"login reserved",
		 [](auto &, auto &a, auto &) { a.login.reserved = 1; }, -1},
		{"login null",
		 [](auto &, auto &a, auto &) { a.login.data = nullptr; }, -1},
		{"login empty",
		 [](auto &, auto &a, auto &) { a.login.size = 0; }, -1},
		{"login 257",
		 [](auto &in, auto &a, auto &) {
			 in.login.assign(257, 'a');
			 a.login = span(in.login);
		 },
		 -1},
		{"login char",
		 [](auto &in, auto &a, auto &) {
			 in.login = "al ice";
			 a.login = span(in.login);
		 },
		 -1},
		{"login at",
		 [](auto &in, auto &a, auto &) {
			 in.login = "a@b";
			 a.login = span(in.login);
		 },
		 -1},
		{"server empty",
		 [](auto &, auto &a, auto &) { a.server.size = 0; }, -1},
		{"server 254",
		 [](auto &in, auto &a, auto &) {
			 in.server.assign(254, 'a');
			 a.server = span(in.server);
		 },
		 -1},
		{"server lead dash",
		 [](auto &in, auto &a, auto &) {
			 in.server = "-sip.net";
			 a.server = span(in.server);
		 },
		 -1},
		{"server trail dot",
		 [](auto &in, auto &a, auto &) {
			 in.server = "sip.net.";
			 a.server = span(in.server);
		 },
		 -1},
		{"server colon",
		 [](auto &in, auto &a, auto &) {
			 in.server = "sip:net";
			 a.server = span(in.server);
		 },
		 -1},
		{"secret null",
		 [](auto &, auto &, auto &s) { s.struct_size = 0xFFFF; }, -2},
		{"secret version",
		 [](auto &, auto &, auto &s) { s.abi_version = 3; }, -2},
		{"secret reserved",
		 [](auto &, auto &, auto &s) { s.reserved[0] = 1; }, -1},
		{"password reserved",
		 [](auto &, auto &, auto &s) { s.password.reserved = 1; }, -1},
		{"password null",
		 [](auto &, auto &, auto &s) { s.password.data = nullptr; },
		 -1},
		{"password empty",
		 [](auto &, auto &, auto &s) { s.password.size = 0; }, -1},
		{"password 1025",
		 [](auto &in, auto &, auto &s) {
			 in.password.assign(1025, 'p');
			 s.password = span(in.password);
		 },
		 -1},
		{"password CR",
		 [](auto &in, auto &, auto &s) {
			 in.password = "ab\rcd";
			 s.password = span(in.password);
		 },
		 -1},
		{"password LF",
		 [](auto &in, auto &, auto &s) {
			 in.password = "ab\ncd";
			 s.password = span(in.password);
		 },
		 -1},
		{"password NUL",
		 [](auto &in, auto &, auto &s) {
			 // The explicit length 5 keeps the bytes after the NUL; without it the string would
			 // end at "ab" and be a valid password.
			 in.password = std::string("ab\0cd", 5);
			 s.password = span(in.password);
		 },
		 -1},
	};
	for (const Case &c : cases) {
		// Declared before the two records that point into it and rebuilt for each case.
		AccountInput in;
		sip_core_account_v1_t a = in.account();
		sip_core_secret_v1_t s = in.secret();
		c.mutate(in, a, s);
		EXPECT_EQ(c.expected, sip_core_account_set(core, 0, &a, &s))
			<< c.name;
	}
	const AccountInput in;
	const auto a = in.account();
	EXPECT_EQ(-1, sip_core_account_set(core, 0, nullptr, nullptr));
	EXPECT_EQ(-1, sip_core_account_set(core, 0, &a, nullptr));
	EXPECT_EQ(-1, sip_core_account_set(nullptr, 0, &a, nullptr));
	// The secret is missing here too, yet the result is -9: a stale generation is reported ahead
	// of a missing secret.
	EXPECT_EQ(-9, sip_core_account_set(core, 1, &a, nullptr));
	const auto s = snapshot();
	EXPECT_EQ(0u, s.account_revision);
	EXPECT_EQ(0u, s.flags & SIP_CORE_FLAG_ACCOUNT_CONFIGURED);
	EXPECT_EQ(0u, s.pending_events);
}

TEST_F(CoreAccountTest, LimitsAcceptedAndEventEmitted)
{
	// Each length and the port sit exactly at the largest accepted value. The tilde in the login
	// and the adjacent dot and dash inside the server name check that these characters pass when
	// they are not at an edge.
	AccountInput in;
	in.login.assign(256, 'a');
	in.login[3] = '~';
	in.server.assign(253, 'b');
	in.server[100] = '.';
	in.server[101] = '-';
	in.password.assign(1024, 'x');
	in.port = 65535;
	ASSERT_EQ(0, set_account(in));
	const auto events = drain_core();
	ASSERT_EQ(1u, events.size());
	EXPECT_EQ(72u, events[0].struct_size);
	EXPECT_EQ(uint32_t(SIP_CORE_EVENT_ACCOUNT_CHANGE), events[0].type);
	EXPECT_EQ(1u, events[0].sequence);
	EXPECT_EQ(1u, events[0].account_revision);
	EXPECT_EQ(uint32_t(SIP_CORE_CAUSE_COMMAND), events[0].cause);
	EXPECT_EQ(0x3u, events[0].flags);
	EXPECT_EQ(256u, core->account.login_size);
	// The stored arrays hold one byte more than the longest text, so a login of 256 bytes still
	// has its terminator at index 256.
	EXPECT_EQ(0, core->account.login[256]);
	EXPECT_EQ(0, core->account.password[1024]);

	// Clearing wipes the whole storage and emits its own event.
	ASSERT_EQ(0, sip_core_account_clear(core, 0));
	EXPECT_EQ(0u, core->account.configured);
	// Checks the whole array and not just the used length, since leftovers of a longer, older
	// password would otherwise go unnoticed.
	for (uint8_t b : core->account.password)
		ASSERT_EQ(0, b);
	EXPECT_EQ(2u, snapshot().account_revision);
	// Clearing again does nothing.
	EXPECT_EQ(0, sip_core_account_clear(core, 0));
	// One event for two clears: the second finds no account, returns 0 and queues nothing.
	EXPECT_EQ(1u, drain_core().size());
}

// 32 queued events: a command is refused and changes nothing; an
// asynchronous event in the same situation is lost and the whole ring is
// counted as dropped.
TEST_F(CoreAccountTest, FullRingRefusesCommandsAndLosesAsynchronousEvents)
{
	// Setting the same account again still counts as a change, so 32 calls queue 32 events and
	// bring the revision to 32.
	for (int i = 0; i < 32; ++i)
		ASSERT_EQ(0, set_account());
	AccountInput other;
	other.login = "bob";
	EXPECT_EQ(-8, set_account(other));
	// The old login must survive, which shows that the room in the ring is checked before the
	// account is overwritten.
	EXPECT_EQ(std::string("alice"),
		  std::string(reinterpret_cast<char *>(core->account.login)));
	EXPECT_EQ(32u, core->account_revision);

	EXPECT_EQ(2, sip_core_account_clear(core, 0)); // asynchronous, lost
	sip_core_event_v1_t e;
	// Reading does not acknowledge the loss. It is reported on each read, and commands get -11,
	// until a snapshot is taken.
	EXPECT_EQ(2, sip_core_next_event(core, &e));
	EXPECT_EQ(2, sip_core_next_event(core, &e));
	EXPECT_EQ(-11, set_account());
	uint64_t generation = 0;
	EXPECT_EQ(-11, sip_core_start(core, 0, &generation));

	// The snapshot is the resynchronisation point: it still carries the loss flag itself, but
	// afterwards the ring reads as empty and commands work again. The configured flag is absent,
	// so the clear took effect although its event was lost.
	const auto s = snapshot();
	// The 32 queued events plus the one that did not fit.
	EXPECT_EQ(33u, s.dropped_events);
	EXPECT_EQ(0u, s.pending_events);
	EXPECT_EQ(uint32_t(SIP_CORE_FLAG_EVENT_LOSS_PENDING |
			   SIP_CORE_FLAG_BACKEND_ATTACHED),
		  s.flags);
	EXPECT_EQ(33u, s.last_sequence); // the lost event still took a number
	EXPECT_EQ(1, sip_core_next_event(core, &e));
	EXPECT_EQ(0, set_account());
	EXPECT_EQ(0, sip_core_next_event(core, &e));
	EXPECT_EQ(34u, e.sequence);
}

TEST_F(CoreAccountTest, CountersAtTheirMaximum)
{
	// The counter is written directly because it cannot be reached by calls. A set needs room for
	// one more step: at the maximum it is refused, one below it succeeds and uses the last value.
	core->account_revision = UINT64_MAX;
	EXPECT_EQ(-4, set_account());
	core->account_revision = UINT64_MAX - 1;
	ASSERT_EQ(0, set_account());
	// The clear cannot count further: its event is lost, the account is
	// still wiped.
	EXPECT_EQ(2, sip_core_account_clear(core, 0));
	EXPECT_EQ(0u, core->account.configured);
	EXPECT_EQ(UINT64_MAX, core->account_revision);
	EXPECT_EQ(
		2u,
		snapshot().dropped_events); // the queued set event and the lost one

	// Acknowledges the loss from the clear. Without this the next set would return -11 and never
	// reach the sequence check.
	snapshot();
	// With the revision back at 0, the sequence number is the only counter at its limit.
	core->account_revision = 0;
	core->sequence = UINT64_MAX;
	EXPECT_EQ(-4, set_account());
	core->sequence = UINT64_MAX - 1;
	ASSERT_EQ(0, set_account());
	EXPECT_EQ(2, sip_core_account_clear(
			     core, 0)); // at the maximum: lost without a number
	EXPECT_EQ(UINT64_MAX, core->sequence);
}

using CoreLifecycleTest = CoreTest;

TEST_F(CoreLifecycleTest, StartRunStopWithEventsAndAccountWipe)
{
	ASSERT_EQ(0, set_account());
	// Removes the account event, which took sequence 1, so the list collected later holds state
	// changes only.
	drain_core();
	uint64_t generation = 0;
	ASSERT_EQ(0, sip_core_start(core, 0, &generation));
	EXPECT_EQ(1u, generation);
	ASSERT_EQ(1u, backend.count("start"));
	EXPECT_EQ("alice", backend.last("start").data);
	EXPECT_EQ("s3cret-Pa55", backend.seen_password);
	EXPECT_EQ("sip.example.net", backend.seen_server);
	EXPECT_EQ(5060u, backend.seen_port);
	EXPECT_EQ(1u, backend.last("start").generation);
	EXPECT_EQ(0, sip_core_start(core, 1,
				    &generation)); // already starting: nothing
	EXPECT_EQ(1u, backend.count("start"));

	ASSERT_EQ(0, sip_core_backend_started(core, 1));
	// A repeated report is accepted but queues nothing, as the count of four events below
	// confirms.
	EXPECT_EQ(0, sip_core_backend_started(core, 1));
	EXPECT_EQ(0, sip_core_start(core, 1, &generation)); // running: nothing
	EXPECT_EQ(-3, set_account());

	ASSERT_EQ(0, sip_core_stop(core, 1));
	EXPECT_EQ(1u, backend.count("request_stop"));
	EXPECT_EQ(-3, sip_core_start(core, 1, &generation));
	EXPECT_EQ(0, sip_core_stop(core, 1)); // stopping: nothing more
	ASSERT_EQ(0, sip_core_backend_stopped(core, 1));

	const auto events = drain_core();
	ASSERT_EQ(4u, events.size());
	// Each row holds old state, new state and cause. The states go 0, 1, 2, 3 and back to 0, so
	// each new state is the old state of the next row.
	const uint32_t expected[4][3] = {{0, 1, SIP_CORE_CAUSE_COMMAND},
					 {1, 2, SIP_CORE_CAUSE_BACKEND_STARTED},
					 {2, 3, SIP_CORE_CAUSE_COMMAND},
					 {3, 0,
					  SIP_CORE_CAUSE_BACKEND_STOPPED}};
	for (size_t i = 0; i < 4; ++i) {
		EXPECT_EQ(uint32_t(SIP_CORE_EVENT_STATE_CHANGE),
			  events[i].type);
		EXPECT_EQ(expected[i][0], events[i].old_state) << i;
		EXPECT_EQ(expected[i][1], events[i].new_state) << i;
		EXPECT_EQ(expected[i][2], events[i].cause) << i;
		EXPECT_EQ(1u, events[i].generation);
		// The first state change has sequence 2, because the account event took 1.
		EXPECT_EQ(i + 2, events[i].sequence);
	}
	const auto s = snapshot();
	EXPECT_EQ(uint32_t(SIP_CORE_STATE_IDLE), s.state);
	EXPECT_EQ(0u, s.flags & SIP_CORE_FLAG_ACCOUNT_CONFIGURED);
	// Setting the account made it 1 and the wipe at the end of the stop made it 2. That wipe
	// queues no account event of its own, unlike sip_core_account_clear().
	EXPECT_EQ(2u, s.account_revision);
	for (uint8_t b : core->account.password)
		ASSERT_EQ(0, b);
	// The account is needed again before the next start.
	EXPECT_EQ(-10, sip_core_start(core, 1, &generation));
}

TEST_F(CoreLifecycleTest, GenerationAndStateChecks)
{
	uint64_t generation = 0;
	EXPECT_EQ(-1, sip_core_start(core, 0, nullptr));
	// The generation matches here, so the missing account is what gets reported. With an account
	// present, the next start fails on its generation instead.
	EXPECT_EQ(-10, sip_core_start(core, 0, &generation));
	ASSERT_EQ(0, set_account());
	EXPECT_EQ(-9, sip_core_start(core, 5, &generation));
	EXPECT_EQ(0u, generation);
	EXPECT_EQ(-9, sip_core_stop(core, 5));
	EXPECT_EQ(-3, sip_core_backend_started(core, 0)); // idle
	EXPECT_EQ(0,
		  sip_core_backend_stopped(core, 0)); // idle: nothing to stop
	EXPECT_EQ(-3, sip_core_backend_failed(core, 0, -7));
	ASSERT_EQ(0, sip_core_start(core, 0, &generation));
	// The start moved the generation from 0 to 1. Reports for 0 are now stale, and so is one for
	// 2: the number must match exactly, not just be recent enough.
	EXPECT_EQ(-9, sip_core_backend_started(core, 0));
	EXPECT_EQ(-9, sip_core_backend_stopped(core, 2));
	EXPECT_EQ(-9, sip_core_backend_failed(core, 0, -7));
	// The two clears show the order of checks: a stale generation gives -9 first, and only a
	// matching one gets as far as the state check and its -3.
	EXPECT_EQ(-9, sip_core_account_clear(core, 0));
	EXPECT_EQ(-3, sip_core_account_clear(core, 1));
	EXPECT_EQ(-3, sip_core_backend_stopped(core,
					       1)); // starting is not stopping

	// Puts the core back to idle at the last generation. The account is still configured, so the
	// refusal can only come from the counter, which would wrap to 0 if it were raised.
	core->generation = UINT64_MAX;
	core->state = SIP_CORE_STATE_IDLE;
	EXPECT_EQ(-4, sip_core_start(core, UINT64_MAX, &generation));
	EXPECT_EQ(UINT64_MAX, generation);
}

TEST_F(CoreLifecycleTest, StartPreflightRefusals)
{
	ASSERT_EQ(0, set_account());
	uint64_t generation = 0;
	// A loss in the call ring blocks the start of the core as well, so a client has to
	// resynchronise both before starting. Each condition is undone before the next is forced, to
	// keep the results apart.
	core->call.event_loss_pending = 1;
	EXPECT_EQ(-11, sip_core_start(core, 0, &generation));
	core->call.event_loss_pending = 0;
	core->sequence = UINT64_MAX;
	EXPECT_EQ(-4, sip_core_start(core, 0, &generation));
	core->sequence = 1;
	// Only the count is forced; the ring looks full without 32 real events.
	core->event_count = 32;
	EXPECT_EQ(-8, sip_core_start(core, 0, &generation));
	EXPECT_EQ(uint32_t(SIP_CORE_STATE_IDLE), core->state);
	// The refusals come before the backend is called, so nothing has to be rolled back.
	EXPECT_EQ(0u, backend.count("start"));
}

TEST_F(CoreLifecycleTest, BackendStartErrorsAreNormalizedAndFailTheCore)
{
	// Results -4 to -7 pass through unchanged. Anything else the backend returns, even a positive
	// value such as 17, becomes -7.
	const std::pair<sip_core_result_t, sip_core_result_t> table[] = {
		{-99, -7}, {-5, -5}, {-4, -4}, {-6, -6},
		{-7, -7},  {-3, -7}, {17, -7}, {-12, -7}};
	for (const auto &[raw, normalized] : table) {
		// The order matters: the old core is destroyed while its backend object still has its
		// state, then the backend is reset in place and a new core is attached to the same
		// address.
		sip_core_destroy(&core);
		backend = FakeBackend{};
		create(true);
		backend.start_results = {raw};
		ASSERT_EQ(0, set_account());
		uint64_t generation = 0;
		EXPECT_EQ(normalized, sip_core_start(core, 0, &generation))
			<< raw;
		// A failed start uses up its generation, so the later stop has to name 1 and not 0.
		EXPECT_EQ(1u, generation);
		const auto events = drain_core();
		// Account change, starting, failed.
		ASSERT_EQ(3u, events.size());
		EXPECT_EQ(uint32_t(SIP_CORE_STATE_FAILED), events[2].new_state);
		EXPECT_EQ(normalized, events[2].result);
		EXPECT_EQ(uint32_t(SIP_CORE_CAUSE_BACKEND_FAILED),
			  events[2].cause);
		EXPECT_EQ(0u, core->backend_active);
		// A failed core with an inactive backend stops at once (and loses
		// its account).
		EXPECT_EQ(0, sip_core_stop(core, 1));
		EXPECT_EQ(0u, backend.count("request_stop"));
		EXPECT_EQ(uint32_t(SIP_CORE_STATE_IDLE), snapshot().state);
		EXPECT_EQ(0u, core->account.configured);
		const auto tail = drain_core();
		// With no active backend there is nobody to wait for, so one stop call passes through
		// stopping to idle and queues both events itself, without request_stop.
		ASSERT_EQ(2u, tail.size());
		EXPECT_EQ(uint32_t(SIP_CORE_STATE_STOPPING), tail[0].new_state);
		EXPECT_EQ(uint32_t(SIP_CORE_CAUSE_BACKEND_STOPPED),
			  tail[1].cause);
	}
}

TEST_F(CoreLifecycleTest, BackendMayReportRunningInsideStart)
{
	// This runs inside sip_core_start(). A status report is accepted there, while commands get -3.
	backend.on_start = [](sip_core_t *c, uint64_t g, uint64_t) {
		EXPECT_EQ(0, sip_core_backend_started(c, g));
		// Commands are refused while the operation runs.
		EXPECT_EQ(-3, sip_core_stop(c, g));
		EXPECT_EQ(-3, sip_core_account_clear(c, g));
		// Destroy clears the handle it is given when it succeeds, so an alias that still equals c
		// proves the refusal and leaves the real handle intact.
		sip_core_t *alias = c;
		sip_core_destroy(&alias);
		EXPECT_EQ(c, alias);
	};
	ASSERT_EQ(0, set_account());
	uint64_t generation = 0;
	ASSERT_EQ(0, sip_core_start(core, 0, &generation));
	// Once the callback has returned, start must not set the state back to starting.
	EXPECT_EQ(uint32_t(SIP_CORE_STATE_RUNNING), snapshot().state);
	EXPECT_EQ(0, backend.destroyed);
}

TEST_F(CoreLifecycleTest, StopWhileIdleClearsTheAccount)
{
	ASSERT_EQ(0, set_account());
	ASSERT_EQ(0, sip_core_stop(core, 0));
	EXPECT_EQ(0u, core->account.configured);
	const auto events = drain_core();
	// The set and the clear. An idle core has no state to change, so the stop shows up as an
	// account event.
	ASSERT_EQ(2u, events.size());
	EXPECT_EQ(uint32_t(SIP_CORE_EVENT_ACCOUNT_CHANGE), events[1].type);
	// The stop itself goes through, but a loss pending in the call ring turns its result into 2.
	core->call.event_loss_pending = 1;
	EXPECT_EQ(2, sip_core_stop(core, 0));
}

TEST_F(CoreLifecycleTest, FailedRequestStopIsFinishedByALaterStop)
{
	const uint64_t g = start_running();
	// The raw code -42 is outside the accepted range and reaches the caller as -7, as with start
	// errors.
	backend.stop_results = {-42};
	EXPECT_EQ(-7, sip_core_stop(core, g));
	EXPECT_EQ(uint32_t(SIP_CORE_STATE_FAILED), snapshot().state);
	// The backend did not confirm a stop, so it still counts as active. This is what makes the
	// later stop ask it again instead of going straight to idle.
	EXPECT_EQ(1u, core->backend_active);
	const auto events = drain_core();
	ASSERT_EQ(2u, events.size());
	EXPECT_EQ(-7, events[1].result);
	EXPECT_EQ(uint32_t(SIP_CORE_CAUSE_BACKEND_FAILED), events[1].cause);

	ASSERT_EQ(0, sip_core_stop(core, g));
	EXPECT_EQ(2u, backend.count("request_stop"));
	EXPECT_EQ(uint32_t(SIP_CORE_STATE_STOPPING), snapshot().state);
	// As in a normal stop, the core becomes idle only when the backend reports it, not when
	// request_stop returns.
	ASSERT_EQ(0, sip_core_backend_stopped(core, g));
	EXPECT_EQ(uint32_t(SIP_CORE_STATE_IDLE), snapshot().state);
}

TEST_F(CoreLifecycleTest, FailedWithActiveBackendMayReportStopped)
{
	const uint64_t g = start_running();
	EXPECT_EQ(0, sip_core_backend_failed(core, g, -5));
	// The repeated report returns 0 and adds no event; the two events found below are the failure
	// and the stop.
	EXPECT_EQ(0, sip_core_backend_failed(core, g, -5)); // already failed
	// An active backend may end a failed run by itself, without a stop command. In the starting
	// state the same report is refused with -3.
	EXPECT_EQ(0, sip_core_backend_stopped(core, g));
	EXPECT_EQ(uint32_t(SIP_CORE_STATE_IDLE), snapshot().state);
	const auto events = drain_core();
	ASSERT_EQ(2u, events.size());
	EXPECT_EQ(-5, events[0].result);
	EXPECT_EQ(uint32_t(SIP_CORE_STATE_FAILED), events[1].old_state);
}

TEST_F(CoreLifecycleTest, BackendStoppedAtRevisionMaximumStillWipes)
{
	const uint64_t g = start_running();
	// The wipe cannot raise the revision any further. It still has to happen and the report still
	// returns 0, because removing the password matters more than counting the change.
	core->account_revision = UINT64_MAX;
	ASSERT_EQ(0, sip_core_stop(core, g));
	ASSERT_EQ(0, sip_core_backend_stopped(core, g));
	EXPECT_EQ(UINT64_MAX, core->account_revision);
	EXPECT_EQ(0u, core->account.configured);
}

TEST_F(CoreLifecycleTest, DestroyCallsTheBackendOnce)
{
	sip_core_destroy(&core);
	EXPECT_EQ(nullptr, core);
	EXPECT_EQ(1, backend.destroyed);
	// The first call set the handle to null, so this one finds nothing to destroy. The same holds
	// for the call in TearDown().
	sip_core_destroy(&core);
	sip_core_destroy(nullptr);
	EXPECT_EQ(1, backend.destroyed);
}

TEST_F(CoreLifecycleTest, NullArguments)
{
	sip_core_snapshot_v1_t s;
	sip_core_event_v1_t e;
	EXPECT_EQ(-1, sip_core_snapshot(nullptr, &s));
	EXPECT_EQ(-1, sip_core_snapshot(core, nullptr));
	EXPECT_EQ(-1, sip_core_next_event(nullptr, &e));
	EXPECT_EQ(-1, sip_core_next_event(core, nullptr));
	EXPECT_EQ(-1, sip_core_stop(nullptr, 0));
	EXPECT_EQ(-1, sip_core_account_clear(nullptr, 0));
	EXPECT_EQ(-1, sip_core_backend_started(nullptr, 0));
	EXPECT_EQ(-1, sip_core_backend_stopped(nullptr, 0));
	EXPECT_EQ(-1, sip_core_backend_failed(nullptr, 0, 0));
	// An empty ring still writes the record: e was never initialised, and its size field must now
	// read 0, so a caller cannot mistake old memory for an event.
	EXPECT_EQ(1, sip_core_next_event(core, &e));
	EXPECT_EQ(0u, e.struct_size);
}

} // namespace
} // namespace zt::test
