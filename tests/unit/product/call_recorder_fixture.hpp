// A recorder with one bound recording of a stand-in call: frames go in
// through the filter's encode (local) and decode (remote) steps, the
// virtual clock stands still until a test moves it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <re.h>
#include <baresip.h>

#include "sip_core_baresip_product.hpp"
#include "sip_core_call_recorder.h"

namespace zt::test {

constexpr uint64_t kGeneration = 7;
constexpr uint64_t kCallId = 3;

// A sine tone that continues across frames.
struct Tone {
	double hz;
	double amplitude;
	double phase = 0;

	std::vector<int16_t> frame(uint32_t rate, uint8_t ch, uint32_t frames)
	{
		std::vector<int16_t> out(size_t{frames} * ch);
		for (uint32_t f = 0; f < frames; ++f) {
			const auto v = static_cast<int16_t>(
				std::lround(amplitude * std::sin(phase)));
			for (uint8_t c = 0; c < ch; ++c)
				out[size_t{f} * ch + c] = v;
			phase += 2 * M_PI * hz / rate;
		}
		return out;
	}
};

// A run of samples of one channel.
struct Span {
	const int16_t *data;
	size_t size;
	Span(const std::vector<int16_t> &v, size_t from, size_t n)
	    : data(v.data() + from), size(n)
	{}
};

// Rising zero crossings per second of 16 kHz audio.
inline double frequency(const Span &s)
{
	size_t rising = 0;
	for (size_t i = 1; i < s.size; ++i)
		if (s.data[i - 1] < 0 && s.data[i] >= 0)
			rising++;
	return rising * 16000.0 / static_cast<double>(s.size);
}

inline double rms(const Span &s)
{
	double sum = 0;
	for (size_t i = 0; i < s.size; ++i)
		sum += double(s.data[i]) * s.data[i];
	return s.size == 0 ? 0 : std::sqrt(sum / static_cast<double>(s.size));
}

// Everything one run of pulls handed out, split into channels.
struct Pulled {
	std::vector<int16_t> left;
	std::vector<int16_t> right;
	size_t blocks = 0;
	int64_t flags = 0;
	int32_t last = 0;
};

class RecorderFixture : public ::testing::Test {
      protected:
	void SetUp() override
	{
		tmr_test_clock_enable(1000000);
		recorder_available.store(true);
		ASSERT_EQ(recorder_filter.encupdh(&enc, nullptr,
						  &recorder_filter, nullptr,
						  audio()),
			  0);
		ASSERT_EQ(recorder_filter.decupdh(&dec, nullptr,
						  &recorder_filter, nullptr,
						  audio()),
			  0);
	}
	void TearDown() override
	{
		for (int64_t id : started)
			(void)sip_core_baresip_recording_stop(
				static_cast<uint64_t>(id));
		enc = static_cast<struct aufilt_enc_st *>(mem_deref(enc));
		dec = static_cast<struct aufilt_dec_st *>(mem_deref(dec));
		recorder_available.store(false);
		tmr_test_clock_disable();
	}

	static struct audio *audio()
	{
		static char object;
		return reinterpret_cast<struct audio *>(&object);
	}
	static struct call *call()
	{
		static char object;
		return reinterpret_cast<struct call *>(&object);
	}

	// The core's current call as the tick sees it, this recording's.
	static recorder_current current()
	{
		recorder_current c{};
		c.attached = true;
		c.generation = kGeneration;
		c.call_id = kCallId;
		c.state = SIP_CORE_CALL_STATE_ACTIVE;
		c.call = call();
		c.instance = 77;
		c.audio = audio();
		return c;
	}

	int64_t start(uint64_t generation, uint64_t call_id)
	{
		const int64_t id =
			sip_core_baresip_recording_start(generation, call_id);
		if (id > 0)
			started.push_back(id);
		return id;
	}
	void tick_current()
	{
		recorder_tick_with(current());
	}
	// A recording of the current call, bound to its audio.
	int64_t bind()
	{
		session = start(kGeneration, kCallId);
		tick_current();
		return session;
	}
	void stop()
	{
		ASSERT_EQ(sip_core_baresip_recording_stop(session), 0);
		session = 0;
	}

	void feed_raw(uint32_t side, int16_t *samples, size_t sampc,
		      enum aufmt fmt, uint32_t rate, uint8_t ch,
		      uint64_t media_us)
	{
		struct auframe af {};
		af.fmt = fmt;
		af.sampv = samples;
		af.sampc = sampc;
		af.timestamp = media_us;
		af.srate = rate;
		af.ch = ch;
		const int err = side == 0 ? recorder_filter.ench(enc, &af)
					  : recorder_filter.dech(dec, &af);
		ASSERT_EQ(err, 0);
	}
	void feed(uint32_t side, std::vector<int16_t> samples, uint32_t rate,
		  uint8_t ch, uint64_t media_us)
	{
		feed_raw(side, samples.data(), samples.size(), AUFMT_S16LE,
			 rate, ch, media_us);
	}

	static void advance_ms(uint64_t ms)
	{
		tmr_test_clock_advance(ms);
	}

	std::array<int64_t, 20> stats() const
	{
		std::array<int64_t, 20> out{};
		EXPECT_EQ(sip_core_baresip_recording_stats(
				  static_cast<uint64_t>(session), out.data(),
				  20),
			  0);
		return out;
	}

	// Pulls until nothing more comes, `blocks` at a time.
	Pulled pull_all(uint32_t blocks) const
	{
		Pulled p;
		std::vector<int16_t> pcm(size_t{blocks} * 640);
		int64_t info[4] = {};
		for (;;) {
			p.last = sip_core_baresip_recording_pull(
				static_cast<uint64_t>(session), pcm.data(),
				blocks, info);
			if (p.last <= 0)
				break;
			p.flags |= info[2];
			p.blocks += static_cast<size_t>(p.last);
			for (size_t i = 0; i < size_t(p.last) * 320; ++i) {
				p.left.push_back(pcm[2 * i]);
				p.right.push_back(pcm[2 * i + 1]);
			}
		}
		return p;
	}

	struct aufilt_enc_st *enc = nullptr;
	struct aufilt_dec_st *dec = nullptr;
	int64_t session = 0;
	std::vector<int64_t> started;
};

} // namespace zt::test
