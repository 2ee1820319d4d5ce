// A call's media for a while, without signalling: two audio objects on
// 127.0.0.1 with their SDP exchanged in-process, sending to each other
// from WAV files ("aufile") or from PulseAudio sources into null sinks
// ("pulse", with a server started by audio_call.sh).  Reports the CPU
// time of every thread, the transmit cost per 20 ms frame ("Audio TX"
// CPU time per packet sent) and the interval between packets at the
// receiver (p50, p99, max).
//
//   zt_audio_call_bench SECONDS aufile|pulse
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core.h"

namespace {

// The monotonic clock keeps a change of the system time out of the intervals; the values are only
// meant to be subtracted from each other.
uint64_t now_us()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

// Low byte first whatever the host's byte order, as RIFF wants: 8000 (0x1F40) becomes 40 1F.
void put16(std::string &s, uint16_t v)
{
	s.push_back(char(v & 0xff));
	s.push_back(char(v >> 8));
}
void put32(std::string &s, uint32_t v)
{
	put16(s, uint16_t(v));
	put16(s, uint16_t(v >> 16));
}

// Builds the samples first because both size fields in the header depend on them. 62 seconds give
// 496000 samples, so 992000 data bytes.
void write_tone(const std::string &path, double freq, unsigned seconds)
{
	std::string data;
	for (size_t i = 0; i < size_t(seconds) * 8000; i++)
		put16(data,
		      uint16_t(int16_t(std::lround(
			      8000 * std::sin(2 * M_PI * freq * i / 8000)))));
	std::string h = "RIFF";
	// The RIFF size leaves out its own 8 leading bytes: 4 for "WAVE", 24 for the fmt chunk and 8
	// for the data chunk's header make 36, plus the samples.
	put32(h, uint32_t(36 + data.size()));
	h += "WAVEfmt ";
	put32(h, 16);
	// PCM, one channel; further down, the byte rate is 8000 samples * 2 bytes = 16000 and a sample
	// block is 2 bytes.
	put16(h, 1);
	put16(h, 1);
	put32(h, 8000);
	put32(h, 16000);
	put16(h, 2);
	put16(h, 16);
	h += "data";
	put32(h, uint32_t(data.size()));
	std::ofstream(path, std::ios::binary) << h << data;
}

// One end of the call. codec_le is linked into codecs by address, so a Side must not be copied or
// moved once make_side has run.
struct Side {
	sdp_session *sdp = nullptr;
	list streaml{};
	list codecs{};
	le codec_le{};
	audio *au = nullptr;
	config cfg{};
};

// Needs cfg filled in and the codec module loaded, otherwise the lookup finds nothing and ENOENT
// comes back. On an error, what was already allocated stays in s.
int make_side(Side &s, bool offerer)
{
	sa laddr;
	sa_set_str(&laddr, "127.0.0.1", 0);
	int err = sdp_session_alloc(&s.sdp, &laddr);
	if (err)
		return err;
	const aucodec *ac = aucodec_find(baresip_aucodecl(), "PCMU", 8000, 1);
	if (!ac)
		return ENOENT;
	// PCMU is the sole entry, so offer and answer can settle on no other codec.
	list_append(&s.codecs, &s.codec_le, const_cast<aucodec *>(ac));
	stream_param prm{};
	prm.use_rtp = true;
	prm.af = AF_INET;
	prm.cname = "bench@127.0.0.1";
	return audio_alloc(&s.au, &s.streaml, &prm, &s.cfg, nullptr, s.sdp,
			   nullptr, nullptr, nullptr, nullptr, 20, &s.codecs,
			   offerer, nullptr, nullptr, nullptr, nullptr);
}

// Call this after the peer's SDP has been decoded into s.sdp: it applies what that decode left in
// the session.
void remote(Side &s)
{
	audio_sdp_attr_decode(s.au);
	stream_update(audio_strm(s.au));
}

// Guards arrivals, so the tap may append from a thread other than the one that reads the list.
std::mutex arr_mtx;
std::vector<uint64_t> arrivals;

// Records packets longer than the 12-byte fixed RTP header. Returning false passes each packet on
// to the normal receive path, so the tap only observes.
bool recv_tap(struct sa *, struct mbuf *mb, void *)
{
	if (mbuf_get_left(mb) > 12) {
		std::lock_guard<std::mutex> g(arr_mtx);
		arrivals.push_back(now_us());
	}
	return false;
}

void stop_loop(void *)
{
	re_cancel();
}

// CPU time of each thread of this process, by name, in ns.
std::map<std::string, uint64_t> thread_cpu()
{
	std::map<std::string, uint64_t> out;
	DIR *d = opendir("/proc/self/task");
	if (!d)
		return out;
	while (dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		const std::string base = std::string("/proc/self/task/") +
					 e->d_name;
		std::string comm;
		std::ifstream cf(base + "/comm");
		std::getline(cf, comm);
		uint64_t ns = 0;
		// The first schedstat field is the time spent on the CPU in ns. For a thread that ended
		// since readdir the read fails and ns stays 0.
		std::ifstream(base + "/schedstat") >> ns;
		// Threads with the same name are added together.
		out[comm] += ns;
	}
	closedir(d);
	return out;
}

} // namespace

int main(int argc, char **argv)
{
	const unsigned seconds = argc > 1 ? unsigned(atoi(argv[1])) : 60;
	const std::string mode = argc > 2 ? argv[2] : "aufile";
	const bool pulse = mode == "pulse";
	if (!seconds || (!pulse && mode != "aufile")) {
		fprintf(stderr, "usage: %s SECONDS aufile|pulse\n", argv[0]);
		return 2;
	}

	if (libre_init())
		return 1;

	const std::string dir = "/tmp/zt-audio-bench-" +
				std::to_string(getpid());
	const std::string conf = pulse ? "module g711.so\nmodule pulse.so\n"
				       : "module g711.so\nmodule aufile.so\n";
	// The order matters: the settings are parsed, then the library starts with them, then the
	// modules they name are loaded. The first failure skips the rest.
	if (conf_configure_buf(reinterpret_cast<const uint8_t *>(conf.data()),
			       conf.size()) ||
	    baresip_init(conf_config()) || conf_modules()) {
		fprintf(stderr, "set-up failed (pulse mode needs a server)\n");
		return 1;
	}

	Side a, b;
	a.cfg = b.cfg = *conf_config();
	auto devices = [&](Side &s, const std::string &src,
			   const std::string &play, const char *mod) {
		str_ncpy(s.cfg.audio.src_mod, mod, sizeof(s.cfg.audio.src_mod));
		str_ncpy(s.cfg.audio.play_mod, mod,
			 sizeof(s.cfg.audio.play_mod));
		str_ncpy(s.cfg.audio.src_dev, src.c_str(),
			 sizeof(s.cfg.audio.src_dev));
		str_ncpy(s.cfg.audio.play_dev, play.c_str(),
			 sizeof(s.cfg.audio.play_dev));
		s.cfg.audio.buffer.min = 60;
	};
	if (pulse) {
		// pulse connects on its own thread: give it a moment
		tmr t;
		tmr_init(&t);
		tmr_start(&t, 1000, stop_loop, nullptr);
		// Runs the event loop instead of sleeping, so events that reach it during this second are
		// handled.
		re_main(nullptr);
		devices(a, "zt_mic.monitor", "zt_sink_a", "pulse");
		devices(b, "zt_mic.monitor", "zt_sink_b", "pulse");
	}
	else {
		if (system(("mkdir -p " + dir).c_str()))
			return 1;
		// Two seconds longer than the run, so the source does not reach the end of its file before
		// the stop timer fires.
		write_tone(dir + "/a.wav", 1000, seconds + 2);
		write_tone(dir + "/b.wav", 440, seconds + 2);
		devices(a, dir + "/a.wav", dir + "/a-rx.wav", "aufile");
		devices(b, dir + "/b.wav", dir + "/b-rx.wav", "aufile");
	}

	if (make_side(a, true) || make_side(b, false)) {
		fprintf(stderr, "audio objects failed\n");
		return 1;
	}
	// The answer can be encoded only after b has decoded the offer, and a is updated only once it
	// has decoded that answer.
	mbuf *offer = nullptr, *answer = nullptr;
	sdp_encode(&offer, a.sdp, true);
	sdp_decode(b.sdp, offer, true);
	remote(b);
	sdp_encode(&answer, b.sdp, false);
	sdp_decode(a.sdp, answer, false);
	remote(a);
	mem_deref(offer);
	mem_deref(answer);

	udp_helper *uh = nullptr;
	// Tapping b's RTP socket alone limits arrivals to the direction from a to b. It is in place
	// before audio starts, so the first packet counts too.
	udp_register_helper(&uh,
			    static_cast<udp_sock *>(rtp_sock(
				    stream_rtp_sock(audio_strm(b.au)))),
			    -100, nullptr, recv_tap, nullptr);

	// The baseline keeps the set-up's CPU time out of the result.
	const auto cpu0 = thread_cpu();
	const uint64_t t0 = now_us();
	if (audio_update(a.au) || audio_update(b.au)) {
		fprintf(stderr, "audio start failed\n");
		return 1;
	}
	tmr stop;
	tmr_init(&stop);
	tmr_start(&stop, uint64_t(seconds) * 1000, stop_loop, nullptr);
	re_main(nullptr);
	// Read before audio_stop: a thread that has ended disappears from /proc/self/task and takes
	// its time with it.
	const auto cpu1 = thread_cpu();
	const double wall = (now_us() - t0) / 1e6;

	const uint32_t sent = stream_metric_get_tx_n_packets(audio_strm(a.au)) +
			      stream_metric_get_tx_n_packets(audio_strm(b.au));
	audio_stop(a.au);
	audio_stop(b.au);

	printf("mode %s, %.1f s, %u packets sent (both sides)\n", mode.c_str(),
	       wall, sent);
	printf("%-20s %12s %8s\n", "thread", "cpu [ms]", "cpu [%]");
	uint64_t tx_ns = 0;
	for (const auto &[name, ns] : cpu1) {
		// A thread name that first appeared after the baseline counts from zero.
		const uint64_t before = cpu0.count(name) ? cpu0.at(name) : 0;
		// If a thread of this name ended, the sum can shrink; the unsigned difference would then
		// wrap, so it becomes 0.
		const uint64_t d = ns > before ? ns - before : 0;
		if (name == "Audio TX")
			tx_ns += d;
		// Nanoseconds over seconds into percent: 600 ms of CPU in a 60 s run is 6e8 / 1e7 / 60 =
		// 1.00.
		printf("%-20s %12.1f %8.2f\n", name.c_str(), d / 1e6,
		       d / 1e7 / wall);
	}
	// Both figures cover both sides: 120 ms of CPU for 6000 packets gives 20 us each.
	if (sent)
		printf("transmit cost per 20 ms frame: %.1f us (\"Audio TX\" "
		       "CPU time per packet)\n",
		       tx_ns / 1e3 / sent);

	std::vector<double> iv;
	{
		std::lock_guard<std::mutex> g(arr_mtx);
		// n arrivals give n - 1 intervals, so with fewer than two packets the line below is left
		// out.
		for (size_t i = 1; i < arrivals.size(); i++)
			iv.push_back((arrivals[i] - arrivals[i - 1]) / 1e3);
	}
	if (!iv.empty()) {
		// The percentiles are plain indexes into the sorted list: with 2999 intervals, p50 is
		// element 1499 and p99 element 2969.
		std::sort(iv.begin(), iv.end());
		printf("receive interval A->B: p50 %.2f ms, p99 %.2f ms, max "
		       "%.2f ms (%zu intervals)\n",
		       iv[iv.size() / 2], iv[iv.size() * 99 / 100], iv.back(),
		       iv.size());
	}

	// The tap goes first, then the audio objects, then their SDP sessions. All of them must be
	// gone before mod_close unloads the codec code they use.
	mem_deref(uh);
	mem_deref(a.au);
	mem_deref(b.au);
	mem_deref(a.sdp);
	mem_deref(b.sdp);
	baresip_close();
	mod_close();
	conf_close();
	libre_close();
	if (!pulse)
		(void)system(("rm -rf " + dir).c_str());
	return 0;
}
