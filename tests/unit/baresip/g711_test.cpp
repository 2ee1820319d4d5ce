// G.711 conversion and the codec module's encode and decode handlers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "core.h"

// The conversion functions are checked against fixed code words, all 256 code words and a sweep
// over the sample range; then the codec handlers are called through the entry aucodec_find
// returns. The module's export table is used directly, so init must run before the lookup and
// close after the test. Each codec test runs once per name with the same expectations, because
// both codecs turn one sample into one byte.
extern "C" const struct mod_export exports_g711;

namespace {

// Known code words (ITU-T G.711 tables).
TEST(G711, KnownCodeWords)
{
	struct Case {
		int16_t pcm;
		uint8_t ulaw;
		uint8_t alaw;
	};
	// The words for 1000 and -1000 differ in the top bit alone, 0xce against 0x4e and 0xfa against
	// 0x7a; so do those for 0 and -1.
	const Case cases[] = {
		{0, 0xff, 0xd5},      {-1, 0x7f, 0x55},	  {32767, 0x80, 0xaa},
		{-32768, 0x00, 0x2a}, {1000, 0xce, 0xfa}, {-1000, 0x4e, 0x7a},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.pcm);
		EXPECT_EQ(g711_pcm2ulaw(c.pcm), c.ulaw);
		EXPECT_EQ(g711_pcm2alaw(c.pcm), c.alaw);
	}
}

// Every code word decodes to a value that encodes back to the same word
// (the quantiser is idempotent), except mu-law's second zero.
TEST(G711, EveryCodeWordRoundTrips)
{
	for (int w = 0; w < 256; w++) {
		SCOPED_TRACE(w);
		EXPECT_EQ(g711_pcm2alaw(g711_alaw2pcm(static_cast<uint8_t>(w))),
			  w);
		// 0x7f decodes to 0, and 0 encodes to 0xff, so this word cannot come back.
		if (w != 0x7f)
			EXPECT_EQ(g711_pcm2ulaw(g711_ulaw2pcm(
					  static_cast<uint8_t>(w))),
				  w);
	}
}

// Companding error stays within the segment step over the whole range.
TEST(G711, QuantisationErrorIsBoundedBySegment)
{
	// v is an int because an int16_t could not pass 32767 to end the loop. The odd stride lands on
	// changing places within the quantiser steps.
	for (int v = -32768; v <= 32767; v += 7) {
		const int16_t s = static_cast<int16_t>(v);
		const int mag = std::abs(v);
		// For a magnitude of 1000 the highest set bit is 9, so the step is 1 << 6 = 64. Magnitudes
		// below 256 take a fixed 16, which also keeps 0 away from __builtin_clz, where the result
		// is undefined.
		const int step =
			mag < 256 ? 16 : (1 << (31 - __builtin_clz(mag) - 3));
		EXPECT_LE(std::abs(g711_alaw2pcm(g711_pcm2alaw(s)) - v),
			  step + 8)
			<< v;
		EXPECT_LE(std::abs(g711_ulaw2pcm(g711_pcm2ulaw(s)) - v),
			  step + 33)
			<< v;
	}
}

class G711Codec : public ::testing::TestWithParam<const char *> {
      protected:
	void SetUp() override
	{
		// Registers the codecs in the list searched below; the lookup depends on it.
		ASSERT_EQ(exports_g711.init(), 0);
		ac = aucodec_find(baresip_aucodecl(), GetParam(), 8000, 1);
		ASSERT_NE(ac, nullptr);
	}
	void TearDown() override
	{
		exports_g711.close();
	}
	const aucodec *ac = nullptr;
};

TEST_P(G711Codec, EncodesAndDecodesOneFrame)
{
	std::vector<int16_t> in(160);
	for (size_t i = 0; i < in.size(); i++)
		in[i] = static_cast<int16_t>(
			8000 * std::sin(2 * M_PI * 1000 * i / 8000.0));

	uint8_t payload[160];
	size_t len = sizeof(payload);
	bool marker = false;
	ASSERT_EQ(ac->ench(nullptr, &marker, payload, &len, AUFMT_S16LE,
			   in.data(), in.size()),
		  0);
	EXPECT_EQ(len, 160u);

	std::vector<int16_t> out(160);
	size_t sampc = out.size();
	ASSERT_EQ(ac->dech(nullptr, AUFMT_S16LE, out.data(), &sampc, false,
			   payload, len),
		  0);
	EXPECT_EQ(sampc, 160u);
	// Near the peak of 8000 the quantiser steps are 256 wide, an error of about 128, so 300 leaves
	// room.
	for (size_t i = 0; i < in.size(); i++)
		EXPECT_NEAR(out[i], in[i], 300) << i;
}

TEST_P(G711Codec, RefusesShortBuffersAndOtherFormats)
{
	int16_t in[160] = {};
	uint8_t payload[100];
	size_t len = sizeof(payload);
	bool marker = false;
	EXPECT_EQ(ac->ench(nullptr, &marker, payload, &len, AUFMT_S16LE, in,
			   160),
		  ENOMEM);
	// len is both input and output, so it is set again. 50 samples would fit into the 100 bytes,
	// which leaves the format as the reason for refusal.
	len = sizeof(payload);
	EXPECT_EQ(ac->ench(nullptr, &marker, payload, &len, AUFMT_FLOAT, in,
			   50),
		  ENOTSUP);

	int16_t out[50];
	size_t sampc = 50;
	uint8_t big[160] = {};
	EXPECT_EQ(ac->dech(nullptr, AUFMT_S16LE, out, &sampc, false, big,
			   sizeof(big)),
		  ENOMEM);
}

INSTANTIATE_TEST_SUITE_P(PcmaPcmu, G711Codec,
			 ::testing::Values("PCMU", "PCMA"));

} // namespace
