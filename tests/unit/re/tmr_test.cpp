// Timer module: monotonic clock and the virtual clock used by every
// protocol test.
#include <gtest/gtest.h>

#include <time.h>

#include <vector>

#include <re.h>

#include "re_loop.hpp"

// The calling thread's timer list, from the installed main loop.
extern "C" struct list *tmrl_get(void);

namespace {

struct Fired {
	std::vector<std::pair<int, uint64_t>> log; // (timer id, jiffies when run)
};

struct Tagged {
	Fired *fired;
	int id;
	struct tmr *restart = nullptr; // timer to start from the handler
	uint64_t restart_delay = 0;
};

void record(void *arg)
{
	auto *t = static_cast<Tagged *>(arg);
	t->fired->log.emplace_back(t->id, tmr_jiffies());
	if (t->restart)
		tmr_start(t->restart, t->restart_delay, record, t);
}

class TmrTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
		tmr_test_clock_enable(1000);
	}
	void TearDown() override
	{
		tmr_test_clock_disable();
	}
	zt::test::ReLoop loop;
};

TEST_F(TmrTest, VirtualClockRunsDueTimersAtTheirExactTimes)
{
	Fired f;
	struct tmr a, b, c;
	tmr_init(&a);
	tmr_init(&b);
	tmr_init(&c);
	Tagged ta{&f, 1}, tb{&f, 2}, tc{&f, 3};

	tmr_start(&a, 32000, record, &ta);
	tmr_start(&b, 500, record, &tb);
	tmr_start(&c, 1800 * 1000ULL, record, &tc);

	tmr_test_clock_advance(31999);
	ASSERT_EQ(f.log.size(), 1u);
	EXPECT_EQ(f.log[0], std::make_pair(2, uint64_t{1500}));
	EXPECT_TRUE(tmr_isrunning(&a));
	EXPECT_EQ(tmr_get_expire(&a), 1u);

	tmr_test_clock_advance(1);
	ASSERT_EQ(f.log.size(), 2u);
	EXPECT_EQ(f.log[1], std::make_pair(1, uint64_t{33000}));
	EXPECT_FALSE(tmr_isrunning(&a));

	tmr_test_clock_advance(1800 * 1000ULL);
	ASSERT_EQ(f.log.size(), 3u);
	EXPECT_EQ(f.log[2], std::make_pair(3, uint64_t{1000 + 1800 * 1000}));
	EXPECT_EQ(tmr_jiffies(), uint64_t{1000 + 32000 + 1800 * 1000});
}

TEST_F(TmrTest, TimersWithTheSameExpiryRunInStartOrder)
{
	Fired f;
	struct tmr t[4];
	Tagged tags[4] = {{&f, 0}, {&f, 1}, {&f, 2}, {&f, 3}};
	for (int i = 0; i < 4; ++i) {
		tmr_init(&t[i]);
		tmr_start(&t[i], 100, record, &tags[i]);
	}
	tmr_test_clock_advance(100);
	ASSERT_EQ(f.log.size(), 4u);
	for (int i = 0; i < 4; ++i)
		EXPECT_EQ(f.log[i].first, i);
}

TEST_F(TmrTest, HandlerRestartsAreHonouredWithinOneAdvance)
{
	// A retransmission timer that doubles its interval, as transactions do.
	Fired f;
	struct tmr r;
	tmr_init(&r);
	Tagged tr{&f, 7, &r, 500};
	tmr_start(&r, 500, record, &tr);
	tmr_test_clock_advance(1600);
	ASSERT_EQ(f.log.size(), 3u);
	EXPECT_EQ(f.log[0].second, 1500u);
	EXPECT_EQ(f.log[1].second, 2000u);
	EXPECT_EQ(f.log[2].second, 2500u);
	tmr_cancel(&r);
	tmr_test_clock_advance(10000);
	EXPECT_EQ(f.log.size(), 3u);
}

TEST_F(TmrTest, CancelAndRestartReplaceThePendingExpiry)
{
	Fired f;
	struct tmr a;
	tmr_init(&a);
	Tagged ta{&f, 1};
	tmr_start(&a, 100, record, &ta);
	tmr_start(&a, 300, record, &ta); // restart moves it
	tmr_test_clock_advance(200);
	EXPECT_TRUE(f.log.empty());
	tmr_cancel(&a);
	EXPECT_FALSE(tmr_isrunning(&a));
	EXPECT_EQ(tmr_get_expire(&a), 0u);
	tmr_test_clock_advance(1000);
	EXPECT_TRUE(f.log.empty());
	tmr_cancel(nullptr); // harmless
}

// What the loop is told to sleep for.  On the virtual clock time moves only
// when a test advances it, so a far timer must not put the poller to sleep
// for its virtual delay: the wait is capped at 100 ms of real time.
TEST_F(TmrTest, NextTimeoutNeverBlocksLongOnTheVirtualClock)
{
	struct list *tmrl = tmrl_get();
	ASSERT_NE(tmrl, nullptr);
	EXPECT_EQ(tmr_next_timeout(tmrl), 0u) << "no timer: wait for sockets";

	struct Case {
		uint64_t delay;
		uint64_t wait;
	};
	const Case cases[] = {
		{0, 1},	    {1, 1},	{30, 30},     {99, 99},
		{100, 100}, {101, 100}, {60000, 100}, {1800ULL * 1000, 100},
	};
	Fired f;
	Tagged ta{&f, 1};
	struct tmr a;
	tmr_init(&a);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.delay);
		tmr_start(&a, c.delay, record, &ta);
		EXPECT_EQ(tmr_next_timeout(tmrl), c.wait);
		tmr_cancel(&a);
	}
	EXPECT_TRUE(f.log.empty());
}

TEST(TmrClock, JiffiesFollowTheMonotonicClock)
{
	ASSERT_FALSE(tmr_test_clock_active());
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	const uint64_t mono_ms = uint64_t(ts.tv_sec) * 1000 +
				 uint64_t(ts.tv_nsec) / 1000000;
	const uint64_t j = tmr_jiffies();
	EXPECT_GE(j, mono_ms);
	EXPECT_LT(j - mono_ms, 1000u);
	EXPECT_GE(tmr_jiffies_usec() / 1000, j);
}

// On the real clock the loop sleeps until the first timer is due: the cap
// is for the virtual clock only.
TEST(TmrClock, NextTimeoutIsTheWholeDelayOnTheRealClock)
{
	zt::test::ReLoop loop;
	ASSERT_TRUE(loop.ok());
	ASSERT_FALSE(tmr_test_clock_active());
	Fired f;
	struct tmr a;
	tmr_init(&a);
	Tagged ta{&f, 1};
	tmr_start(&a, 60000, record, &ta);
	const uint64_t wait = tmr_next_timeout(tmrl_get());
	EXPECT_LE(wait, 60000u);
	EXPECT_GT(wait, 1000u);
	tmr_cancel(&a);
}

TEST(TmrClock, LoopFiresRealTimers)
{
	zt::test::ReLoop loop;
	ASSERT_TRUE(loop.ok());
	Fired f;
	struct tmr a;
	tmr_init(&a);
	Tagged ta{&f, 1};
	tmr_start(&a, 5, record, &ta);
	EXPECT_TRUE(loop.run_until([&] { return !f.log.empty(); }, 2000));
}

} // namespace
