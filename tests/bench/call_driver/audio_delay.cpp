// The audio delay benchmark's instruments (scripts/bench-audio-delay.sh):
//
//   mic FIFO SECONDS PPM LATE_MS EVERY_S T0_FILE
//       writes a microphone into FIFO (a PulseAudio pipe source): 8000 Hz
//       mono s16le, a 1000 Hz burst of 200 ms every 2 s and silence
//       between, in 10 ms pieces on a clock PPM parts per million fast
//       (sample n is due at t0 + n / (8000 * (1 + PPM / 1e6))), every
//       EVERY_S seconds (at the next quiet between bursts) LATE_MS late:
//       the pieces due meanwhile go at once when the pause ends. The
//       wall-clock t0 goes into T0_FILE.
//   ear
//       reads a speaker's capture (parec, the same format) on stdin and
//       prints the wall-clock time of each burst's onset, one a line.
//   report T0_FILE PPM PCAP NAME:PORT:EAR_FILE...
//       for each stream (the G.711 RTP to PORT in the capture) and its
//       speaker's onsets: the microphone-to-wire and mouth-to-ear delay of
//       the first burst, of the first burst of every minute and of the
//       last, the packets per second of each minute, and over the whole
//       stream the packets, the sequence gaps and the timestamp steps
//       other than one packet's. One line per reading, then a summary
//       line per stream.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include <re.h>

#include "capture.hpp"
#include "re_compat_audio.h"

namespace {

constexpr double kRate = 8000;
constexpr double kPeriodS = 2.0;     // one burst every 2 s of samples
constexpr double kBurstS = 0.2;	     // 200 ms of tone
constexpr int kThreshold = 2000;     // a sample this loud starts a burst
constexpr double kQuietS = 0.5;	     // after at least this much quiet
constexpr size_t kPieceSamples = 80; // 10 ms

double wall_now()
{
	timespec ts{};
	clock_gettime(CLOCK_REALTIME, &ts);
	return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void sleep_until(double t)
{
	timespec ts{};
	ts.tv_sec = static_cast<time_t>(t);
	ts.tv_nsec =
		static_cast<long>((t - static_cast<double>(ts.tv_sec)) * 1e9);
	while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr) ==
	       EINTR) {
	}
}

int16_t mic_sample(uint64_t n)
{
	const double t = static_cast<double>(n) / kRate;
	const double in_period = std::fmod(t, kPeriodS);
	if (in_period >= kBurstS)
		return 0;
	return static_cast<int16_t>(
		std::lround(8000 * std::sin(2 * M_PI * 1000 * t)));
}

int mic(int argc, char **argv)
{
	if (argc != 8)
		return 2;
	const double seconds = std::atof(argv[3]);
	const double ppm = std::atof(argv[4]);
	const double late_s = std::atof(argv[5]) / 1000;
	const double every_s = std::atof(argv[6]);
	const int fd = open(argv[2], O_WRONLY);
	if (fd < 0) {
		std::perror(argv[2]);
		return 1;
	}
	const double rate = kRate * (1 + ppm / 1e6);
	const double t0 = wall_now();
	{
		std::ofstream f(argv[7]);
		f.precision(6);
		f << std::fixed << t0 << "\n";
	}
	std::vector<int16_t> piece(kPieceSamples);
	uint64_t n = 0;
	// a late delivery falls in the middle of the quiet between bursts
	// (in the microphone's own time), so that no burst's reading is one
	auto mid_gap = [](double t) {
		const double mid = std::floor(t / kPeriodS) * kPeriodS +
				   kPeriodS / 2;
		return mid >= t ? mid : mid + kPeriodS;
	};
	unsigned lates = 0;
	double next_late = every_s > 0 ? mid_gap(every_s) : 1e30;
	const auto total = static_cast<uint64_t>(seconds * rate);
	while (n < total) {
		// a piece goes once its last sample is due
		double due = t0 + static_cast<double>(n + kPieceSamples) / rate;
		if (static_cast<double>(n) / kRate >= next_late) {
			due += late_s;
			next_late = mid_gap(every_s * ++lates + every_s);
			sleep_until(due);
			// everything due by now goes in one write
			std::vector<int16_t> all;
			while (t0 + static_cast<double>(n + kPieceSamples) /
					       rate <=
			       due) {
				for (size_t i = 0; i < kPieceSamples; i++)
					all.push_back(mic_sample(n + i));
				n += kPieceSamples;
			}
			if (write(fd, all.data(), all.size() * 2) < 0)
				return 1;
			continue;
		}
		sleep_until(due);
		for (size_t i = 0; i < kPieceSamples; i++)
			piece[i] = mic_sample(n + i);
		n += kPieceSamples;
		if (write(fd, piece.data(), piece.size() * 2) < 0)
			return 1;
	}
	close(fd);
	return 0;
}

// Finds burst onsets in a run of samples: a loud sample after kQuietS of
// quiet.
struct OnsetFinder {
	double quiet = 0; // seconds of quiet so far
	bool operator()(int16_t x)
	{
		if (std::abs(static_cast<int>(x)) >= kThreshold) {
			const bool onset = quiet >= kQuietS;
			quiet = 0;
			return onset;
		}
		quiet += 1 / kRate;
		return false;
	}
};

int ear()
{
	OnsetFinder find;
	std::vector<int16_t> buf(kPieceSamples);
	size_t have = 0;
	for (;;) {
		const ssize_t got =
			read(0, reinterpret_cast<char *>(buf.data()) + have,
			     buf.size() * 2 - have);
		if (got <= 0)
			break;
		have += static_cast<size_t>(got);
		const double now = wall_now();
		const size_t samples = have / 2;
		for (size_t i = 0; i < samples; i++)
			if (find(buf[i]))
				std::printf(
					"%.6f\n",
					now - static_cast<double>(samples - i) /
							kRate);
		std::fflush(stdout);
		if (have % 2)
			std::memmove(buf.data(),
				     reinterpret_cast<char *>(buf.data()) +
					     samples * 2,
				     1);
		have %= 2;
	}
	return 0;
}

struct Reading {
	double wire = 0; // seconds since the call's first packet
	double to_wire_ms = 0, to_ear_ms = -1;
};

struct Stream {
	std::string name;
	uint16_t port = 0;
	std::vector<double> ear;
	std::vector<double> packet_times;
	// wire times, and where in its packet each onset sample is
	std::vector<std::pair<double, size_t>> onsets;
	uint64_t packets = 0, seq_gaps = 0, ts_steps = 0;
	bool have_last = false;
	uint16_t last_seq = 0;
	uint32_t last_ts = 0;
	OnsetFinder find;
};

int report(int argc, char **argv)
{
	if (argc < 6)
		return 2;
	double t0 = 0;
	{
		std::ifstream f(argv[2]);
		f >> t0;
	}
	const double rate = kRate * (1 + std::atof(argv[3]) / 1e6);
	std::vector<Stream> streams;
	for (int i = 5; i < argc; i++) {
		Stream s;
		const std::string arg = argv[i];
		const size_t a = arg.find(':'), b = arg.find(':', a + 1);
		if (a == std::string::npos || b == std::string::npos)
			return 2;
		s.name = arg.substr(0, a);
		s.port = static_cast<uint16_t>(
			std::atoi(arg.substr(a + 1, b - a - 1).c_str()));
		std::ifstream f(arg.substr(b + 1));
		for (double t; f >> t;)
			s.ear.push_back(t);
		streams.push_back(std::move(s));
	}
	std::string data;
	std::vector<zt::capture::Packet> pkts;
	if (!zt::capture::read(argv[4], data, pkts))
		return 1;
	for (const auto &p : pkts) {
		for (auto &s : streams) {
			if (p.dport != s.port || p.payload.size() < 12 + 160)
				continue;
			const auto *b = reinterpret_cast<const uint8_t *>(
				p.payload.data());
			const uint8_t pt = b[1] & 0x7f;
			if ((b[0] >> 6) != 2 || (pt != 0 && pt != 8))
				continue;
			const uint16_t seq = zt::capture::be16(b + 2);
			const uint32_t ts = zt::capture::be32(b + 4);
			if (s.have_last) {
				const auto dseq =
					static_cast<uint16_t>(seq - s.last_seq);
				if (dseq != 1)
					s.seq_gaps += dseq ? dseq - 1u : 1u;
				if (ts - s.last_ts != 160u * dseq)
					++s.ts_steps;
			}
			s.have_last = true;
			s.last_seq = seq;
			s.last_ts = ts;
			++s.packets;
			s.packet_times.push_back(p.t);
			const size_t hdr = 12 + 4u * (b[0] & 0x0f);
			for (size_t i = hdr; i < p.payload.size(); i++)
				if (s.find(pt ? g711_alaw2pcm(b[i])
					      : g711_ulaw2pcm(b[i]))) {
					s.onsets.emplace_back(p.t, i - hdr);
					break;
				}
		}
	}
	// a burst's nominal time: the latest one not after t
	auto burst_time = [&](double t) {
		const double n =
			std::floor((t - t0) * rate / (kPeriodS * kRate));
		return t0 + n * kPeriodS * kRate / rate;
	};
	for (auto &s : streams) {
		if (s.packet_times.empty() || s.onsets.empty()) {
			std::printf("%s no audio\n", s.name.c_str());
			continue;
		}
		const double start = s.packet_times.front();
		std::vector<Reading> all;
		for (const auto &[w, at] : s.onsets) {
			Reading r;
			const double burst = burst_time(w);
			r.wire = w - start;
			// from the time the packet's last sample was at the
			// microphone (the onset is the burst's second sample),
			// so that where each program's frames start in the
			// microphone's stream does not count
			r.to_wire_ms = (w - burst -
					static_cast<double>(160 - at) / rate) *
				       1000;
			for (double e : s.ear)
				if (e >= w && e - burst < kPeriodS) {
					r.to_ear_ms = (e - burst) * 1000;
					break;
				}
			all.push_back(r);
		}
		// the first burst, the first of every minute, the last
		std::vector<std::pair<std::string, Reading>> rows;
		rows.emplace_back("start", all.front());
		for (int m = 1;; m++) {
			auto it = std::find_if(
				all.begin(), all.end(), [&](const Reading &r) {
					return r.wire >= 60.0 * m;
				});
			if (it == all.end() || it + 1 == all.end())
				break;
			rows.emplace_back(std::to_string(m) + "min", *it);
		}
		rows.emplace_back("end", all.back());
		// DELAY_EVERY_BURST=1: every burst, for a closer look
		if (const char *every = std::getenv("DELAY_EVERY_BURST");
		    every && *every == '1') {
			rows.clear();
			for (const Reading &r : all)
				rows.emplace_back("burst", r);
		}
		for (const auto &[label, r] : rows) {
			const int minute = static_cast<int>(r.wire / 60);
			const double from =
				start + 60.0 * (minute > 0 ? minute - 1 : 0);
			const double to = from + 60;
			const auto n = std::count_if(
				s.packet_times.begin(), s.packet_times.end(),
				[&](double t) { return t >= from && t < to; });
			const double span =
				std::min(to, s.packet_times.back()) - from;
			std::printf("%s %s at_s=%.1f mic_to_wire_ms=%.1f "
				    "mouth_to_ear_ms=%.1f pps=%.2f\n",
				    s.name.c_str(), label.c_str(), r.wire,
				    r.to_wire_ms, r.to_ear_ms,
				    span > 0 ? static_cast<double>(n) / span
					     : 0.0);
		}
		const double secs = s.packet_times.back() - start;
		std::printf("%s stream packets=%llu pps=%.2f seq_gaps=%llu "
			    "ts_steps=%llu bursts=%zu\n",
			    s.name.c_str(),
			    static_cast<unsigned long long>(s.packets),
			    secs > 0 ? static_cast<double>(s.packets - 1) / secs
				     : 0.0,
			    static_cast<unsigned long long>(s.seq_gaps),
			    static_cast<unsigned long long>(s.ts_steps),
			    all.size());
	}
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	const std::string cmd = argc > 1 ? argv[1] : "";
	int rc = 2;
	if (cmd == "mic")
		rc = mic(argc, argv);
	else if (cmd == "ear")
		rc = ear();
	else if (cmd == "report")
		rc = report(argc, argv);
	if (rc == 2)
		std::fprintf(stderr,
			     "usage: %s mic FIFO SECONDS PPM LATE_MS EVERY_S "
			     "T0_FILE | ear | report T0_FILE PPM PCAP "
			     "NAME:PORT:EAR_FILE...\n",
			     argv[0]);
	return rc;
}
