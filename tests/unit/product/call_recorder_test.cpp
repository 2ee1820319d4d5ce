// The call recorder through its audio filter's encode and decode steps on
// the virtual clock: conversion of every accepted format, gap filling,
// anchoring, the merge grid, slot rules and the tick's binding.
#include "call_recorder_fixture.hpp"
#include "failing_calls.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>

namespace zt::test {
namespace {

struct FormatCase {
	const char *name;
	uint32_t rate;
	uint8_t ch;
	uint32_t frames; // per 20 ms frame
	double local_hz;
	double remote_hz;
};

void PrintTo(const FormatCase &c, std::ostream *os)
{
	*os << c.name;
}

class RecorderFormats : public RecorderFixture,
			public ::testing::WithParamInterface<FormatCase> {};

// Two seconds of a tone on each side come out as 16 kHz blocks with the
// same tone and level on the right channel, the local side on the left.
TEST_P(RecorderFormats, ToneKeepsFrequencyAndLevel)
{
	const FormatCase &c = GetParam();
	ASSERT_GT(bind(), 0);
	Tone local{c.local_hz, 8000}, remote{c.remote_hz, 8000};
	for (int i = 0; i < 100; ++i) {
		feed(0, local.frame(c.rate, c.ch, c.frames), c.rate, c.ch,
		     uint64_t(i) * 20000);
		feed(1, remote.frame(c.rate, c.ch, c.frames), c.rate, c.ch,
		     uint64_t(i) * 20000);
		advance_ms(20);
	}
	advance_ms(1100);
	const Pulled p = pull_all(16);
	ASSERT_GE(p.left.size(), 95u * 320);
	// Skip the first block: interpolation starts from zero.
	const Span l(p.left, 320, p.left.size() - 640);
	const Span r(p.right, 320, p.right.size() - 640);
	EXPECT_NEAR(frequency(l), c.local_hz, c.local_hz * 0.02);
	EXPECT_NEAR(frequency(r), c.remote_hz, c.remote_hz * 0.02);
	EXPECT_NEAR(rms(l), 8000 / std::sqrt(2.0), 300);
	EXPECT_NEAR(rms(r), 8000 / std::sqrt(2.0), 300);
	const auto s = stats();
	EXPECT_EQ(s[13], 0); // nothing refused
	// 20 ms of input is 320 output samples, one chunk per frame (or a
	// little less where the frame is not exactly 20 ms long).
	const double chunks = 100.0 * c.frames * 50 / c.rate;
	EXPECT_NEAR(double(s[3]), chunks, 1);
	EXPECT_NEAR(double(s[4]), chunks, 1);
}

INSTANTIATE_TEST_SUITE_P(
	Formats, RecorderFormats,
	::testing::Values(FormatCase{"g711_8k", 8000, 1, 160, 1000, 440},
			  FormatCase{"wideband_16k", 16000, 1, 320, 1000, 440},
			  FormatCase{"stereo_48k", 48000, 2, 960, 1000, 440},
			  FormatCase{"cd_44k1", 44100, 1, 882, 1000, 440},
			  FormatCase{"low_11k025", 11025, 1, 220, 440, 1000}),
	[](const auto &info) { return std::string(info.param.name); });

// One 20 ms frame at 8 kHz fills exactly one 320-sample chunk.
TEST_F(RecorderFixture, NarrowbandFrameMakesOneChunk)
{
	ASSERT_GT(bind(), 0);
	Tone t{1000, 1000};
	feed(1, t.frame(8000, 1, 160), 8000, 1, 0);
	const auto s = stats();
	EXPECT_EQ(s[4], 1);
	EXPECT_EQ(s[18], 1);
}

// 48 kHz stereo: each output sample is the average of three frames of
// both channels (left +3000, right -1000 gives 1000).
TEST_F(RecorderFixture, StereoBoxAverage)
{
	ASSERT_GT(bind(), 0);
	std::vector<int16_t> frame(size_t{960} * 2);
	for (size_t i = 0; i < frame.size(); i += 2) {
		frame[i] = 3000;
		frame[i + 1] = -1000;
	}
	for (int i = 0; i < 60; ++i) {
		feed(1, frame, 48000, 2, uint64_t(i) * 20000);
		advance_ms(20);
	}
	advance_ms(1100);
	const Pulled p = pull_all(16);
	ASSERT_FALSE(p.right.empty());
	for (int16_t v : p.right)
		ASSERT_EQ(v, 1000);
}

// A frame at another rate than the one before starts the conversion
// afresh, as at the start of a stream: nothing of the old rate's
// unfinished average or interpolation reaches the new rate's samples.
// Each first frame fills exactly one chunk; the samples after it are the
// second frame's.
TEST_F(RecorderFixture, RateChangeRestartsConversion)
{
	const struct {
		const char *name;
		uint32_t rate[2];
		uint32_t frames[2];
		int16_t value[2];	    // constant input of each frame
		std::vector<int16_t> after; // first samples of the second
	} cases[] = {
		// 962 frames leave two of the 48 kHz average's three behind;
		// 32 kHz averages two.
		{"average to average",
		 {48000, 32000},
		 {962, 640},
		 {3000, 1000},
		 {1000, 1000, 1000, 1000}},
		// Interpolation rises from zero again, not from 3000.
		{"interpolation from its start value",
		 {8000, 4000},
		 {160, 80},
		 {3000, 1000},
		 {0, 250, 500, 750, 1000}},
		// 220 frames at 11025 Hz end half way between two outputs;
		// 8 kHz starts on its first input sample.
		{"interpolation from its start position",
		 {11025, 8000},
		 {220, 160},
		 {3000, 1000},
		 {0, 500, 1000, 1000}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_GT(bind(), 0);
		uint64_t media = 0;
		for (int i = 0; i < 2; ++i) {
			feed(1, std::vector<int16_t>(c.frames[i], c.value[i]),
			     c.rate[i], 1, media);
			media += uint64_t{c.frames[i]} * 1000000 / c.rate[i];
			advance_ms(20);
		}
		advance_ms(1100);
		const Pulled p = pull_all(16);
		EXPECT_EQ(stats()[4], 2);
		ASSERT_GE(p.right.size(), 320 + c.after.size());
		EXPECT_EQ(std::vector<int16_t>(
				  p.right.begin() + 320,
				  p.right.begin() + 320 +
					  static_cast<std::ptrdiff_t>(
						  c.after.size())),
			  c.after);
		stop();
	}
}

struct RefusedCase {
	const char *name;
	enum aufmt fmt;
	uint32_t rate;
	uint8_t ch;
	size_t sampc;
	int64_t unsupported; // counted as refused by the producer
};

void PrintTo(const RefusedCase &c, std::ostream *os)
{
	*os << c.name;
}

class RecorderRefused : public RecorderFixture,
			public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RecorderRefused, FrameProducesNothing)
{
	const RefusedCase &c = GetParam();
	ASSERT_GT(bind(), 0);
	std::vector<int16_t> samples(std::max<size_t>(c.sampc, 1), 1000);
	feed_raw(0, samples.data(), c.sampc, c.fmt, c.rate, c.ch, 0);
	const auto s = stats();
	EXPECT_EQ(s[13], c.unsupported);
	EXPECT_EQ(s[3], 0);
	EXPECT_EQ(s[16], 0);
}

INSTANTIATE_TEST_SUITE_P(
	Refused, RecorderRefused,
	::testing::Values(
		RefusedCase{"rate_3999", AUFMT_S16LE, 3999, 1, 320, 1},
		RefusedCase{"rate_192001", AUFMT_S16LE, 192001, 1, 320, 1},
		RefusedCase{"nine_channels", AUFMT_S16LE, 16000, 9,
			    size_t{9} * 40, 1},
		RefusedCase{"too_many_frames", AUFMT_S16LE, 48000, 1, 48001, 1},
		RefusedCase{"empty_frame", AUFMT_S16LE, 16000, 1, 0, 0},
		RefusedCase{"zero_channels", AUFMT_S16LE, 16000, 0, 320, 0},
		RefusedCase{"odd_for_stereo", AUFMT_S16LE, 16000, 2, 321, 0},
		RefusedCase{"float_samples", AUFMT_FLOAT, 16000, 1, 320, 0}),
	[](const auto &info) { return std::string(info.param.name); });

// A 60 ms hole in the media timestamps is filled with silence marked as
// gap fill; a hole of 2 s is left alone.
TEST_F(RecorderFixture, MediaGapFilledUpToOneSecond)
{
	struct {
		uint64_t hole_us;
		int64_t filled;
	} cases[] = {{60000, 960}, {2000000, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.hole_us);
		const int64_t id = bind();
		ASSERT_GT(id, 0);
		Tone t{1000, 4000};
		uint64_t media = 0;
		for (int i = 0; i < 40; ++i) {
			if (i == 20)
				media += c.hole_us;
			feed(1, t.frame(8000, 1, 160), 8000, 1, media);
			media += 20000;
			advance_ms(20);
		}
		advance_ms(1100);
		const Pulled p = pull_all(16);
		EXPECT_EQ(stats()[16], c.filled);
		EXPECT_EQ((p.flags & 16) != 0 && c.filled != 0, c.filled != 0);
		stop();
	}
}

// The clock jumping by more than a second moves the anchor: the chunks
// after the jump are stamped at the new time, and the grid bridges the
// hole with silence blocks.
TEST_F(RecorderFixture, ClockJumpReanchors)
{
	ASSERT_GT(bind(), 0);
	Tone t{1000, 4000};
	for (int i = 0; i < 20; ++i) {
		feed(1, t.frame(16000, 1, 320), 16000, 1, uint64_t(i) * 20000);
		advance_ms(20);
	}
	advance_ms(3000);
	for (int i = 20; i < 40; ++i) {
		feed(1, t.frame(16000, 1, 320), 16000, 1, uint64_t(i) * 20000);
		advance_ms(20);
	}
	advance_ms(1100);
	const Pulled p = pull_all(16);
	const auto s = stats();
	EXPECT_EQ(s[15], 1);
	EXPECT_EQ(s[4], 40);
	// 40 blocks of audio and about 150 of silence between.
	EXPECT_NEAR(double(p.blocks), 40 + 150, 2);
	EXPECT_GE(s[12], 148);
}

// Small clock wobble moves the anchor by 1/256 of the difference only.
TEST_F(RecorderFixture, ClockWobbleDoesNotReanchor)
{
	ASSERT_GT(bind(), 0);
	Tone t{1000, 4000};
	for (int i = 0; i < 50; ++i) {
		feed(1, t.frame(16000, 1, 320), 16000, 1, uint64_t(i) * 20000);
		advance_ms(i % 2 == 0 ? 25 : 15);
	}
	advance_ms(1100);
	const Pulled p = pull_all(16);
	EXPECT_EQ(stats()[15], 0);
	EXPECT_EQ(p.blocks, 50u);
	EXPECT_EQ(p.flags & 3, 1); // only the local side missing
}

// Nobody pulls for longer than the ring holds: whole chunks are lost and
// counted, the rest comes out in order.
TEST_F(RecorderFixture, FullRingCountsOverruns)
{
	ASSERT_GT(bind(), 0);
	Tone t{1000, 4000};
	for (int i = 0; i < 600; ++i) {
		feed(0, t.frame(16000, 1, 320), 16000, 1, uint64_t(i) * 20000);
		advance_ms(20);
	}
	const auto s = stats();
	EXPECT_EQ(s[3], 512);
	EXPECT_EQ(s[5], 88);
	EXPECT_EQ(s[17], 512);
}

// Chunks stamped well before the grid position are dropped as late.
TEST_F(RecorderFixture, LateChunkDropped)
{
	ASSERT_GT(bind(), 0);
	Tone t{1000, 4000};
	for (int i = 0; i < 60; ++i) {
		feed(0, t.frame(16000, 1, 320), 16000, 1, uint64_t(i) * 20000);
		advance_ms(20);
	}
	advance_ms(1100);
	(void)pull_all(16);
	// The remote side starts now, but its first chunk is stamped back
	// in time by a clock that re-anchors it two seconds earlier.
	tmr_test_clock_enable(tmr_jiffies() - 2500);
	feed(1, t.frame(16000, 1, 320), 16000, 1, 0);
	advance_ms(2500 + 1100);
	(void)pull_all(16);
	EXPECT_EQ(stats()[10], 1);
}

// A hole in the grid of more than a minute is skipped, not filled.
TEST_F(RecorderFixture, MinuteHoleIsDiscontinuity)
{
	ASSERT_GT(bind(), 0);
	Tone t{1000, 4000};
	for (int i = 0; i < 10; ++i) {
		feed(1, t.frame(16000, 1, 320), 16000, 1, uint64_t(i) * 20000);
		advance_ms(20);
	}
	advance_ms(61000);
	for (int i = 0; i < 10; ++i) {
		feed(1, t.frame(16000, 1, 320), 16000, 1,
		     uint64_t(i + 5000) * 20000);
		advance_ms(20);
	}
	advance_ms(1100);
	int64_t info[4] = {};
	std::vector<int16_t> pcm(size_t{16} * 640);
	// The first pull hands out the first 10 blocks and stops at the hole.
	EXPECT_EQ(sip_core_baresip_recording_pull(session, pcm.data(), 16,
						  info),
		  10);
	EXPECT_EQ(info[0], 0);
	EXPECT_EQ(info[2] & 8, 0);
	EXPECT_EQ(sip_core_baresip_recording_pull(session, pcm.data(), 16,
						  info),
		  10);
	EXPECT_NE(info[2] & 8, 0);
	EXPECT_GT(info[0], 3000 + 10);
	EXPECT_EQ(stats()[11], 1);
	EXPECT_EQ(stats()[12], 0);
}

// A silence gap pulled one block at a time gives exactly one block per
// pull, and the pull never writes past the blocks asked for.
TEST_F(RecorderFixture, PullNeverExceedsBlocksAsked)
{
	ASSERT_GT(bind(), 0);
	Tone t{1000, 4000};
	for (int i = 0; i < 5; ++i) {
		feed(1, t.frame(16000, 1, 320), 16000, 1, uint64_t(i) * 20000);
		advance_ms(20);
	}
	advance_ms(1500); // re-anchors: 10 or more silent blocks between
	for (int i = 5; i < 10; ++i) {
		feed(1, t.frame(16000, 1, 320), 16000, 1, uint64_t(i) * 20000);
		advance_ms(20);
	}
	advance_ms(1100);
	std::vector<int16_t> pcm(size_t{2} * 640, 0x5a5a);
	int64_t info[4] = {};
	int64_t expect_seq = 0;
	int gaps = 0;
	for (;;) {
		const int32_t n = sip_core_baresip_recording_pull(
			session, pcm.data(), 1, info);
		if (n == 0)
			break;
		ASSERT_EQ(n, 1);
		EXPECT_EQ(info[0], expect_seq++);
		if ((info[2] & 3) == 3) {
			EXPECT_NE(info[2] & 16, 0);
			gaps++;
		}
		for (size_t i = 640; i < pcm.size(); ++i)
			ASSERT_EQ(pcm[i], 0x5a5a);
	}
	EXPECT_GE(gaps, 10);
	EXPECT_EQ(stats()[12], gaps);
}

// The hold-music source selected for the recorded audio turns the left
// side to silence marked suppressed; the right side goes on.
TEST_F(RecorderFixture, HoldMusicSilencesLocalSide)
{
	ASSERT_GT(bind(), 0);
	Tone local{1000, 8000}, remote{440, 8000};
	for (int i = 0; i < 50; ++i) {
		if (i == 25)
			recorder_hold_music_selected(audio());
		feed(0, local.frame(8000, 1, 160), 8000, 1,
		     uint64_t(i) * 20000);
		feed(1, remote.frame(8000, 1, 160), 8000, 1,
		     uint64_t(i) * 20000);
		advance_ms(20);
	}
	advance_ms(1100);
	const Pulled p = pull_all(16);
	ASSERT_EQ(p.blocks, 50u);
	EXPECT_NE(p.flags & 4, 0);
	const Span held(p.left, size_t{26} * 320, size_t{24} * 320);
	EXPECT_EQ(rms(held), 0);
	EXPECT_GT(rms(Span(p.right, size_t{26} * 320, size_t{24} * 320)), 5000);
	EXPECT_GT(rms(Span(p.left, 320, size_t{23} * 320)), 5000);
	const auto s = stats();
	EXPECT_EQ(s[14], 25 * 160);
	EXPECT_EQ(s[9], 25);
}

// Pending answers 0 blocks with state 1; after the call's end and the
// last block the answer is -5; the partial chunk is flushed at the end.
TEST_F(RecorderFixture, PendingThenEndedAndDrained)
{
	session = start(kGeneration, kCallId);
	ASSERT_GT(session, 0);
	std::vector<int16_t> pcm(640);
	int64_t info[4] = {};
	EXPECT_EQ(sip_core_baresip_recording_pull(session, pcm.data(), 1, info),
		  0);
	EXPECT_EQ(info[3], 1);
	tick_current();
	Tone t{1000, 4000};
	feed(1, t.frame(8000, 1, 160), 8000, 1, 0);
	feed(1, t.frame(8000, 1, 80), 8000, 1, 20000); // half a chunk
	recorder_tick_with(recorder_current{});	       // call gone
	int32_t n = 0;
	int total = 0;
	while ((n = sip_core_baresip_recording_pull(session, pcm.data(), 1,
						    info)) > 0)
		total += n;
	EXPECT_EQ(total, 2);
	EXPECT_EQ(n, -5);
	EXPECT_EQ(info[3], 3 + 256 * 2);
	EXPECT_EQ(sip_core_baresip_recording_stop(session), 0);
	EXPECT_EQ(sip_core_baresip_recording_pull(session, pcm.data(), 1, info),
		  -3);
	session = 0;
}

struct TickCase {
	const char *name;
	// Applied to the matching current call after binding.
	void (*change)(recorder_current &);
	uint32_t end_reason; // 0 still recording
};

void PrintTo(const TickCase &c, std::ostream *os)
{
	*os << c.name;
}

class RecorderTick : public RecorderFixture,
		     public ::testing::WithParamInterface<TickCase> {};

TEST_P(RecorderTick, EndsOrKeepsRecording)
{
	ASSERT_GT(bind(), 0);
	recorder_current c = current();
	GetParam().change(c);
	recorder_tick_with(c);
	const auto s = stats();
	EXPECT_EQ(s[0], GetParam().end_reason == 0 ? 2 : 3);
	EXPECT_EQ(s[1], GetParam().end_reason);
}

INSTANTIATE_TEST_SUITE_P(
	Tick, RecorderTick,
	::testing::Values(
		TickCase{"same_call", [](recorder_current &) {}, 0},
		TickCase{"no_current_call",
			 [](recorder_current &c) { c.call = nullptr; }, 0},
		TickCase{"detached",
			 [](recorder_current &c) { c.attached = false; }, 2},
		TickCase{"other_call_id",
			 [](recorder_current &c) { c.call_id++; }, 2},
		TickCase{"call_ended",
			 [](recorder_current &c) {
				 c.state = SIP_CORE_CALL_STATE_ENDED;
			 },
			 2},
		TickCase{"call_failed",
			 [](recorder_current &c) {
				 c.state = SIP_CORE_CALL_STATE_FAILED;
			 },
			 2},
		TickCase{"new_instance",
			 [](recorder_current &c) { c.instance++; }, 3},
		TickCase{"other_audio",
			 [](recorder_current &c) { c.audio = nullptr; }, 3}),
	[](const auto &info) { return std::string(info.param.name); });

// The tick refreshes local suppression from the call's hold-music mode.
TEST_F(RecorderFixture, TickRefreshesSuppression)
{
	ASSERT_GT(bind(), 0);
	Tone t{1000, 4000};
	recorder_current c = current();
	c.local_quiet = true;
	recorder_tick_with(c);
	feed(0, t.frame(8000, 1, 160), 8000, 1, 0);
	c.local_quiet = false;
	recorder_tick_with(c);
	feed(0, t.frame(8000, 1, 160), 8000, 1, 20000);
	EXPECT_EQ(stats()[14], 160);
}

// A call whose audio never appears ends after 20 ticks with reason 4.
TEST_F(RecorderFixture, NoAudioEndsAfterTwentyTicks)
{
	session = start(kGeneration, kCallId);
	ASSERT_GT(session, 0);
	recorder_current c = current();
	c.audio = nullptr;
	for (int i = 0; i < 20; ++i)
		recorder_tick_with(c);
	EXPECT_EQ(stats()[0], 1);
	recorder_tick_with(c);
	EXPECT_EQ(stats()[0], 3);
	EXPECT_EQ(stats()[1], 4);
}

// The library closing ends pending and recording slots with reason 5.
TEST_F(RecorderFixture, LibraryCloseEndsEverySlot)
{
	ASSERT_GT(bind(), 0);
	const int64_t other = start(kGeneration, kCallId + 1);
	ASSERT_GT(other, 0);
	recorder_close_slots();
	int64_t out[20] = {};
	for (int64_t id : {session, other}) {
		ASSERT_EQ(sip_core_baresip_recording_stats(id, out, 20), 0);
		EXPECT_EQ(out[0], 3);
		EXPECT_EQ(out[1], 5);
	}
	EXPECT_EQ(sip_core_baresip_recording_stop(other), 0);
}

// Start's slot rules and every refusal of the four entry points.
TEST_F(RecorderFixture, StartSlotRulesAndRefusals)
{
	recorder_available.store(false);
	EXPECT_EQ(sip_core_baresip_recording_start(1, 1), -4);
	recorder_available.store(true);
	EXPECT_EQ(sip_core_baresip_recording_start(0, 1), -1);
	EXPECT_EQ(sip_core_baresip_recording_start(1, 0), -1);

	const int64_t a = start(1, 1);
	ASSERT_GT(a, 0);
	EXPECT_EQ(sip_core_baresip_recording_start(1, 1), -2); // same call
	const int64_t b = start(1, 2);
	EXPECT_EQ(b, a + 1);
	EXPECT_EQ(sip_core_baresip_recording_start(1, 3), -2); // both taken
	// Slot 0 free, slot 1 records the same call: still refused.
	EXPECT_EQ(sip_core_baresip_recording_stop(a), 0);
	EXPECT_EQ(sip_core_baresip_recording_start(1, 2), -2);
	// An ended slot stays occupied until stopped.
	const int64_t c = start(1, 1);
	EXPECT_EQ(c, b + 1);
	recorder_close_slots();
	EXPECT_EQ(sip_core_baresip_recording_start(1, 4), -2);
	EXPECT_EQ(sip_core_baresip_recording_stop(c), 0);
	const int64_t d = start(1, 1);
	EXPECT_EQ(d, c + 1); // slot 0 again, beside the ended slot 1

	int16_t pcm[640];
	int64_t info[4];
	int64_t out[20];
	EXPECT_EQ(sip_core_baresip_recording_pull(d, nullptr, 1, info), -1);
	EXPECT_EQ(sip_core_baresip_recording_pull(d, pcm, 1, nullptr), -1);
	EXPECT_EQ(sip_core_baresip_recording_pull(d, pcm, 0, info), -1);
	EXPECT_EQ(sip_core_baresip_recording_pull(0, pcm, 1, info), -3);
	EXPECT_EQ(sip_core_baresip_recording_pull(d + 7, pcm, 1, info), -3);
	EXPECT_EQ(sip_core_baresip_recording_stats(d, out, 19), -1);
	EXPECT_EQ(sip_core_baresip_recording_stats(d, nullptr, 20), -1);
	EXPECT_EQ(sip_core_baresip_recording_stats(d + 7, out, 20), -3);
	EXPECT_EQ(sip_core_baresip_recording_stop(0), -3);
	EXPECT_EQ(sip_core_baresip_recording_stop(d + 7), -3);

	// A longer statistics array is zeroed beyond the 20 values.
	int64_t wide[24];
	std::fill(std::begin(wide), std::end(wide), -9);
	EXPECT_EQ(sip_core_baresip_recording_stats(d, wide, 24), 0);
	EXPECT_EQ(wide[19], d);
	EXPECT_EQ(wide[20], 0);
	EXPECT_EQ(wide[23], 0);

	EXPECT_EQ(sip_core_baresip_recording_stop(b), 0);
	EXPECT_EQ(sip_core_baresip_recording_stop(d), 0);
}

struct TapCase {
	const char *name;
	uint32_t side;	      // 0 local (encode), 1 remote (decode)
	bool while_recording; // else before the recording attaches
	bool built_again;     // a later build for the audio succeeds
	bool other_audio;     // the failed build was for another audio
	int64_t reported;     // unsupported frames of the recording
};

// The recorder's filter state for one side of an audio that cannot be
// built (out of memory) leaves that audio to run without it: a recording
// of the audio counts it among its unsupported frames, whether it already
// records or attaches later, and its other side records on.
TEST_F(RecorderFixture, FilterStateThatCannotBeBuiltIsReported)
{
	static char other_object;
	auto *other = reinterpret_cast<struct audio *>(&other_object);
	const TapCase cases[] = {
		{"local, while recording", 0, true, false, false, 1},
		{"local, before the recording", 0, false, false, false, 1},
		{"local, built again before the recording", 0, false, true,
		 false, 0},
		{"remote, while recording", 1, true, false, false, 1},
		{"remote, before the recording", 1, false, false, false, 1},
		{"another audio's", 0, false, false, true, 0},
	};
	// Builds a fresh state of a side for an audio, failing the allocation
	// when asked; the state built is let go at once.
	auto build = [](uint32_t side, struct audio *au, bool fail) {
		if (fail)
			fail_next_allocation();
		int err = 0;
		if (side == 0) {
			struct aufilt_enc_st *st = nullptr;
			err = recorder_filter.encupdh(
				&st, nullptr, &recorder_filter, nullptr, au);
			EXPECT_EQ(st == nullptr, err != 0);
			mem_deref(st);
		}
		else {
			struct aufilt_dec_st *st = nullptr;
			err = recorder_filter.decupdh(
				&st, nullptr, &recorder_filter, nullptr, au);
			EXPECT_EQ(st == nullptr, err != 0);
			mem_deref(st);
		}
		return err;
	};
	for (const TapCase &c : cases) {
		SCOPED_TRACE(c.name);
		struct audio *au = c.other_audio ? other : audio();
		ASSERT_EQ(build(0, audio(), false), 0);
		ASSERT_EQ(build(1, audio(), false), 0);
		if (!c.while_recording) {
			EXPECT_EQ(build(c.side, au, true), ENOMEM);
			if (c.built_again) {
				EXPECT_EQ(build(c.side, au, false), 0);
			}
		}
		ASSERT_GT(bind(), 0);
		if (c.while_recording) {
			EXPECT_EQ(build(c.side, au, true), ENOMEM);
		}

		Tone tone{440, 8000};
		feed(1 - c.side, tone.frame(16000, 1, 320), 16000, 1, 0);
		const auto st = stats();
		EXPECT_EQ(st[13], c.reported);
		EXPECT_EQ(st[c.side == 0 ? 4 : 3], 1) << "the other side";
		stop();
	}
}

// A storage that cannot be had refuses the start with -6 and leaves no
// trace: no slot is taken and no session id used up.
TEST_F(RecorderFixture, StartWithoutStorageTakesNothing)
{
	const int64_t before = start(1, 1);
	ASSERT_GT(before, 0);
	ASSERT_EQ(sip_core_baresip_recording_stop(before), 0);

	fail_next_mapping();
	EXPECT_EQ(sip_core_baresip_recording_start(1, 1), -6);
	int64_t out[20];
	EXPECT_EQ(sip_core_baresip_recording_stats(before + 1, out, 20), -3);

	// Both slots are still free, and the ids go on where they were.
	const int64_t a = start(1, 1);
	const int64_t b = start(1, 2);
	EXPECT_EQ(a, before + 1);
	EXPECT_EQ(b, before + 2);
}

// Pages of a mapping that are still mapped (mincore answers ENOMEM for a
// page that is not).  Allocates nothing, so no new mapping can take the
// place of a returned one while it counts.
size_t mapped_pages(const Mapping &m)
{
	const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	auto *const base = static_cast<unsigned char *>(m.addr);
	size_t mapped = 0;
	for (size_t off = 0; off < m.length; off += page) {
		unsigned char resident = 0;
		if (mincore(base + off, 1, &resident) == 0)
			++mapped;
	}
	return mapped;
}

// A stopped recording gives its whole storage back to the system, not a
// part of it: no page of the mapping it started with stays mapped.
TEST_F(RecorderFixture, StopReturnsTheWholeStorage)
{
	Mapping storage;
	watch_next_mapping(&storage);
	const int64_t id = start(1, 1);
	ASSERT_GT(id, 0);
	ASSERT_NE(storage.addr, nullptr);
	const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
	const size_t pages = (storage.length + page - 1) / page;
	EXPECT_EQ(mapped_pages(storage), pages);

	ASSERT_EQ(sip_core_baresip_recording_stop(id), 0);
	const size_t left = mapped_pages(storage);
	EXPECT_EQ(left, 0u) << "of " << pages << " pages";
}

} // namespace
} // namespace zt::test
