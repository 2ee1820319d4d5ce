// Jitter buffer on its own: playout delay, overflow, underflow, late
// frames, flush and the statistics each of them leaves.
#include <gtest/gtest.h>

#include <vector>

#include <re.h>

namespace {

class Jbuf : public ::testing::Test {
      protected:
	void make(uint32_t min, uint32_t max)
	{
		ASSERT_EQ(jbuf_alloc(&jb, min, max), 0);
	}
	void TearDown() override
	{
		mem_deref(jb);
	}

	int put(uint16_t seq)
	{
		rtp_header h{};
		h.seq = seq;
		h.ts = 160u * seq;
		mbuf *mb = mbuf_alloc(4);
		int err = jbuf_put(jb, &h, mb);
		mem_deref(mb);
		return err;
	}

	// Returns the sequence number got, or -errno.
	int get()
	{
		rtp_header h{};
		void *mem = nullptr;
		int err = jbuf_get(jb, &h, &mem);
		mem_deref(mem);
		if (err && err != EAGAIN)
			return -err;
		return h.seq;
	}

	jbuf_stat stats() const
	{
		jbuf_stat s{};
		EXPECT_EQ(jbuf_stats(jb, &s), 0);
		return s;
	}

	jbuf *jb = nullptr;
};

TEST_F(Jbuf, HoldsTheMinimumBeforePlayout)
{
	make(3, 8);
	EXPECT_EQ(put(1), 0);
	EXPECT_EQ(get(), -ENOENT);
	EXPECT_EQ(put(2), 0);
	EXPECT_EQ(get(), -ENOENT);
	EXPECT_EQ(put(3), 0);
	EXPECT_EQ(get(), 1);
	EXPECT_EQ(get(), 2);
	EXPECT_EQ(get(), 3);
	EXPECT_EQ(get(), -ENOENT); // ran dry
	EXPECT_EQ(stats().n_underflow, 1u);
	EXPECT_EQ(put(4), 0);
	EXPECT_EQ(get(), -ENOENT); // refilling to the minimum again
}

TEST_F(Jbuf, OverflowDropsTheOldest)
{
	make(1, 4);
	for (uint16_t s = 10; s < 16; s++)
		EXPECT_EQ(put(s), 0);
	const auto st = stats();
	EXPECT_EQ(st.n_overflow, 2u);
	EXPECT_EQ(get(), 12);
	EXPECT_EQ(stats().n_lost, 0u); // nothing was played before 12
	EXPECT_EQ(get(), 13);
}

TEST_F(Jbuf, FrameOlderThanAFullBufferIsRefused)
{
	make(1, 3);
	EXPECT_EQ(put(5), 0);
	EXPECT_EQ(put(6), 0);
	EXPECT_EQ(put(7), 0);
	EXPECT_EQ(put(4), ENOSPC);
	EXPECT_EQ(get(), 5);
}

TEST_F(Jbuf, LateAndDuplicateFramesAreCounted)
{
	make(1, 8);
	EXPECT_EQ(put(1), 0);
	EXPECT_EQ(put(2), 0);
	EXPECT_EQ(get(), 1);
	EXPECT_EQ(put(1), ETIMEDOUT); // played already
	EXPECT_EQ(put(2), EALREADY);  // queued already
	const auto st = stats();
	EXPECT_EQ(st.n_late, 1u);
	EXPECT_EQ(st.n_dups, 1u);
	EXPECT_EQ(st.n_put, 2u);
}

TEST_F(Jbuf, GapsCountAsLostAndReorderAsOutOfSequence)
{
	make(1, 16);
	for (uint16_t s : {1, 2, 4, 3, 7, 8})
		EXPECT_EQ(put(s), 0);
	std::vector<int> got;
	for (int g; (g = get()) > 0;)
		got.push_back(g);
	EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 7, 8}));
	const auto st = stats();
	EXPECT_EQ(st.n_lost, 2u);
	EXPECT_EQ(st.n_oos, 1u);
}

TEST_F(Jbuf, FlushForgetsOrderAndCounts)
{
	make(1, 8);
	EXPECT_EQ(put(100), 0);
	EXPECT_EQ(get(), 100);
	EXPECT_EQ(put(101), 0);
	jbuf_flush(jb);
	EXPECT_EQ(stats().n_flush, 1u);
	EXPECT_EQ(get(), -ENOENT);
	// after a flush an older number is a fresh start, not a late frame
	EXPECT_EQ(put(5), 0);
	EXPECT_EQ(get(), 5);
}

// Sequence numbers are 16 bits and wrap from 65535 to 0 every 22 minutes of
// G.711: ordering, loss, lateness and duplicates must read across the wrap
// exactly as anywhere else.
TEST_F(Jbuf, SequenceWrapTable)
{
	struct Step {
		char op; // 'p': put seq; 'g': get, expecting seq (or -ENOENT)
		int seq;
		int expected; // put: 0 or the error
	};
	struct Counts {
		uint32_t lost, oos, dups, late, overflow;
	};
	struct Case {
		const char *name;
		uint32_t max;
		std::vector<Step> steps;
		Counts counts;
	};
	// Puts expected to succeed and gets expected to return these numbers.
	const auto puts = [](std::initializer_list<int> seqs) {
		std::vector<Step> v;
		for (int q : seqs)
			v.push_back({'p', q, 0});
		return v;
	};
	const auto gets = [](std::vector<Step> v,
			     std::initializer_list<int> seqs) {
		for (int q : seqs)
			v.push_back({'g', q, 0});
		return v;
	};
	const Case cases[] = {
		{"in order",
		 16,
		 gets(puts({65534, 65535, 0, 1}), {65534, 65535, 0, 1}),
		 {0, 0, 0, 0, 0}},
		{"65535 lost",
		 16,
		 gets(puts({65533, 65534, 0, 1}), {65533, 65534, 0, 1}),
		 {1, 0, 0, 0, 0}},
		{"0 lost",
		 16,
		 gets(puts({65535, 1}), {65535, 1}),
		 {1, 0, 0, 0, 0}},
		{"three lost around the wrap",
		 16,
		 gets(puts({65533, 1}), {65533, 1}),
		 {3, 0, 0, 0, 0}},
		{"0 before 65535",
		 16,
		 gets(puts({65534, 0, 65535, 1}), {65534, 65535, 0, 1}),
		 {0, 1, 0, 0, 0}},
		{"1 before 0",
		 16,
		 gets(puts({65535, 1, 0}), {65535, 0, 1}),
		 {0, 1, 0, 0, 0}},
		{"duplicates on both sides",
		 16,
		 {{'p', 65535, 0},
		  {'p', 0, 0},
		  {'p', 65535, EALREADY},
		  {'p', 0, EALREADY},
		  {'g', 65535, 0},
		  {'g', 0, 0},
		  {'g', -ENOENT, 0}},
		 {0, 0, 2, 0, 0}},
		{"0 after 65535 was played is on time",
		 16,
		 {{'p', 65535, 0}, {'g', 65535, 0}, {'p', 0, 0}, {'g', 0, 0}},
		 {0, 0, 0, 0, 0}},
		{"65535 after 0 was played is late",
		 16,
		 {{'p', 65534, 0},
		  {'p', 0, 0},
		  {'g', 65534, 0},
		  {'g', 0, 0},
		  {'p', 65535, ETIMEDOUT},
		  {'p', 1, 0},
		  {'g', 1, 0}},
		 {1, 0, 0, 1, 0}},
		{"overflow drops the oldest, before the wrap",
		 3,
		 gets(puts({65534, 65535, 0, 1}), {65535, 0, 1}),
		 {0, 0, 0, 0, 1}},
		{"full buffer refuses 65535 behind 0",
		 2,
		 {{'p', 0, 0},
		  {'p', 1, 0},
		  {'p', 65535, ENOSPC},
		  {'g', 0, 0},
		  {'g', 1, 0}},
		 {0, 0, 0, 0, 1}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		mem_deref(jb);
		jb = nullptr;
		make(1, c.max);
		for (size_t i = 0; i < c.steps.size(); ++i) {
			const Step &st = c.steps[i];
			SCOPED_TRACE(i);
			if (st.op == 'p')
				EXPECT_EQ(put(static_cast<uint16_t>(st.seq)),
					  st.expected);
			else
				EXPECT_EQ(get(), st.seq);
		}
		const auto s = stats();
		EXPECT_EQ(s.n_lost, c.counts.lost);
		EXPECT_EQ(s.n_oos, c.counts.oos);
		EXPECT_EQ(s.n_dups, c.counts.dups);
		EXPECT_EQ(s.n_late, c.counts.late);
		EXPECT_EQ(s.n_overflow, c.counts.overflow);
	}
}

TEST_F(Jbuf, InvalidArguments)
{
	EXPECT_EQ(jbuf_alloc(&jb, 5, 4), EINVAL);
	EXPECT_EQ(jbuf_alloc(&jb, 0, 0), EINVAL);
	EXPECT_EQ(jbuf_alloc(nullptr, 1, 4), EINVAL);
	make(1, 4);
	EXPECT_EQ(jbuf_put(jb, nullptr, nullptr), EINVAL);
	rtp_header h{};
	EXPECT_EQ(jbuf_get(jb, &h, nullptr), EINVAL);
}

} // namespace
