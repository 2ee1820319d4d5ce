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
//   report T0_FILE PPM PCAP LOAD_FILE BURSTS_FILE NAME:PORT:EAR_FILE...
//       for each stream (the G.711 RTP sent to PORT in the capture) and
//       its speaker's onsets, per minute of the stream and over the whole
//       of it: the median and range over all its bursts of the
//       microphone-to-wire, wire-to-ear and mouth-to-ear delays, its
//       packets, the packet times that went without a packet and the
//       1-minute load (LOAD_FILE: "time load" lines); then its packet
//       counts; with a relay's bursts of late packets (BURSTS_FILE:
//       "start end" lines), the wire-to-ear delay before, during and
//       after each; last, the project's figures the script ends with.
//   relay PORTS_FILE BURSTS_FILE SECONDS SEED EVERY_S BURST_S MAX_MS LEGS
//       the jitter relay (see relay() below) for SECONDS: LEGS legs,
//       whose ports it writes into PORTS_FILE ("CALLER_SIDE CALLEE_SIDE"
//       RTP ports, one leg a line) and whose bursts of late packets it
//       writes into BURSTS_FILE as each begins.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sched.h>
#include <string>
#include <sys/socket.h>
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

// A median with its range, over every reading of a figure.
struct Spread {
	std::vector<double> v;

	void add(double x)
	{
		v.push_back(x);
	}
	double median() const
	{
		if (v.empty())
			return NAN;
		std::vector<double> s = v;
		std::sort(s.begin(), s.end());
		const size_t n = s.size();
		return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
	}
	// "MEDIAN MIN..MAX", or "- -" without readings
	std::string text() const
	{
		if (v.empty())
			return "- -";
		const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
		char buf[96];
		std::snprintf(buf, sizeof buf, "%.1f %.1f..%.1f", median(), *lo,
			      *hi);
		return buf;
	}
};

std::string number(double x, const char *format = "%.1f")
{
	if (std::isnan(x))
		return "-";
	char buf[48];
	std::snprintf(buf, sizeof buf, format, x);
	return buf;
}

// One tone burst of a stream.
struct Tone {
	double wire = 0; // the packet carrying its onset, on the wire
	double mic_to_wire_ms = 0;
	double wire_to_ear_ms = NAN, mouth_to_ear_ms = NAN; // NAN: not heard
	double relay_ms = NAN; // that packet's time in the relay, if relayed
};

struct Stream {
	std::string name;
	uint16_t port = 0;
	std::vector<double> ear;
	std::vector<double> times; // its packets to PORT, in capture order
	std::vector<uint16_t> seqs;
	// wire times, sequence numbers, and where in its packet each onset
	// sample is
	struct Onset {
		double t;
		uint16_t seq;
		size_t at;
	};
	std::vector<Onset> onsets;
	// the same packets leaving a relay (same source, another port)
	std::multimap<uint16_t, double> relayed;
	bool have_ssrc = false;
	uint32_t ssrc = 0, first_ts = 0, last_ts = 0;
	size_t samples = 160; // per packet, from the first one
	uint64_t seq_gaps = 0, ts_steps = 0;
	uint16_t last_seq = 0;
	OnsetFinder find;
	std::vector<Tone> tones;

	// when packet SEQ sent at T left the relay, if it went through one
	double relay_exit(uint16_t seq, double t) const
	{
		auto [a, b] = relayed.equal_range(seq);
		for (; a != b; ++a)
			if (a->second >= t && a->second < t + 1)
				return a->second;
		return NAN;
	}
	// packet times due by T (one every packet's duration from the
	// first packet, each half a packet's leeway) minus the packets
	// before T: how many packet times went without a packet
	long missing_by(double t) const
	{
		const double p = static_cast<double>(samples) / kRate;
		const double k = std::floor((t - times.front()) / p - 0.5) + 1;
		const auto got =
			std::lower_bound(times.begin(), times.end(), t) -
			times.begin();
		return static_cast<long>(std::max(0.0, k)) - got;
	}
};

std::vector<std::pair<double, double>> read_pairs(const char *path)
{
	std::vector<std::pair<double, double>> out;
	std::ifstream f(path);
	for (double a, b; f >> a >> b;)
		out.emplace_back(a, b);
	return out;
}

// report T0_FILE PPM PCAP LOAD_FILE BURSTS_FILE NAME:PORT:EAR_FILE...
int report(int argc, char **argv)
{
	if (argc < 8)
		return 2;
	double t0 = 0;
	{
		std::ifstream f(argv[2]);
		f >> t0;
	}
	const double rate = kRate * (1 + std::atof(argv[3]) / 1e6);
	// "wall-clock 1-minute-load" lines, and the relay's bursts of late
	// packets as "start end" (none without a relay)
	const auto load = read_pairs(argv[5]);
	const auto bursts = read_pairs(argv[6]);
	std::vector<Stream> streams;
	for (int i = 7; i < argc; i++) {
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
		if (p.payload.size() <= 12)
			continue;
		const auto *b =
			reinterpret_cast<const uint8_t *>(p.payload.data());
		const uint8_t pt = b[1] & 0x7f;
		if ((b[0] >> 6) != 2 || (pt != 0 && pt != 8))
			continue;
		const uint16_t seq = zt::capture::be16(b + 2);
		const uint32_t ts = zt::capture::be32(b + 4);
		const uint32_t ssrc = zt::capture::be32(b + 8);
		const size_t hdr = 12 + 4u * (b[0] & 0x0f);
		if (p.payload.size() <= hdr)
			continue;
		for (auto &s : streams) {
			if (p.dport != s.port) {
				if (s.have_ssrc && ssrc == s.ssrc)
					s.relayed.emplace(seq, p.t);
				continue;
			}
			if (!s.have_ssrc) {
				s.have_ssrc = true;
				s.ssrc = ssrc;
				s.first_ts = ts;
				s.samples = p.payload.size() - hdr;
			}
			else if (ssrc != s.ssrc) {
				continue;
			}
			else {
				const auto dseq =
					static_cast<uint16_t>(seq - s.last_seq);
				if (dseq != 1)
					s.seq_gaps += dseq ? dseq - 1u : 1u;
				if (ts - s.last_ts != s.samples * dseq)
					++s.ts_steps;
			}
			s.last_seq = seq;
			s.last_ts = ts;
			s.times.push_back(p.t);
			s.seqs.push_back(seq);
			for (size_t i = hdr; i < p.payload.size(); i++)
				if (s.find(pt ? g711_alaw2pcm(b[i])
					      : g711_ulaw2pcm(b[i]))) {
					s.onsets.push_back({p.t, seq, i - hdr});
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
	const bool every = [] {
		const char *e = std::getenv("DELAY_EVERY_BURST");
		return e && *e == '1';
	}();
	// the whole call's mouth-to-ear median of each stream, and the
	// project's first and last minute
	std::map<std::string, double> whole_ear;
	double p_wire[2] = {NAN, NAN}, p_ear[2] = {NAN, NAN};
	for (auto &s : streams) {
		if (s.times.empty() || s.onsets.empty()) {
			std::printf("none %s no audio\n", s.name.c_str());
			continue;
		}
		const double start = s.times.front(), last = s.times.back();
		for (const auto &o : s.onsets) {
			Tone r;
			const double burst = burst_time(o.t);
			r.wire = o.t;
			// from the time the packet's last sample was at the
			// microphone (the onset is the burst's second sample),
			// so that where each program's frames start in the
			// microphone's stream does not count
			r.mic_to_wire_ms =
				(o.t - burst -
				 static_cast<double>(s.samples - o.at) / rate) *
				1000;
			for (double e : s.ear)
				if (e >= o.t && e - burst < kPeriodS) {
					r.wire_to_ear_ms = (e - o.t) * 1000;
					r.mouth_to_ear_ms = (e - burst) * 1000;
					break;
				}
			r.relay_ms = (s.relay_exit(o.seq, o.t) - o.t) * 1000;
			s.tones.push_back(r);
		}
		// minutes from the stream's first packet; the last one takes
		// what is left over
		const long minutes =
			std::max(1L, std::lround((last - start) / 60));
		auto row = [&](const std::string &label, double from, double to,
			       const std::string &load1) {
			Spread wire, ear, mouth;
			size_t n = 0;
			for (const Tone &r : s.tones) {
				if (r.wire < from || r.wire >= to)
					continue;
				++n;
				wire.add(r.mic_to_wire_ms);
				if (!std::isnan(r.mouth_to_ear_ms)) {
					ear.add(r.wire_to_ear_ms);
					mouth.add(r.mouth_to_ear_ms);
				}
			}
			const double end = std::min(to, last + 0.01);
			const auto packets =
				std::lower_bound(s.times.begin(), s.times.end(),
						 end) -
				std::lower_bound(s.times.begin(), s.times.end(),
						 from);
			std::printf("row %s %s %zu %zu %s %s %s %lld %ld %s\n",
				    s.name.c_str(), label.c_str(), n,
				    ear.v.size(), wire.text().c_str(),
				    ear.text().c_str(), mouth.text().c_str(),
				    static_cast<long long>(packets),
				    s.missing_by(end) - s.missing_by(from),
				    load1.c_str());
			return std::pair{wire.median(), mouth.median()};
		};
		for (long m = 0; m < minutes; m++) {
			const double from = start +
					    60.0 * static_cast<double>(m);
			const double to = m + 1 == minutes ? 1e300 : from + 60;
			// the 1-minute load average at the minute's end
			const double at = std::min(to, last);
			double l = NAN;
			for (const auto &[t, v] : load)
				if (t <= at || std::isnan(l))
					l = v;
			const auto [w, e] = row(std::to_string(m + 1), from, to,
						number(l, "%.2f"));
			if (s.name == "project" && m == 0) {
				p_wire[0] = w;
				p_ear[0] = e;
			}
			if (s.name == "project" && m + 1 == minutes) {
				p_wire[1] = w;
				p_ear[1] = e;
			}
		}
		whole_ear[s.name] = row("all", 0, 1e300, "-").second;
		const auto packets = static_cast<long>(s.times.size());
		const double secs = last - start;
		std::printf(
			"stream %s packets=%ld pps=%.2f missing=%ld "
			"rtp_span_missing=%ld seq_gaps=%llu ts_steps=%llu\n",
			s.name.c_str(), packets,
			secs > 0 ? static_cast<double>(packets - 1) / secs
				 : 0.0,
			s.missing_by(last + 0.01),
			static_cast<long>((s.last_ts - s.first_ts) /
					  s.samples) +
				1 - packets,
			static_cast<unsigned long long>(s.seq_gaps),
			static_cast<unsigned long long>(s.ts_steps));
		// each burst of late packets in the relay: the wire-to-ear
		// delay in the 10 s before it, its highest from the burst
		// until 2 s after, and 6 to 16 s after the burst (no later
		// than the next one)
		for (size_t i = 0; i < bursts.size(); i++) {
			const auto [from, to] = bursts[i];
			if (from < start || from > last)
				continue;
			const double next = i + 1 < bursts.size()
						    ? bursts[i + 1].first
						    : 1e300;
			Spread before, after;
			double peak = NAN, held = NAN;
			for (const Tone &r : s.tones) {
				if (std::isnan(r.wire_to_ear_ms))
					continue;
				if (r.wire >= from - 10 && r.wire < from)
					before.add(r.wire_to_ear_ms);
				if (r.wire >= from && r.wire < to + 2 &&
				    !(r.wire_to_ear_ms <= peak))
					peak = r.wire_to_ear_ms;
				if (r.wire >= to + 6 && r.wire < to + 16 &&
				    r.wire < next)
					after.add(r.wire_to_ear_ms);
			}
			const auto a = std::lower_bound(s.times.begin(),
							s.times.end(), from);
			const auto b = std::lower_bound(s.times.begin(),
							s.times.end(), to + 1);
			for (auto it = a; it != b; ++it) {
				const auto k = it - s.times.begin();
				const double d =
					(s.relay_exit(s.seqs[k], *it) - *it) *
					1000;
				if (!(d <= held))
					held = d;
			}
			std::printf("jitter %s %.1f %s %s %s %s\n",
				    s.name.c_str(), from - start,
				    number(held).c_str(), before.text().c_str(),
				    number(peak).c_str(), after.text().c_str());
		}
		if (every)
			for (const Tone &r : s.tones)
				std::printf("burst %s %.1f %.1f %s %s %s\n",
					    s.name.c_str(), r.wire - start,
					    r.mic_to_wire_ms,
					    number(r.wire_to_ear_ms).c_str(),
					    number(r.mouth_to_ear_ms).c_str(),
					    number(r.relay_ms).c_str());
	}
	std::string ratio = "-";
	if (whole_ear.count("project") && whole_ear.count("reference") &&
	    whole_ear["reference"] > 0)
		ratio = number(whole_ear["project"] / whole_ear["reference"],
			       "%.2f");
	std::printf("last project mic_to_wire_ms start=%s end=%s\n",
		    number(p_wire[0]).c_str(), number(p_wire[1]).c_str());
	std::printf("last project mouth_to_ear_ms start=%s end=%s "
		    "ratio_to_reference=%s\n",
		    number(p_ear[0]).c_str(), number(p_ear[1]).c_str(),
		    ratio.c_str());
	return 0;
}

// The jitter relay: one leg per call between the caller and its callee,
// on 127.0.0.1 only. Each leg has a socket facing the caller (A) and one
// facing the callee (B), for RTP and for RTCP (the next port); the proxy
// gives the callee B's ports as the caller's and the caller A's ports as
// the callee's, and each socket sends to the first address it heard from.
// The caller's RTP goes through a queue: every EVERY_S seconds, for
// BURST_S seconds, each packet is held a random 0 to MAX_MS ms; between
// bursts none is held. A packet never overtakes the one before it (it
// leaves at the later of its own time and its predecessor's), as on one
// path through a queue. Everything else passes at once.
struct Side {
	int fd = -1;
	uint16_t port = 0;
	sockaddr_in peer{};
	bool known = false;
};

struct Held {
	double due;
	std::string data;
};

struct Leg {
	Side rtp_a, rtp_b, rtcp_a, rtcp_b;
	std::deque<Held> queue;
	double last_due = 0;
	// every leg draws the same delays, packet by packet
	std::mt19937 rng;
	uint64_t forwarded = 0, delayed = 0, dropped = 0;
	double max_ms = 0;

	explicit Leg(unsigned seed) : rng(seed)
	{}
};

int bind_local(uint16_t port)
{
	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
	if (fd < 0)
		return -1;
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// An even port and the next one, both free: RTP and RTCP.
bool bind_pair(Side &rtp, Side &rtcp, std::mt19937 &pick)
{
	for (int attempt = 0; attempt < 100; attempt++) {
		const auto port = static_cast<uint16_t>(
			20000 +
			2 * std::uniform_int_distribution<>(0, 19999)(pick));
		rtp.fd = bind_local(port);
		if (rtp.fd < 0)
			continue;
		rtcp.fd = bind_local(port + 1);
		if (rtcp.fd >= 0) {
			rtp.port = port;
			rtcp.port = port + 1;
			return true;
		}
		close(rtp.fd);
	}
	return false;
}

void pass(Side &to, const char *buf, size_t len, uint64_t &dropped)
{
	if (!to.known ||
	    sendto(to.fd, buf, len, 0, reinterpret_cast<sockaddr *>(&to.peer),
		   sizeof to.peer) < 0)
		++dropped;
}

volatile sig_atomic_t relay_stop = 0;

// relay PORTS_FILE BURSTS_FILE SECONDS SEED EVERY_S BURST_S MAX_MS LEGS;
// on SIGTERM or SIGINT it ends early, with its counts.
int relay(int argc, char **argv)
{
	if (argc != 10)
		return 2;
	const double seconds = std::atof(argv[4]);
	const auto seed =
		static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10));
	const double every_s = std::atof(argv[6]);
	const double burst_s = std::atof(argv[7]);
	const double max_ms = std::atof(argv[8]);
	const int count = std::atoi(argv[9]);
	if (seconds <= 0 || every_s <= burst_s || burst_s <= 0 || max_ms < 0 ||
	    count < 1 || count > 8)
		return 2;
	std::mt19937 pick(std::random_device{}());
	std::vector<Leg> legs;
	legs.reserve(static_cast<size_t>(count));
	for (int i = 0; i < count; i++)
		legs.emplace_back(seed);
	{
		std::ofstream f(std::string(argv[2]) + ".new");
		for (Leg &l : legs) {
			if (!bind_pair(l.rtp_a, l.rtcp_a, pick) ||
			    !bind_pair(l.rtp_b, l.rtcp_b, pick)) {
				std::fprintf(stderr, "relay: no free ports\n");
				return 1;
			}
			f << l.rtp_a.port << " " << l.rtp_b.port << "\n";
		}
	}
	if (std::rename((std::string(argv[2]) + ".new").c_str(), argv[2]) != 0)
		return 1;
	FILE *log = std::fopen(argv[3], "w");
	if (!log)
		return 1;
	// the relay stands for the network: on a busy machine it should not
	// add waits of its own to the ones it is told to make (best effort;
	// it sleeps in poll between packets)
	sched_param prio{};
	prio.sched_priority = 10;
	sched_setscheduler(0, SCHED_FIFO, &prio);
	struct sigaction sa {};
	sa.sa_handler = [](int) { relay_stop = 1; };
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGINT, &sa, nullptr);
	const double start = wall_now(), end = start + seconds;
	long logged = 0;
	std::vector<pollfd> fds;
	for (Leg &l : legs)
		for (Side *s : {&l.rtp_a, &l.rtp_b, &l.rtcp_a, &l.rtcp_b})
			fds.push_back({s->fd, POLLIN, 0});
	char buf[2048];
	for (;;) {
		double now = wall_now();
		if (now >= end || relay_stop)
			break;
		// the burst under way, if any: burst k starts k * EVERY_S
		// after the start
		const auto k = static_cast<long>((now - start) / every_s);
		const double k_start = start + static_cast<double>(k) * every_s;
		const bool late = k >= 1 && now < k_start + burst_s;
		if (late && k > logged) {
			std::fprintf(log, "%.6f %.6f\n", k_start,
				     k_start + burst_s);
			std::fflush(log);
			logged = k;
		}
		double wake = std::min(end, late ? k_start + burst_s
						 : k_start + every_s);
		for (const Leg &l : legs)
			if (!l.queue.empty() && l.rtp_b.known)
				wake = std::min(wake, l.queue.front().due);
		const int ms = static_cast<int>(std::clamp(
			std::ceil((wake - now) * 1000), 0.0, 1000.0));
		if (poll(fds.data(), fds.size(), ms) < 0 && errno != EINTR)
			return 1;
		now = wall_now();
		for (Leg &l : legs) {
			for (Side *s :
			     {&l.rtp_a, &l.rtp_b, &l.rtcp_a, &l.rtcp_b}) {
				for (;;) {
					sockaddr_in from{};
					socklen_t flen = sizeof from;
					const ssize_t n = recvfrom(
						s->fd, buf, sizeof buf, 0,
						reinterpret_cast<sockaddr *>(
							&from),
						&flen);
					if (n < 0)
						break;
					if (from.sin_addr.s_addr !=
					    htonl(INADDR_LOOPBACK))
						continue;
					if (!s->known) {
						s->peer = from;
						s->known = true;
					}
					const auto len = static_cast<size_t>(n);
					if (s == &l.rtp_a) {
						const double d =
							late ? std::uniform_real_distribution<>(
								       0,
								       max_ms)(
								       l.rng)
							     : 0;
						const double due =
							std::max(now + d / 1000,
								 l.last_due);
						l.last_due = due;
						if (d > 0)
							++l.delayed;
						l.max_ms = std::max(
							l.max_ms,
							(due - now) * 1000);
						l.queue.push_back(
							{due,
							 std::string(buf,
								     len)});
						// a callee that never sends is
						// not waited for without end
						if (l.queue.size() > 500) {
							l.queue.pop_front();
							++l.dropped;
						}
					}
					else if (s == &l.rtp_b) {
						pass(l.rtp_a, buf, len,
						     l.dropped);
					}
					else if (s == &l.rtcp_a) {
						pass(l.rtcp_b, buf, len,
						     l.dropped);
					}
					else {
						pass(l.rtcp_a, buf, len,
						     l.dropped);
					}
				}
			}
			while (!l.queue.empty() && l.rtp_b.known &&
			       l.queue.front().due <= now) {
				const std::string &d = l.queue.front().data;
				pass(l.rtp_b, d.data(), d.size(), l.dropped);
				++l.forwarded;
				l.queue.pop_front();
			}
		}
	}
	std::fclose(log);
	for (size_t i = 0; i < legs.size(); i++)
		std::printf("relay leg %zu forwarded=%llu delayed=%llu "
			    "dropped=%llu longest_hold_ms=%.1f\n",
			    i,
			    static_cast<unsigned long long>(legs[i].forwarded),
			    static_cast<unsigned long long>(legs[i].delayed),
			    static_cast<unsigned long long>(legs[i].dropped),
			    legs[i].max_ms);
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
	else if (cmd == "relay")
		rc = relay(argc, argv);
	if (rc == 2)
		std::fprintf(
			stderr,
			"usage: %s mic FIFO SECONDS PPM LATE_MS EVERY_S "
			"T0_FILE | ear | report T0_FILE PPM PCAP LOAD_FILE "
			"BURSTS_FILE NAME:PORT:EAR_FILE... | relay "
			"PORTS_FILE BURSTS_FILE SECONDS SEED EVERY_S "
			"BURST_S MAX_MS LEGS\n",
			argv[0]);
	return rc;
}
