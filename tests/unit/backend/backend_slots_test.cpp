// Account slots: the mutation check, each set-up step, slot events, the
// change mask, and the account address with the bytes it refuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "backend_fixture.hpp"

namespace zt::test {
namespace {

// The tests set, remove and query account slots during a run and compare result codes, the
// library's call log, the slot status and the change mask. Slot changes are accepted only with the
// current run's generation, so a test starts a run first and keeps its generation in g. Ids start
// at 1 while the backend's table starts at 0, and a change sets the mask bit of the id, so account
// 3 gives 8. Reading the mask also clears it. While the primary registration is on, account 1
// belongs to the run and cannot be set; start_unregistered() turns it into a slot.
class Slots : public BackendTest {
      public:
	// Stays 0 until a test starts a run, and slot calls answer -9 to generation 0.
	uint64_t g = 0;

	// Flags 0 sets the account without registering it. The default account is a temporary that
	// lives until the end of the calling expression, long enough for the view made from it.
	sip_core_result_t set(uint32_t id, uint32_t flags = 0,
			      const AccountInput &in = AccountInput{})
	{
		const sip_core_backend_account_view_v1_t v = view_of(in);
		return sip_core_baresip_backend_account_set_v1(core, g, id,
							       flags, &v);
	}
	// Also expects the query to succeed, so it suits ids 1 to 10; refused ids are tested with the
	// direct call.
	sip_core_baresip_account_status_v1_t status(uint32_t id)
	{
		sip_core_baresip_account_status_v1_t s{};
		EXPECT_EQ(0, sip_core_baresip_backend_account_status_v1(
				     core, id, &s));
		return s;
	}
	struct ua *slot_ua(uint32_t id)
	{
		// The id must be 1 to 10. An id of 0 would wrap round as an unsigned number and index far
		// outside the table.
		return backend()->accounts[id - 1].ua_handle;
	}
	// Start with the primary registration switched off: account 1 is a
	// slot like the others.
	void start_unregistered()
	{
		// Must precede start, because the setting is refused with -3 during a run. A failed ASSERT
		// leaves only this helper, not the test that called it.
		ASSERT_EQ(0, sip_core_baresip_backend_primary_register_v1(core,
									  0));
		ASSERT_EQ(0, start(&g));
		ASSERT_EQ(SIP_CORE_STATE_RUNNING, core->state);
	}
};

TEST_F(Slots, MutationCheckInOrder)
{
	const AccountInput in;
	const sip_core_backend_account_view_v1_t v = view_of(in);
	// No run: no generation matches.
	EXPECT_EQ(-9,
		  sip_core_baresip_backend_account_set_v1(core, 0, 3, 0, &v));
	g = start_running();
	struct Row {
		const char *name;
		uint64_t generation;
		uint32_t id, flags;
		sip_core_result_t expected;
	};
	// Id, account 1 and flags are checked ahead of the generation, which the last row shows: id 11
	// with a stale generation gives -1 and not -9.
	const Row rows[] = {
		{"id_0", g, 0, 0, -1},
		{"id_11", g, 11, 0, -1},
		{"account_1_while_registering", g, 1, 0, -1},
		{"flags_2", g, 3, 2, -1},
		{"generation_0", 0, 3, 0, -9},
		{"stale_generation", g + 1, 3, 0, -9},
		// The earlier check wins.
		{"id_11_and_stale", g + 1, 11, 0, -1},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(r.expected,
			  sip_core_baresip_backend_account_set_v1(
				  core, r.generation, r.id, r.flags, &v));
		// Remove takes no flags, so a row with flags above 1 has nothing to test here and compares
		// the expected value with itself.
		EXPECT_EQ(r.expected,
			  r.flags > 1
				  ? r.expected
				  : sip_core_baresip_backend_account_remove_v1(
					    core, r.generation, r.id));
	}
	// Pinned core: a command from inside a backend operation.
	core->backend_operation_active = 1;
	EXPECT_EQ(-3, set(3));
	core->backend_operation_active = 0;
	// The one ua_alloc is the primary agent's from start; none of the refused calls reached the
	// library.
	EXPECT_EQ(1u, lib.count("ua_alloc"));

	// A stop in progress.
	ASSERT_EQ(0, sip_core_stop(core, g));
	// The generation is still the current one, so it is the stopping state that gives -3.
	EXPECT_EQ(-3, set(3));
	EXPECT_EQ(-3, sip_core_baresip_backend_account_remove_v1(core, g, 3));
	EXPECT_EQ(1u, lib.count("ua_alloc"));
}

TEST_F(Slots, NoAccountsTableIsUnavailable)
{
	sip_core_destroy(&core);
	// Rebuilds core and backend without the accounts table. Slots then answer -6, but the id is
	// checked first, so 11 still gives -1.
	create(false);
	g = start_running();
	EXPECT_EQ(-6, set(3));
	EXPECT_EQ(-1, set(11));
}

TEST_F(Slots, CoreOverAnotherBackendIsRefused)
{
	sip_core_t *plain = nullptr;
	ASSERT_EQ(0, sip_core_create(1, &plain));
	const AccountInput in;
	const auto v = view_of(in);
	sip_core_baresip_account_status_v1_t st{};
	EXPECT_EQ(-1,
		  sip_core_baresip_backend_account_set_v1(plain, 1, 3, 0, &v));
	EXPECT_EQ(-1, sip_core_baresip_backend_account_remove_v1(plain, 1, 3));
	EXPECT_EQ(-1,
		  sip_core_baresip_backend_account_status_v1(plain, 3, &st));
	// A refused query leaves the caller's struct as it was.
	EXPECT_EQ(0u, st.struct_size);
	// The mask has no room for an error code, so a foreign core simply reports no changes.
	EXPECT_EQ(0u, sip_core_baresip_backend_account_changes_v1(plain));
	EXPECT_EQ(-1, sip_core_baresip_backend_dial_account_v1(plain, 0));
	EXPECT_EQ(-1, sip_core_baresip_backend_primary_register_v1(plain, 0));
	const auto acc = lib.accounts_api();
	EXPECT_EQ(-1, sip_core_baresip_backend_accounts_attach_v1(plain, &acc));
	sip_core_destroy(&plain);
}

TEST_F(Slots, SetAccountThreeAndCollectItsChangeOnce)
{
	g = start_running();
	const size_t mark = lib.calls.size();
	const unsigned before = notifications;
	ASSERT_EQ(0, set(3));
	struct ua *ua = slot_ua(3);
	ASSERT_NE(nullptr, ua);
	// Unlike the primary agent, which is bound right after ua_alloc, a slot's agent is bound last,
	// once its account is complete. The 3 0 in ua_bind are the account id and the registration
	// flag, and with flags 0 there is no ua_register.
	const std::vector<std::string> want = {
		"ua_alloc sip:alice@sip.example.net:5060;transport=udp;regint=0",
		"ua_account " + ptr_text(ua),
		"account_set_auth_user alice",
		"account_set_auth_pass " + AccountInput{}.password,
		"account_set_regint 0",
		"account_set_mwi 0",
		"account_set_call_transfer 0",
		"account_set_video_codecs ",
		"ua_update_account " + ptr_text(ua),
		"ua_bind " + ptr_text(ua) + " 3 0"};
	EXPECT_EQ(want, std::vector<std::string>(lib.calls.begin() + mark,
						 lib.calls.end()));
	EXPECT_EQ(before + 1, notifications);
	const auto st = status(3);
	EXPECT_EQ(40u, st.struct_size);
	EXPECT_EQ(3u, st.account_id);
	EXPECT_EQ(1u, st.state);
	EXPECT_EQ(0u, st.flags);
	EXPECT_EQ(g, st.generation);
	// Bit 3 gives 8, and the second read gives 0 because the first one took it.
	EXPECT_EQ(8u, sip_core_baresip_backend_account_changes_v1(core));
	EXPECT_EQ(0u, sip_core_baresip_backend_account_changes_v1(core));
	EXPECT_FALSE(backend_holds(AccountInput{}.password));
}

TEST_F(Slots, RegisteringSlotFollowsItsEvents)
{
	g = start_running();
	ASSERT_EQ(0, set(4, 1));
	struct ua *ua = slot_ua(4);
	EXPECT_EQ("account_set_regint 60",
		  lib.calls_of("account_set_regint").back());
	EXPECT_EQ(1u, lib.calls_of("ua_register " + ptr_text(ua)).size());
	EXPECT_EQ(2u, status(4).state);
	// Takes the bit that set() left, so the steps below start from an empty mask.
	sip_core_baresip_backend_account_changes_v1(core);

	struct Step {
		uint32_t event;
		bool registered;
		int32_t last_result;
		uint32_t state;
		int32_t status_result;
	};
	// An OK event counts by what the agent says: with the agent registered it leads to state 3,
	// without it back to state 1, as after an unregistration. The result code of the last answer
	// stays visible while the slot unregisters.
	const Step steps[] = {
		{SIP_CORE_BARESIP_EVENT_REGISTERING, false, 0, 2, 0},
		{SIP_CORE_BARESIP_EVENT_REGISTER_OK, true, 200, 3, 200},
		{SIP_CORE_BARESIP_EVENT_REGISTER_OK, false, 200, 1, 200},
		{SIP_CORE_BARESIP_EVENT_REGISTER_FAIL, false, 403, 4, 403},
		{SIP_CORE_BARESIP_EVENT_UNREGISTERING, false, 403, 5, 403},
	};
	uint64_t revision = status(4).revision;
	for (const Step &s : steps) {
		SCOPED_TRACE(s.event);
		const unsigned before = notifications;
		if (s.registered)
			lib.registered.insert(ua);
		else
			lib.registered.erase(ua);
		// In place before the event, as the library already knows the answer when it announces it.
		lib.last_result[ua] = s.last_result;
		lib.raise_event(s.event, ua);
		const auto st = status(4);
		EXPECT_EQ(s.state, st.state);
		EXPECT_EQ(s.status_result, st.last_result);
		// The revision rises even when the state does not change, as in the first step, which
		// finds the slot in state 2 and leaves it there.
		EXPECT_GT(st.revision, revision);
		revision = st.revision;
		EXPECT_EQ(0x10u,
			  sip_core_baresip_backend_account_changes_v1(core));
		EXPECT_EQ(before + 1, notifications);
	}
	// The primary run is not disturbed by a slot's failure.
	EXPECT_EQ(SIP_CORE_STATE_RUNNING, core->state);
}

struct SetupFailure {
	const char *name;
	// The name of the library call that fails, except ua_alloc_null, which selects the switch for
	// an allocation that returns no agent.
	const char *fail;
	bool allocated; // an agent exists and must be destroyed
};

class SlotSetupFails : public Slots,
		       public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(SlotSetupFails, SlotIsEmptyAgainAndTheOwnerIsTold)
{
	const SetupFailure &c = GetParam();
	g = start_running();
	const std::string fail = c.fail;
	if (fail == "ua_account")
		lib.ua_account_null = true;
	else if (fail == "ua_alloc_null")
		lib.ua_alloc_null = true;
	else
		lib.fail[fail] = EIO;
	const unsigned before = notifications;
	// Counted beforehand, so that the check below measures just what this failure destroys.
	const size_t destroyed = lib.count("ua_destroy");
	EXPECT_EQ(-7, set(5, 1));
	EXPECT_EQ(nullptr, slot_ua(5));
	EXPECT_EQ(0u, status(5).state);
	// The owner is told once, although the slot ends up as empty as it was before the call.
	EXPECT_EQ(before + 1, notifications);
	EXPECT_EQ(destroyed + (c.allocated ? 1 : 0), lib.count("ua_destroy"));
	EXPECT_FALSE(backend_holds(AccountInput{}.password));
	EXPECT_EQ(SIP_CORE_STATE_RUNNING, core->state);
	// The slot can be set once the library agrees again.
	lib.fail.clear();
	// The scripted switches last until cleared. After that the same slot accepts the account, so
	// the failure left nothing behind that blocks it.
	lib.ua_account_null = false;
	lib.ua_alloc_null = false;
	EXPECT_EQ(0, set(5, 1));
}

// The first two rows differ: ua_alloc can return an error and still hand out an agent, which then
// has to be destroyed, or it can hand out none, and ua_destroy must not be called.
INSTANTIATE_TEST_SUITE_P(
	EachStep, SlotSetupFails,
	::testing::Values(
		SetupFailure{"alloc", "ua_alloc", true},
		SetupFailure{"alloc_null", "ua_alloc_null", false},
		SetupFailure{"account", "ua_account", true},
		SetupFailure{"user", "account_set_auth_user", true},
		SetupFailure{"pass", "account_set_auth_pass", true},
		SetupFailure{"regint", "account_set_regint", true},
		SetupFailure{"mwi", "account_set_mwi", true},
		SetupFailure{"transfer", "account_set_call_transfer", true},
		SetupFailure{"video", "account_set_video_codecs", true},
		SetupFailure{"update", "ua_update_account", true},
		SetupFailure{"register", "ua_register", true}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(Slots, TenAccountsSideBySide)
{
	g = start_running();
	// Begins at 2 because account 1 belongs to the registering run.
	for (uint32_t id = 2; id <= 10; ++id)
		ASSERT_EQ(0, set(id));
	// Bits 2 to 10 are set: 0x7FC is 2048 - 4, without bit 1 of the primary account.
	EXPECT_EQ(0x7FCu, sip_core_baresip_backend_account_changes_v1(core));
	EXPECT_EQ(0u, sip_core_baresip_backend_account_changes_v1(core));
	for (uint32_t a = 1; a <= 10; ++a)
		for (uint32_t b = a + 1; b <= 10; ++b)
			EXPECT_NE(slot_ua(a), slot_ua(b));

	// The close of the run clears every slot.
	lib.inside["ua_stop_all"] = [this] { lib.raise_exit(); };
	ASSERT_EQ(0, sip_core_stop(core, g));
	lib.registered.clear();
	lib.raise_event(SIP_CORE_BARESIP_EVENT_REGISTER_OK, slot_ua(1));
	settle();
	ASSERT_EQ(SIP_CORE_STATE_IDLE, core->state);
	// The close reports the same nine slots as changed. Account 1 is missing again, since its end
	// is told through the core.
	EXPECT_EQ(0x7FCu, sip_core_baresip_backend_account_changes_v1(core));
	size_t unbound = 0;
	// Counts the bind lines that end in 0 0, which are the unbinds. The size test keeps the
	// subtraction from wrapping on a short line. Ten are expected: nine slots and the primary
	// agent.
	for (const std::string &c : lib.calls_of("ua_bind "))
		unbound += c.size() > 4 && c.substr(c.size() - 4) == " 0 0";
	EXPECT_EQ(10u, unbound);
	for (uint32_t id = 1; id <= 10; ++id) {
		const auto st = status(id);
		EXPECT_EQ(0u, st.state);
		// The end of the run resets the generation to 0, whereas a slot removed during a run keeps
		// the run's generation.
		EXPECT_EQ(0u, st.generation);
	}
}

TEST_F(Slots, TenAccountsWithAccountOneAsASlot)
{
	start_unregistered();
	struct ua *primary = backend()->ua_handle;
	for (uint32_t id = 1; id <= 10; ++id)
		ASSERT_EQ(0, set(id));
	// Account 1 is a slot here, so its bit 1 joins the others: 0x7FC + 2 is 0x7FE.
	EXPECT_EQ(0x7FEu, sip_core_baresip_backend_account_changes_v1(core));
	EXPECT_EQ(0u, sip_core_baresip_backend_account_changes_v1(core));
	// Account 1 went through the idle agent: the old primary agent and
	// then the idle one were destroyed, the new one is primary.
	EXPECT_EQ(1u, lib.calls_of("ua_alloc sip:quorvanex-idle@127.0.0.1;"
				   "regint=0")
			      .size());
	EXPECT_EQ(1u, lib.calls_of("ua_destroy " + ptr_text(primary)).size());
	// Whoever replaces account 1 must keep these two in step: the slot's agent is also the
	// backend's primary agent.
	EXPECT_EQ(slot_ua(1), backend()->ua_handle);
	EXPECT_NE(primary, backend()->ua_handle);
	for (uint32_t a = 1; a <= 10; ++a)
		for (uint32_t b = a + 1; b <= 10; ++b)
			EXPECT_NE(slot_ua(a), slot_ua(b));
}

TEST_F(Slots, RemovingAccountOneLeavesTheIdleAgent)
{
	start_unregistered();
	struct ua *primary = backend()->ua_handle;
	sip_core_baresip_backend_account_changes_v1(core);
	ASSERT_EQ(0, sip_core_baresip_backend_account_remove_v1(core, g, 1));
	// Removing account 1 empties its slot but not the run's primary handle: an idle agent takes
	// the place, so ua_handle does not become null in the middle of a run.
	struct ua *idle = backend()->ua_handle;
	EXPECT_NE(primary, idle);
	EXPECT_EQ(nullptr, slot_ua(1));
	EXPECT_EQ(1u,
		  lib.calls_of("ua_bind " + ptr_text(primary) + " 0 0").size());
	EXPECT_EQ(1u, lib.calls_of("ua_destroy " + ptr_text(primary)).size());
	EXPECT_EQ(0x2u, sip_core_baresip_backend_account_changes_v1(core));
	// An empty slot: nothing to do.
	const size_t mark = lib.calls.size();
	EXPECT_EQ(0, sip_core_baresip_backend_account_remove_v1(core, g, 1));
	EXPECT_EQ(mark, lib.calls.size());

	// Set again over the idle agent: no second idle agent, and the
	// idle one is destroyed once the new agent is primary.
	ASSERT_EQ(0, set(1));
	// The count is still 1, from the removal above.
	EXPECT_EQ(1u, lib.calls_of("ua_alloc sip:quorvanex-idle@").size());
	EXPECT_EQ(1u, lib.calls_of("ua_destroy " + ptr_text(idle)).size());
	EXPECT_EQ(slot_ua(1), backend()->ua_handle);

	// The idle agent cannot be made: account 1 cannot be replaced.
	lib.fail["ua_alloc"] = EIO;
	// The idle agent is made before the old one is given up, so a failure at that point leaves the
	// slot and its agent in place.
	EXPECT_EQ(-7, sip_core_baresip_backend_account_remove_v1(core, g, 1));
	EXPECT_NE(nullptr, slot_ua(1));
}

TEST_F(Slots, AccountOneRegistrationFailureLeavesItFailed)
{
	start_unregistered();
	lib.fail["ua_register"] = EIO;
	// Other slots are emptied when ua_register fails. The new agent of account 1 is already the
	// primary one by then, so it stays, in state 4 and with the -7 as its last result.
	EXPECT_EQ(-7, set(1, 1));
	const auto st = status(1);
	EXPECT_EQ(4u, st.state);
	EXPECT_EQ(-7, st.last_result);
	EXPECT_EQ(slot_ua(1), backend()->ua_handle);
}

TEST_F(Slots, LiveCallOnTheAccountIsBusy)
{
	g = start_running();
	ASSERT_EQ(0, set(3));
	// Chooses the account for the next call, and the incoming call below is booked on it. That
	// puts a live call of the core on account 3.
	ASSERT_EQ(0, sip_core_baresip_backend_dial_account_v1(core, 3));
	EXPECT_EQ(3u, core->call.next_account_id);
	uint64_t call_id = 0;
	const uint8_t caller[] = "48123456789";
	ASSERT_EQ(0, sip_core_backend_call_incoming(core, g, 1, caller, 11,
						    &call_id));
	ASSERT_EQ(3u, core->call.account_id);
	EXPECT_EQ(-12, sip_core_baresip_backend_account_remove_v1(core, g, 3));
	EXPECT_EQ(-12, set(3));
	EXPECT_NE(nullptr, slot_ua(3));
	// Another account is free.
	EXPECT_EQ(0, set(4));
}

TEST_F(Slots, StatusAndDialAccount)
{
	sip_core_baresip_account_status_v1_t st{};
	EXPECT_EQ(-1,
		  sip_core_baresip_backend_account_status_v1(core, 1, nullptr));
	EXPECT_EQ(-1, sip_core_baresip_backend_account_status_v1(core, 0, &st));
	EXPECT_EQ(-1,
		  sip_core_baresip_backend_account_status_v1(core, 11, &st));
	g = start_running();
	ASSERT_EQ(0, set(6));
	ASSERT_EQ(0, sip_core_baresip_backend_account_remove_v1(core, g, 6));
	const auto empty = status(6);
	EXPECT_EQ(0u, empty.state);
	// An emptied slot keeps a revision and the run's generation, so it can be told apart from one
	// that was never set.
	EXPECT_NE(0u, empty.revision);
	EXPECT_EQ(g, empty.generation);

	EXPECT_EQ(0, sip_core_baresip_backend_dial_account_v1(core, 0));
	// A valid id without an account gives -10, an id out of range -1.
	EXPECT_EQ(-10, sip_core_baresip_backend_dial_account_v1(core, 6));
	EXPECT_EQ(-1, sip_core_baresip_backend_dial_account_v1(core, 11));
	EXPECT_EQ(0, sip_core_baresip_backend_dial_account_v1(core, 1));
}

TEST_F(Slots, AttachAndPrimaryRegisterOnlyWhileIdle)
{
	g = start_running();
	const auto acc = lib.accounts_api();
	EXPECT_EQ(-3, sip_core_baresip_backend_accounts_attach_v1(core, &acc));
	EXPECT_EQ(-3, sip_core_baresip_backend_primary_register_v1(core, 0));
	// The value is checked before the state: 2 gives -1 during a run, where 0 gives -3.
	EXPECT_EQ(-1, sip_core_baresip_backend_primary_register_v1(core, 2));
	// Each bad table starts from a good copy, so that one fault at a time is tested: first the
	// struct size, then a missing function. Both are noticed before the running state, which would
	// have given -3.
	auto bad = acc;
	bad.struct_size = 40;
	EXPECT_EQ(-1, sip_core_baresip_backend_accounts_attach_v1(core, &bad));
	bad = acc;
	bad.ua_last_result = nullptr;
	EXPECT_EQ(-1, sip_core_baresip_backend_accounts_attach_v1(core, &bad));
	EXPECT_EQ(-1,
		  sip_core_baresip_backend_accounts_attach_v1(core, nullptr));
}

// --- account address -------------------------------------------------------

// Bytes that would move a slot's REGISTER and digest answers elsewhere or
// add account parameters are refused before anything is built.
TEST_F(Slots, AddressBytesOutsideTheAccountRulesAreRefused)
{
	g = start_running();
	const size_t allocs = lib.count("ua_alloc");
	// The login stands between sip: and @ in the address. An @ would move the server part, a
	// semicolon would add a parameter and a colon would begin a password, so these bytes are
	// refused and not escaped.
	const std::vector<std::string> logins = {"a@evil.example",
						 "a;transport=tcp",
						 "a:b",
						 "a b",
						 "a<b",
						 "a>b",
						 "a\"b",
						 "a%40",
						 "a/b",
						 "a?b",
						 "a,b",
						 "a=b",
						 "a\tb"};
	for (const std::string &login : logins) {
		SCOPED_TRACE(login);
		AccountInput in;
		in.login = login;
		EXPECT_EQ(-1, set(3, 1, in));
	}
	// The port has a field of its own, so a colon in the server is refused as well. A dash or dot
	// is accepted inside the name but not at its start or end.
	const std::vector<std::string> servers = {"evil.example;maddr=1.2.3.4",
						  "user@evil.example",
						  "host:5061",
						  "-host.example",
						  "host.example-",
						  ".host",
						  "host.",
						  "ho st",
						  "host/x",
						  "host_x"};
	for (const std::string &server : servers) {
		SCOPED_TRACE(server);
		AccountInput in;
		in.server = server;
		EXPECT_EQ(-1, set(3, 1, in));
	}
	AccountInput zero;
	// The length of 3 keeps the zero byte. Built from the bare literal the string would end after
	// the first letter, and the test would miss the case.
	zero.password = std::string("a\0b", 3);
	EXPECT_EQ(-1, set(3, 1, zero));
	// Refused input neither allocates an agent nor marks the slot as changed.
	EXPECT_EQ(allocs, lib.count("ua_alloc"));
	EXPECT_EQ(0u, sip_core_baresip_backend_account_changes_v1(core));

	// What the rules admit goes through.
	AccountInput ok;
	// Covers the admitted signs in one login: plus, dot, underscore, dash and tilde.
	ok.login = "+48.a_b-c~9";
	ok.server = "a-1.example.net";
	EXPECT_EQ(0, set(3, 0, ok));
	EXPECT_EQ(1u, lib.calls_of("ua_alloc sip:+48.a_b-c~9@a-1.example.net:"
				   "5060;transport=udp;regint=0")
			      .size());
}

TEST(BackendAddress, LongestAccountWithMediaNatFits848Bytes)
{
	ReLoop loop;
	tmr_test_clock_enable(1000);
	{
		// The inner scope ends the library before the test clock is switched off and the loop goes
		// away.
		ScriptedLibrary lib;
		const auto api = lib.api();
		const auto call_api = lib.call_api();
		const auto audio = desktop_audio();
		// The longest host used here: 126 + 1 + 126 = 253 characters, the same length as the
		// server below.
		const std::string host = std::string(126, 's') + "." +
					 std::string(126, 't');
		const auto nat = media_nat(1, host, 65535, 30, 1);
		sip_core_backend_ops_v1_t ops{};
		sip_core_backend_call_ops_v1_t call_ops{};
		void *ctx = nullptr;
		ASSERT_EQ(
			0,
			sip_core_baresip_backend_create_with_calls_and_media_v1(
				&api, &call_api, &nat, &audio, nullptr,
				[](void *) {}, nullptr, &ops, &call_ops, &ctx));
		sip_core_t *core = nullptr;
		ASSERT_EQ(0, sip_core_create_internal_with_calls(
				     1, &ops, &call_ops, ctx, nullptr, &core));
		AccountInput in;
		in.login = std::string(256, 'l');
		in.server = std::string(126, 'a') + "." + std::string(126, 'b');
		in.port = 65535;
		const auto a = in.account();
		const auto s = in.secret();
		ASSERT_EQ(0, sip_core_account_set(core, 0, &a, &s));
		uint64_t g = 0;
		ASSERT_EQ(0, sip_core_start(core, 0, &g));
		const auto allocs = lib.calls_of("ua_alloc ");
		ASSERT_EQ(1u, allocs.size());
		// Skips the call name and the space after it, 9 characters in all.
		const std::string aor = allocs[0].substr(9);
		// The sum is 4 for sip:, 256 login, 1 for the @, 253 server, 6 port, 14 transport and 9
		// regint, which makes 543. Media NAT adds 14 for medianat, 17 up to the second stun:, 253
		// host, 6 port and 15 for natpinhole: 848.
		EXPECT_EQ(848u, aor.size());
		EXPECT_EQ("sip:" + in.login + "@" + in.server +
				  ":65535;transport=udp;regint=0"
				  ";medianat=stun;stunserver=stun:" +
				  host + ":65535;natpinhole=yes",
			  aor);
		// The core has to go while lib still exists, because closing the run calls into it.
		sip_core_destroy(&core);
	}
	tmr_test_clock_disable();
}

} // namespace
} // namespace zt::test
