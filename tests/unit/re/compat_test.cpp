// Functions of newer libre releases that the project provides itself.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>

#include <re.h>

#include "re_loop.hpp"

namespace {

// Small helpers are called directly and judged by their return values and by what they leave in
// the caller's memory, some of them also with null or unset arguments. The tests share no state.
// The thread check is the one that needs an event loop, which it creates on the test's own thread.
TEST(Compat, MemSeccleanZeroesExactlyTheGivenBytes)
{
	uint8_t buf[16];
	std::memset(buf, 0xAB, sizeof(buf));
	mem_secclean(buf + 2, 8);
	// Bytes 2 to 9 must be zero, so a wipe that is one byte short shows at index 9 and one that is
	// too long at index 10.
	for (size_t i = 0; i < sizeof(buf); ++i)
		EXPECT_EQ(buf[i], (i >= 2 && i < 10) ? 0 : 0xAB) << i;
	mem_secclean(nullptr, 8); // harmless
	mem_secclean(buf, 0);
	EXPECT_EQ(buf[0], 0xAB);
}

TEST(Compat, ScopeIdBelongsToIpv6AddressesOnly)
{
	struct sa v6, v4;
	ASSERT_EQ(0, sa_set_str(&v6, "2001:db8::1", 5060));
	ASSERT_EQ(0, sa_set_str(&v4, "192.0.2.1", 5060));

	sa_set_scopeid(&v6, 3);
	EXPECT_EQ(sa_scopeid(&v6), 3u);
	EXPECT_EQ(sa_port(&v6), 5060);
	sa_set_scopeid(&v6, 0);
	EXPECT_EQ(sa_scopeid(&v6), 0u);

	struct sa before = v4;
	sa_set_scopeid(&v4, 3);
	EXPECT_TRUE(sa_cmp(&before, &v4, SA_ALL));
	EXPECT_EQ(sa_scopeid(&v4), 0u);
	EXPECT_EQ(sa_scopeid(nullptr), 0u);
	sa_set_scopeid(nullptr, 1);
}

TEST(Compat, SourceAddressForADestination)
{
	struct sa dst, ip;
	ASSERT_EQ(0, sa_set_str(&dst, "127.0.0.1", 53));
	// Starting without a family proves that the AF_INET checked below was written by the call.
	sa_init(&ip, AF_UNSPEC);
	ASSERT_EQ(0, net_dst_source_addr_get(&dst, &ip));
	EXPECT_EQ(sa_af(&ip), AF_INET);
	EXPECT_TRUE(sa_is_loopback(&ip));
	EXPECT_EQ(sa_port(&ip), 0);

	// A destination without port works as well.
	ASSERT_EQ(0, sa_set_str(&dst, "127.0.0.1", 0));
	EXPECT_EQ(0, net_dst_source_addr_get(&dst, &ip));

	struct sa unset;
	// A family alone is not enough: the address is still all zero and is refused.
	sa_init(&unset, AF_INET);
	EXPECT_EQ(EINVAL, net_dst_source_addr_get(&unset, &ip));
	EXPECT_EQ(EINVAL, net_dst_source_addr_get(nullptr, &ip));
	EXPECT_EQ(EINVAL, net_dst_source_addr_get(&dst, nullptr));
}

TEST(Compat, StunTransactionIdsAreFresh)
{
	std::set<std::string> seen;
	for (int i = 0; i < 64; ++i) {
		uint8_t tid[STUN_TID_SIZE + 1];
		tid[STUN_TID_SIZE] = 0x5A; // guard byte
		stun_generate_tid(tid);
		EXPECT_EQ(tid[STUN_TID_SIZE], 0x5A);
		seen.insert(std::string(reinterpret_cast<char *>(tid),
					STUN_TID_SIZE));
	}
	EXPECT_EQ(seen.size(), 64u);
}

TEST(Compat, ThreadCheckKnowsTheLoopThread)
{
	zt::test::ReLoop loop;
	ASSERT_TRUE(loop.ok());
	loop.run_for(5); // this thread now runs the loop
	EXPECT_EQ(0, re_thread_check(false));

	// Neither a pass nor EPERM gives -1, so a thread that stored no result is noticed. join()
	// orders each write before the read.
	int other = -1, own_loop = -1;
	std::thread([&] { other = re_thread_check(false); }).join();
	EXPECT_EQ(other, EPERM);

	// A thread with a loop context of its own is on its own thread.
	std::thread([&] {
		if (re_thread_init() == 0) {
			own_loop = re_thread_check(false);
			re_thread_close();
		}
	}).join();
	EXPECT_EQ(own_loop, 0);

	EXPECT_EQ(0, re_thread_check(false));
}

} // namespace
