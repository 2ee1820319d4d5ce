// The audio object and media stream: two audio objects on 127.0.0.1 with
// their SDP exchanged in-process, the hold-music source switch, media
// directions, telephone events, the RTP timeout and the SDP attributes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "audio_fixture.hpp"
#include "audio_source_hook.hpp"
#include "re_loop.hpp"

using namespace zt::audio_test;

namespace {

constexpr double kAmp = 10000.0;

class AudioBase : public ::testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
		ASSERT_EQ(zt::audio_test::audio_library_init(), 0);
	}

	void TearDown() override
	{
		baresip_close();
		mod_close();
		conf_close();
		for (const auto &f : files)
			std::remove(f.c_str());
	}

	std::string temp(const std::string &name)
	{
		std::string p = ::testing::TempDir() + "audio-" +
				std::to_string(getpid()) + "-" + name;
		files.push_back(p);
		std::remove(p.c_str());
		return p;
	}

	zt::test::ReLoop loop;
	std::vector<std::string> files;
};

/*
 * Audio pair: A sends 1000 Hz, B 440 Hz, each from a WAV file, each
 * receives into a WAV file.
 */

using PairParam = std::tuple<const char *, uint32_t, bool>;

class AudioPair : public AudioBase,
		  public ::testing::WithParamInterface<PairParam> {};

// Checks what one side sent: payload type, marker only on the first
// packet, timestamps one packet time apart, one SSRC, the level element.
void check_sent(const std::vector<RtpPacket> &pkts, uint8_t pt, uint32_t ptime,
		bool level, uint8_t ext_id, uint32_t ssrc)
{
	ASSERT_GT(pkts.size(), 20u);
	for (size_t i = 0; i < pkts.size(); i++) {
		const RtpPacket &p = pkts[i];
		SCOPED_TRACE("packet " + std::to_string(i));
		EXPECT_EQ(p.pt, pt);
		EXPECT_EQ(p.marker, i == 0);
		EXPECT_EQ(p.ssrc, ssrc);
		EXPECT_EQ(p.payload.size(), 8 * ptime);
		if (i) {
			EXPECT_EQ(p.ts - pkts[i - 1].ts, 8 * ptime);
			EXPECT_EQ(uint16_t(p.seq - pkts[i - 1].seq), 1);
		}
		EXPECT_EQ(p.ext, level);
		if (level && p.ext) {
			EXPECT_EQ(p.ext_profile, 0xbede);
			ASSERT_EQ(p.ext_data.size(), 4u);
			EXPECT_EQ(p.ext_data[0] >> 4, ext_id);
			EXPECT_EQ(p.ext_data[0] & 0x0f, 0); // one byte
			const auto s = decode_g711(pt, p.payload.data(),
						   p.payload.size());
			const double db =
				20 *
				std::log10(
					std::max(rms(s.data(), s.size()), 1.0) /
					32768.0);
			EXPECT_NEAR(p.ext_data[1] & 0x7f, -db, 1.0);
		}
	}
}

// Bytes waiting in the receive buffer of an audio object, from its
// diagnostic text; -1 when the text names none.
long rx_buffered(const struct audio *au)
{
	char *text = nullptr;
	if (re_sdprintf(&text, "%H", audio_debug, au) != 0 || !text)
		return -1;
	const char *at = std::strstr(text, " cur_sz=");
	const long n = at ? std::strtol(at + 8, nullptr, 10) : -1;
	mem_deref(text);
	return n;
}

// The received file holds the expected tone at the level that went in:
// nearly all of the 1.2 s that was sent, and every 50 ms window the tone
// filled throughout at its frequency and level.  The player writes in real
// time: on a starved machine it can run dry for a moment and write silence
// before the rest of the tone, and a window across that gap is not judged.
void check_received(const std::string &path, double freq)
{
	const auto s = read_wav(path);
	constexpr size_t kWin = 400; // 50 ms: whole periods of both tones
	const double level = kAmp / std::sqrt(2.0);
	size_t sounding = 0;
	for (size_t off = 0; off + kWin <= s.size(); off += kWin)
		if (rms(s.data() + off, kWin) > kAmp / 4)
			++sounding;
	// nearly a second of the tone: the start of the call may miss a packet
	// or two, the end stays in the player's buffer when less than its
	// start-up fill, a gap splits a stretch of tone over one more window
	EXPECT_GE(sounding, 18u) << path << ": " << s.size() << " samples";

	const auto judged = filled_windows(s, 0, kWin, level);
	// more than half of it judged
	ASSERT_GE(judged.size(), 12u)
		<< path << ": " << sounding << " windows sound";
	// A starved player also lets its full buffer drop a frame, which
	// splices the tone: four judged windows in five are the tone alone.
	const double want_db = 20 * std::log10(level);
	size_t pure = 0;
	for (size_t off : judged) {
		const int16_t *w = s.data() + off;
		SCOPED_TRACE("window at " + std::to_string(off));
		pure += goertzel_ratio(w, kWin, freq) > 0.9;
		EXPECT_NEAR(20 * std::log10(rms(w, kWin)), want_db, 1.0);
	}
	EXPECT_GE(pure * 5, judged.size() * 4)
		<< path << ": " << pure << " of " << judged.size()
		<< " windows the tone alone";
}

TEST_P(AudioPair, EachSideHearsTheOther)
{
	const auto [codec, ptime, level] = GetParam();
	const uint8_t pt = std::string(codec) == "PCMA" ? 8 : 0;
	const std::string tag = std::string(codec) + std::to_string(ptime) +
				(level ? "L" : "");
	const std::string a_in = temp(tag + "-a-in.wav");
	const std::string b_in = temp(tag + "-b-in.wav");
	const std::string a_out = temp(tag + "-a-rx.wav");
	const std::string b_out = temp(tag + "-b-rx.wav");
	write_tone_wav(a_in, 1000, kAmp, 1.2);
	write_tone_wav(b_in, 440, kAmp, 1.2);

	Side a, b;
	auto files_for = [](Side &s, const std::string &in,
			    const std::string &out) {
		str_ncpy(s.cfg.audio.src_mod, "aufile",
			 sizeof(s.cfg.audio.src_mod));
		str_ncpy(s.cfg.audio.src_dev, in.c_str(),
			 sizeof(s.cfg.audio.src_dev));
		str_ncpy(s.cfg.audio.play_mod, "aufile",
			 sizeof(s.cfg.audio.play_mod));
		str_ncpy(s.cfg.audio.play_dev, out.c_str(),
			 sizeof(s.cfg.audio.play_dev));
		// the sender is paced in 4 ms steps: room for that jitter
		s.cfg.audio.buffer.min = 80;
		s.cfg.audio.buffer.max = 400;
	};
	files_for(a, a_in, a_out);
	files_for(b, b_in, b_out);

	// A offers the row's packet time, B takes it over from the offer
	ASSERT_EQ(a.alloc({codec}, ptime, true), 0);
	ASSERT_EQ(b.alloc({codec}, 20, false), 0);
	if (level) {
		audio_enable_level(a.au, true);
		audio_enable_level(b.au, true);
	}

	SendTap tap_a(stream_rtp_sock(a.strm()));
	SendTap tap_b(stream_rtp_sock(b.strm()));

	exchange(a, b);
	const std::string answer = b.local_sdp(false);
	EXPECT_NE(answer.find("a=ptime:" + std::to_string(ptime)),
		  std::string::npos)
		<< answer;
	EXPECT_EQ(answer.find("ssrc-audio-level") != std::string::npos, level)
		<< answer;

	ASSERT_EQ(audio_update(a.au), 0);
	ASSERT_EQ(audio_update(b.au), 0);
	ASSERT_TRUE(audio_started(a.au));

	ASSERT_TRUE(loop.run_until([&] { return a.eof && b.eof; }, 6000));
	// Every packet of the tone leaves (the sources hand their frames over
	// ahead of the transmitters), the senders go quiet, then the players
	// empty their buffers: a player starved on a loaded machine is behind
	// by the time it missed.  A buffer that ran dry plays again only from
	// its start-up fill, so less than that may stay.
	// (a transmitter starved past its catch-up may send fewer)
	const size_t packets = 1200 / ptime;
	(void)loop.run_until(
		[&] {
			return tap_a.count() >= packets &&
			       tap_b.count() >= packets;
		},
		1000);
	ASSERT_EQ(stream_enable_tx(a.strm(), false), 0);
	ASSERT_EQ(stream_enable_tx(b.strm(), false), 0);
	const long fill_bytes = long(a.cfg.audio.buffer.min) * 8 * 2;
	EXPECT_TRUE(loop.run_until(
		[&] {
			const long a_left = rx_buffered(a.au);
			const long b_left = rx_buffered(b.au);
			return a_left >= 0 && a_left < fill_bytes &&
			       b_left >= 0 && b_left < fill_bytes;
		},
		3000))
		<< rx_buffered(a.au) << " and " << rx_buffered(b.au)
		<< " bytes left";
	audio_stop(a.au);
	audio_stop(b.au);
	EXPECT_EQ(a.src_errors.load(), 0);

	const uint32_t ssrc_a = rtp_sess_ssrc(stream_rtp_sock(a.strm()));
	const uint32_t ssrc_b = rtp_sess_ssrc(stream_rtp_sock(b.strm()));
	{
		SCOPED_TRACE("A sends");
		check_sent(tap_a.take(), pt, ptime, level, 1, ssrc_a);
	}
	{
		SCOPED_TRACE("B sends");
		check_sent(tap_b.take(), pt, ptime, level, 1, ssrc_b);
	}
	uint32_t seen = 0;
	ASSERT_EQ(stream_ssrc_rx(b.strm(), &seen), 0);
	EXPECT_EQ(seen, ssrc_a);
	EXPECT_GT(stream_metric_get_tx_n_packets(a.strm()), 20u);
	EXPECT_EQ(stream_metric_get_tx_n_err(a.strm()), 0u);
	EXPECT_GT(stream_metric_get_rx_n_packets(b.strm()), 20u);

	{
		SCOPED_TRACE("B hears A");
		check_received(b_out, 1000);
	}
	{
		SCOPED_TRACE("A hears B");
		check_received(a_out, 440);
	}
}

INSTANTIATE_TEST_SUITE_P(CodecPtimeLevel, AudioPair,
			 ::testing::Combine(::testing::Values("PCMU", "PCMA"),
					    ::testing::Values(20u, 30u),
					    ::testing::Bool()),
			 [](const ::testing::TestParamInfo<PairParam> &i) {
				 return std::string(std::get<0>(i.param)) +
					"_" +
					std::to_string(std::get<1>(i.param)) +
					"ms" +
					(std::get<2>(i.param) ? "_level" : "");
			 });

/*
 * One audio object sending to a plain UDP peer, with the test sources.
 */

class AudioToPeer : public AudioBase {
      protected:
	void SetUp() override
	{
		AudioBase::SetUp();
		sources = std::make_unique<TestSources>();
		str_ncpy(side.cfg.audio.src_mod, "testmic",
			 sizeof(side.cfg.audio.src_mod));
		str_ncpy(side.cfg.audio.play_mod, "aufile",
			 sizeof(side.cfg.audio.play_mod));
		str_ncpy(side.cfg.audio.play_dev, temp("peer-rx.wav").c_str(),
			 sizeof(side.cfg.audio.play_dev));
		ASSERT_EQ(side.alloc({"PCMU"}, 20, true), 0);
	}

	void TearDown() override
	{
		side.au = static_cast<audio *>(mem_deref(side.au));
		sources.reset();
		AudioBase::TearDown();
	}

	int answer(const char *dir, const char *extra = "")
	{
		return apply_remote(
			side, remote_sdp(peer.port(), dir, 0, extra), false);
	}

	// What the peer received within ms, RTP parsed.
	std::vector<RtpPacket> collect(unsigned ms)
	{
		std::vector<RtpPacket> out;
		loop.run_for(ms);
		for (const auto &d : peer.drain(20)) {
			RtpPacket p;
			if (parse_rtp(reinterpret_cast<const uint8_t *>(
					      d.data.data()),
				      d.data.size(), p))
				out.push_back(std::move(p));
		}
		return out;
	}

	std::unique_ptr<TestSources> sources;
	zt::test::UdpPeer peer;
	ProductSourceHook source_hook;
	Side side;
};

enum class Heard {
	nothing,
	mic,
	melody,
	zeros
};

const char *heard_name(Heard h)
{
	switch (h) {
	case Heard::nothing:
		return "nothing";
	case Heard::mic:
		return "microphone";
	case Heard::melody:
		return "melody";
	case Heard::zeros:
		return "zeros";
	}
	return "?";
}

void PrintTo(Heard h, std::ostream *os)
{
	*os << heard_name(h);
}

// Which test source a 20 ms frame at 8000 Hz came from.
Heard frame_heard(const int16_t *s, size_t n)
{
	if (rms(s, n) < 50)
		return Heard::zeros;
	if (zero_crossings(s, n) >= 35)
		return Heard::mic; // 1000 Hz: 40 per 20 ms
	return Heard::melody;	   // 440 Hz: about 18 per 20 ms
}

// What most of a run of frames held; nothing for fewer than three.
Heard classify(const std::vector<Heard> &frames)
{
	size_t silent = 0, mic = 0, melody = 0;
	for (Heard h : frames) {
		silent += h == Heard::zeros;
		mic += h == Heard::mic;
		melody += h == Heard::melody;
	}
	if (frames.size() < 3)
		return Heard::nothing;
	if (silent * 10 >= frames.size() * 9)
		return Heard::zeros;
	return mic > melody ? Heard::mic : Heard::melody;
}

Heard classify(const std::vector<RtpPacket> &pkts)
{
	std::vector<Heard> frames;
	for (const auto &p : pkts) {
		if (p.pt != 0 || p.payload.size() != 160)
			continue;
		const auto s = decode_g711(0, p.payload.data(), 160);
		frames.push_back(frame_heard(s.data(), s.size()));
	}
	return classify(frames);
}

struct HoldRow {
	const char *name;
	const char *module; // product override, or nullptr
	const char *device;
	bool hold;
	bool muted;
	Heard heard;
};

TEST_F(AudioToPeer, HoldMusicAndMuteDecideWhatIsSent)
{
	const HoldRow rows[] = {
		{"microphone", nullptr, nullptr, false, false, Heard::mic},
		{"microphone muted", nullptr, nullptr, false, true,
		 Heard::zeros},
		{"microphone held", nullptr, nullptr, true, false,
		 Heard::nothing},
		{"silence held", kHoldModule, kSilence, true, false,
		 Heard::nothing},
		{"melody held", kHoldModule, kMelody, true, false,
		 Heard::melody},
		{"melody held and muted", kHoldModule, kMelody, true, true,
		 Heard::melody},
		{"melody muted", kHoldModule, kMelody, false, true,
		 Heard::melody},
		{"back to the microphone", nullptr, nullptr, false, false,
		 Heard::mic},
	};

	ASSERT_EQ(answer("sendrecv"), 0);

	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		const unsigned mic_before = sources->mic_allocs;
		const bool switching = r.module != nullptr;

		source_hook.answer(r.module, r.device);
		stream_hold(side.strm(), r.hold);
		audio_mute(side.au, r.muted);
		ASSERT_EQ(audio_update(side.au), 0);
		collect(60); // frames of the previous row still in flight

		const Heard h = classify(collect(300));
		EXPECT_EQ(h, r.heard) << heard_name(h);
		EXPECT_EQ(stream_product_hold_source_enabled(side.strm()),
			  r.device == kMelody);
		if (!switching && &r == &rows[std::size(rows) - 1])
			EXPECT_EQ(sources->mic_allocs, mic_before + 1)
				<< "leaving hold music restarts the microphone";
	}
	EXPECT_GE(sources->hold_allocs, 2u);
}

TEST_F(AudioToPeer, SameOverrideKeepsTheSourceRunning)
{
	ASSERT_EQ(answer("sendrecv"), 0);
	ASSERT_EQ(audio_update(side.au), 0);
	EXPECT_EQ(sources->mic_allocs, 1u);
	ASSERT_EQ(audio_update(side.au), 0);
	EXPECT_EQ(sources->mic_allocs, 1u);

	source_hook.answer(kHoldModule, kMelody);
	ASSERT_EQ(audio_update(side.au), 0);
	ASSERT_EQ(audio_update(side.au), 0);
	EXPECT_EQ(sources->hold_allocs, 1u);
}

// An audio filter that keeps what its encode step saw and counts the
// filter states alive on either side. One for the binary: the states it
// built may outlive a test's audio object.
struct TapFilter {
	struct aufilt af {};
	std::mutex mtx;
	std::vector<Heard> encoded;
	std::atomic<int> enc_alive{0}, dec_alive{0};
	std::atomic<unsigned> enc_builds{0}, dec_builds{0};

	std::vector<Heard> take()
	{
		std::lock_guard<std::mutex> guard(mtx);
		return std::exchange(encoded, {});
	}
};

TapFilter tap_filter;

template <typename State>
int tap_build(State **stp, std::atomic<int> &alive,
	      std::atomic<unsigned> &builds, void (*gone)(void *))
{
	if (*stp != nullptr)
		return 0;
	*stp = static_cast<State *>(mem_zalloc(sizeof(State), gone));
	if (*stp == nullptr)
		return ENOMEM;
	++alive;
	++builds;
	return 0;
}

int tap_encupd(struct aufilt_enc_st **stp, void **, const struct aufilt *,
	       struct aufilt_prm *, const struct audio *)
{
	return tap_build(stp, tap_filter.enc_alive, tap_filter.enc_builds,
			 [](void *) { --tap_filter.enc_alive; });
}

int tap_decupd(struct aufilt_dec_st **stp, void **, const struct aufilt *,
	       struct aufilt_prm *, const struct audio *)
{
	return tap_build(stp, tap_filter.dec_alive, tap_filter.dec_builds,
			 [](void *) { --tap_filter.dec_alive; });
}

int tap_encode(struct aufilt_enc_st *, struct auframe *f)
{
	if (f->fmt != AUFMT_S16LE || f->ch != 1)
		return 0;
	const Heard h =
		frame_heard(static_cast<const int16_t *>(f->sampv), f->sampc);
	std::lock_guard<std::mutex> guard(tap_filter.mtx);
	tap_filter.encoded.push_back(h);
	return 0;
}

// Registers the tap with the library's filters for its lifetime.
struct TapRegistration {
	TapRegistration()
	{
		tap_filter.af.name = "test-tap";
		tap_filter.af.encupdh = tap_encupd;
		tap_filter.af.ench = tap_encode;
		tap_filter.af.decupdh = tap_decupd;
		tap_filter.enc_builds = 0;
		tap_filter.dec_builds = 0;
		(void)tap_filter.take();
		aufilt_register(baresip_aufiltl(), &tap_filter.af);
	}
	~TapRegistration()
	{
		aufilt_unregister(&tap_filter.af);
	}
	TapRegistration(const TapRegistration &) = delete;
	TapRegistration &operator=(const TapRegistration &) = delete;
};

// A filter whose states cannot be built: every build runs out of memory.
struct BrokenFilter {
	struct aufilt af {};
	std::atomic<unsigned> enc_tries{0}, dec_tries{0};

	BrokenFilter()
	{
		af.name = "test-broken";
		af.encupdh = [](struct aufilt_enc_st **, void **,
				const struct aufilt *, struct aufilt_prm *,
				const struct audio *) {
			++broken().enc_tries;
			return ENOMEM;
		};
		af.ench = [](struct aufilt_enc_st *, struct auframe *) {
			ADD_FAILURE() << "a filter left out encodes";
			return 0;
		};
		af.decupdh = [](struct aufilt_dec_st **, void **,
				const struct aufilt *, struct aufilt_prm *,
				const struct audio *) {
			++broken().dec_tries;
			return ENOMEM;
		};
		aufilt_register(baresip_aufiltl(), &af);
	}
	~BrokenFilter()
	{
		aufilt_unregister(&af);
	}
	BrokenFilter(const BrokenFilter &) = delete;
	BrokenFilter &operator=(const BrokenFilter &) = delete;

	static BrokenFilter &broken();
};

BrokenFilter *broken_filter;

BrokenFilter &BrokenFilter::broken()
{
	return *broken_filter;
}

// Packets of the peer's collection as the tap classifies frames.
std::vector<Heard> packets_heard(const std::vector<RtpPacket> &pkts)
{
	std::vector<Heard> out;
	for (const auto &p : pkts) {
		const auto s =
			decode_g711(0, p.payload.data(), p.payload.size());
		out.push_back(frame_heard(s.data(), s.size()));
	}
	return out;
}

// A filter that cannot be built is left out, ahead of the others in the
// list: the source starts, the audio goes out, the filters after it still
// see every frame and their decode side is built, on the first start and
// on a source switch alike.
TEST_F(AudioToPeer, AFilterThatFailsToBuildIsLeftOut)
{
	BrokenFilter broken; // registered first: it comes first in the list
	broken_filter = &broken;
	TapRegistration registered;
	TapFilter &tap = tap_filter;
	const HoldRow rows[] = {
		{"microphone", nullptr, nullptr, false, false, Heard::mic},
		{"melody", kHoldModule, kMelody, false, false, Heard::melody},
	};

	ASSERT_EQ(answer("sendrecv"), 0);
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		const unsigned tries = broken.enc_tries;
		source_hook.answer(r.module, r.device);
		EXPECT_EQ(audio_update(side.au), 0);
		EXPECT_GT(broken.enc_tries, tries);
		collect(60);
		(void)tap.take();

		const std::vector<RtpPacket> sent = collect(300);
		const std::vector<Heard> seen = tap.take();
		EXPECT_EQ(classify(sent), r.heard)
			<< heard_name(classify(sent));
		EXPECT_EQ(classify(seen), r.heard)
			<< heard_name(classify(seen));
		EXPECT_EQ(tap.enc_alive.load(), 1);
		EXPECT_EQ(tap.dec_alive.load(), 1);
	}
	EXPECT_GE(broken.dec_tries, 1u);
	audio_stop(side.au);
	broken_filter = nullptr;
}

// How a row restarts the transmit source.
enum class Restart {
	update,		 // the media update with a changed override
	stop_and_update, // the audio stopped first
	set_source,	 // another device of the configured source
};

struct FilterRow {
	const char *name;
	const char *module; // product override, or nullptr
	const char *device;
	Restart restart;
	Heard heard;
};

// Every source switch flushes the encode filters; the next source gets
// them back before its first frame is sent, whichever way the audio
// restarts, while the decode side keeps its one filter state.
TEST_F(AudioToPeer, EncodeFiltersSeeEveryFrameAcrossSourceSwitches)
{
	TapRegistration registered;
	TapFilter &tap = tap_filter;
	const FilterRow rows[] = {
		{"microphone", nullptr, nullptr, Restart::update, Heard::mic},
		{"melody", kHoldModule, kMelody, Restart::update,
		 Heard::melody},
		{"silence", kHoldModule, kSilence, Restart::update,
		 Heard::zeros},
		{"back to the microphone", nullptr, nullptr, Restart::update,
		 Heard::mic},
		{"melody after a stop", kHoldModule, kMelody,
		 Restart::stop_and_update, Heard::melody},
		{"microphone after a stop", nullptr, nullptr,
		 Restart::stop_and_update, Heard::mic},
		{"another microphone device", nullptr, nullptr,
		 Restart::set_source, Heard::mic},
		{"melody, the microphone's device changed under it",
		 kHoldModule, kMelody, Restart::set_source, Heard::melody},
	};

	ASSERT_EQ(answer("sendrecv"), 0);
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		source_hook.answer(r.module, r.device);
		switch (r.restart) {
		case Restart::stop_and_update:
			audio_stop(side.au);
			[[fallthrough]];
		case Restart::update:
			ASSERT_EQ(audio_update(side.au), 0);
			break;
		case Restart::set_source:
			if (r.module) // the override takes its place first
				ASSERT_EQ(audio_update(side.au), 0);
			ASSERT_EQ(audio_set_source(side.au, "testmic", r.name),
				  0);
			break;
		}
		// The switch joined the previous transmit thread: what it sent
		// is queued at the peer and what it filtered is in the tap. The
		// new source's frames come from the loop, which has not run.
		(void)peer.drain(0);
		(void)tap.take();

		const std::vector<RtpPacket> sent = collect(300);
		const std::vector<Heard> seen = tap.take();
		EXPECT_EQ(classify(seen), r.heard)
			<< heard_name(classify(seen));
		EXPECT_EQ(classify(sent), r.heard)
			<< heard_name(classify(sent));
		// Every packet since the switch, the first one included, is a
		// frame the filter saw, in the order it saw them.
		ASSERT_FALSE(sent.empty());
		EXPECT_GE(seen.size(), sent.size());
		const std::vector<Heard> heard = packets_heard(sent);
		for (size_t i = 0; i < heard.size() && i < seen.size(); i++)
			EXPECT_EQ(heard[i], seen[i]) << "packet " << i;
		EXPECT_EQ(tap.enc_alive.load(), 1);
		EXPECT_EQ(tap.dec_alive.load(), 1);
	}
	// one build a row, and one more for the melody's own start
	EXPECT_EQ(tap.enc_builds.load(), std::size(rows) + 1);
	EXPECT_EQ(tap.dec_builds.load(), 1u);
}

/*
 * Stream sending rules
 */

TEST_F(AudioToPeer, StreamSendGates)
{
	EXPECT_EQ(stream_send(nullptr, false, false, 0, 0, nullptr), EINVAL);

	ASSERT_EQ(answer("sendrecv"), 0);
	struct stream *s = side.strm();
	mbuf *mb = mbuf_alloc(64);
	auto send = [&](int pt) {
		mb->pos = 16;
		mb->end = 16 + 8;
		return stream_send(s, false, false, pt, 1234, mb);
	};
	auto received = [&] { return peer.drain(50); };

	ASSERT_EQ(stream_enable_tx(s, false), 0);
	EXPECT_EQ(send(0), 0);
	EXPECT_TRUE(received().empty()) << "transmit disabled";

	ASSERT_EQ(stream_enable_tx(s, true), 0);
	stream_hold(s, true);
	EXPECT_EQ(send(0), 0);
	EXPECT_TRUE(received().empty()) << "on hold";

	stream_product_hold_source(s, true);
	EXPECT_EQ(send(0), 0);
	auto got = received();
	ASSERT_EQ(got.size(), 1u) << "hold music passes the hold gate";

	stream_product_hold_source(s, false);
	stream_product_hold_source(nullptr, true); // ignored
	stream_hold(s, false);
	EXPECT_EQ(send(-1), 0);
	got = received();
	ASSERT_EQ(got.size(), 1u);
	RtpPacket p;
	ASSERT_TRUE(
		parse_rtp(reinterpret_cast<const uint8_t *>(got[0].data.data()),
			  got[0].data.size(), p));
	EXPECT_EQ(p.pt, 0) << "negative: the current payload type";
	EXPECT_EQ(p.ts, 1234u);
	EXPECT_EQ(stream_metric_get_tx_n_packets(s), 2u);
	mem_deref(mb);
}

/*
 * Directions
 */

struct DirRow {
	const char *remote; // the peer's attribute
	enum sdp_dir local; // our wanted direction
	int tx;		    // stream_enable_tx
	int rx;		    // stream_enable_rx
};

TEST_F(AudioToPeer, EnableFollowsTheNegotiatedDirection)
{
	EXPECT_EQ(stream_enable_tx(side.strm(), true), EAGAIN)
		<< "no remote address yet";

	const DirRow rows[] = {
		{"sendrecv", SDP_SENDRECV, 0, 0},
		{"recvonly", SDP_SENDRECV, 0, ENOTSUP},
		{"sendonly", SDP_SENDRECV, ENOTSUP, 0},
		{"inactive", SDP_SENDRECV, EAGAIN, ENOTSUP},
		{"sendrecv", SDP_RECVONLY, ENOTSUP, 0},
		{"sendrecv", SDP_SENDONLY, 0, ENOTSUP},
		{"sendrecv", SDP_INACTIVE, EAGAIN, ENOTSUP},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(std::string(r.remote) + " / " +
			     sdp_dir_name(r.local));
		Side s;
		str_ncpy(s.cfg.audio.src_mod, "testmic",
			 sizeof(s.cfg.audio.src_mod));
		s.cfg.audio.play_mod[0] = '\0';
		ASSERT_EQ(s.alloc({"PCMU"}, 20, true), 0);
		stream_set_ldir(s.strm(), r.local);
		ASSERT_EQ(apply_remote(s, remote_sdp(peer.port(), r.remote),
				       false),
			  0);
		EXPECT_EQ(stream_enable_tx(s.strm(), true), r.tx);
		EXPECT_EQ(stream_enable_rx(s.strm(), true), r.rx);
	}
}

TEST_F(AudioToPeer, HoldChangesTheOfferedDirection)
{
	const std::pair<enum sdp_dir, enum sdp_dir> rows[] = {
		{SDP_SENDRECV, SDP_SENDONLY},
		{SDP_RECVONLY, SDP_INACTIVE},
		{SDP_SENDONLY, SDP_SENDONLY},
		{SDP_INACTIVE, SDP_INACTIVE},
	};
	for (const auto &[wanted, held] : rows) {
		SCOPED_TRACE(sdp_dir_name(wanted));
		stream_set_ldir(side.strm(), wanted);
		stream_hold(side.strm(), true);
		EXPECT_EQ(stream_ldir(side.strm()), held);
		EXPECT_TRUE(stream_is_on_hold(side.strm()));
		// a direction set while held stays held
		stream_set_ldir(side.strm(), wanted);
		EXPECT_EQ(stream_ldir(side.strm()), held);
		stream_hold(side.strm(), false);
		EXPECT_EQ(stream_ldir(side.strm()), wanted);
	}
}

// Wake-ups so far of the WAV module's own clock thread, -1 when it has
// none running.
long aufile_clock_wakeups()
{
	DIR *d = opendir("/proc/self/task");
	long n = -1;
	if (!d)
		return n;
	while (const dirent *e = readdir(d)) {
		const std::string task = std::string("/proc/self/task/") +
					 e->d_name;
		std::ifstream comm(task + "/comm");
		std::string name;
		if (!std::getline(comm, name) || name != "aufile clock")
			continue;
		std::ifstream status(task + "/status");
		for (std::string line; std::getline(status, line);)
			if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
				n = std::stol(line.substr(line.find(':') + 1));
	}
	closedir(d);
	return n;
}

// While the call's transmit thread runs, it hands the file player its
// frames on its own wake-ups and the module's thread sleeps; once the
// transmit thread has gone (the call only receives), the module's thread
// keeps the player's pace again.  Either way the file gets a frame per
// packet time.
TEST_F(AudioToPeer, TransmitThreadDrivesTheFilePlayersClock)
{
	const std::string out = side.cfg.audio.play_dev;
	const auto t0 = std::chrono::steady_clock::now();
	ASSERT_EQ(answer("sendrecv"), 0);
	ASSERT_EQ(audio_update(side.au), 0);
	loop.run_for(200);
	const long w0 = aufile_clock_wakeups();
	ASSERT_GE(w0, 0) << "no clock thread for the player";
	loop.run_for(1000);
	const long driven = aufile_clock_wakeups() - w0;

	stream_set_ldir(side.strm(), SDP_RECVONLY);
	ASSERT_EQ(audio_update(side.au), 0);
	loop.run_for(200);
	const long w1 = aufile_clock_wakeups();
	loop.run_for(1000);
	const long alone = aufile_clock_wakeups() - w1;
	audio_stop(side.au);
	const double secs = std::chrono::duration<double>(
				    std::chrono::steady_clock::now() - t0)
				    .count();

	// about 50 wake-ups a second when the module paces itself
	EXPECT_LE(driven, 5);
	EXPECT_GE(alone, 25);
	const auto played = read_wav(out);
	EXPECT_GE(static_cast<double>(played.size()), 0.8 * 8000 * secs);
	// the first frame is played at once
	EXPECT_LE(static_cast<double>(played.size()), 8000 * secs + 160);
}

/*
 * Telephone events
 */

TEST_F(AudioToPeer, ReceivedTelephoneEventsReachTheHandler)
{
	ASSERT_EQ(answer("sendrecv"), 0);
	ASSERT_EQ(audio_update(side.au), 0);
	loop.run_for(20); // the receiver starts from the loop

	// the peer sends with the payload type of our description
	const std::string offer = side.local_sdp(true);
	const size_t at = offer.find(" telephone-event/8000");
	ASSERT_NE(at, std::string::npos);
	const int telev_pt =
		atoi(offer.c_str() + offer.rfind("a=rtpmap:", at) + 9);
	auto event = [&](uint16_t seq, bool marker, uint8_t code, bool end) {
		std::string p(16, '\0');
		p[0] = char(0x80);
		p[1] = char((marker ? 0x80 : 0) | telev_pt);
		p[2] = char(seq >> 8);
		p[3] = char(seq);
		p[7] = 100; // timestamp
		p[8] = 0x11;
		p[12] = char(code);
		p[13] = char(end ? 0x80 | 10 : 10);
		p[15] = char(160);
		ASSERT_TRUE(peer.send_to(side.rtp_port(), p));
	};
	event(1, true, 7, false);
	event(2, false, 7, false);
	event(3, false, 7, true);
	event(4, false, 7, true);
	ASSERT_TRUE(loop.run_until([&] {
		std::lock_guard<std::mutex> g(side.mtx);
		return side.events.size() >= 2;
	}));
	loop.run_for(50);
	std::lock_guard<std::mutex> g(side.mtx);
	ASSERT_EQ(side.events.size(), 2u);
	EXPECT_EQ(side.events[0], std::make_pair(int('7'), false));
	EXPECT_EQ(side.events[1], std::make_pair(int('7'), true));
}

/*
 * SDP attributes
 */

TEST_F(AudioBase, AllocationChecksAndLocalAttributes)
{
	{
		Side s;
		EXPECT_EQ(s.alloc({"PCMU"}, 0, true), ENOTSUP);
	}
	{
		Side s;
		EXPECT_EQ(s.alloc({"PCMU"}, 61, true), ENOTSUP);
	}
	{
		// a codec that gives no channel count
		static aucodec bad = {};
		bad.name = "BAD";
		bad.srate = 8000;
		bad.crate = 8000;
		Side s;
		le l{};
		list_append(&s.codecs, &l, &bad);
		stream_param prm{};
		prm.af = AF_INET;
		prm.cname = "x";
		EXPECT_EQ(audio_alloc(&s.au, &s.streaml, &prm, &s.cfg, nullptr,
				      s.sdp, nullptr, nullptr, nullptr, nullptr,
				      20, &s.codecs, true, nullptr, nullptr,
				      nullptr, nullptr),
			  EINVAL);
		list_clear(&s.codecs);
	}

	Side s;
	s.cfg.avt.rtp_bw.min = 1;
	s.cfg.avt.rtp_bw.max = 512000;
	ASSERT_EQ(s.alloc({"PCMU", "PCMA"}, 40, true), 0);
	const std::string offer = s.local_sdp(true);
	for (const char *want :
	     {"m=audio ", " RTP/AVP 0 8 ", "a=rtpmap:0 PCMU/8000",
	      "a=rtpmap:8 PCMA/8000", "telephone-event/8000\r\n", " 0-15\r\n",
	      "a=ptime:40\r\n", "a=minptime:", "b=AS:128\r\n",
	      "a=rtcp-rsize\r\n", "a=mid:0\r\n", " cname:test@127.0.0.1\r\n"})
		EXPECT_NE(offer.find(want), std::string::npos)
			<< want << " in\n"
			<< offer;
}

struct AttrRow {
	const char *remote;   // remote attribute lines
	const char *expected; // in our next description, or ""
	const char *absent;   // not in it, or ""
};

TEST_F(AudioToPeer, RemotePtimeAndLevelIdAreAdoptedInRange)
{
	const AttrRow rows[] = {
		{"a=ptime:30\r\n", "a=ptime:30", ""},
		{"a=ptime:60\r\n", "a=ptime:60", ""},
		{"a=ptime:0\r\n", "a=ptime:20", ""},
		{"a=ptime:61\r\n", "a=ptime:20", "a=ptime:61"},
		{"a=extmap:3 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n",
		 "a=extmap:3 urn:ietf:params:rtp-hdrext:ssrc-audio-level", ""},
		{"a=extmap:14 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n",
		 "a=extmap:14 ", ""},
		{"a=extmap:15 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n",
		 "", "a=extmap:15"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.remote);
		Side s;
		str_ncpy(s.cfg.audio.src_mod, "testmic",
			 sizeof(s.cfg.audio.src_mod));
		ASSERT_EQ(s.alloc({"PCMU"}, 20, false), 0);
		audio_enable_level(s.au, true); // answerer: takes the id
		ASSERT_EQ(apply_remote(s,
				       remote_sdp(peer.port(), "sendrecv", 0,
						  r.remote),
				       true),
			  0);
		const std::string ans = s.local_sdp(false);
		if (*r.expected)
			EXPECT_NE(ans.find(r.expected), std::string::npos)
				<< ans;
		if (*r.absent)
			EXPECT_EQ(ans.find(r.absent), std::string::npos) << ans;
	}
}

/*
 * RTP timeout on the virtual clock
 */

class RtpTimeout : public AudioToPeer {
      protected:
	void SetUp() override
	{
		tmr_test_clock_enable(5000000);
		AudioToPeer::SetUp();
	}
	void TearDown() override
	{
		AudioToPeer::TearDown();
		tmr_test_clock_disable();
	}

	void send_rtp()
	{
		std::string p(12 + 160, char(0xff));
		p[0] = char(0x80);
		p[1] = 0;
		p[2] = 0;
		p[3] = 1;
		p[8] = 0x22;
		ASSERT_TRUE(peer.send_to(side.rtp_port(), p));
		const uint32_t before =
			stream_metric_get_rx_n_packets(side.strm());
		ASSERT_TRUE(loop.run_until([&] {
			return stream_metric_get_rx_n_packets(side.strm()) >
			       before;
		}));
	}

	std::vector<int> errors()
	{
		std::lock_guard<std::mutex> g(side.mtx);
		return side.stream_errors;
	}
};

struct TimeoutRow {
	const char *name;
	const char *dir;
	bool packet;
	uint32_t timeout_ms;
	uint64_t advance_ms;
	bool times_out;
};

TEST_F(RtpTimeout, Table)
{
	const TimeoutRow rows[] = {
		{"before the timeout", "sendrecv", true, 3000, 2500, false},
		{"after the timeout", "sendrecv", true, 3000, 3100, true},
		{"long after: reported once", "sendrecv", true, 3000, 60000,
		 true},
		{"no packet ever", "sendrecv", false, 3000, 60000, false},
		{"peer only receives", "recvonly", true, 3000, 60000, false},
		{"peer only sends", "sendonly", true, 3000, 60000, false},
		{"gap over an hour resets", "sendrecv", true, 7200000,
		 3 * 3600000ull, false},
		{"off", "sendrecv", true, 0, 60000, false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		side.au = static_cast<audio *>(mem_deref(side.au));
		mem_deref(side.sdp);
		sa laddr;
		ASSERT_EQ(sa_set_str(&laddr, "127.0.0.1", 0), 0);
		ASSERT_EQ(sdp_session_alloc(&side.sdp, &laddr), 0);
		{
			std::lock_guard<std::mutex> g(side.mtx);
			side.stream_errors.clear();
		}
		list_clear(&side.codecs);
		ASSERT_EQ(side.alloc({"PCMU"}, 20, true), 0);
		ASSERT_EQ(answer(r.dir), 0);
		ASSERT_EQ(audio_update(side.au), 0);
		tmr_test_clock_advance(2); // the receiver starts
		if (r.packet && strcmp(r.dir, "recvonly"))
			send_rtp();
		stream_enable_rtp_timeout(side.strm(), r.timeout_ms);

		tmr_test_clock_advance(r.advance_ms);
		const auto errs = errors();
		if (r.times_out) {
			ASSERT_EQ(errs.size(), 1u);
			EXPECT_EQ(errs[0], ETIMEDOUT);
			EXPECT_TRUE(stream_terminated(side.strm()));
			EXPECT_FALSE(stream_is_ready(side.strm()));
			// the call's last statistics still count what came
			EXPECT_EQ(stream_metric_get_rx_n_packets(side.strm()),
				  1u);
		}
		else {
			EXPECT_TRUE(errs.empty());
			EXPECT_FALSE(stream_terminated(side.strm()));
		}
	}
}

} // namespace

namespace {

void no_rtp(const struct rtp_header *, struct rtpext *, size_t, struct mbuf *,
	    unsigned, bool *, void *)
{}

// Counts the datagrams a socket reads, ahead of its receive handler; to be
// released before its socket.
struct ReadCount {
	struct udp_helper *uh = nullptr;
	unsigned n = 0;

	explicit ReadCount(struct udp_sock *us)
	{
		EXPECT_EQ(udp_register_helper(&uh, us, 1000, nullptr, read_h,
					      this),
			  0);
	}
	~ReadCount()
	{
		mem_deref(uh);
	}
	ReadCount(const ReadCount &) = delete;
	ReadCount &operator=(const ReadCount &) = delete;

	static bool read_h(struct sa *, struct mbuf *, void *arg)
	{
		++static_cast<ReadCount *>(arg)->n;
		return false;
	}
};

// An audio receiver waits for the loop (its audio object is set up in the
// meantime); a stream of any other kind receives as soon as it is enabled.
// Each packet is judged once its socket has read it, which the stream has
// then handled (on the loop's thread, in the same read).
TEST_F(RtpTimeout, ReceiverStartByKind)
{
	const std::pair<enum media_type, bool> rows[] = {
		{MEDIA_AUDIO, false},
		{MEDIA_VIDEO, true},
	};
	for (const auto &[type, at_once] : rows) {
		SCOPED_TRACE(media_kind_name(type));
		stream_param prm{};
		prm.use_rtp = true;
		prm.af = AF_INET;
		prm.cname = "zt";
		struct stream *s = nullptr;
		ASSERT_EQ(stream_alloc(&s, nullptr, &prm, &side.cfg.avt,
				       side.sdp, type, nullptr, nullptr,
				       nullptr, nullptr, true, no_rtp, nullptr,
				       nullptr),
			  0);
		ASSERT_EQ(stream_enable_rx(s, true), 0);
		{ // the socket releases its helpers: this one goes first
			ReadCount reads(static_cast<struct udp_sock *>(
				rtp_sock(stream_rtp_sock(s))));
			uint16_t seq = 1;
			auto received = [&] {
				std::string p(12 + 160, char(0xff));
				p[0] = char(0x80);
				p[3] = char(seq++);
				p[8] = 0x22;
				const unsigned before = reads.n;
				EXPECT_TRUE(peer.send_to(
					sa_port(rtp_local(stream_rtp_sock(s))),
					p));
				EXPECT_TRUE(loop.run_until(
					[&] { return reads.n > before; },
					10000));
				return stream_metric_get_rx_n_packets(s) > 0;
			};
			EXPECT_EQ(received(), at_once);
			tmr_test_clock_advance(2);
			EXPECT_TRUE(received());
		}
		mem_deref(s);
	}
}

TEST_F(RtpTimeout, NatPinholeBacksOffTo640ms)
{
	stream_enable_natpinhole(side.strm(), true);
	ASSERT_EQ(answer("sendrecv"), 0); // the remote SDP opens it

	auto pinholes = [&] {
		unsigned n = 0;
		for (const auto &d : peer.drain(30)) {
			RtpPacket p;
			EXPECT_TRUE(parse_rtp(reinterpret_cast<const uint8_t *>(
						      d.data.data()),
					      d.data.size(), p));
			EXPECT_EQ(d.data.size(), 12u);
			EXPECT_EQ(p.pt, 0);
			EXPECT_EQ(p.ts, 0u);
			++n;
		}
		return n;
	};
	for (unsigned gap : {10u, 20u, 40u, 80u, 160u, 320u, 640u, 640u}) {
		SCOPED_TRACE(gap);
		tmr_test_clock_advance(gap - 1);
		EXPECT_EQ(pinholes(), 0u);
		tmr_test_clock_advance(1);
		EXPECT_EQ(pinholes(), 1u);
	}
	stream_enable_natpinhole(side.strm(), false);
	tmr_test_clock_advance(5000);
	EXPECT_EQ(pinholes(), 0u);
}

} // namespace

namespace {

TEST_F(AudioToPeer, AnotherKnownPayloadTypeSwitchesTheDecoder)
{
	Side s;
	str_ncpy(s.cfg.audio.src_mod, "testmic", sizeof(s.cfg.audio.src_mod));
	str_ncpy(s.cfg.audio.play_mod, "aufile", sizeof(s.cfg.audio.play_mod));
	str_ncpy(s.cfg.audio.play_dev, temp("switch-rx.wav").c_str(),
		 sizeof(s.cfg.audio.play_dev));
	ASSERT_EQ(s.alloc({"PCMU", "PCMA"}, 20, true), 0);
	const std::string answer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n"
				   "c=IN IP4 127.0.0.1\r\nt=0 0\r\n"
				   "m=audio " +
				   std::to_string(peer.port()) +
				   " RTP/AVP 0 8\r\na=sendrecv\r\n";
	ASSERT_EQ(apply_remote(s, answer, false), 0);
	ASSERT_EQ(audio_update(s.au), 0);
	ASSERT_NE(audio_codec(s.au, false), nullptr);
	EXPECT_STREQ(audio_codec(s.au, false)->name, "PCMU");
	loop.run_for(20); // the receiver starts from the loop

	auto send = [&](uint8_t pt, uint16_t seq) {
		std::string p(12 + 160, char(pt == 8 ? 0xd5 : 0xff));
		p[0] = char(0x80);
		p[1] = char(pt);
		p[2] = char(seq >> 8);
		p[3] = char(seq);
		p[6] = char(seq >> 8); // timestamp = seq * 256
		p[7] = 0;
		p[8] = 0x33;
		ASSERT_TRUE(peer.send_to(s.rtp_port(), p));
	};
	send(8, 1);
	send(8, 2);
	ASSERT_TRUE(loop.run_until(
		[&] { return stream_metric_get_rx_n_packets(s.strm()) >= 2; }));
	EXPECT_STREQ(audio_codec(s.au, false)->name, "PCMA");
	EXPECT_STREQ(audio_codec(s.au, true)->name, "PCMU")
		<< "sending stays with the first format";

	// an unknown payload type changes nothing
	send(18, 3);
	ASSERT_TRUE(loop.run_until(
		[&] { return stream_metric_get_rx_n_packets(s.strm()) >= 3; }));
	EXPECT_STREQ(audio_codec(s.au, false)->name, "PCMA");
}

/*
 * Transmit pacing on a clock of the test's own: the transmit thread's
 * wake-ups drive both the clock (one step each) and a microphone whose
 * frames come when the row says, so late, early and bunched deliveries
 * are exact.  A step that does not divide the packet time puts the
 * wake-ups at every phase of the due times, as a real sleep's overshoot
 * does.
 */

// Frame k of the microphone is 20 ms of one G.711 code, so that a packet
// names the frame it carries (modulo kIds).
constexpr unsigned kIds = 100;
constexpr uint64_t kFrameUs = 20000;
constexpr uint64_t kWakeUs = 4000;
constexpr uint64_t kStartUs = 1000000;
// the most the transmit buffer holds: 600 ms
constexpr uint64_t kBufferFrames = 30;

uint8_t frame_code(uint64_t k)
{
	return static_cast<uint8_t>(0x80 + k % kIds);
}

struct PacedMic {
	std::vector<uint64_t> due; // when frame k is handed over
	uint64_t wake_us = kWakeUs;
	std::atomic<uint64_t> now{kStartUs};
	size_t next = 0; // transmit thread only
	SendTap *tap = nullptr;
	std::vector<uint64_t> sent_at; // per packet, transmit thread only
	std::mutex mtx;
	ausrc_read_h *rh = nullptr;
	void *arg = nullptr;

	// the first wake-up at or after t
	uint64_t wake_at(uint64_t t) const
	{
		return kStartUs +
		       (t - kStartUs + wake_us - 1) / wake_us * wake_us;
	}
};

PacedMic *g_paced;

void paced_destructor(void *)
{
	std::lock_guard<std::mutex> g(g_paced->mtx);
	g_paced->rh = nullptr;
}

int paced_alloc(ausrc_st **stp, const ausrc *, ausrc_prm *prm, const char *,
		ausrc_read_h *rh, ausrc_error_h *, void *arg)
{
	if (prm->srate != 8000 || prm->ch != 1 || prm->ptime != 20)
		return EINVAL;
	*stp = static_cast<ausrc_st *>(mem_zalloc(1, paced_destructor));
	if (!*stp)
		return ENOMEM;
	std::lock_guard<std::mutex> g(g_paced->mtx);
	g_paced->rh = rh;
	g_paced->arg = arg;
	return 0;
}

void paced_nop()
{}

uint64_t paced_now()
{
	return g_paced->now.load();
}

// One wake-up: the packets of the previous one are stamped with its time,
// the clock moves on and every frame now due is handed over as one block.
void paced_tick()
{
	PacedMic &m = *g_paced;
	for (size_t n = m.tap->count(); m.sent_at.size() < n;)
		m.sent_at.push_back(m.now.load());
	const uint64_t now = m.now.load() + m.wake_us;
	std::vector<int16_t> block;
	for (; m.next < m.due.size() && m.due[m.next] <= now; ++m.next) {
		const uint8_t code = frame_code(m.next);
		const int16_t v = decode_g711(0, &code, 1)[0];
		block.insert(block.end(), 160, v);
	}
	m.now.store(now);
	ausrc_read_h *rh;
	void *arg;
	{
		std::lock_guard<std::mutex> g(m.mtx);
		rh = m.rh;
		arg = m.arg;
	}
	if (block.empty() || !rh)
		return;
	auframe af;
	auframe_init(&af, AUFMT_S16LE, block.data(), block.size(), 8000, 1);
	rh(&af, arg);
}

const audio_tx_clock paced_clock = {paced_nop, paced_tick, paced_nop,
				    paced_now};

// A call of its own on the paced clock, sending the paced microphone to
// the peer, with a tap on its RTP socket.
class PacedCall {
      public:
	explicit PacedCall(PacedMic &mic) : mic_(mic)
	{
		g_paced = &mic;
	}

	~PacedCall()
	{
		if (!stopped_)
			audio_stop(side_.au);
		audio_tx_clock_set(nullptr);
		tap_.reset();
		side_.au = static_cast<audio *>(mem_deref(side_.au));
		mem_deref(as_);
		g_paced = nullptr;
	}

	PacedCall(const PacedCall &) = delete;
	PacedCall &operator=(const PacedCall &) = delete;

	int start(uint16_t port, const std::string &rx_file)
	{
		int err = ausrc_register(&as_, baresip_ausrcl(), "pacedmic",
					 paced_alloc);
		if (err)
			return err;
		str_ncpy(side_.cfg.audio.src_mod, "pacedmic",
			 sizeof(side_.cfg.audio.src_mod));
		str_ncpy(side_.cfg.audio.play_mod, "aufile",
			 sizeof(side_.cfg.audio.play_mod));
		str_ncpy(side_.cfg.audio.play_dev, rx_file.c_str(),
			 sizeof(side_.cfg.audio.play_dev));
		err = side_.alloc({"PCMU"}, 20, true);
		if (err)
			return err;
		tap_ = std::make_unique<SendTap>(stream_rtp_sock(side_.strm()));
		mic_.tap = tap_.get();
		audio_tx_clock_set(&paced_clock);
		err = apply_remote(side_, remote_sdp(port, "sendrecv"), false);
		return err ? err : audio_update(side_.au);
	}

	// lets the clock run on to t
	void run_to(zt::test::ReLoop &loop, uint64_t t)
	{
		while (mic_.now.load() < t)
			loop.run_for(10);
	}

	// packets sent so far
	size_t sent()
	{
		return tap_->count();
	}

	// ends sending: every packet sent, and the transmit counts
	std::vector<RtpPacket> stop(audio_tx_stat &st)
	{
		audio_stop(side_.au);
		stopped_ = true;
		audio_tx_stats(side_.au, &st);
		audio_tx_clock_set(nullptr);
		return tap_->take();
	}

	audio *au() const
	{
		return side_.au;
	}

      private:
	PacedMic &mic_;
	ausrc *as_ = nullptr;
	Side side_;
	std::unique_ptr<SendTap> tap_;
	bool stopped_ = false;
};

struct PacingRow {
	const char *name;
	double ppm = 0;	      // the microphone's clock against ours
	uint64_t late_ms = 0; // frames due from 2 s on come this much later
	unsigned block = 1;   // frames per delivery
	unsigned waver = 0; // blocks come up to this many frames early or late
	uint64_t wake_us = kWakeUs;
	bool underruns = false; // the transmit thread found a frame late
	unsigned most_underruns = 0;
	bool drops = false;    // a standing surplus was dropped
	bool overruns = false; // a delivery did not fit the buffer
};

void PrintTo(const PacingRow &r, std::ostream *os)
{
	*os << r.name;
}

// How far block j comes early (-1) or late (+1), in wavers: an irregular
// pattern, never two blocks early in a row.
int block_shift(uint64_t j)
{
	static const int shift[] = {0, -1, 1, -1, 0, 1, 1, -1, 0, -1, 1};
	return shift[j % (sizeof(shift) / sizeof(shift[0]))];
}

class TxPacing : public AudioToPeer,
		 public ::testing::WithParamInterface<PacingRow> {};

// Over 6 s of the test's clock: the packets carry the frames in order,
// one sequence number and 160 timestamp units apart, every frame missing
// between them counted as dropped or lost to an overrun, the first packet
// sent as soon as its frame is there, no frame longer in the buffer than
// the buffer holds, and the delay from a frame's delivery to its packet
// comes back to what it was at the start.
TEST_P(TxPacing, DelayReturnsToItsFloorAndRtpStaysContiguous)
{
	const PacingRow &r = GetParam();
	constexpr uint64_t kRunUs = 6000000;
	PacedMic mic;
	mic.wake_us = r.wake_us;
	for (uint64_t k = 0;; ++k) {
		// frames come in blocks, each once its last frame is complete
		const uint64_t j = k / r.block;
		const uint64_t complete_us = (j + 1) * r.block * kFrameUs;
		const double shift_us = static_cast<double>(block_shift(j)) *
					r.waver * kFrameUs;
		const auto done = static_cast<uint64_t>(std::llround(
			static_cast<double>(complete_us) / (1 + r.ppm / 1e6) +
			shift_us));
		// the microphone outlasts the call, which has no end to catch
		if (done > kRunUs + 1000000)
			break;
		const bool late = r.late_ms && done >= 2000000 &&
				  done < 2000000 + r.late_ms * 1000;
		mic.due.push_back(kStartUs +
				  (late ? 2000000 + r.late_ms * 1000 : done));
	}
	PacedCall call(mic);
	ASSERT_EQ(call.start(peer.port(), temp("paced-rx.wav")), 0);
	call.run_to(loop, kStartUs + kRunUs);
	audio_tx_stat st{};
	const auto pkts = call.stop(st);

	ASSERT_GT(pkts.size(), 80u);
	ASSERT_GE(mic.sent_at.size() + 1, pkts.size());
	std::vector<uint64_t> carried; // the frame each packet carries
	uint64_t missing = 0;
	std::vector<double> delay_ms;
	for (size_t i = 0; i < pkts.size(); i++) {
		const RtpPacket &p = pkts[i];
		SCOPED_TRACE("packet " + std::to_string(i));
		ASSERT_EQ(p.payload.size(), 160u);
		const uint8_t code = p.payload[0];
		ASSERT_GE(code, 0x80);
		ASSERT_LT(code, 0x80 + kIds);
		const uint64_t next = i ? carried.back() + 1 : 0;
		if (i) {
			ASSERT_EQ(uint16_t(p.seq - pkts[i - 1].seq), 1);
			ASSERT_EQ(p.ts - pkts[i - 1].ts, 160u);
			ASSERT_NE(code, frame_code(carried.back()))
				<< "a frame sent twice";
		}
		const auto step = static_cast<uint64_t>(
			(int{code} - int{frame_code(next)} + int{kIds}) %
			int{kIds});
		missing += step;
		carried.push_back(next + step);
		ASSERT_LT(carried.back(), mic.next)
			<< "a frame never handed over";
		if (i < mic.sent_at.size())
			delay_ms.push_back(
				static_cast<double>(mic.sent_at[i] -
						    mic.due[carried.back()]) /
				1000.0);
	}
	// The schedule starts with the source: the first frame leaves at the
	// wake-up that hands it over, the second one packet time after it or
	// at the wake-up that brings it, whichever is later.  A start even a
	// wake-up late shows here, before any trimming can hide it.
	ASSERT_GE(mic.sent_at.size(), 2u);
	EXPECT_EQ(mic.sent_at[0], mic.wake_at(mic.due[carried[0]]))
		<< "the first packet, its frame ready at "
		<< mic.due[carried[0]];
	EXPECT_EQ(mic.sent_at[1],
		  mic.wake_at(std::max(mic.due[carried[1]],
				       mic.sent_at[0] + kFrameUs)))
		<< "the second packet, its frame ready at "
		<< mic.due[carried[1]] << ", the first sent at "
		<< mic.sent_at[0];
	// every frame handed over went out or was counted (dropped, or lost
	// to an overrun), but for what the buffer still held at the end
	EXPECT_LE(missing, st.n_dropped + st.n_overrun)
		<< "frames lost uncounted; dropped " << st.n_dropped
		<< ", overruns " << st.n_overrun;
	const uint64_t accounted = pkts.size() + st.n_dropped + st.n_overrun;
	EXPECT_LE(accounted, mic.next) << "frames counted twice";
	EXPECT_LE(mic.next, accounted + kBufferFrames);
	EXPECT_EQ(st.n_overrun > 0, r.overruns) << st.n_overrun;
	EXPECT_EQ(st.n_underrun > 0, r.underruns) << st.n_underrun;
	EXPECT_LE(st.n_underrun, r.most_underruns);
	EXPECT_EQ(st.n_dropped > 0, r.drops) << st.n_dropped;
	EXPECT_GE(carried.back() + 1 + r.block + 2, mic.next);

	// No frame waits longer than the buffer holds, whatever the source
	// brings at once.
	const auto longest = std::max_element(delay_ms.begin(), delay_ms.end());
	EXPECT_LE(*longest,
		  static_cast<double>(kBufferFrames * kFrameUs + r.wake_us) /
			  1000.0)
		<< "packet " << longest - delay_ms.begin();

	// the standing delay: the least over a buffer's worth of packets,
	// at the start and at the end
	constexpr auto kSpan = static_cast<ptrdiff_t>(kBufferFrames);
	ASSERT_GT(delay_ms.size(), 2 * kBufferFrames);
	auto least = [&](std::vector<double>::const_iterator from) {
		return *std::min_element(from, from + kSpan);
	};
	const double floor = least(delay_ms.begin());
	const double end = least(delay_ms.end() - kSpan);
	EXPECT_LE(end, floor + 20.0) << "start " << floor << " ms";
	EXPECT_LE(*std::max_element(delay_ms.end() - kSpan, delay_ms.end()),
		  floor + 40.0 +
			  (std::min<double>(r.block, kBufferFrames) - 1) *
				  20.0);
}

INSTANTIATE_TEST_SUITE_P(
	Sources, TxPacing,
	::testing::Values(
		// wake-ups on the due times, and at steps that do not divide
		// the packet time (every phase, as a real sleep's overshoot)
		PacingRow{.name = "on_time"},
		PacingRow{.name = "on_time_wake_4300us", .wake_us = 4300},
		PacingRow{.name = "late_70ms",
			  .late_ms = 70,
			  .wake_us = 4700,
			  .underruns = true,
			  .most_underruns = 1},
		PacingRow{.name = "late_300ms",
			  .late_ms = 300,
			  .underruns = true,
			  .most_underruns = 1,
			  .drops = true},
		// a stall longer than the buffer: what does not fit is lost
		// and counted, the rest is not sent late for long
		PacingRow{.name = "stall_1s",
			  .late_ms = 1000,
			  .wake_us = 4300,
			  .underruns = true,
			  .most_underruns = 1,
			  .drops = true,
			  .overruns = true},
		PacingRow{.name = "fast_1pc",
			  .ppm = 10000,
			  .wake_us = 4700,
			  .drops = true},
		PacingRow{.name = "fast_1pc_and_late",
			  .ppm = 10000,
			  .late_ms = 70,
			  .underruns = true,
			  .most_underruns = 1,
			  .drops = true},
		// a slow source is late now and then, not at every frame
		PacingRow{.name = "slow_1pc",
			  .ppm = -10000,
			  .wake_us = 4300,
			  .underruns = true,
			  .most_underruns = 30},
		// blocks larger than the buffer keep their newest 30 frames
		// and run dry before the next block comes
		PacingRow{.name = "blocks_of_1s",
			  .block = 50,
			  .wake_us = 4700,
			  .underruns = true,
			  .most_underruns = 7,
			  .overruns = true},
		// blocks whose timing wavers: the buffer is lowest just
		// before a block, which the surplus is judged by
		PacingRow{.name = "blocks_of_560ms_wavering",
			  .block = 28,
			  .waver = 1,
			  .underruns = true,
			  .most_underruns = 20},
		PacingRow{.name = "blocks_of_1500ms_wavering",
			  .block = 75,
			  .waver = 1,
			  .wake_us = 4300,
			  .underruns = true,
			  .most_underruns = 7,
			  .overruns = true}),
	[](const ::testing::TestParamInfo<PacingRow> &i) {
		return std::string(i.param.name);
	});

// Telephone events keep a packet-time beat of their own by due times, not
// by wake-ups: on a wake-up step that does not divide the packet time the
// spacing of the event packets wavers by less than a step and never adds
// up.
TEST_F(AudioToPeer, DigitsGoOutAsTelephoneEvents)
{
	EXPECT_EQ(audio_send_digit(nullptr, '1'), EINVAL);

	PacedMic mic;
	mic.wake_us = 4300;
	for (uint64_t k = 1; k <= 250; ++k) // 5 s of frames, on time
		mic.due.push_back(kStartUs + k * kFrameUs);
	PacedCall call(mic);
	ASSERT_EQ(call.start(peer.port(), temp("paced-rx.wav")), 0);
	EXPECT_EQ(audio_send_digit(call.au(), 'x'), EINVAL);

	const std::pair<char, int> rows[] = {
		{'0', 0},  {'5', 5},  {'9', 9},	 {'*', 10}, {'#', 11},
		{'A', 12}, {'B', 13}, {'C', 14}, {'D', 15},
	};
	std::vector<size_t> pressed_at; // packets sent before each press
	uint64_t t = kStartUs + 100000;
	for (const auto &row : rows) {
		call.run_to(loop, t);
		pressed_at.push_back(call.sent());
		ASSERT_EQ(audio_send_digit(call.au(), row.first), 0);
		call.run_to(loop, t += 120000);
		ASSERT_EQ(audio_send_digit(call.au(), 4), 0); // key released
		call.run_to(loop, t += 200000);
	}
	pressed_at.push_back(call.sent());
	audio_tx_stat st{};
	const auto pkts = call.stop(st);
	ASSERT_GE(mic.sent_at.size(), pressed_at.back());

	for (size_t d = 0; d < std::size(rows); d++) {
		const auto &[key, code] = rows[d];
		SCOPED_TRACE(std::string(1, key));
		std::vector<size_t> ev; // the event packets of this key
		for (size_t i = pressed_at[d]; i < pressed_at[d + 1]; i++)
			if (pkts[i].pt == 101)
				ev.push_back(i);
		ASSERT_GE(ev.size(), 5u);
		EXPECT_TRUE(pkts[ev.front()].marker);
		bool ended = false;
		for (size_t i : ev) {
			const RtpPacket &p = pkts[i];
			ASSERT_EQ(p.payload.size(), 4u);
			EXPECT_EQ(p.payload[0], code);
			EXPECT_EQ(p.ts, pkts[ev.front()].ts)
				<< "one event, one ts";
			ended |= (p.payload[1] & 0x80) != 0;
		}
		EXPECT_TRUE(ended);
		EXPECT_TRUE(pkts[ev.back()].payload[1] & 0x80);

		// one packet time apart by their due times
		for (size_t j = 1; j < ev.size(); j++) {
			const uint64_t gap = mic.sent_at[ev[j]] -
					     mic.sent_at[ev[j - 1]];
			EXPECT_GT(gap + mic.wake_us, kFrameUs)
				<< "packet " << j;
			EXPECT_LT(gap, kFrameUs + mic.wake_us)
				<< "packet " << j;
		}
		const uint64_t span = mic.sent_at[ev.back()] -
				      mic.sent_at[ev.front()];
		const uint64_t beat = (ev.size() - 1) * kFrameUs;
		EXPECT_LT(span, beat + mic.wake_us)
			<< ev.size() << " event packets";
		EXPECT_GT(span + mic.wake_us, beat)
			<< ev.size() << " event packets";
	}
}

} // namespace
