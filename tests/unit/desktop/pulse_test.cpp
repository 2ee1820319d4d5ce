// The PulseAudio driver against a real PulseAudio server of the test's
// own (null sinks "zt_output" and "zt_other", a 440 Hz sine source
// "zt_sine", a socket in a temporary directory), started and stopped by
// its PID.  pactl and parec look at what the driver did.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_fixture.hpp"
#include "core.h"
#include "linux_audio.h"
#include "pulse.h"
#include "pulse_server.hpp"
#include "re_loop.hpp"

namespace {

using zt::audio_test::goertzel_ratio;
using zt::audio_test::kRate;
using zt::test::capture_samples;
using zt::test::PulseServer;
using zt::test::run;
constexpr double kAmp = 10000.0;

std::vector<std::vector<std::string>> table(const std::string &what)
{
	std::vector<std::vector<std::string>> rows;
	std::istringstream in(run("pactl list short " + what + " 2>/dev/null"));
	std::string line;
	while (std::getline(in, line)) {
		std::vector<std::string> cols;
		std::istringstream l(line);
		std::string c;
		while (std::getline(l, c, '\t'))
			cols.push_back(c);
		if (cols.size() >= 2)
			rows.push_back(cols);
	}
	return rows;
}

// Names of the devices that our streams are connected to.
std::vector<std::string> stream_devices(bool playback)
{
	std::map<std::string, std::string> names;
	for (const auto &r : table(playback ? "sinks" : "sources"))
		names[r[0]] = r[1];
	std::vector<std::string> out;
	for (const auto &r : table(playback ? "sink-inputs" : "source-outputs"))
		out.push_back(names[r[1]]);
	return out;
}

double rms_db(const int16_t *x, size_t n)
{
	return 20 * std::log10(std::max(zt::audio_test::rms(x, n), 1e-4));
}

// For each whole block of `block` samples from `from` on, the share of its
// 5 ms parts that carry a tone of RMS `level` (no more than 2 dB under it).
// An underrun leaves moments of silence in a block; a player that stopped
// leaves whole blocks without the tone.
std::vector<double> tone_shares(const std::vector<int16_t> &x, size_t from,
				size_t block, double level)
{
	constexpr size_t kPart = kRate / 200;
	const double floor = level * std::pow(10.0, -2.0 / 20);
	std::vector<double> out;
	for (size_t off = from; off + block <= x.size(); off += block) {
		unsigned carried = 0, parts = 0;
		for (size_t p = off; p + kPart <= off + block;
		     p += kPart, parts++)
			carried += zt::audio_test::rms(&x[p], kPart) >= floor;
		out.push_back(parts ? double(carried) / parts : 0);
	}
	return out;
}

// Generates a continuous 1000 Hz tone for the player.
struct ToneSource {
	std::atomic<uint64_t> n{0};
	std::atomic<unsigned> calls{0};
};

void tone_write(auframe *af, void *arg)
{
	auto *t = static_cast<ToneSource *>(arg);
	auto *s = static_cast<int16_t *>(af->sampv);
	uint64_t n = t->n;
	for (size_t i = 0; i < af->sampc; i++, n++)
		s[i] = static_cast<int16_t>(std::lround(
			kAmp * std::sin(2 * M_PI * 1000.0 * n / kRate)));
	t->n = n;
	++t->calls;
}

struct Recording {
	std::mutex mtx;
	std::vector<int16_t> samples;
	std::vector<std::pair<uint64_t, size_t>> frames; // timestamp, start
};

void record_read(auframe *af, void *arg)
{
	auto *r = static_cast<Recording *>(arg);
	std::lock_guard<std::mutex> g(r->mtx);
	r->frames.emplace_back(af->timestamp, r->samples.size());
	auto *s = static_cast<const int16_t *>(af->sampv);
	r->samples.insert(r->samples.end(), s, s + af->sampc);
}

class Pulse : public ::testing::Test {
      protected:
	virtual bool virtual_clock() const
	{
		return false;
	}

	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
		char tmpl[] = "/tmp/zt-pulse-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		std::ofstream(dir + "/client.conf") << "autospawn = no\n";
		setenv("PULSE_CLIENTCONFIG", (dir + "/client.conf").c_str(), 1);
		server = std::make_unique<PulseServer>(dir);
		ASSERT_TRUE(server->start())
			<< "pulseaudio did not start (is it installed?)";
		setenv("PULSE_SERVER", ("unix:" + server->socket()).c_str(), 1);
		unsetenv(ZT_AUDIO_ENV_MODULE);

		if (virtual_clock())
			tmr_test_clock_enable(10000000);

		const std::string conf = "module pulse.so\n";
		ASSERT_EQ(
			__wrap_conf_configure_buf(
				reinterpret_cast<const uint8_t *>(conf.data()),
				conf.size()),
			0);
		ASSERT_EQ(baresip_init(conf_config()), 0);
		ASSERT_EQ(conf_modules(), 0);
		ASSERT_TRUE(
			loop.run_until([] { return pulse_connected(); }, 5000));
	}

	void TearDown() override
	{
		for (auto *p : players)
			mem_deref(p);
		baresip_close();
		mod_close();
		conf_close();
		if (virtual_clock())
			tmr_test_clock_disable();
		server.reset();
		// The server is gone: a later test must not find it named.
		unsetenv("PULSE_SERVER");
		unsetenv("PULSE_CLIENTCONFIG");
		(void)std::system(("rm -rf " + dir).c_str());
	}

	// A player's tone lives as long as the fixture: a player still
	// running when a row ends (or an assertion ends it early) keeps
	// writing into it until TearDown releases the player.
	ToneSource &new_tone()
	{
		return tones.emplace_back();
	}

	auplay_st *play(const char *device, ToneSource &tone)
	{
		auplay_prm prm{kRate, 1, 20, AUFMT_S16LE};
		auplay_st *st = nullptr;
		EXPECT_EQ(auplay_alloc(&st, baresip_auplayl(), "pulse", &prm,
				       device, tone_write, &tone),
			  0);
		if (st)
			players.push_back(st);
		return st;
	}

	void release(auplay_st *st)
	{
		players.erase(std::remove(players.begin(), players.end(), st),
			      players.end());
		mem_deref(st);
	}

	// Waits (real time) until pred() holds.
	static bool eventually(const std::function<bool()> &pred,
			       unsigned ms = 3000)
	{
		for (unsigned t = 0; t < ms; t += 50) {
			if (pred())
				return true;
			usleep(50000);
		}
		return pred();
	}

	zt::test::ReLoop loop;
	std::string dir;
	std::unique_ptr<PulseServer> server;
	std::vector<auplay_st *> players;
	std::deque<ToneSource> tones;
};

TEST_F(Pulse, PlayerIsHeardOnItsSink)
{
	ToneSource &tone = new_tone();
	auplay_st *st = play("zt_output", tone);
	ASSERT_NE(st, nullptr);
	ASSERT_TRUE(eventually([] { return !stream_devices(true).empty(); }));
	EXPECT_EQ(stream_devices(true), std::vector<std::string>{"zt_output"});

	// The server takes the first audio of a new stream only after a
	// moment (over a second here): once the player's tone flows, the
	// capture takes five seconds of what the sink played, however long
	// parec takes to start.
	ASSERT_TRUE(
		eventually([&] { return tone.n.load() > kRate / 10; }, 10000));
	const size_t five_seconds = size_t{5} * kRate;
	const auto s = capture_samples("zt_output.monitor", five_seconds);
	ASSERT_EQ(s.size(), five_seconds);
	// the null sink's monitor delivers in large blocks: skip the
	// start; then the 50 ms windows that the tone filled are the tone at
	// its level.  The playback buffer is one packet time, so a loaded
	// machine may underrun now and then and the sink plays a moment of
	// silence; a window across it is not judged.  A second of the tone
	// must be judged, and nine windows in ten of it clean (the capture
	// itself may lose a piece under load).  And the tone lasts: each
	// second of the capture carries it in a tenth of its 5 ms parts at
	// least.  Underruns of a loaded machine leave a second some of the
	// tone (a starved player was seen to leave half a second only 18% of
	// it); a player that fell silent leaves whole seconds without it.
	const size_t win = 400;
	const size_t from = kRate / 4;
	const double level = kAmp / std::sqrt(2.0);
	const auto judged = zt::audio_test::filled_windows(s, from, win, level);
	ASSERT_FALSE(judged.empty());
	const auto shares = tone_shares(s, from, kRate, level);
	for (size_t i = 0; i < shares.size(); i++)
		if (shares[i] < 0.1) {
			ADD_FAILURE()
				<< "the second from sample " << from + i * kRate
				<< " of " << s.size()
				<< " carries the tone in a share of "
				<< shares[i] << ", "
				<< pulse_player_stream(st)->stats.underflow
				<< " underflows";
			break;
		}
	unsigned clean = 0;
	for (size_t off : judged) {
		const bool tone_ok = goertzel_ratio(s.data() + off, win, 1000) >
				     0.9;
		const bool level_ok = std::fabs(rms_db(s.data() + off, win) -
						20 * std::log10(level)) <= 1.0;
		clean += tone_ok && level_ok;
	}
	EXPECT_GT(judged.size(), 20u)
		<< s.size() << " samples, "
		<< pulse_player_stream(st)->stats.underflow << " underflows";
	EXPECT_GE(clean * 10, judged.size() * 9)
		<< clean << " of " << judged.size() << " windows clean, "
		<< pulse_player_stream(st)->stats.underflow << " underflows";
	EXPECT_GT(tone.calls.load(), 0u);
}

TEST_F(Pulse, RecorderHearsTheSineSource)
{
	Recording rec;
	ausrc_prm prm{kRate, 1, 20, AUFMT_S16LE, 0};
	ausrc_st *st = nullptr;
	ASSERT_EQ(ausrc_alloc(&st, baresip_ausrcl(), "pulse", &prm, "zt_sine",
			      record_read, nullptr, &rec),
		  0);
	ASSERT_TRUE(eventually([&] {
		std::lock_guard<std::mutex> g(rec.mtx);
		return rec.samples.size() >= kRate * 3 / 2;
	}));
	mem_deref(st);

	const auto ref = capture_samples("zt_sine", kRate);
	ASSERT_GE(ref.size(), kRate / 4 + kRate / 2);
	const double ref_db = rms_db(ref.data() + kRate / 4, kRate / 2);

	std::lock_guard<std::mutex> g(rec.mtx);
	// timestamps: the running total of samples in microseconds
	for (const auto &[ts, start] : rec.frames)
		EXPECT_EQ(ts, uint64_t(start) * 1000000 / kRate);
	const size_t win = 400; // 50 ms: 22 periods of 440 Hz
	for (size_t off = kRate / 4; off + win <= rec.samples.size();
	     off += win) {
		SCOPED_TRACE("window at " + std::to_string(off));
		EXPECT_GT(goertzel_ratio(rec.samples.data() + off, win, 440),
			  0.9);
		EXPECT_NEAR(rms_db(rec.samples.data() + off, win), ref_db, 1.0);
	}
}

TEST_F(Pulse, DeviceListsLeaveOutputMonitorsOut)
{
	char buf[4096];
	// the lists arrive after READY
	ASSERT_TRUE(eventually([&] {
		return !pulse_device_names(true, buf, sizeof(buf)) &&
		       strstr(buf, "zt_other\n") &&
		       !pulse_device_names(false, buf, sizeof(buf)) &&
		       strstr(buf, "zt_sine\n");
	}));
	ASSERT_EQ(pulse_device_names(true, buf, sizeof(buf)), 0);
	EXPECT_NE(strstr(buf, "zt_output\n"), nullptr) << buf;
	EXPECT_NE(strstr(buf, "zt_other\n"), nullptr) << buf;
	ASSERT_EQ(pulse_device_names(false, buf, sizeof(buf)), 0);
	EXPECT_NE(strstr(buf, "zt_sine\n"), nullptr) << buf;
	EXPECT_NE(strstr(buf, "zt_other.monitor\n"), nullptr) << buf;
	EXPECT_EQ(strstr(buf, "zt_output.monitor"), nullptr) << buf;
}

TEST_F(Pulse, StreamParametersAndDoubleStart)
{
	pastream_st *b = nullptr;
	ASSERT_EQ(pastream_alloc(&b, "", "app", "name", PASTREAM_PLAYBACK,
				 kRate, 1, 20, AUFMT_S16LE),
		  0);
	EXPECT_EQ(b->attr.tlength, 320u); // 20 ms of s16 mono at 8 kHz
	EXPECT_EQ(b->attr.minreq, 80u);
	EXPECT_EQ(b->attr.fragsize, 96u); // 6 ms
	EXPECT_EQ(b->attr.maxlength, UINT32_MAX);
	EXPECT_EQ(b->attr.prebuf, UINT32_MAX);
	EXPECT_EQ(b->ss.format, PA_SAMPLE_S16LE);
	mem_deref(b);
	ASSERT_EQ(pastream_alloc(&b, "", "app", "name", PASTREAM_RECORD, 48000,
				 2, 30, AUFMT_FLOAT),
		  0);
	EXPECT_EQ(b->ss.format, PA_SAMPLE_FLOAT32LE);
	EXPECT_EQ(b->attr.fragsize, 48u * 2 * 4 * 10); // 10 ms
	mem_deref(b);
	EXPECT_EQ(pastream_alloc(&b, "", "app", "name", PASTREAM_RECORD, 8000,
				 1, 20, AUFMT_PCMU),
		  ENOTSUP);

	auplay_prm prm{kRate, 1, 20, AUFMT_S16LE};
	auplay_st *none = nullptr;
	EXPECT_EQ(pulse_player_alloc(&none, nullptr, &prm, "", tone_write,
				     nullptr),
		  EINVAL);

	ToneSource &tone = new_tone();
	auplay_st *st = play("zt_output", tone);
	ASSERT_NE(st, nullptr);
	EXPECT_EQ(pastream_start(pulse_player_stream(st), nullptr, nullptr), 0);
	ASSERT_TRUE(eventually([] { return !stream_devices(true).empty(); }));
	usleep(300000);
	EXPECT_EQ(stream_devices(true).size(), 1u);
}

TEST_F(Pulse, ReleaseWhileCreatingLeavesNoStream)
{
	ToneSource &tone = new_tone();
	for (int i = 0; i < 200; i++) {
		auplay_st *st = play("zt_output", tone);
		ASSERT_NE(st, nullptr);
		release(st); // PulseAudio is still creating it
	}
	EXPECT_TRUE(
		eventually([] { return stream_devices(true).empty(); }, 5000))
		<< stream_devices(true).size() << " streams left";
}

class PulseReconnect : public Pulse {
      protected:
	bool virtual_clock() const override
	{
		return true;
	}

	void wait_for_drop()
	{
		ASSERT_TRUE(loop.run_until(
			[] {
				return !pulse_connected() &&
				       pulse_reconnect_pending();
			},
			5000));
		EXPECT_EQ(pulse_reconnect_attempts(), 0u);
	}

	// One reconnect period on the virtual clock, then whatever the
	// attempt reports on the loop.
	void period()
	{
		tmr_test_clock_advance(PULSE_RECONNECT_MS);
		loop.run_for(100);
	}
};

TEST_F(PulseReconnect, TenAttemptsAfterTheServerDies)
{
	ToneSource &tone = new_tone();
	auplay_st *st = play("zt_output", tone);
	ASSERT_NE(st, nullptr);
	ASSERT_TRUE(eventually([] { return !stream_devices(true).empty(); }));

	server->kill_now();
	wait_for_drop();

	tmr_test_clock_advance(PULSE_RECONNECT_MS - 1);
	loop.run_for(50);
	EXPECT_EQ(pulse_reconnect_attempts(), 0u) << "1.5 s apart";
	tmr_test_clock_advance(1);
	loop.run_for(100);
	EXPECT_EQ(pulse_reconnect_attempts(), 1u);

	for (unsigned i = 2; i <= PULSE_RECONNECT_MAX; i++) {
		period();
		EXPECT_EQ(pulse_reconnect_attempts(), i);
	}
	EXPECT_FALSE(pulse_reconnect_pending());
	for (int i = 0; i < 5; i++)
		period();
	EXPECT_EQ(pulse_reconnect_attempts(), unsigned(PULSE_RECONNECT_MAX));
	EXPECT_FALSE(pulse_connected());

	// the call's player still lives on the dropped connection
	release(st);
	auplay_st *none = nullptr;
	auplay_prm prm{kRate, 1, 20, AUFMT_S16LE};
	EXPECT_EQ(auplay_alloc(&none, baresip_auplayl(), "pulse", &prm,
			       "zt_output", tone_write, &tone),
		  ENODEV);
}

TEST_F(PulseReconnect, RestartWithinTheAttemptsReconnects)
{
	ToneSource &tone = new_tone();
	auplay_st *st = play("zt_output", tone);
	ASSERT_NE(st, nullptr);

	server->kill_now();
	wait_for_drop();
	period();
	period();
	EXPECT_EQ(pulse_reconnect_attempts(), 2u);

	ASSERT_TRUE(server->start());
	period();
	EXPECT_EQ(pulse_reconnect_attempts(), 3u);
	ASSERT_TRUE(loop.run_until([] { return pulse_connected(); }, 5000));
	EXPECT_FALSE(pulse_reconnect_pending());

	release(st);
	ASSERT_NE(play("zt_other", tone), nullptr);
	ASSERT_TRUE(eventually([] { return !stream_devices(true).empty(); }));
	EXPECT_EQ(stream_devices(true), std::vector<std::string>{"zt_other"});
}

// Selection is process-wide and cannot be undone, so the rows run in a
// process of their own: GoogleTest's threadsafe death-test style starts
// this binary again for this test alone (set-up included) and runs the
// rows there; any other test of the binary, before or after this one in
// whatever order, sees no selection. Inside that process the rows without
// a selection come first.
class PulseSelection : public Pulse {
      protected:
	void routes_the_streams();
};
struct SelectRow {
	const char *name;
	bool select;
	const char *source, *player; // selection
	const char *caller_play;     // the devices the caller asks for
	const char *caller_rec;
	const char *sink, *src; // where the streams end up
};

void PulseSelection::routes_the_streams()
{
	ASSERT_EQ(run("pactl set-default-sink zt_output; "
		      "pactl set-default-source zt_sine; echo ok"),
		  "ok\n");
	const SelectRow rows[] = {
		{"no selection", false, nullptr, nullptr, "zt_other",
		 "zt_other.monitor", "zt_other", "zt_other.monitor"},
		{"no selection, default", false, nullptr, nullptr, "default",
		 "DEFAULT", "zt_output", "zt_sine"},
		{"empty names: defaults", true, "", "", "zt_other",
		 "zt_other.monitor", "zt_output", "zt_sine"},
		{"named devices", true, "zt_other.monitor", "zt_other",
		 "zt_output", "zt_sine", "zt_other", "zt_other.monitor"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		if (r.select)
			ASSERT_EQ(zintaro_desktop_audio_devices(r.source,
								r.player),
				  0);
		ToneSource &tone = new_tone();
		auplay_st *p = play(r.caller_play, tone);
		ASSERT_NE(p, nullptr);
		Recording rec;
		ausrc_prm prm{kRate, 1, 20, AUFMT_S16LE, 0};
		ausrc_st *s = nullptr;
		ASSERT_EQ(ausrc_alloc(&s, baresip_ausrcl(), "pulse", &prm,
				      r.caller_rec, record_read, nullptr, &rec),
			  0);
		ASSERT_TRUE(eventually([] {
			return !stream_devices(true).empty() &&
			       !stream_devices(false).empty();
		})) << run("pactl list short sources; pactl list short sink-inputs; pactl list short "
			   "source-outputs")
		    << "state "
		    << (pulse_recorder_stream(s)->stream
				? pa_stream_get_state(
					  pulse_recorder_stream(s)->stream)
				: -1)
		    << " ctx " << pa_context_errno(pulse_conn()->context);
		EXPECT_EQ(stream_devices(true),
			  std::vector<std::string>{r.sink});
		// parec is not running: ours is the only record stream
		EXPECT_EQ(stream_devices(false),
			  std::vector<std::string>{r.src});
		release(p);
		mem_deref(s);
		ASSERT_TRUE(eventually([] {
			return stream_devices(true).empty() &&
			       stream_devices(false).empty();
		}));
	}

	// a selected "default" reaches PulseAudio as a name: no such sink
	ASSERT_EQ(zintaro_desktop_audio_devices("", "default"), 0);
	ToneSource &tone = new_tone();
	auplay_st *p = play("zt_output", tone);
	ASSERT_NE(p, nullptr);
	usleep(500000);
	EXPECT_TRUE(stream_devices(true).empty());

	const std::string n511(511, 'd');
	EXPECT_EQ(zintaro_desktop_audio_devices(n511.c_str(), n511.c_str()), 0);
}

TEST_F(PulseSelection, RoutesTheStreams)
{
	const std::string style = GTEST_FLAG_GET(death_test_style);
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
		{
			routes_the_streams();
			const bool failed = HasFailure();
			TearDown();
			std::exit(failed ? 1 : 0);
		},
		::testing::ExitedWithCode(0), "")
		<< "the rows failed in the selecting process (its output is "
		   "above)";
	GTEST_FLAG_SET(death_test_style, style);
}

} // namespace
