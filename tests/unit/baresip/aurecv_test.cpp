// Audio receiver: payload type, decode filters, receive buffer, the
// player's view of it, and the player format checks; the WAV module's
// source and player on their own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <cstring>
#include <string>
#include <vector>

#include "core.h"
#include "re_loop.hpp"

extern "C" const struct mod_export exports_g711;
extern "C" const struct mod_export exports_aufile;

namespace {

// A player without a thread: the test pulls frames itself.
struct Pull {
	auplay_write_h *wh = nullptr;
	void *arg = nullptr;
	auplay_prm prm{};
};
Pull g_pull;

struct auplay_st_pull {
	int unused;
};

int pull_alloc(auplay_st **stp, const auplay *, auplay_prm *prm, const char *,
	       auplay_write_h *wh, void *arg)
{
	g_pull.wh = wh;
	g_pull.arg = arg;
	g_pull.prm = *prm;
	*stp = reinterpret_cast<auplay_st *>(
		mem_zalloc(sizeof(auplay_st_pull), nullptr));
	return 0;
}

// Decode filter that halves the samples and counts its frames.
struct HalfState {
	aufilt_dec_st base;
	int *calls;
};
int g_filter_calls = 0;

int half_decode(aufilt_dec_st *st, auframe *af)
{
	++*reinterpret_cast<HalfState *>(st)->calls;
	auto *s = static_cast<int16_t *>(af->sampv);
	for (size_t i = 0; i < af->sampc; i++)
		s[i] = static_cast<int16_t>(s[i] / 2);
	return 0;
}

class AudioRecv : public ::testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_EQ(exports_g711.init(), 0);
		pcmu = aucodec_find(baresip_aucodecl(), "PCMU", 8000, 1);
		ASSERT_NE(pcmu, nullptr);
		acfg.buffer = {20, 100};
		acfg.dec_fmt = acfg.play_fmt = AUFMT_S16LE;
		ASSERT_EQ(aurecv_alloc(&ar, &acfg, 5760, 20), 0);
		ASSERT_EQ(auplay_register(&player, &playl, "pull", pull_alloc),
			  0);
	}
	void TearDown() override
	{
		mem_deref(ar);
		mem_deref(player);
		exports_g711.close();
	}

	// One PCMU packet of 160 samples of the given value.
	bool receive(uint8_t pt, uint16_t seq, int16_t value,
		     unsigned lostc = 0)
	{
		rtp_header hdr{};
		hdr.pt = pt;
		hdr.seq = seq;
		hdr.ts = 160u * seq;
		mbuf *mb = mbuf_alloc(160);
		for (int i = 0; i < 160; i++)
			mbuf_write_u8(mb, g711_pcm2ulaw(value));
		mb->pos = 0;
		bool ignore = false;
		aurecv_receive(ar, &hdr, nullptr, 0, mb, lostc, &ignore);
		mem_deref(mb);
		return ignore;
	}

	std::vector<int16_t> pull()
	{
		std::vector<int16_t> out(160, 1234);
		auframe af;
		auframe_init(&af, AUFMT_S16LE, out.data(), out.size(), 8000, 1);
		g_pull.wh(&af, g_pull.arg);
		return out;
	}

	config_audio acfg{};
	audio_recv *ar = nullptr;
	const aucodec *pcmu = nullptr;
	list playl{};
	auplay *player = nullptr;
};

TEST_F(AudioRecv, DecodesOnlyItsPayloadType)
{
	EXPECT_EQ(aurecv_payload_type(ar), -1);
	EXPECT_TRUE(receive(0, 1, 1000)); // no decoder yet
	ASSERT_EQ(aurecv_decoder_set(ar, pcmu, 0, nullptr), 0);
	EXPECT_EQ(aurecv_payload_type(ar), 0);
	EXPECT_EQ(aurecv_codec(ar), pcmu);
	EXPECT_TRUE(receive(8, 2, 1000));
	EXPECT_FALSE(receive(0, 3, 1000));
	aurecv_stat st{};
	aurecv_stats(ar, &st);
	EXPECT_EQ(st.n_frames, 1u);
	EXPECT_TRUE(aurecv_started(ar));
	EXPECT_EQ(aurecv_latency(ar), 20u);
	EXPECT_EQ(aurecv_decoder_set(ar, pcmu, 128, nullptr), EINVAL);
}

TEST_F(AudioRecv, PlayerGetsTheDecodedFramesThroughTheFilters)
{
	ASSERT_EQ(aurecv_decoder_set(ar, pcmu, 0, nullptr), 0);
	EXPECT_TRUE(aurecv_filt_empty(ar));
	static aufilt half{};
	half.name = "half";
	half.dech = half_decode;
	auto *st = static_cast<HalfState *>(
		mem_zalloc(sizeof(HalfState), nullptr));
	st->base.af = &half;
	st->calls = &g_filter_calls;
	g_filter_calls = 0;
	ASSERT_EQ(aurecv_filt_append(ar, &st->base), 0);
	EXPECT_FALSE(aurecv_filt_empty(ar));

	ASSERT_EQ(aurecv_start_player(ar, &playl), 0);
	EXPECT_TRUE(aurecv_player_started(ar));
	EXPECT_EQ(g_pull.prm.srate, 8000u);
	EXPECT_EQ(g_pull.prm.ch, 1);
	EXPECT_EQ(g_pull.prm.ptime, 20u);

	EXPECT_EQ(pull(), std::vector<int16_t>(160, 0)); // nothing yet: silence
	receive(0, 1, 4000);
	receive(0, 2, 4000);
	const int16_t expect =
		static_cast<int16_t>(g711_ulaw2pcm(g711_pcm2ulaw(4000)) / 2);
	EXPECT_EQ(pull(), std::vector<int16_t>(160, expect));
	EXPECT_EQ(pull(), std::vector<int16_t>(160, expect));
	EXPECT_EQ(pull(), std::vector<int16_t>(160, 0)); // ran dry
	EXPECT_EQ(g_filter_calls, 2);

	aurecv_stop(ar);
	EXPECT_FALSE(aurecv_player_started(ar));
	EXPECT_FALSE(aurecv_started(ar));
}

TEST_F(AudioRecv, FrameTimestampsRunOnAcrossTheRtpTimestampWrap)
{
	ASSERT_EQ(aurecv_decoder_set(ar, pcmu, 0, nullptr), 0);
	ASSERT_EQ(aurecv_start_player(ar, &playl), 0);
	uint64_t last = 0;
	for (uint32_t i = 0; i < 8; i++) {
		rtp_header hdr{};
		hdr.pt = 0;
		hdr.seq = static_cast<uint16_t>(i);
		hdr.ts = 0xffffff00u +
			 160u * i; // wraps after the second packet
		mbuf *mb = mbuf_alloc(160);
		mbuf_fill(mb, 0x80, 160);
		mb->pos = 0;
		bool ignore = false;
		aurecv_receive(ar, &hdr, nullptr, 0, mb, 0, &ignore);
		mem_deref(mb);

		std::vector<int16_t> out(160);
		auframe af;
		auframe_init(&af, AUFMT_S16LE, out.data(), out.size(), 8000, 1);
		g_pull.wh(&af, g_pull.arg);
		if (i)
			EXPECT_EQ(af.timestamp, last + 20000)
				<< i; // 20 ms per frame
		last = af.timestamp;
	}
}

TEST_F(AudioRecv, PlayerThatWantsAnotherFormatIsRefused)
{
	mem_deref(ar);
	acfg.srate_play = 48000; // nothing here resamples
	ASSERT_EQ(aurecv_alloc(&ar, &acfg, 5760, 20), 0);
	ASSERT_EQ(aurecv_decoder_set(ar, pcmu, 0, nullptr), 0);
	EXPECT_EQ(aurecv_start_player(ar, &playl), ENOTSUP);
	EXPECT_FALSE(aurecv_player_started(ar));

	mem_deref(ar);
	acfg.srate_play = 0;
	acfg.play_fmt = AUFMT_FLOAT;
	ASSERT_EQ(aurecv_alloc(&ar, &acfg, 5760, 20), 0);
	ASSERT_EQ(aurecv_decoder_set(ar, pcmu, 0, nullptr), 0);
	EXPECT_EQ(aurecv_start_player(ar, &playl), ENOTSUP);
}

TEST_F(AudioRecv, PlayerModuleMustExist)
{
	mem_deref(ar);
	str_ncpy(acfg.play_mod, "nosuch", sizeof(acfg.play_mod));
	ASSERT_EQ(aurecv_alloc(&ar, &acfg, 5760, 20), 0);
	ASSERT_EQ(aurecv_decoder_set(ar, pcmu, 0, nullptr), 0);
	EXPECT_EQ(aurecv_start_player(ar, &playl), ENOENT);
	ASSERT_EQ(aurecv_set_module(ar, "pull"), 0);
	EXPECT_EQ(aurecv_start_player(ar, &playl), 0);
}

TEST_F(AudioRecv, AudioLevelFromTheHeaderExtension)
{
	ASSERT_EQ(aurecv_decoder_set(ar, pcmu, 0, nullptr), 0);
	aurecv_set_extmap(ar, 1);
	rtpext ext{};
	ext.id = 1;
	ext.len = 1;
	ext.data[0] = 0x80 | 30; // voice, -30 dBov
	rtp_header hdr{};
	mbuf *mb = mbuf_alloc(160);
	mbuf_fill(mb, 0xff, 160);
	mb->pos = 0;
	bool ignore = false;
	aurecv_receive(ar, &hdr, &ext, 1, mb, 0, &ignore);
	mem_deref(mb);
	EXPECT_TRUE(aurecv_level_set(ar));
	EXPECT_DOUBLE_EQ(aurecv_level(ar), -30.0);
}

// The receive buffer on the test's own clock: a network that delivers
// each frame at its row's arrival time and a player that pulls one 20 ms
// frame every 20 ms, 10 ms after a frame's nominal arrival.  Frames are
// told apart by their timestamps; the far end talks 800 ms and pauses
// 400 ms unless the row says it never pauses.
struct Arrival {
	const char *name;
	int seconds;		   // length of the row
	int64_t (*at)(uint32_t k); // arrival of frame k, in us
	int64_t first_read_us;	   // the player's first pull
	bool pauses;		   // the far end pauses
	uint64_t late_underruns;   // allowed in the second half
};

void PrintTo(const Arrival &a, std::ostream *os)
{
	*os << a.name;
}

constexpr int64_t kFrameUs = 20000;

int64_t steady(uint32_t k)
{
	return kFrameUs * k;
}

// Frames 250 to 252 are held up by the network and come with frame 253.
int64_t spike_60ms(uint32_t k)
{
	return k >= 250 && k < 253 ? kFrameUs * 253 : kFrameUs * k;
}

// Frames 250 to 254 come at once and the stream goes on 80 ms ahead of
// where it was.
int64_t burst_of_5(uint32_t k)
{
	return k < 254 ? kFrameUs * std::min<uint32_t>(k, 250)
		       : kFrameUs * (k - 4);
}

// Each frame 0 to 40 ms late, from a fixed pseudo-random sequence.
int64_t jitter_20ms(uint32_t k)
{
	uint32_t x = k * 2654435761u;
	x ^= x >> 15;
	x *= 2246822519u;
	x ^= x >> 13;
	return kFrameUs * k + kFrameUs +
	       (static_cast<int64_t>(x % 40001) - 20000);
}

int64_t far_clock_fast(uint32_t k)
{
	return static_cast<int64_t>(k) * (kFrameUs - 20); // 1,000 ppm
}

int64_t far_clock_slow(uint32_t k)
{
	return static_cast<int64_t>(k) * (kFrameUs + 20);
}

// Nothing for 300 ms, then the 15 frames held come with the next one.
int64_t stall_300ms(uint32_t k)
{
	return k >= 250 && k < 265 ? kFrameUs * 265 : kFrameUs * k;
}

class ReceiveDelay : public AudioRecv,
		     public ::testing::WithParamInterface<Arrival> {};

TEST_P(ReceiveDelay, ComesBackToItsFloorAndLosesNothingUncounted)
{
	const Arrival &row = GetParam();
	mem_deref(ar);
	ar = nullptr;
	acfg.buffer = {20, 160};
	acfg.adaptive = true;
	acfg.silence = -35.0;
	ASSERT_EQ(aurecv_alloc(&ar, &acfg, 5760, 20), 0);
	ASSERT_EQ(aurecv_decoder_set(ar, pcmu, 0, nullptr), 0);
	ASSERT_EQ(aurecv_start_player(ar, &playl), 0);

	const uint64_t floor_ms = acfg.buffer.min;
	const int64_t end_us = int64_t{row.seconds} * 1000000;
	const auto loud = [&](uint32_t k) {
		return !row.pauses || k % 60 < 40;
	};
	uint32_t written = 0;
	int64_t last_arrival = 0;
	std::vector<uint32_t> played;
	uint64_t least_at_end = UINT64_MAX;
	uint64_t underruns_half = 0;
	bool half_seen = false;

	for (int64_t t = row.first_read_us; t <= end_us; t += kFrameUs) {
		// the network: every frame due by now, in order
		for (;;) {
			const int64_t at =
				std::max(row.at(written), last_arrival);
			if (at > t)
				break;
			last_arrival = at;
			rtp_header hdr{};
			hdr.pt = 0;
			hdr.seq = static_cast<uint16_t>(written);
			hdr.ts = 160u * written;
			mbuf *mb = mbuf_alloc(160);
			for (int i = 0; i < 160; i++)
				mbuf_write_u8(
					mb,
					loud(written)
						? g711_pcm2ulaw(i & 1 ? 8000
								      : -8000)
						: g711_pcm2ulaw(0));
			mb->pos = 0;
			bool ignore = false;
			aurecv_receive(ar, &hdr, nullptr, 0, mb, 0, &ignore);
			mem_deref(mb);
			ASSERT_FALSE(ignore);
			++written;
		}

		// the player
		if (t >= end_us - 2000000)
			least_at_end =
				std::min(least_at_end, aurecv_latency(ar));
		if (!half_seen && t >= end_us / 2) {
			aurecv_stat st{};
			aurecv_stats(ar, &st);
			underruns_half = st.n_underrun;
			half_seen = true;
		}
		std::vector<int16_t> out(160);
		auframe af;
		auframe_init(&af, AUFMT_S16LE, out.data(), out.size(), 8000, 1);
		af.timestamp = UINT64_MAX; // left so when silence is played
		g_pull.wh(&af, g_pull.arg);
		if (af.timestamp != UINT64_MAX)
			played.push_back(
				static_cast<uint32_t>(af.timestamp / kFrameUs));
	}

	aurecv_stat st{};
	aurecv_stats(ar, &st);
	const uint64_t held = aurecv_latency(ar) / 20;
	SCOPED_TRACE(testing::Message()
		     << "written " << written << " played " << played.size()
		     << " underruns " << st.n_underrun << " overruns "
		     << st.n_overrun << " drained " << st.n_drained);

	// the standing delay is back within one frame of its floor
	EXPECT_LE(least_at_end, floor_ms + 20);
	// ... and stays there: the floor keeps what the jitter needs
	EXPECT_LE(st.n_underrun - underruns_half, row.late_underruns);

	// in order, none repeated
	ASSERT_FALSE(played.empty());
	for (size_t i = 1; i < played.size(); i++)
		ASSERT_LT(played[i - 1], played[i]) << "at pull " << i;

	// every frame played, still held, or counted as dropped
	EXPECT_EQ(written, played.size() + held + st.n_drained + st.n_overrun);
	uint64_t missing = 0, loud_missing = 0;
	for (uint32_t k = 0, i = 0; k < played.back(); k++) {
		if (i < played.size() && played[i] == k) {
			i++;
			continue;
		}
		++missing;
		if (loud(k))
			++loud_missing;
	}
	EXPECT_EQ(missing, st.n_drained + st.n_overrun);
	// with pauses to wait for, only quiet frames are drained
	if (row.pauses)
		EXPECT_LE(loud_missing, st.n_overrun);
}

INSTANTIATE_TEST_SUITE_P(
	Rows, ReceiveDelay,
	::testing::Values(
		// the player starts 130 ms after the first frame came
		Arrival{"start_up", 20, steady, 130000, true, 0},
		Arrival{"start_up_talking", 20, steady, 130000, false, 0},
		Arrival{"one_underrun", 20, spike_60ms, 10000, true, 0},
		Arrival{"burst_of_5", 20, burst_of_5, 10000, true, 0},
		Arrival{"jitter_20ms", 60, jitter_20ms, 10000, true, 0},
		Arrival{"far_clock_fast", 120, far_clock_fast, 10000, true, 0},
		// one frame short every 20 s: an underrun each time
		Arrival{"far_clock_slow", 120, far_clock_slow, 10000, true, 3},
		Arrival{"stall_300ms", 20, stall_300ms, 10000, true, 0}),
	[](const auto &info) { return std::string(info.param.name); });

TEST(AudioRecvAlloc, Arguments)
{
	config_audio cfg{};
	audio_recv *ar = nullptr;
	EXPECT_EQ(aurecv_alloc(&ar, &cfg, 0, 20), EINVAL);
	EXPECT_EQ(aurecv_alloc(&ar, nullptr, 160, 20), EINVAL);
	cfg.dec_fmt = AUFMT_RAW;
	EXPECT_EQ(aurecv_alloc(&ar, &cfg, 160, 20), ENOTSUP);
	EXPECT_EQ(ar, nullptr);
}

// The WAV module's devices on their own.
class AufileModule : public ::testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
		ASSERT_EQ(exports_aufile.init(), 0);
		path = ::testing::TempDir() + "aufile-mod-" +
		       std::to_string(getpid()) + ".wav";
	}
	void TearDown() override
	{
		exports_aufile.close();
		(void)std::remove(path.c_str());
	}
	void write_wav(uint32_t rate, uint8_t ch, size_t samples)
	{
		write_wav_to(path, rate, ch, samples);
	}
	static void write_wav_to(const std::string &to, uint32_t rate,
				 uint8_t ch, size_t samples)
	{
		aufile *af = nullptr;
		aufile_prm prm{rate, ch, AUFMT_S16LE};
		ASSERT_EQ(aufile_open(&af, &prm, to.c_str(), AUFILE_WRITE), 0);
		std::vector<int16_t> s(samples, 500);
		ASSERT_EQ(aufile_write(af,
				       reinterpret_cast<uint8_t *>(s.data()),
				       s.size() * 2),
			  0);
		mem_deref(af);
	}
	zt::test::ReLoop loop;
	std::string path;
};

struct SrcSink {
	std::atomic<int> frames{0};
	std::atomic<int> eof{0};
	std::atomic<size_t> samples{0};
};

void src_read(auframe *af, void *arg)
{
	auto *s = static_cast<SrcSink *>(arg);
	s->samples += af->sampc;
	++s->frames;
}

void src_err(int err, const char *, void *arg)
{
	if (!err)
		++static_cast<SrcSink *>(arg)->eof;
}

void play_write(auframe *af, void *arg)
{
	auto *n = static_cast<std::atomic<int> *>(arg);
	auto *s = static_cast<int16_t *>(af->sampv);
	for (size_t i = 0; i < af->sampc; i++)
		s[i] = static_cast<int16_t>(i);
	++*n;
}

// The end is reported once, and nothing is read after it.  A player of the
// same packet time shares the source's wake-ups and is served after it in
// each: two more of its frames after the end mean that the clock has
// passed the source's next due time, so a source still running would have
// been called again.
TEST_F(AufileModule, SourcePlaysTheFileOnceAndReportsItsEnd)
{
	write_wav(8000, 1, 800); // 100 ms: five frames
	const std::string witness_path = path + ".witness.wav";
	(void)std::remove(witness_path.c_str());
	SrcSink sink;
	std::atomic<int> witness{0};
	ausrc_st *st = nullptr;
	auplay_st *wp = nullptr;
	ausrc_prm prm{8000, 1, 20, AUFMT_S16LE, 0};
	auplay_prm pprm{8000, 1, 20, AUFMT_S16LE};
	ASSERT_EQ(ausrc_alloc(&st, baresip_ausrcl(), "aufile", &prm,
			      path.c_str(), src_read, src_err, &sink),
		  0);
	ASSERT_EQ(auplay_alloc(&wp, baresip_auplayl(), "aufile", &pprm,
			       witness_path.c_str(), play_write, &witness),
		  0);
	for (int i = 0; i < 100 && !sink.eof; i++)
		usleep(10000);
	const int after_end = witness.load();
	for (int i = 0; i < 100 && witness < after_end + 2; i++)
		usleep(10000);
	const bool passed = witness >= after_end + 2;
	mem_deref(wp);
	mem_deref(st);
	(void)std::remove(witness_path.c_str());
	ASSERT_TRUE(passed) << "the clock did not go on";
	EXPECT_EQ(sink.eof.load(), 1);
	EXPECT_EQ(sink.frames.load(), 5);
	EXPECT_EQ(sink.samples.load(), 800u);
}

TEST_F(AufileModule, SourceRefusesWhatItCannotDeliver)
{
	write_wav(16000, 1, 320);
	SrcSink sink;
	ausrc_st *st = nullptr;
	ausrc_prm prm{8000, 1, 20, AUFMT_S16LE, 0};
	// the file's rate differs and nothing here converts
	EXPECT_EQ(ausrc_alloc(&st, baresip_ausrcl(), "aufile", &prm,
			      path.c_str(), src_read, src_err, &sink),
		  ENOTSUP);
	prm.srate = 0; // take the file's
	ASSERT_EQ(ausrc_alloc(&st, baresip_ausrcl(), "aufile", &prm,
			      path.c_str(), src_read, src_err, &sink),
		  0);
	EXPECT_EQ(prm.srate, 16000u);
	mem_deref(st);

	prm = {8000, 1, 20, AUFMT_S16LE, 0};
	EXPECT_EQ(ausrc_alloc(&st, baresip_ausrcl(), "aufile", &prm,
			      "/nonexistent.wav", src_read, src_err, &sink),
		  ENOENT);
	EXPECT_EQ(ausrc_alloc(&st, baresip_ausrcl(), "aufile", &prm, "",
			      src_read, src_err, &sink),
		  EINVAL);
	prm.fmt = AUFMT_FLOAT;
	EXPECT_EQ(ausrc_alloc(&st, baresip_ausrcl(), "aufile", &prm,
			      path.c_str(), src_read, src_err, &sink),
		  ENOTSUP);
}

TEST_F(AufileModule, PlayerWritesEveryFrameItIsGiven)
{
	std::atomic<int> frames{0};
	auplay_st *st = nullptr;
	auplay_prm prm{8000, 1, 20, AUFMT_S16LE};
	ASSERT_EQ(auplay_alloc(&st, baresip_auplayl(), "aufile", &prm,
			       path.c_str(), play_write, &frames),
		  0);
	for (int i = 0; i < 100 && frames < 5; i++)
		usleep(10000);
	mem_deref(st); // stops the thread and completes the header
	const int n = frames.load();
	ASSERT_GE(n, 5);

	aufile *af = nullptr;
	aufile_prm rprm{};
	ASSERT_EQ(aufile_open(&af, &rprm, path.c_str(), AUFILE_READ), 0);
	EXPECT_EQ(aufile_get_size(af), static_cast<size_t>(n) * 320);
	std::vector<int16_t> s(160);
	size_t sz = 320;
	ASSERT_EQ(aufile_read(af, reinterpret_cast<uint8_t *>(s.data()), &sz),
		  0);
	EXPECT_EQ(s[159], 159);
	mem_deref(af);

	EXPECT_EQ(auplay_alloc(&st, baresip_auplayl(), "aufile", &prm,
			       "/nonexistent/dir/x.wav", play_write, &frames),
		  ENOENT);
}

// When a device's handler ran for each of its frames (monotonic ms); the
// handler of frame stall_at sleeps stall_ms first, as on a stalled
// machine.  Frame i is due one packet time after frame i - 1; the first
// is handled at once, so lateness(i) is how late frame i was handled
// against that schedule (negative: ahead of it).
struct Timeline {
	int stall_at = -1;
	useconds_t stall_us = 0;
	double start = 0; // read before the device starts its schedule
	std::mutex mtx;
	std::vector<double> at;

	static double now_ms()
	{
		timespec ts{};
		clock_gettime(CLOCK_MONOTONIC, &ts);
		return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
	}
	void note()
	{
		const double t = now_ms();
		size_t i = 0;
		{
			std::lock_guard<std::mutex> lk(mtx);
			i = at.size();
			at.push_back(t);
		}
		if (int(i) == stall_at)
			usleep(stall_us);
	}
	size_t count()
	{
		std::lock_guard<std::mutex> lk(mtx);
		return at.size();
	}
	bool await(size_t n)
	{
		for (int i = 0; i < 500 && count() < n; i++)
			usleep(10000);
		return count() >= n;
	}
	// The most frames handed over ahead of the schedule, counted against
	// the clock that the module reads: when a frame is handed over at t,
	// at most one frame plus one per whole packet time from the start to
	// t can have fallen due.  Zero or less when the source never ran
	// ahead.
	long most_ahead(uint32_t ptime)
	{
		std::lock_guard<std::mutex> lk(mtx);
		long most = -1;
		for (size_t i = 0; i < at.size(); i++) {
			// a hair of slack for the sum in floating point
			const auto due = 1 + static_cast<long>(std::floor(
						     (at[i] - start + 1e-3) /
						     double(ptime)));
			most = std::max(most, static_cast<long>(i + 1) - due);
		}
		return most;
	}
	// The least lateness of the frames from `from` on.
	double least_lateness(size_t from)
	{
		std::lock_guard<std::mutex> lk(mtx);
		double least = 1e9;
		for (size_t i = from; i < at.size(); i++)
			least = std::min(least,
					 at[i] - at[0] - 20.0 * double(i));
		return least;
	}
};

void src_timed(auframe *, void *arg)
{
	static_cast<Timeline *>(arg)->note();
}

// A source whose thread stalled hands over the frames that fell due
// meanwhile and is back on its schedule: the transmit thread sends the
// packets it missed after a stall and needs the frames for them.  One
// that started a new schedule instead would stay the stall behind, and
// one that caught up beyond the frames due would run ahead of real time
// and hand the transmitter a burst.
TEST_F(AufileModule, SourceCatchesUpAfterAStall)
{
	write_wav(8000, 1, 16000); // 2 s
	Timeline tl;
	tl.stall_at = 2;
	tl.stall_us = 200000;
	ausrc_st *st = nullptr;
	ausrc_prm prm{8000, 1, 20, AUFMT_S16LE, 0};
	tl.start = Timeline::now_ms();
	ASSERT_EQ(ausrc_alloc(&st, baresip_ausrcl(), "aufile", &prm,
			      path.c_str(), src_timed, nullptr, &tl),
		  0);
	const bool ran = tl.await(30);
	mem_deref(st);
	ASSERT_TRUE(ran);
	EXPECT_LT(tl.least_lateness(tl.count() - 10), 100.0);
	EXPECT_LE(tl.most_ahead(20), 0) << "frames ahead of the clock";
}

// A player's frames, each filled with its own number: base, base + 1, ...
struct Numbered {
	explicit Numbered(int b) : base(b)
	{}
	int base;
	std::atomic<int> frames{0};
};

void play_numbered(auframe *af, void *arg)
{
	auto *n = static_cast<Numbered *>(arg);
	auto *s = static_cast<int16_t *>(af->sampv);
	const auto v = static_cast<int16_t>(n->base + n->frames);
	for (size_t i = 0; i < af->sampc; i++)
		s[i] = v;
	++n->frames;
}

std::string file_bytes(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(f),
		std::istreambuf_iterator<char>()};
}

class AufilePlayers : public AufileModule {
      protected:
	// A player of path that writes at least `frames` frames, then ends.
	int play(Numbered &n, int frames, uint32_t rate = 8000)
	{
		auplay_st *st = nullptr;
		auplay_prm prm{rate, 1, 20, AUFMT_S16LE};
		const int err = auplay_alloc(&st, baresip_auplayl(), "aufile",
					     &prm, path.c_str(), play_numbered,
					     &n);
		if (err)
			return err;
		for (int i = 0; i < 200 && n.frames < frames; i++)
			usleep(5000);
		mem_deref(st);
		return 0;
	}

	// The file's frames of 160 samples, each as its first sample, after
	// checking that the header's sizes agree with the file.
	std::vector<int16_t> frames()
	{
		const std::string b = file_bytes(path);
		EXPECT_GE(b.size(), 44u);
		if (b.size() < 44)
			return {};
		uint32_t riff = 0, data = 0;
		memcpy(&riff, b.data() + 4, 4);
		memcpy(&data, b.data() + 40, 4);
		EXPECT_EQ(riff, b.size() - 8);
		EXPECT_EQ(data, b.size() - 44);
		EXPECT_EQ(data % 320, 0u);
		std::vector<int16_t> out;
		for (size_t o = 44; o + 320 <= b.size(); o += 320) {
			int16_t v = 0;
			memcpy(&v, b.data() + o, 2);
			out.push_back(v);
		}
		return out;
	}
};

// Every later player of the file continues it, in the order they played;
// a format the file does not have, or a file of another configuration,
// is refused and the file stays as it was.
TEST_F(AufilePlayers, LaterPlayersContinueTheFile)
{
	Numbered first(1000), second(2000);
	ASSERT_EQ(play(first, 3), 0);
	ASSERT_EQ(play(second, 3), 0);

	std::vector<int16_t> want;
	want.reserve(size_t(first.frames) + size_t(second.frames));
	for (int i = 0; i < first.frames; i++)
		want.push_back(static_cast<int16_t>(1000 + i));
	for (int i = 0; i < second.frames; i++)
		want.push_back(static_cast<int16_t>(2000 + i));
	EXPECT_EQ(frames(), want);

	const std::string before = file_bytes(path);
	Numbered wide(3000);
	EXPECT_EQ(play(wide, 1, 16000), ENOTSUP);
	EXPECT_EQ(wide.frames.load(), 0);
	EXPECT_EQ(file_bytes(path), before);

	// the module's next life is the next configuration, whose file this
	// is not
	exports_aufile.close();
	ASSERT_EQ(exports_aufile.init(), 0);
	Numbered next(4000);
	EXPECT_EQ(play(next, 1), EEXIST);
	EXPECT_EQ(file_bytes(path), before);
}

// Players at once write into the one file; it holds all their frames,
// each player's in its order.  The file stays open while any of them
// plays: for a third player joining while the second still plays, and for
// the second playing on alone after the first has stopped.
TEST_F(AufilePlayers, PlayersAtOnceShareTheFile)
{
	for (const bool third : {true, false}) {
		SCOPED_TRACE(third ? "a third joins"
				   : "the second plays alone");
		// a new module life for a new file
		exports_aufile.close();
		ASSERT_EQ(exports_aufile.init(), 0);
		(void)std::remove(path.c_str());

		Numbered a(1000), b(5000), c(9000);
		auplay_st *sa = nullptr, *sb = nullptr;
		auplay_prm prm{8000, 1, 20, AUFMT_S16LE};
		ASSERT_EQ(auplay_alloc(&sa, baresip_auplayl(), "aufile", &prm,
				       path.c_str(), play_numbered, &a),
			  0);
		ASSERT_EQ(auplay_alloc(&sb, baresip_auplayl(), "aufile", &prm,
				       path.c_str(), play_numbered, &b),
			  0);
		for (int i = 0; i < 200 && (a.frames < 3 || b.frames < 3); i++)
			usleep(5000);
		mem_deref(sa);
		if (third) {
			ASSERT_EQ(play(c, 2), 0);
		}
		else {
			const int at_stop = b.frames;
			for (int i = 0; i < 200 && b.frames < at_stop + 3; i++)
				usleep(5000);
			EXPECT_GE(b.frames, at_stop + 3);
		}
		mem_deref(sb);

		const auto got = frames();
		ASSERT_EQ(got.size(), size_t(a.frames + b.frames + c.frames));
		std::vector<int16_t> as, bs;
		for (int16_t v : got)
			(v >= 5000 && v < 9000 ? bs : as).push_back(v);
		for (size_t i = 0; i < bs.size(); i++)
			EXPECT_EQ(bs[i], 5000 + int(i));
		EXPECT_EQ(as.size(), size_t(a.frames + c.frames));
	}
}

// The first player never writes over a file there already, and a later
// one continues only the file that the first created.
TEST_F(AufilePlayers, OnlyTheCreatedFileIsContinued)
{
	write_wav(8000, 1, 800);
	const std::string stale = file_bytes(path);
	Numbered n(1000);
	EXPECT_EQ(play(n, 1), EEXIST);
	EXPECT_EQ(file_bytes(path), stale);

	ASSERT_EQ(std::remove(path.c_str()), 0);
	ASSERT_EQ(play(n, 2), 0);
	const size_t written = file_bytes(path).size() - 44;

	// Another file of the same format put under the name, written beside
	// it and renamed over it.  A second name keeps the created file's
	// inode taken, so no replacement can be given the same one.  Of the
	// very length written, only the file's identity tells it apart.
	const std::string kept = path + ".kept";
	const std::string next = path + ".next";
	(void)std::remove(kept.c_str());
	ASSERT_EQ(link(path.c_str(), kept.c_str()), 0);
	const struct {
		const char *what;
		size_t samples;
	} others[] = {
		{"another length", written / 2 + 5},
		{"the length written", written / 2},
	};
	for (const auto &o : others) {
		SCOPED_TRACE(o.what);
		write_wav_to(next, 8000, 1, o.samples);
		ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
		const std::string other = file_bytes(path);
		Numbered later(2000);
		EXPECT_EQ(play(later, 1), ESTALE);
		EXPECT_TRUE(file_bytes(path) == other) << "written into";
	}
	(void)std::remove(kept.c_str());
}

} // namespace
