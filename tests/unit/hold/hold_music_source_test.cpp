// The hold-music source: the rendered waveform against a computation of
// its own, the open refusals, the frame schedule on the virtual clock, and
// a real audio object sending the melody to a socket.
#include "sip_core_hold_music.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "audio_fixture.hpp"
#include "audio_source_hook.hpp"
#include "re_loop.hpp"

namespace {

using zt::audio_test::goertzel_ratio;
using zt::audio_test::rms;

// Tests the melody at two levels that share one note table. The render tests call
// sip_core_hold_music_render directly, carrying a melody flag and a frame position from buffer to
// buffer, and compare the samples with expected_sample or with measured levels. The HoldSource
// tests open the registered source through the audio library, move a test clock by hand and
// collect what read_h receives; their reference is again the output of render. Initialisation must
// precede the first open, and sources left in the opened list are released before the library
// closes.
const double kNotesHz[16] = {293.664768, 440.0,	     349.228231, 329.627557,
			     391.995436, 329.627557, 261.625565, 293.664768,
			     349.228231, 440.0,	     391.995436, 329.627557,
			     293.664768, 261.625565, 329.627557, 293.664768};

// The waveform as described, sample by sample from the absolute frame
// number n since the start of the loop (the renderer keeps a position).
int16_t expected_sample(uint32_t rate, uint64_t n, size_t i, size_t frames)
{
	const double pi = std::numbers::pi;
	// A note slot lasts 0.8 s: 6400 frames at 8 kHz, 35280 at 44.1 kHz. Sixteen slots make a loop
	// of 12.8 s, and the modulo below keeps the note index within 0 to 15.
	const uint64_t slot = rate * 4ull / 5;
	n %= 16 * slot;
	const double t = double(n % slot) / rate;
	const double f = kNotesHz[n / slot];
	double env;
	// The envelope rises over 80 ms along a half cosine, holds until 0.51 s, falls over 140 ms and
	// stays at zero from 0.65 s to the end of the slot.
	if (t < 0.08)
		env = 32767 * (1 - std::cos(pi * t / 0.08)) / 2;
	else if (t < 0.51)
		env = 32767;
	else if (t < 0.65)
		env = 32767 * (1 + std::cos(pi * (t - 0.51) / 0.14)) / 2;
	else
		env = 0;
	// Besides the note envelope, both edges of each buffer are tapered over 2 ms, but never over
	// more than half the buffer. At 8 kHz with 160 frames this is min(80, 16) = 16 frames: weight
	// 0 at frame 0, weight 1 at frame 15.
	const size_t taper = std::min<size_t>(frames / 2, rate / 500);
	if (i == 0 || i == frames - 1)
		env = 0;
	// A taper of one frame would divide by taper - 1 = 0, so the ramps need at least two frames.
	// The outermost frames have already been set to zero above.
	if (taper > 1) {
		if (i < taper)
			env *= (1 - std::cos(pi * i / (taper - 1.0))) / 2;
		const size_t back = frames - 1 - i;
		if (back < taper)
			env *= (1 - std::cos(pi * back / (taper - 1.0))) / 2;
	}
	const double v = 0.1 * std::sin(2 * pi * f * t) +
			 0.012 * std::sin(4 * pi * f * t);
	// The product is cut towards zero, not rounded. The test compares for equality, so rounding
	// here would give mismatches of one.
	return static_cast<int16_t>(std::trunc(v * env));
}

// Renders `seconds` of buffers of ptime ms, concatenated (all channels).
std::vector<int16_t> render(uint32_t rate, uint8_t ch, uint32_t ptime_ms,
			    double seconds)
{
	// Counts samples over all channels, not frames: 8 kHz mono at 20 ms gives 160, 48 kHz stereo
	// gives 1920. A partial buffer at the end of `seconds` is dropped.
	const size_t count = size_t(ch) * rate * ptime_ms / 1000;
	const size_t buffers = size_t(seconds * 1000 / ptime_ms);
	std::vector<int16_t> out(count * buffers);
	// Both variables live outside the loop because the renderer advances the position itself;
	// resetting them for each buffer would repeat the first 20 ms.
	bool melody = true;
	uint64_t pos = 0;
	for (size_t b = 0; b < buffers; b++)
		sip_core_hold_music_render(out.data() + b * count, count, rate,
					   ch, &melody, &pos);
	return out;
}

struct Format {
	uint32_t rate;
	uint8_t ch;
};

class RenderFormats : public ::testing::TestWithParam<Format> {};

// Every sample of two loops, in 20 ms buffers, both channels.
TEST_P(RenderFormats, TwoLoopsMatchTheWaveform)
{
	const auto [rate, ch] = GetParam();
	const size_t frames = rate / 50;
	const std::vector<int16_t> got = render(rate, ch, 20, 25.6);
	const size_t total = got.size() / ch;
	size_t mismatches = 0;
	// n runs on across buffers and selects the note, while n % frames is the place within the
	// buffer and selects the edge taper. Only the first four mismatches are printed, but all are
	// counted.
	for (size_t n = 0; n < total; n++) {
		const int16_t want =
			expected_sample(rate, n, n % frames, frames);
		for (uint8_t c = 0; c < ch; c++)
			if (got[n * ch + c] != want && ++mismatches < 5)
				ADD_FAILURE()
					<< "frame " << n << " channel "
					<< int(c) << ": " << got[n * ch + c]
					<< " != " << want;
	}
	EXPECT_EQ(mismatches, 0u);
	// Half of 25.6 s is exactly one loop, or 640 buffers of 20 ms. The buffer edges therefore fall
	// on the same frames in both halves, and the tapers match too.
	const size_t half = got.size() / 2;
	EXPECT_TRUE(
		std::equal(got.begin(), got.begin() + half, got.begin() + half))
		<< "the second loop repeats the first";
}

INSTANTIATE_TEST_SUITE_P(Rates, RenderFormats,
			 ::testing::Values(Format{8000, 1}, Format{8000, 2},
					   Format{16000, 1}, Format{44100, 2},
					   Format{48000, 1}, Format{48000, 2}),
			 [](const ::testing::TestParamInfo<Format> &i) {
				 // GoogleTest accepts only letters, digits and underscores in these names, and
				 // they must be unique, as in "44100Hz_2ch".
				 return std::to_string(i.param.rate) + "Hz_" +
					std::to_string(int(i.param.ch)) + "ch";
			 });

// Listening to one loop at 8 kHz: the notes in order, the harmonic level,
// the loudness and the silent tail of each slot, the buffer edges.
TEST(HoldMusicRender, OneLoopSoundsAsTheMelody)
{
	const uint32_t rate = 8000;
	const size_t slot = 6400;
	const std::vector<int16_t> x = render(rate, 1, 20, 12.8);
	ASSERT_EQ(x.size(), 16 * slot);

	int peak = 0;
	for (int16_t s : x)
		peak = std::max(peak, std::abs(int(s)));
	// The sum 0.1 sin(x) + 0.012 sin(2x) peaks at about 0.1027, and 0.1027 * 32767 is about 3365.
	EXPECT_NEAR(peak, 3365, 30);

	for (size_t k = 0; k < 16; k++) {
		SCOPED_TRACE("note " + std::to_string(k));
		const int16_t *note = x.data() + k * slot;
		// Sustain: 0.1 s to 0.5 s, away from the envelope's ramps.
		const int16_t *sus = note + 800;
		const size_t n = 3200;
		size_t best = 0;
		double best_ratio = 0;
		for (size_t j = 0; j < 16; j++) {
			const double r = goertzel_ratio(sus, n, kNotesHz[j]);
			if (r > best_ratio) {
				best_ratio = r;
				best = j;
			}
		}
		// Compares frequencies, not indices, because notes recur: slot 5 has the pitch of slot 3,
		// and the strict comparison above keeps the first match, 3.
		EXPECT_DOUBLE_EQ(kNotesHz[best], kNotesHz[k]);
		const double h1 = goertzel_ratio(sus, n, kNotesHz[k]);
		const double h2 = goertzel_ratio(sus, n, 2 * kNotesHz[k]);
		// The second harmonic has 0.12 times the amplitude of the fundamental, and 20 *
		// log10(0.12) is -18.4 dB.
		EXPECT_NEAR(10 * std::log10(h2 / h1), -18.4, 0.5);
		// Without edge tapers the level would be 32767 * sqrt((0.1^2 + 0.012^2) / 2), about 2334.
		// The two 16-frame tapers in every 160 frames bring it down to about 2184.
		EXPECT_NEAR(rms(sus, n), 2184, 40);
		const int16_t *tail = note + 5200; // 0.65 s
		EXPECT_TRUE(std::all_of(tail, note + slot,
					[](int16_t s) { return s == 0; }));
	}
	for (size_t b = 0; b < x.size(); b += 160) {
		EXPECT_EQ(x[b], 0);
		EXPECT_EQ(x[b + 159], 0);
	}
}

// Buffers so short that the edge taper is a single frame: no ramp is
// applied then (its weight would be 0/0, a NaN cast to a sample, which the
// sanitizer of this binary turns into a failure), and the inner frame
// keeps its envelope value.
TEST(HoldMusicRender, OneFrameTaperHasNoRamp)
{
	const uint64_t start = 1600; // 0.2 s into the first note
	// Two and three frames both give frames / 2 = 1. With two, both frames are edges and must be
	// zero; with three, the middle one shows the untouched envelope.
	for (size_t count : {2u, 3u}) {
		SCOPED_TRACE(count);
		int16_t buf[3] = {7, 7, 7};
		bool melody = true;
		uint64_t pos = start;
		sip_core_hold_music_render(buf, count, 8000, 1, &melody, &pos);
		EXPECT_EQ(buf[0], 0);
		EXPECT_EQ(buf[count - 1], 0);
		if (count == 3) {
			EXPECT_EQ(buf[1],
				  expected_sample(8000, start + 1, 1, 3));
			EXPECT_NE(buf[1], 0);
		}
		EXPECT_EQ(pos, start + count);
	}
}

TEST(HoldMusicRender, BadParametersGiveSilenceAndReset)
{
	struct Row {
		const char *name;
		uint32_t rate;
		uint8_t ch;
		size_t count;
		bool melody_after;
	};
	// Each row breaks one condition. The three-channel row has 159 samples, a multiple of three,
	// so that only the channel count can be at fault; 161 samples do not divide into stereo
	// frames.
	const Row rows[] = {
		{"rate below", 7999, 1, 160, false},
		{"rate above", 48001, 1, 160, false},
		{"no channels", 8000, 0, 160, false},
		{"three channels", 8000, 3, 159, false},
		{"no samples", 8000, 1, 0, false},
		{"odd stereo count", 8000, 2, 161, false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// One extra element holds a marker that must survive the call. It also keeps the buffer
		// from being empty in the row without samples.
		std::vector<int16_t> buf(r.count + 1, 123);
		bool melody = true;
		// A position other than zero makes the reset visible.
		uint64_t pos = 2000;
		sip_core_hold_music_render(buf.data(), r.count, r.rate, r.ch,
					   &melody, &pos);
		EXPECT_EQ(melody, r.melody_after);
		EXPECT_EQ(pos, 0u);
		EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + r.count,
					[](int16_t s) { return s == 0; }));
		EXPECT_EQ(buf[r.count], 123) << "wrote past the buffer";
	}

	// Silence (not the melody) also restarts the loop.
	int16_t buf[160];
	bool melody = false;
	uint64_t pos = 2000;
	sip_core_hold_music_render(buf, 160, 8000, 1, &melody, &pos);
	EXPECT_EQ(pos, 0u);
	EXPECT_TRUE(std::all_of(std::begin(buf), std::end(buf),
				[](int16_t s) { return s == 0; }));
}

/*
 * The source in the audio library: open, schedule, close.
 */

class HoldSource : public ::testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
		ASSERT_EQ(zt::audio_test::audio_library_init(), 0);
		ASSERT_EQ(sip_core_hold_music_init(), 0);
	}
	void TearDown() override
	{
		// The list holds one reference for each source still open. A test that releases a source
		// itself must also take it off the list, or it would be released twice here.
		for (auto *st : opened)
			mem_deref(st);
		sip_core_hold_music_close();
		tmr_test_clock_disable();
		baresip_close();
		mod_close();
		conf_close();
	}

	struct Frame {
		// at_ms is the timer clock when the frame arrived; timestamp is the source's own media
		// time in microseconds. The stall test depends on the two being kept apart.
		uint64_t at_ms;
		uint64_t timestamp;
		std::vector<int16_t> samples;
	};

	static void read_h(struct auframe *af, void *arg)
	{
		auto *self = static_cast<HoldSource *>(arg);
		const auto *s = static_cast<const int16_t *>(af->sampv);
		// The samples are copied so that they outlast the callback. sampc counts all channels, so
		// 5 ms of 48 kHz stereo is 480.
		self->frames.push_back(
			{tmr_jiffies(), af->timestamp,
			 std::vector<int16_t>(s, s + af->sampc)});
		self->last_rate = af->srate;
		self->last_ch = af->ch;
	}

	int open(uint32_t rate, uint8_t ch, uint32_t ptime, const char *device,
		 int fmt = AUFMT_S16LE)
	{
		struct ausrc_prm prm = {rate, ch, ptime, fmt, 0};
		struct ausrc_st *st = nullptr;
		const int err = ausrc_alloc(&st, baresip_ausrcl(),
					    "quorvanex-hold", &prm, device,
					    read_h, nullptr, this);
		// Sources that open are handed to the fixture, so a failed assertion later in a test does
		// not leak them.
		if (st != nullptr)
			opened.push_back(st);
		return err;
	}

	zt::test::ReLoop loop;
	std::vector<struct ausrc_st *> opened;
	std::vector<Frame> frames;
	uint32_t last_rate = 0;
	uint8_t last_ch = 0;
};

TEST_F(HoldSource, OpenChecksItsParameters)
{
	struct Row {
		const char *name;
		uint32_t rate;
		uint8_t ch;
		uint32_t ptime;
		int fmt;
		int err;
		size_t sampc; // of the first frame
	};
	// The limits of 5 and 120 ms open, while 4 and 121 ms do not. 44.1 kHz at 5 ms would need
	// 220.5 frames, which is no whole buffer, whereas 20 ms gives 882.
	const Row rows[] = {
		{"8 kHz 20 ms", 8000, 1, 20, AUFMT_S16LE, 0, 160},
		{"44.1 kHz 20 ms", 44100, 1, 20, AUFMT_S16LE, 0, 882},
		{"48 kHz stereo 5 ms", 48000, 2, 5, AUFMT_S16LE, 0, 480},
		{"16 kHz 120 ms", 16000, 1, 120, AUFMT_S16LE, 0, 1920},
		{"44.1 kHz 5 ms", 44100, 1, 5, AUFMT_S16LE, EINVAL, 0},
		{"float samples", 8000, 1, 20, AUFMT_FLOAT, EINVAL, 0},
		{"rate 7999", 7999, 1, 20, AUFMT_S16LE, EINVAL, 0},
		{"rate 48001", 48001, 1, 20, AUFMT_S16LE, EINVAL, 0},
		{"no channels", 8000, 0, 20, AUFMT_S16LE, EINVAL, 0},
		{"3 channels", 8000, 3, 20, AUFMT_S16LE, EINVAL, 0},
		{"4 ms", 8000, 1, 4, AUFMT_S16LE, EINVAL, 0},
		{"121 ms", 8000, 1, 121, AUFMT_S16LE, EINVAL, 0},
	};
	tmr_test_clock_enable(1000000);
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		frames.clear();
		const size_t before = opened.size();
		EXPECT_EQ(open(r.rate, r.ch, r.ptime, "melody", r.fmt), r.err);
		if (r.err != 0) {
			EXPECT_EQ(opened.size(), before);
			continue;
		}
		tmr_test_clock_advance(r.ptime);
		ASSERT_EQ(frames.size(), 1u);
		EXPECT_EQ(frames[0].samples.size(), r.sampc);
		EXPECT_EQ(last_rate, r.rate);
		EXPECT_EQ(last_ch, r.ch);
		mem_deref(opened.back());
		opened.pop_back();
	}

	struct ausrc_prm prm = {8000, 1, 20, AUFMT_S16LE, 0};
	struct ausrc_st *st = nullptr;
	const struct ausrc *as = ausrc_find(baresip_ausrcl(), "quorvanex-hold");
	ASSERT_NE(as, nullptr);
	// Calls the registered handler directly, so that each null argument reaches the source's own
	// checks.
	EXPECT_EQ(as->alloch(nullptr, as, &prm, "melody", read_h, nullptr,
			     this),
		  EINVAL);
	EXPECT_EQ(as->alloch(&st, nullptr, &prm, "melody", read_h, nullptr,
			     this),
		  EINVAL);
	EXPECT_EQ(as->alloch(&st, as, nullptr, "melody", read_h, nullptr, this),
		  EINVAL);
	EXPECT_EQ(as->alloch(&st, as, &prm, "melody", nullptr, nullptr, this),
		  EINVAL);
	EXPECT_EQ(st, nullptr);
}

TEST_F(HoldSource, OneFramePerPacketTimeWithRisingTimestamps)
{
	tmr_test_clock_enable(1000000);
	ASSERT_EQ(open(8000, 1, 20, "melody"), 0);
	tmr_test_clock_advance(19);
	EXPECT_TRUE(frames.empty());
	// Together with the 19 ms above this makes 800 ms, or 40 frames of 20 ms. The first comes one
	// packet time after opening, at 1000020, but carries timestamp 0.
	tmr_test_clock_advance(1 + 20 * 39); // 0.8 s: the first note
	ASSERT_EQ(frames.size(), 40u);
	std::vector<int16_t> joined;
	for (size_t k = 0; k < frames.size(); k++) {
		EXPECT_EQ(frames[k].at_ms, 1000020 + 20 * k);
		EXPECT_EQ(frames[k].timestamp, 20000 * k);
		joined.insert(joined.end(), frames[k].samples.begin(),
			      frames[k].samples.end());
	}
	// The scheduled frames must equal a direct rendering, which shows that the source keeps its
	// position between timer ticks.
	EXPECT_EQ(joined, render(8000, 1, 20, 0.8));
}

TEST_F(HoldSource, OtherDevicesAreSilent)
{
	tmr_test_clock_enable(1000000);
	// The device name must match exactly, including case and trailing space. Other names, and
	// null, still open and deliver frames at the normal pace, but all zero.
	const char *const devices[] = {"silence", "Melody", "melody ", "",
				       nullptr};
	for (const char *dev : devices) {
		SCOPED_TRACE(dev != nullptr ? dev : "(null)");
		frames.clear();
		ASSERT_EQ(open(8000, 2, 20, dev), 0);
		tmr_test_clock_advance(200);
		ASSERT_EQ(frames.size(), 10u);
		for (const auto &f : frames)
			EXPECT_TRUE(
				std::all_of(f.samples.begin(), f.samples.end(),
					    [](int16_t s) { return s == 0; }));
		mem_deref(opened.back());
		opened.pop_back();
	}
}

// A stalled loop gets one late frame, not the missed ones, and the
// schedule continues from the time of that frame.
TEST_F(HoldSource, StallRestartsTheScheduleWithoutBurst)
{
	tmr_test_clock_enable(1000000);
	ASSERT_EQ(open(8000, 1, 20, "melody"), 0);
	tmr_test_clock_advance(40);
	ASSERT_EQ(frames.size(), 2u);
	// The next frame was due at 1000060. Setting the clock forward runs no timers here; the
	// advance by 0 then fires the overdue one once, and the next frame follows 20 ms after it, at
	// 1000160.
	tmr_test_clock_enable(1000140); // 100 ms pass without the loop
	tmr_test_clock_advance(0);
	ASSERT_EQ(frames.size(), 3u);
	EXPECT_EQ(frames[2].at_ms, 1000140u);
	tmr_test_clock_advance(19);
	EXPECT_EQ(frames.size(), 3u);
	tmr_test_clock_advance(1);
	ASSERT_EQ(frames.size(), 4u);
	EXPECT_EQ(frames[3].at_ms, 1000160u);
	for (size_t k = 0; k < frames.size(); k++)
		EXPECT_EQ(frames[k].timestamp, 20000 * k)
			<< "media time counts frames, not the stall";
}

TEST_F(HoldSource, CloseLeavesOpenSourcesInertAndInitIsOnce)
{
	EXPECT_EQ(sip_core_hold_music_init(), 0) << "second init";
	EXPECT_NE(ausrc_find(baresip_ausrcl(), "quorvanex-hold"), nullptr);
	tmr_test_clock_enable(1000000);
	ASSERT_EQ(open(8000, 1, 20, "melody"), 0);
	tmr_test_clock_advance(20);
	ASSERT_EQ(frames.size(), 1u);

	// Closing unregisters the source and stops its frames, yet the open object remains in the
	// fixture's list and is released in TearDown. One close is enough after two inits.
	sip_core_hold_music_close();
	EXPECT_EQ(ausrc_find(baresip_ausrcl(), "quorvanex-hold"), nullptr);
	tmr_test_clock_advance(200);
	EXPECT_EQ(frames.size(), 1u) << "no frames after close";
	sip_core_hold_music_close(); // nothing left to release

	// Registering again works; the old source is released by its owner.
	ASSERT_EQ(sip_core_hold_music_init(), 0);
	EXPECT_NE(ausrc_find(baresip_ausrcl(), "quorvanex-hold"), nullptr);
}

/*
 * A held audio object whose source the product hook switched to the
 * melody sends it over RTP: decoded at the receiver, the notes follow
 * in order at the rendered loudness.
 */
TEST_F(HoldSource, HeldAudioSendsTheMelody)
{
	using namespace zt::audio_test;
	zt::test::UdpPeer peer;
	ProductSourceHook hook;
	Side side;
	str_ncpy(side.cfg.audio.src_mod, "quorvanex-hold",
		 sizeof(side.cfg.audio.src_mod));
	// The process id keeps test processes running side by side from writing the same file.
	const std::string wav = ::testing::TempDir() + "hold-rx-" +
				std::to_string(getpid()) + ".wav";
	str_ncpy(side.cfg.audio.play_mod, "aufile",
		 sizeof(side.cfg.audio.play_mod));
	str_ncpy(side.cfg.audio.play_dev, wav.c_str(),
		 sizeof(side.cfg.audio.play_dev));
	ASSERT_EQ(side.alloc({"PCMU"}, 20, true), 0);
	ASSERT_EQ(apply_remote(side, remote_sdp(peer.port(), "sendrecv"),
			       false),
		  0);
	// The hook's answer must be in place before audio_update, which applies the hold to the
	// running audio object.
	hook.answer(kHoldModule, kMelody);
	stream_hold(side.strm(), true);
	ASSERT_EQ(audio_update(side.au), 0);

	std::vector<RtpPacket> pkts;
	const auto enough = [&] {
		for (const auto &d : peer.drain(0)) {
			RtpPacket p;
			if (parse_rtp(reinterpret_cast<const uint8_t *>(
					      d.data.data()),
				      d.data.size(), p))
				pkts.push_back(std::move(p));
		}
		// The checks read up to sample 10000, or 1.25 s, so 110 packets of 20 ms leave a margin
		// for loss.
		return pkts.size() >= 110; // 2.2 s
	};
	ASSERT_TRUE(loop.run_until(enough, 6000)) << pkts.size();
	side.au = static_cast<struct audio *>(mem_deref(side.au));
	hook.answer(nullptr, nullptr);
	std::remove(wav.c_str());

	// Samples placed by RTP timestamp (8000 units a second).
	std::vector<int16_t> pcm(static_cast<size_t>(8000) * 3);
	const uint32_t ts0 = pkts.front().ts;
	for (const auto &p : pkts) {
		const std::vector<int16_t> s =
			decode_g711(p.pt, p.payload.data(), p.payload.size());
		// The unsigned 32-bit difference stays right when the timestamp wraps: 0x50 - 0xFFFFFFB0
		// is 160. A packet from before the first one gets a huge offset, and the loop condition
		// drops it. Lost packets leave zeros.
		const size_t at = uint32_t(p.ts - ts0);
		for (size_t i = 0; i < s.size() && at + i < pcm.size(); i++)
			pcm[at + i] = s[i];
	}
	const std::vector<int16_t> ref = render(8000, 1, 20, 2.4);
	for (size_t k = 0; k < 2; k++) {
		SCOPED_TRACE("note " + std::to_string(k));
		// Measures from 0.15 s to 0.45 s of each note, inside the sustain and clear of both ramps.
		const int16_t *sus = pcm.data() + k * 6400 + 1200;
		for (size_t j = 0; j < 16; j++) {
			// The same pitch occurs in several slots, and a note cannot be four times stronger
			// than itself.
			if (kNotesHz[j] == kNotesHz[k])
				continue;
			EXPECT_GT(goertzel_ratio(sus, 2400, kNotesHz[k]),
				  4 * goertzel_ratio(sus, 2400, kNotesHz[j]));
		}
		const double want = rms(ref.data() + k * 6400 + 1200, 2400);
		// The reference has the same 20 ms edge tapers, so they cancel out; the 1 dB left over
		// allows for G.711 coding.
		EXPECT_NEAR(20 * std::log10(rms(sus, 2400) / want), 0, 1);
	}
}

} // namespace
