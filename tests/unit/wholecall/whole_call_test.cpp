// A whole call between two processes of the stack on 127.0.0.1: this
// test's user agent calls the peer program (started and stopped by its
// PID), both configured by the desktop configuration text through the
// desktop routing's parser.  Each side sends its own tone (1000 Hz here,
// 440 Hz at the peer); after a few seconds of established call and the
// hang-up, each side's output holds the other side's tone.  Once with
// WAV files, once through a PulseAudio server of the test's own.
#include "ua_fixture.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio_fixture.hpp"
#include "desktop_text.hpp"
#include "linux_audio.h"
#include "peer_process.hpp"
#include "pulse_server.hpp"

namespace {

using zt::test::PeerProcess;
using zt::test::UaFixture;

constexpr double kOurTone = 1000;
constexpr double kPeerTone = 440;
constexpr unsigned kTalkMs = 3000;
// the desktop text, listening on 127.0.0.1 only
const std::string kTestText = std::string(kDesktopText) +
			      "sip_listen 127.0.0.1\n";
// parec needs a while to connect and loses its last buffer at its end
constexpr unsigned kPulseTalkMs = 6000;

// Windows of 20 ms loud enough to hold a tone; of them, those the tone
// filled throughout (every 5 ms of it loud, and the windows on either side
// loud too); and of those, the ones whose energy is (nearly all) at the
// expected frequency. Players and recorders run in real time: on a starved
// machine a stream can run dry for a moment, and a window across such a
// gap holds a piece of the tone and silence, which is no wrong tone.
struct ToneCount {
	size_t loud = 0, whole = 0, matching = 0;
};

ToneCount count_tone(const std::vector<int16_t> &x, double freq, double level)
{
	auto loud = [&](size_t off, size_t n) {
		return off + n <= x.size() &&
		       zt::audio_test::rms(&x[off], n) >= level;
	};
	ToneCount c;
	for (size_t off = 0; off + 160 <= x.size(); off += 160) {
		if (!loud(off, 160))
			continue;
		++c.loud;
		if (off < 160 || !loud(off - 160, 160) || !loud(off + 160, 160))
			continue;
		bool filled = true;
		for (size_t p = off; p < off + 160; p += 40)
			filled = filled && loud(p, 40);
		if (!filled)
			continue;
		++c.whole;
		if (zt::audio_test::goertzel_ratio(&x[off], 160, freq) > 0.9)
			++c.matching;
	}
	return c;
}

void expect_tone(const std::vector<int16_t> &x, double freq, double level,
		 const char *side)
{
	const ToneCount c = count_tone(x, freq, level);
	SCOPED_TRACE(side);
	// at least a second of the far end's tone, and little else
	EXPECT_GT(c.whole, 50u)
		<< x.size() << " samples, " << c.loud << " loud windows";
	EXPECT_GT(c.matching, c.whole * 9 / 10);
}

void set_audio_env(const std::string &module, const std::string &input,
		   const std::string &output)
{
	setenv(ZT_AUDIO_ENV_MODULE, module.c_str(), 1);
	setenv(ZT_AUDIO_ENV_INPUT, input.c_str(), 1);
	setenv(ZT_AUDIO_ENV_OUTPUT, output.c_str(), 1);
}

class WholeCall : public UaFixture {
      protected:
	void SetUp() override
	{
		UaFixture::SetUp();
		char tmpl[] = "/tmp/zt-wholecall-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}

	void TearDown() override
	{
		peer_proc.stop();
		UaFixture::TearDown();
		server.reset();
		unsetenv(ZT_AUDIO_ENV_MODULE);
		unsetenv(ZT_AUDIO_ENV_INPUT);
		unsetenv(ZT_AUDIO_ENV_OUTPUT);
		unsetenv("PULSE_SERVER");
		unsetenv("PULSE_CLIENTCONFIG");
		(void)std::system(("rm -rf " + dir).c_str());
	}

	// The peer configures itself from the environment at its start,
	// before it reports READY; the environment is then ours.
	void start_peer()
	{
		ASSERT_TRUE(peer_proc.start(
			{ZT_UA_PEER_DESKTOP, "--user", "alice", "--desktop"}));
		ASSERT_TRUE(loop.run_until(
			[&] { return peer_proc.count("READY ") > 0; }, 10000))
			<< "peer did not start";
		for (const auto &l : peer_proc.lines)
			if (l.rfind("READY ", 0) == 0)
				peer_port = std::stoi(l.substr(6));
		ASSERT_GT(peer_port, 0);
	}

	bool peer_saw(const std::string &line, unsigned ms = 10000)
	{
		return loop.run_until([&] { return peer_proc.count(line) > 0; },
				      ms);
	}

	// We call, the peer answers, the call runs for talk_ms (while
	// during() runs on another thread), we hang up.
	void call(unsigned talk_ms, const std::function<void()> &during = {})
	{
		struct call *c = nullptr;
		const std::string uri = "sip:alice@127.0.0.1:" +
					std::to_string(peer_port);
		ASSERT_EQ(ua_connect(ua, &c, nullptr, uri.c_str(), VIDMODE_OFF),
			  0);
		ASSERT_TRUE(peer_saw("EV CALL_INCOMING"));
		peer_proc.cmd("answer");
		ASSERT_TRUE(wait_event(BEVENT_CALL_ESTABLISHED, 10000));
		ASSERT_TRUE(peer_saw("EV CALL_ESTABLISHED"));

		std::thread t;
		if (during)
			t = std::thread(during);
		loop.run_for(talk_ms);
		if (t.joinable())
			t.join();

		ua_hangup(ua, c, 0, nullptr);
		ASSERT_TRUE(peer_saw("EV CALL_CLOSED"));
		peer_proc.cmd("quit");
		peer_proc.stop();
	}

	std::string dir;
	PeerProcess peer_proc;
	int peer_port = 0;
	std::unique_ptr<zt::test::PulseServer> server;
};

TEST_F(WholeCall, FilesEachSideRecordsTheOthersTone)
{
	const std::string our_tx = dir + "/our-tx.wav";
	const std::string our_rx = dir + "/our-rx.wav";
	const std::string peer_tx = dir + "/peer-tx.wav";
	const std::string peer_rx = dir + "/peer-rx.wav";
	zt::audio_test::write_tone_wav(our_tx, kOurTone, 8000, 10.0);
	zt::audio_test::write_tone_wav(peer_tx, kPeerTone, 8000, 10.0);

	set_audio_env("aufile", peer_tx, peer_rx);
	ASSERT_NO_FATAL_FAILURE(start_peer());
	set_audio_env("aufile", our_tx, our_rx);
	ASSERT_NO_FATAL_FAILURE(start_text(kTestText));
	ASSERT_NO_FATAL_FAILURE(call(kTalkMs));
	// our player's file is complete once our call is gone
	ua_stop_all(true);
	ua = nullptr;
	loop.run_for(50);

	expect_tone(zt::audio_test::read_wav(our_rx), kPeerTone, 1000, "us");
	expect_tone(zt::audio_test::read_wav(peer_rx), kOurTone, 1000, "peer");
}

// One configuration, two calls, and a hold and resume in the first (which
// stops our player and starts a new one): our output file keeps all of it
// in order, the first peer's tone and then the second's, and its header
// counts every sample.
TEST_F(WholeCall, FilesKeepEveryCallOfTheConfigurationInOrder)
{
	constexpr double kSecondPeerTone = 600;
	constexpr unsigned kPartMs = 1500;
	const std::string our_tx = dir + "/our-tx.wav";
	const std::string our_rx = dir + "/our-rx.wav";
	zt::audio_test::write_tone_wav(our_tx, kOurTone, 8000, 20.0);
	zt::audio_test::write_tone_wav(dir + "/peer1-tx.wav", kPeerTone, 8000,
				       20.0);
	zt::audio_test::write_tone_wav(dir + "/peer2-tx.wav", kSecondPeerTone,
				       8000, 20.0);

	set_audio_env("aufile", dir + "/peer1-tx.wav", dir + "/peer1-rx.wav");
	ASSERT_NO_FATAL_FAILURE(start_peer());
	set_audio_env("aufile", our_tx, our_rx);
	ASSERT_NO_FATAL_FAILURE(start_text(kTestText));
	const uint64_t t0 = tmr_jiffies();

	auto dial = [&]() -> struct call *
	{
		struct call *c = nullptr;
		const std::string uri = "sip:alice@127.0.0.1:" +
					std::to_string(peer_port);
		EXPECT_EQ(ua_connect(ua, &c, nullptr, uri.c_str(), VIDMODE_OFF),
			  0);
		EXPECT_TRUE(peer_saw("EV CALL_INCOMING"));
		peer_proc.cmd("answer");
		EXPECT_TRUE(wait_event(BEVENT_CALL_ESTABLISHED, 10000));
		return c;
	};
	auto hang_up = [&](struct call *c) {
		ua_hangup(ua, c, 0, nullptr);
		EXPECT_TRUE(peer_saw("EV CALL_CLOSED"));
		peer_proc.cmd("quit");
		peer_proc.stop();
	};

	struct call *c = dial();
	ASSERT_NE(c, nullptr);
	loop.run_for(kPartMs);
	ASSERT_EQ(call_hold(c, true), 0);
	loop.run_for(1000);
	ASSERT_EQ(call_hold(c, false), 0);
	loop.run_for(kPartMs);
	hang_up(c);

	// a second peer process; the lines and events of the first are done
	peer_proc.lines.clear();
	events.clear();
	set_audio_env("aufile", dir + "/peer2-tx.wav", dir + "/peer2-rx.wav");
	ASSERT_NO_FATAL_FAILURE(start_peer());
	c = dial();
	ASSERT_NE(c, nullptr);
	loop.run_for(kPartMs);
	hang_up(c);
	ua_stop_all(true);
	ua = nullptr;
	loop.run_for(50);
	const double wall_s = double(tmr_jiffies() - t0) / 1000;

	// read_wav checks that the header's sizes agree with the file
	const auto x = zt::audio_test::read_wav(our_rx);
	size_t first = 0, second = 0, first_after_second = 0;
	for (size_t off = 0; off + 160 <= x.size(); off += 160) {
		if (zt::audio_test::rms(&x[off], 160) < 1000)
			continue;
		if (zt::audio_test::goertzel_ratio(&x[off], 160, kPeerTone) >
		    0.9) {
			++first;
			if (second)
				++first_after_second;
		}
		else if (zt::audio_test::goertzel_ratio(
				 &x[off], 160, kSecondPeerTone) > 0.9) {
			++second;
		}
	}
	const size_t part = kPartMs / 20; // windows in one part
	// both parts of the first call (its player was restarted between
	// them), then the second call
	EXPECT_GT(first, part * 3 / 2) << x.size() << " samples";
	EXPECT_GT(second, part / 2) << x.size() << " samples";
	EXPECT_EQ(first_after_second, 0u);
	// no more than was played: the players ran for less than the test
	EXPECT_LT(double(x.size()) / 8000, wall_s);
}

TEST_F(WholeCall, PulseEachSinkCarriesTheOthersTone)
{
	std::ofstream(dir + "/client.conf") << "autospawn = no\n";
	setenv("PULSE_CLIENTCONFIG", (dir + "/client.conf").c_str(), 1);
	server = std::make_unique<zt::test::PulseServer>(dir);
	ASSERT_TRUE(server->start())
		<< "pulseaudio did not start (is it installed?)";
	setenv("PULSE_SERVER", ("unix:" + server->socket()).c_str(), 1);

	// Each side's microphone is the monitor of a null sink that paplay
	// feeds with its tone (paced like a device, unlike the server's
	// sine source, which hands out long blocks); its loudspeaker is
	// "zt_output" (ours) or "zt_other" (the peer's).
	for (const char *sink : {"zt_mic_us", "zt_mic_peer"})
		ASSERT_NE(zt::test::run(std::string("pactl load-module "
						    "module-null-sink "
						    "sink_name=") +
					sink),
			  "");
	const std::string our_tone = dir + "/our-tone.wav";
	const std::string peer_tone = dir + "/peer-tone.wav";
	zt::audio_test::write_tone_wav(our_tone, kOurTone, 8000, 60.0);
	zt::audio_test::write_tone_wav(peer_tone, kPeerTone, 8000, 60.0);
	PeerProcess our_mic, peer_mic;
	ASSERT_TRUE(our_mic.start({ZT_PAPLAY, "-d", "zt_mic_us", our_tone}));
	ASSERT_TRUE(
		peer_mic.start({ZT_PAPLAY, "-d", "zt_mic_peer", peer_tone}));

	set_audio_env("pulse", "zt_mic_peer.monitor", "zt_other");
	ASSERT_NO_FATAL_FAILURE(start_peer());
	set_audio_env("pulse", "zt_mic_us.monitor", "zt_output");
	ASSERT_NO_FATAL_FAILURE(start_text(kTestText));

	std::vector<int16_t> ours, peers;
	ASSERT_NO_FATAL_FAILURE(call(kPulseTalkMs, [&] {
		const double s = (kPulseTalkMs - 1000) / 1000.0;
		std::thread p([&] {
			peers = zt::test::capture("zt_other.monitor", s);
		});
		ours = zt::test::capture("zt_output.monitor", s);
		p.join();
	}));
	our_mic.stop();
	peer_mic.stop();

	expect_tone(ours, kPeerTone, 300, "us");
	expect_tone(peers, kOurTone, 300, "peer");
}

} // namespace
