// Call waiting without a network: the policy switch, the snapshot's bytes,
// the action's refusals and the admission's preconditions on the core.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <re.h>
#include <zintaro/sip_core.h>

#include "feature_fixture.hpp"
#include "re_loop.hpp"
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"
#include "sip_core_internal.h"

namespace {

uint32_t u32(const std::vector<uint8_t> &s, size_t off)
{
	return s[off] | s[off + 1] << 8 | s[off + 2] << 16 |
	       static_cast<uint32_t>(s[off + 3]) << 24;
}
uint64_t u64(const std::vector<uint8_t> &s, size_t off)
{
	return u32(s, off) | static_cast<uint64_t>(u32(s, off + 4)) << 32;
}

std::vector<uint8_t> published()
{
	std::vector<uint8_t> s(768, 0xAA);
	sip_core_baresip_waiting_snapshot(s.data());
	return s;
}

class Waiting : public zt::test::FeatureTest {
      protected:
	void TearDown() override
	{
		for (uint32_t a = 1; a <= 10; a++)
			(void)sip_core_baresip_waiting_policy(a, 0);
		FeatureTest::TearDown();
	}
};

TEST_F(Waiting, PolicyPerAccountDefaultsOff)
{
	for (uint32_t a = 0; a < 10; a++)
		EXPECT_FALSE(waiting_notify_policy[a].load()) << a;
	struct Row {
		uint32_t account, notify;
		int result;
	};
	const Row rows[] = {{0, 1, -1}, {11, 1, -1}, {1, 1, 0},
			    {10, 7, 0}, {10, 0, 0},  {0xFFFFFFFFu, 1, -1},
			    {5, 1, 0}};
	for (const Row &r : rows)
		EXPECT_EQ(r.result,
			  sip_core_baresip_waiting_policy(r.account, r.notify))
			<< r.account;
	EXPECT_TRUE(waiting_notify_policy[0].load());
	EXPECT_FALSE(waiting_notify_policy[9].load());
	EXPECT_TRUE(waiting_notify_policy[4].load());
	EXPECT_FALSE(waiting_notify_policy[1].load());
}

TEST_F(Waiting, SnapshotIsAllZeroBeforeThePublication)
{
	const std::vector<uint8_t> s = published();
	for (size_t i = 0; i < s.size(); i++)
		ASSERT_EQ(0, s[i]) << i;
	sip_core_baresip_waiting_snapshot(nullptr); // no crash, no write
}

TEST_F(Waiting, SnapshotBytes)
{
	sip_core_incoming_identity_t id{};
	id.present = 1;
	id.from_shape = 1;
	id.from_length = 9;
	id.from_display = 1;
	id.pai_present = 1;
	id.rpid_present = 1;
	id.privacy = 2;
	id.reserved = 1;
	id.candidates[0].user_size = 9;
	std::memcpy(id.candidates[0].user, "600700800", 9);
	id.candidates[2].display_size = 3;
	std::memcpy(id.candidates[2].display, "Ann", 3);
	id.ddi_number = 123456790;
	id.account_id = 4;
	std::vector<uint8_t> s(768, 0xAA);
	waiting_snapshot_write(s.data(), 0x0102030405060708ull, 17, 4, 3, 180,
			       0x1122334455667788ull, id, nullptr);

	EXPECT_EQ(0x0102030405060708ull, u64(s, 0));
	EXPECT_EQ(17u, u64(s, 8));
	EXPECT_EQ(4u, u32(s, 16));
	EXPECT_EQ(3u, u32(s, 20));
	EXPECT_EQ(180u, u32(s, 24));
	EXPECT_EQ(1u, u32(s, 28)); // privacy 2: withheld
	EXPECT_EQ(123456790u, u32(s, 168));
	EXPECT_EQ(0x1122334455667788ull, u64(s, 176));
	EXPECT_EQ(3u, u32(s, 196));
	// The identity record at 320, reserved and account zero.
	EXPECT_EQ(1u, u32(s, 320));
	EXPECT_EQ(1u, u32(s, 324));
	EXPECT_EQ(9u, u32(s, 328));
	EXPECT_EQ(1u, u32(s, 332));
	EXPECT_EQ(1u, u32(s, 336));
	EXPECT_EQ(1u, u32(s, 340));
	EXPECT_EQ(2u, u32(s, 344));
	EXPECT_EQ(0u, u32(s, 348));
	EXPECT_EQ(9u, u32(s, 352));
	EXPECT_EQ(0, std::memcmp(&s[360], "600700800", 9));
	EXPECT_EQ(3u, u32(s, 352 + 2 * 136 + 4));
	EXPECT_EQ(0, std::memcmp(&s[352 + 2 * 136 + 8 + 64], "Ann", 3));
	EXPECT_EQ(123456790u, u32(s, 760));
	EXPECT_EQ(0u, u32(s, 764));
	// Everything else is zero.
	const std::vector<std::pair<size_t, size_t>> used = {
		{0, 32}, {168, 184}, {196, 200}, {320, 768}};
	for (size_t i = 0; i < s.size(); i++) {
		bool inside = false;
		for (const auto &u : used)
			inside = inside || (i >= u.first && i < u.second);
		if (!inside) {
			ASSERT_EQ(0, s[i]) << i;
		}
	}

	// Privacy 1 ("none" seen) is not withheld; an empty identity leaves
	// the record zero.
	id.privacy = 1;
	waiting_snapshot_write(s.data(), 1, 1, 1, 1, 180, 0, id, nullptr);
	EXPECT_EQ(0u, u32(s, 28));
	waiting_snapshot_write(s.data(), 1, 1, 1, 2, 487, 0,
			       sip_core_incoming_identity_t{}, nullptr);
	for (size_t i = 320; i < 768; i++)
		ASSERT_EQ(0, s[i]) << i;
	EXPECT_EQ(3u, u32(s, 196));
}

// Zero ids, or nothing published: refused. The published pair, the token
// and the ringing state are held against a real waiting call in
// feature_request_sipp_test.cpp.
TEST_F(Waiting, ActionNeedsARingingSnapshotWithItsPairAndToken)
{
	struct Row {
		uint64_t generation, token;
		uint32_t accept;
	};
	const Row rows[] = {{0, 1, 1}, {1, 0, 1}, {1, 1, 1}, {1, 1, 0}};
	for (const Row &r : rows)
		EXPECT_EQ(-3, sip_core_baresip_waiting_action(
				      r.generation, r.token, r.accept));
}

} // namespace
