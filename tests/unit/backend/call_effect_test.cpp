// Effect adapter against a real core in each call state.
#include <gtest/gtest.h>

#include <cstring>

#include "core_fixture.hpp"
#include "sip_core_baresip_call_tracker.h"

namespace {

using zt::test::bytes;
using zt::test::CoreTest;

// Runs call effects through the adapter against a real running core, so a test sees both the
// return code and the call state that results. A test builds an effect with make or closed, spoils
// fields if it wants a bad shape, and hands it to apply together with the shared scope. The scope
// remembers what was already applied, so independent effects need fresh_scope between them, while
// the core keeps its call across that reset.
class EffectTest : public CoreTest {
      protected:
	uint64_t gen = 0;
	sip_core_baresip_call_effect_scope_t scope{};

	void SetUp() override
	{
		CoreTest::SetUp();
		gen = start_running();
		fresh_scope();
	}
	void fresh_scope()
	{
		// This also zeroes the counters, so a later counter check covers only the effects applied
		// after the reset.
		scope = {};
		scope.core = core;
		scope.generation = gen;
	}
	// The zeroed start leaves the caller and terminal fields empty, as progress events require.
	// Direction 1 is incoming, 2 is outgoing.
	sip_core_baresip_call_effect_t make(uint32_t event, uint64_t call_id,
					    uint32_t direction)
	{
		sip_core_baresip_call_effect_t e{};
		e.generation = gen;
		e.call_id = call_id;
		e.event = event;
		e.direction = direction;
		return e;
	}
	sip_core_baresip_call_effect_t closed(uint64_t call_id,
					      uint32_t direction,
					      uint32_t reason)
	{
		auto e = make(7, call_id, direction);
		e.end_reason = reason;
		// Reasons up to 4 and reason 15 get kind 1 with result 0, the others kind 2 with -7.
		// Reason 3 gives 1 and 0; reason 5 gives 2 and -7.
		e.terminal_kind = reason <= 4 || reason == 15 ? 1 : 2;
		e.safe_result = e.terminal_kind == 1 ? 0 : -7;
		return e;
	}
	sip_core_result_t apply(const sip_core_baresip_call_effect_t &e,
				uint64_t *out = nullptr)
	{
		return sip_core_baresip_call_effect_apply_v1(&scope, &e, out);
	}
	uint64_t incoming_call()
	{
		// The call id is 0 because the id is assigned while the effect is applied and comes back
		// through the out pointer.
		auto e = make(1, 0, 1);
		uint64_t id = 0;
		EXPECT_EQ(0, apply(e, &id));
		EXPECT_NE(0u, id);
		fresh_scope();
		return id;
	}
	uint64_t outgoing_call()
	{
		uint64_t id = 0;
		EXPECT_EQ(0, dial("+48123456789", &id));
		return id;
	}
};

TEST_F(EffectTest, IncomingCommitsAndReportsTheCallId)
{
	auto e = make(1, 0, 1);
	e.caller_presentation = 1;
	e.caller_size = 3;
	std::memcpy(e.caller_user, "123", 3);
	uint64_t id = 0;
	EXPECT_EQ(0, apply(e, &id));
	EXPECT_EQ(core->call.call_id, id);
	EXPECT_EQ(id, scope.incoming_call_id);
	EXPECT_EQ(1u, scope.committed);
	EXPECT_EQ(1u, scope.first_event);
	EXPECT_EQ(SIP_CORE_CALL_STATE_INCOMING, core->call.state);
	// The same ingress may close exactly that call, and nothing else.
	EXPECT_EQ(0, apply(closed(id, 1, 3)));
	EXPECT_EQ(SIP_CORE_CALL_STATE_ENDED, core->call.state);
	// The first close used up the one follow-up that this scope allows, so an identical second one
	// is refused and counted.
	EXPECT_EQ(-7, apply(closed(id, 1, 3)));
	EXPECT_EQ(1u, scope.rejected);
}

TEST_F(EffectTest, BusyIncomingIsCountedNotFailed)
{
	incoming_call();
	EXPECT_EQ(-7, apply(make(1, 0, 1))); // the out pointer is required
	fresh_scope();
	uint64_t id = 0;
	// Busy has its own code and its own counter, which keeps it apart from a malformed effect. The
	// out value stays 0.
	EXPECT_EQ(-12, apply(make(1, 0, 1), &id));
	EXPECT_EQ(1u, scope.busy);
	EXPECT_EQ(0u, scope.failed);
	EXPECT_EQ(0u, scope.rejected);
	EXPECT_EQ(0u, id);
}

TEST_F(EffectTest, OneEffectPerIngress)
{
	const uint64_t id = outgoing_call();
	EXPECT_EQ(0, apply(make(3, id, 2)));
	// With a fresh scope event 4 is accepted after event 3, so the refusal here comes from the
	// spent scope. The calls counter includes both attempts, dispatched only the first.
	EXPECT_EQ(-7, apply(make(4, id, 2)));
	EXPECT_EQ(1u, scope.rejected);
	EXPECT_EQ(2u, scope.calls);
	EXPECT_EQ(1u, scope.dispatched);
}

struct ShapeRow {
	const char *name;
	void (*change)(sip_core_baresip_call_effect_t &);
};

TEST_F(EffectTest, WrongShapesAreRejected)
{
	const uint64_t id = outgoing_call();
	const ShapeRow rows[] = {
		{"reserved", [](auto &e) { e.reserved = 1; }},
		{"generation", [](auto &e) { e.generation++; }},
		{"no call id", [](auto &e) { e.call_id = 0; }},
		{"incoming direction", [](auto &e) { e.direction = 1; }},
		{"caller on progress",
		 [](auto &e) { e.caller_presentation = 2; }},
		{"terminal fields", [](auto &e) { e.end_reason = 4; }},
		{"unknown event", [](auto &e) { e.event = 5; }},
		{"event 2", [](auto &e) { e.event = 2; }},
	};
	for (const ShapeRow &row : rows) {
		SCOPED_TRACE(row.name);
		fresh_scope();
		// Every row spoils one field of an effect that would otherwise be accepted, which ties the
		// refusal to that field.
		auto e = make(3, id, 2);
		row.change(e);
		EXPECT_EQ(-7, apply(e));
		EXPECT_EQ(1u, scope.rejected);
		EXPECT_EQ(0u, scope.dispatched);
	}
	// A callerless-shape rule for incoming: presentation 1 needs a valid
	// number with zeros after it.
	auto bad_number = make(1, 0, 1);
	bad_number.caller_presentation = 1;
	bad_number.caller_size = 3;
	std::memcpy(bad_number.caller_user, "12a", 3);
	// A valid out pointer is passed below, so -7 cannot come from a missing one.
	uint64_t out = 0;
	fresh_scope();
	EXPECT_EQ(-7, apply(bad_number, &out));
	auto trailing = make(1, 0, 1);
	trailing.caller_presentation = 1;
	// The size says 2 but three digits are copied, which leaves '3' where a zero byte is required.
	trailing.caller_size = 2;
	std::memcpy(trailing.caller_user, "123", 3);
	fresh_scope();
	EXPECT_EQ(-7, apply(trailing, &out));
	auto withheld_with_number = make(1, 0, 1);
	withheld_with_number.caller_presentation = 2;
	withheld_with_number.caller_size = 1;
	withheld_with_number.caller_user[0] = '1';
	fresh_scope();
	EXPECT_EQ(-7, apply(withheld_with_number, &out));
	// A closed effect whose kind and reason disagree.
	auto mixed = closed(id, 2, 5);
	// Kind 1 and result 0 agree with each other, but reason 5 belongs with kind 2 and -7.
	mixed.terminal_kind = 1;
	mixed.safe_result = 0;
	fresh_scope();
	EXPECT_EQ(-7, apply(mixed));
	auto reserved_reason = closed(id, 2, 10);
	fresh_scope();
	EXPECT_EQ(-7, apply(reserved_reason));
}

TEST_F(EffectTest, RingingOnlyForOutgoingCalls)
{
	const uint64_t id = incoming_call();
	// The direction matches the call, but event 3 is not allowed for an incoming one.
	EXPECT_EQ(-7, apply(make(3, id, 1)));
	fresh_scope();
	EXPECT_EQ(-7, apply(make(3, id, 2))); // not the call's direction
	fresh_scope();
	EXPECT_EQ(-7, apply(make(6, id, 1))); // not accepted yet
	ASSERT_EQ(0, sip_core_call_accept(core, gen, id));
	fresh_scope();
	EXPECT_EQ(0, apply(make(6, id, 1)));
	EXPECT_EQ(SIP_CORE_CALL_STATE_ACTIVE, core->call.state);
	fresh_scope();
	EXPECT_EQ(-7, apply(closed(id, 1, 3))); // cancel of an active call
	fresh_scope();
	EXPECT_EQ(0, apply(closed(id, 1, 4)));
}

TEST_F(EffectTest, OutgoingProgressActiveAndFailure)
{
	const uint64_t id = outgoing_call();
	EXPECT_EQ(0, apply(make(3, id, 2)));
	fresh_scope();
	// Event 4 does not make the call active, which is why reason 4 is still refused below.
	EXPECT_EQ(0, apply(make(4, id, 2)));
	fresh_scope();
	EXPECT_EQ(-7, apply(make(3, id + 1, 2))); // another call id
	fresh_scope();
	EXPECT_EQ(-7, apply(closed(id, 2, 4))); // remote hang-up, not active
	fresh_scope();
	EXPECT_EQ(0, apply(closed(id, 2, 5)));
	EXPECT_EQ(SIP_CORE_CALL_STATE_FAILED, core->call.state);
	// The same end again is a replay of what the core already holds: the
	// adapter lets the core answer it.
	fresh_scope();
	// The return value is the core's own answer and is left unchecked; the rejected counter shows
	// that the adapter let the effect through.
	apply(closed(id, 2, 5));
	EXPECT_EQ(0u, scope.rejected);
	fresh_scope();
	EXPECT_EQ(-7, apply(closed(id, 2, 9))); // another end reason
}

TEST_F(EffectTest, LocalEndCloseMustCarryTheCallsEndReason)
{
	const uint64_t id = outgoing_call();
	ASSERT_EQ(0, sip_core_call_hangup(core, gen, id));
	ASSERT_EQ(SIP_CORE_CALL_STATE_ENDING, core->call.state);
	// The hang-up fixed end reason 2. Closes with 15, 1 or 13 are refused and leave the call
	// ending, so the matching close can still succeed.
	EXPECT_EQ(-7, apply(closed(id, 2, 15)));
	fresh_scope();
	EXPECT_EQ(-7, apply(closed(id, 2, 1))); // reject: incoming only
	fresh_scope();
	EXPECT_EQ(-7, apply(closed(id, 2, 13))); // failed after a local end
	fresh_scope();
	EXPECT_EQ(0, apply(closed(id, 2, 2)));
	EXPECT_EQ(SIP_CORE_CALL_STATE_ENDED, core->call.state);
	EXPECT_EQ(2u, core->call.end_reason);
}

TEST_F(EffectTest, ReentryAndCounterLimits)
{
	const uint64_t id = outgoing_call();
	// Imitates an apply that arrives while an earlier one is still running on the same scope.
	scope.in_flight = 1;
	EXPECT_EQ(-7, apply(make(3, id, 2)));
	EXPECT_EQ(1u, scope.rejected);
	fresh_scope();
	// A counter at its limit stops the effect with -4 instead of wrapping to 0.
	scope.calls = UINT32_MAX;
	EXPECT_EQ(-4, apply(make(3, id, 2)));
	fresh_scope();
	scope.dispatched = UINT32_MAX;
	EXPECT_EQ(-4, apply(make(3, id, 2)));
	EXPECT_EQ(1u, scope.rejected);
	// None of the refused effects moved the call from where the dial left it.
	EXPECT_EQ(SIP_CORE_CALL_STATE_DIALING, core->call.state);
	EXPECT_EQ(-1, sip_core_baresip_call_effect_apply_v1(nullptr, nullptr,
							    nullptr));
}

} // namespace
