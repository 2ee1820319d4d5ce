// The system hold's Java entry points and its tick step without a call:
// refusals, the pair the state belongs to and the "none" answers.
#include <gtest/gtest.h>

#include <re.h>
#include <zintaro/sip_core.h>

#include "feature_fixture.hpp"
#include "re_loop.hpp"
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"
#include "sip_core_internal.h"

namespace {

class SystemHold : public zt::test::FeatureTest {
      protected:
	sip_core_t core{};
	// The core's current call is (3, 9); the backend has no call for it.
	void attach()
	{
		core.call.runtime_generation = 3;
		core.call.call_id = 9;
		core.call.state = SIP_CORE_CALL_STATE_ACTIVE;
		sip_core_baresip_internal_attach(&core, nullptr, nullptr);
	}
};

TEST_F(SystemHold, EntryPointRefusals)
{
	struct Row {
		uint64_t generation, call_id;
		uint32_t held;
		int result;
	};
	const Row rows[] = {
		{0, 9, 1, -1}, // zero generation
		{3, 0, 1, -1}, // zero call id
		{3, 9, 1, 0},  // queued: state 2
		// Queued and pending at once here; whole calls in
		// feature_request_sipp_test.cpp hold each alone.
		{3, 9, 0, -12},
		{4, 1, 1, -12}, // whatever pair it names
		{0, 0, 0, -1},	// bad arguments first
	};
	for (const Row &r : rows)
		EXPECT_EQ(r.result, sip_core_baresip_system_hold(
					    r.generation, r.call_id, r.held))
			<< r.generation << "/" << r.call_id;
	EXPECT_EQ(2, sip_core_baresip_system_hold_state(3, 9));
	EXPECT_EQ(-3, sip_core_baresip_system_hold_state(3, 8));
	EXPECT_EQ(-3, sip_core_baresip_system_hold_state(4, 1));
	EXPECT_EQ(-3, sip_core_baresip_system_hold_state(0, 0));
}

TEST_F(SystemHold, WithoutACurrentCallTheRequestIsAnsweredNone)
{
	attach();
	ASSERT_EQ(0, sip_core_baresip_system_hold(3, 9, 1));
	EXPECT_EQ(2, sip_core_baresip_system_hold_state(3, 9));
	tmr_test_clock_advance(100);
	EXPECT_EQ(-3, sip_core_baresip_system_hold_state(3, 9));
	EXPECT_FALSE(system_hold_active());
	// The command was consumed: a new request is taken.
	EXPECT_EQ(0, sip_core_baresip_system_hold(3, 9, 0));
	tmr_test_clock_advance(100);
	EXPECT_EQ(-3, sip_core_baresip_system_hold_state(3, 9));
}

TEST_F(SystemHold, APairThatIsNotTheCoresIsAnsweredNone)
{
	attach();
	ASSERT_EQ(0, sip_core_baresip_system_hold(3, 8, 1));
	tmr_test_clock_advance(100);
	EXPECT_EQ(-3, sip_core_baresip_system_hold_state(3, 8));
}

TEST_F(SystemHold, DetachedTickAndAttachForgetAQueuedRequest)
{
	// No core: the tick does not run, attach resets the block.
	ASSERT_EQ(0, sip_core_baresip_system_hold(3, 9, 1));
	sip_core_baresip_internal_attach(nullptr, nullptr, nullptr);
	EXPECT_EQ(-3, sip_core_baresip_system_hold_state(3, 9));
	EXPECT_EQ(0, sip_core_baresip_system_hold(3, 9, 1));
	// A run of the step without a core answers the queued request.
	system_hold_tick(nullptr);
	EXPECT_EQ(-3, sip_core_baresip_system_hold_state(3, 9));
	EXPECT_EQ(0, sip_core_baresip_system_hold(3, 9, 1));
}

} // namespace
