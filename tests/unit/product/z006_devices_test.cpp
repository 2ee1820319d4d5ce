// The synthetic source and player: accepted parameters and names, the
// tone's continuity across frames, zeroed frames, pacing, thread join.
#include "product_fixture.hpp"

#include <cerrno>
#include <mutex>

namespace zt::test {
namespace {

struct Frames {
	std::mutex lock;
	std::vector<int16_t> samples;
	std::vector<uint64_t> stamps;
	size_t frames = 0;
	size_t nonzero = 0;
};

void on_read(struct auframe *af, void *arg)
{
	auto *f = static_cast<Frames *>(arg);
	std::lock_guard<std::mutex> g(f->lock);
	const auto *s = static_cast<const int16_t *>(af->sampv);
	f->samples.insert(f->samples.end(), s, s + af->sampc);
	f->stamps.push_back(af->timestamp);
	f->frames++;
}

void on_write(struct auframe *af, void *arg)
{
	auto *f = static_cast<Frames *>(arg);
	std::lock_guard<std::mutex> g(f->lock);
	const auto *s = static_cast<const int16_t *>(af->sampv);
	for (size_t i = 0; i < af->sampc; i++)
		f->nonzero += s[i] != 0;
	f->samples.resize(af->sampc);
	f->frames++;
}

class DeviceFixture : public ProductFixture {
      protected:
	void SetUp() override
	{
		ProductFixture::SetUp();
		ASSERT_EQ(configure(), 0);
		ASSERT_EQ(init_library(), 0);
	}
	int source(struct ausrc_st **st, uint32_t srate, uint8_t ch,
		   uint32_t ptime, int fmt, const char *dev, Frames *f)
	{
		struct ausrc_prm prm {};
		prm.srate = srate;
		prm.ch = ch;
		prm.ptime = ptime;
		prm.fmt = fmt;
		return ausrc_alloc(st, baresip_ausrcl(), "z006sine", &prm, dev,
				   on_read, nullptr, f);
	}
	int player(struct auplay_st **st, uint32_t ptime, const char *dev,
		   Frames *f)
	{
		struct auplay_prm prm {};
		prm.srate = 8000;
		prm.ch = 1;
		prm.ptime = ptime;
		prm.fmt = AUFMT_S16LE;
		return auplay_alloc(st, baresip_auplayl(), "z006null", &prm,
				    dev, on_write, f);
	}
};

TEST_F(DeviceFixture, RefusesOtherFormatsAndNames)
{
	struct {
		uint32_t srate;
		uint8_t ch;
		uint32_t ptime;
		int fmt;
		const char *dev;
	} bad[] = {
		{16000, 1, 20, AUFMT_S16LE, ""},
		{8000, 2, 20, AUFMT_S16LE, ""},
		{8000, 1, 0, AUFMT_S16LE, ""},
		{8000, 1, 101, AUFMT_S16LE, ""},
		{8000, 1, 20, AUFMT_FLOAT, ""},
		{8000, 1, 20, AUFMT_S16LE, "default"},
	};
	Frames f;
	for (const auto &b : bad) {
		struct ausrc_st *st = nullptr;
		EXPECT_EQ(source(&st, b.srate, b.ch, b.ptime, b.fmt, b.dev, &f),
			  EINVAL);
		EXPECT_EQ(st, nullptr);
	}
	struct auplay_st *p = nullptr;
	EXPECT_EQ(player(&p, 20, "1000", &f), EINVAL);
	EXPECT_EQ(player(&p, 101, "discard", &f), EINVAL);
	EXPECT_EQ(p, nullptr);
}

TEST_F(DeviceFixture, ToneContinuesAcrossFramesAndThreadsJoin)
{
	Frames f;
	struct ausrc_st *st = nullptr;
	// A 3 ms frame holds 24 samples: the table wraps inside frames.
	ASSERT_EQ(source(&st, 8000, 1, 3, AUFMT_S16LE, "1000", &f), 0);
	loop.run_until(
		[&] {
			std::lock_guard<std::mutex> g(f.lock);
			return f.frames >= 5;
		},
		2000);
	mem_deref(st); // joins the thread
	const int16_t tone[8] = {0, 5792, 8191, 5792, 0, -5792, -8191, -5792};
	ASSERT_GE(f.samples.size(), 5u * 24u);
	for (size_t i = 0; i < f.samples.size(); i++)
		ASSERT_EQ(f.samples[i], tone[i % 8]) << i;
	// Milliseconds of the schedule times 1000: whole milliseconds, and a
	// late thread restarts its schedule forward, never back.
	EXPECT_EQ(f.stamps[0], 0u);
	for (size_t i = 1; i < f.stamps.size(); i++) {
		EXPECT_GT(f.stamps[i], f.stamps[i - 1]);
		EXPECT_EQ(f.stamps[i] % 1000u, 0u);
	}
	const size_t frames = f.frames;
	loop.run_for(30);
	EXPECT_EQ(f.frames, frames);

	ASSERT_EQ(source(&st, 8000, 1, 20, AUFMT_S16LE, "", &f), 0);
	mem_deref(st);
}

TEST_F(DeviceFixture, NullPlayerHandsZeroedFrames)
{
	Frames f;
	struct auplay_st *st = nullptr;
	ASSERT_EQ(player(&st, 10, "discard", &f), 0);
	loop.run_until(
		[&] {
			std::lock_guard<std::mutex> g(f.lock);
			return f.frames >= 3;
		},
		2000);
	mem_deref(st);
	EXPECT_EQ(f.samples.size(), 80u);
	EXPECT_EQ(f.nonzero, 0u);
}

} // namespace
} // namespace zt::test
