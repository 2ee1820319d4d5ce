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
