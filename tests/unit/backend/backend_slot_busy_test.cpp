// An account slot whose user agent carries a call the core does not show
// yet (or no longer): the waiting call, the retained incoming call, the
// dial owner's call or the busy candidate. Changing or removing that slot
// is refused as busy (-12); the other slots stay free.
#include <gtest/gtest.h>

#include <string>

#include "backend_fixture.hpp"

namespace zt::test {
namespace {

enum class Holder {
	Waiting,
	Incoming,
	DialOwner,
	BusyCandidate
};

struct Row {
	const char *name;
	Holder holder;
};

void PrintTo(const Row &r, std::ostream *os)
{
	*os << r.name;
}

class SlotBusy : public BackendTest, public ::testing::WithParamInterface<Row> {
      public:
	uint64_t g = 0;

	sip_core_result_t set(uint32_t id)
	{
		const AccountInput in;
		const sip_core_backend_account_view_v1_t v = view_of(in);
		return sip_core_baresip_backend_account_set_v1(core, g, id, 0,
							       &v);
	}
	sip_core_result_t remove(uint32_t id)
	{
		return sip_core_baresip_backend_account_remove_v1(core, g, id);
	}
	// Makes (or stops making) the holder claim the user agent; the
	// backend's own records are put back as they were afterwards.
	void hold(Holder h, struct ua *ua)
	{
		sip_core_baresip_backend_t *b = backend();
		switch (h) {
		case Holder::Waiting:
			sip_core_baresip_waiting_ua_set(ua);
			break;
		case Holder::Incoming:
			b->incoming_call.present = ua != nullptr ? 1 : 0;
			b->incoming_call.retained_ua = ua;
			break;
		case Holder::DialOwner:
			b->dial_owner.retained_ua = ua;
			break;
		case Holder::BusyCandidate:
			b->busy_candidate.present = ua != nullptr ? 1 : 0;
			b->busy_candidate.retained_ua = ua;
			break;
		}
	}
};

TEST_P(SlotBusy, SlotOfAnOccupiedAgentIsBusy)
{
	const Holder h = GetParam().holder;
	g = start_running();
	ASSERT_EQ(0, set(3));
	ASSERT_EQ(0, set(4));
	struct ua *ua = backend()->accounts[2].ua_handle;
	ASSERT_NE(nullptr, ua);
	// No call of the core is on account 3.
	ASSERT_EQ(0u, core->call.call_id);

	hold(h, ua);
	EXPECT_EQ(-12, set(3));
	EXPECT_EQ(-12, remove(3));
	EXPECT_EQ(ua, backend()->accounts[2].ua_handle);
	// Another slot is free.
	EXPECT_EQ(0, set(4));
	hold(h, nullptr);

	// Once nothing holds the agent the slot changes again.
	EXPECT_EQ(0, remove(3));
}

INSTANTIATE_TEST_SUITE_P(
	Holders, SlotBusy,
	::testing::Values(Row{"waiting", Holder::Waiting},
			  Row{"retained_incoming", Holder::Incoming},
			  Row{"dial_owner", Holder::DialOwner},
			  Row{"busy_candidate", Holder::BusyCandidate}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace zt::test
