// Receive-path cost per 20 ms frame (RTP packet in, decoded samples out
// of the receive buffer) and the WAV source thread's pacing jitter.
//
//   zt_baresip_bench --benchmark_filter=ReceivePath
//   ZT_PACING_SECONDS=60 zt_baresip_bench --benchmark_filter=SourcePacing
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core.h"

// The modules are linked in, not loaded by name, so each benchmark calls init and close itself.
extern "C" const struct mod_export exports_g711;
extern "C" const struct mod_export exports_aufile;

namespace {

// Adapts the RTP receiver's callback to the audio receiver, which arrives as arg from
// rtprecv_alloc.
void rtp_to_audio(const rtp_header *hdr, rtpext *extv, size_t extc, mbuf *mb,
		  unsigned lostc, bool *ignore, void *arg)
{
	aurecv_receive(static_cast<audio_recv *>(arg), hdr, extv, extc, mb,
		       lostc, ignore);
}

// A player that does not run on its own: the benchmark pulls each frame.
struct PullPlayer {
	auplay_write_h *wh = nullptr;
	void *arg = nullptr;
};
// Filled in by pull_alloc when a receiver starts its player; a later start overwrites it.
PullPlayer pull;

struct auplay_st_dummy {
	int unused;
};

// Starts no thread, only keeps the write handler and its argument. The zeroed block exists so that
// the owner has an object to release with mem_deref.
int pull_alloc(auplay_st **stp, const auplay *, auplay_prm *, const char *,
	       auplay_write_h *wh, void *arg)
{
	pull.wh = wh;
	pull.arg = arg;
	*stp = reinterpret_cast<auplay_st *>(
		mem_zalloc(sizeof(auplay_st_dummy), nullptr));
	return *stp ? 0 : ENOMEM;
}

// Each iteration puts one packet in and takes one 20 ms frame out, so input and output stay in
// step.
void BM_ReceivePathPerFrame(benchmark::State &state, const char *codec)
{
	// Registers the codecs, so it has to come before the lookup.
	exports_g711.init();
	const aucodec *ac = aucodec_find(baresip_aucodecl(), codec, 8000, 1);
	config_audio acfg{};
	acfg.buffer = {20, 160};
	acfg.dec_fmt = acfg.play_fmt = AUFMT_S16LE;
	audio_recv *ar = nullptr;
	rtp_receiver *rx = nullptr;
	const range del{2, 10};
	// ar must exist before rtprecv_alloc, which takes it as the callback's argument. The chain
	// stops at the first failure.
	if (!ac || aurecv_alloc(&ar, &acfg, 5760, 20) ||
	    aurecv_decoder_set(
		    ar, ac, static_cast<int>(std::strtol(ac->pt, nullptr, 10)),
		    nullptr) ||
	    rtprecv_alloc(&rx, "audio", JBUF_FIXED, &del, rtp_to_audio, nullptr,
			  ar)) {
		state.SkipWithError("setup failed");
		return;
	}

	// the player pulls one frame after each packet
	list playl{};
	auplay *player = nullptr;
	if (auplay_register(&player, &playl, "pull", pull_alloc) ||
	    aurecv_start_player(ar, &playl)) {
		state.SkipWithError("player failed");
		return;
	}
	// 20 ms at 8000 Hz is 160 samples, and G.711 uses one byte for each, hence the same size for
	// the payload.
	std::vector<int16_t> out(160);
	uint8_t payload[160];
	// Gives 160 different byte values (0x55, 0x54, 0x57 and so on), so decoding is not measured on
	// one repeated code.
	for (size_t i = 0; i < sizeof(payload); i++)
		payload[i] = ac->ench ? static_cast<uint8_t>(0x55 ^ i) : 0;

	rtp_header hdr{};
	hdr.ver = 2;
	hdr.pt = static_cast<uint8_t>(std::strtol(ac->pt, nullptr, 10));
	hdr.ssrc = 0x1234;
	// Wraps from 65535 to 0 in a long run, as RTP sequence numbers do.
	uint16_t seq = 0;
	uint32_t ts = 0;

	for (auto _ : state) {
		mbuf *mb = mbuf_alloc(12 + sizeof(payload));
		mbuf_write_mem(mb, payload, sizeof(payload));
		// Writing left the position at the end, while the decoder reads from it. The buffer holds
		// the payload alone, since the header is passed separately.
		mb->pos = 0;
		hdr.seq = seq++;
		hdr.ts = ts;
		ts += 160;
		rtp_header h = hdr;
		rtprecv_decode(rx, nullptr, &h, mb);
		mem_deref(mb);

		auframe af;
		auframe_init(&af, AUFMT_S16LE, out.data(), out.size(), 8000, 1);
		// Runs the receiver's write handler on this thread, so its cost falls inside the measured
		// iteration.
		pull.wh(&af, pull.arg);
		benchmark::DoNotOptimize(out.data());
	}
	state.SetItemsProcessed(state.iterations());
	// Set against the iteration count, this shows whether the packets were really decoded.
	state.counters["frames_decoded"] = [&] {
		aurecv_stat st{};
		aurecv_stats(ar, &st);
		return static_cast<double>(st.n_frames);
	}();

	// The RTP receiver goes first because it holds ar as its callback argument; the codec module
	// closes last because ar uses its codec.
	mem_deref(rx);
	mem_deref(ar);
	mem_deref(player);
	exports_g711.close();
}
BENCHMARK_CAPTURE(BM_ReceivePathPerFrame, PCMU, "PCMU");
BENCHMARK_CAPTURE(BM_ReceivePathPerFrame, PCMA, "PCMA");

// Pacing of the WAV source's thread: when each 20 ms frame is handed
// over, compared with the ideal schedule.
struct Pacing {
	std::mutex mtx;
	std::vector<int64_t> at_us;
	bool eof = false;
};

int64_t now_us()
{
	timespec t{};
	clock_gettime(CLOCK_MONOTONIC, &t);
	return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

void pacing_read(auframe *, void *arg)
{
	auto *p = static_cast<Pacing *>(arg);
	std::lock_guard<std::mutex> g(p->mtx);
	p->at_us.push_back(now_us());
}

// Treats any report from the source, the end of the file included, as the end of the run; the
// error code is not looked at.
void pacing_err(int, const char *, void *arg)
{
	auto *p = static_cast<Pacing *>(arg);
	std::lock_guard<std::mutex> g(p->mtx);
	p->eof = true;
}

// Writes a WAV file, lets the source play it in real time and then evaluates the hand-over times.
// 60 seconds should give about 3000 frames.
void BM_SourcePacing(benchmark::State &state)
{
	// benchmarks run one at a time on the main thread; nothing sets the
	// environment meanwhile
	const char *env =
		getenv("ZT_PACING_SECONDS"); // NOLINT(concurrency-mt-unsafe)
	const unsigned seconds =
		env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10))
		    : 60;
	const std::string path = "/tmp/zt-pacing-" + std::to_string(getpid()) +
				 ".wav";

	{
		aufile *af = nullptr;
		aufile_prm prm{8000, 1, AUFMT_S16LE};
		if (aufile_open(&af, &prm, path.c_str(), AUFILE_WRITE)) {
			state.SkipWithError("cannot write WAV");
			return;
		}
		// One second of a constant value; the content has no effect because pacing_read ignores
		// the frame.
		std::vector<int16_t> sec(8000, 1000);
		for (unsigned i = 0; i < seconds; i++)
			aufile_write(af,
				     reinterpret_cast<uint8_t *>(sec.data()),
				     sec.size() * 2);
		// Closes the file, which must be complete before the source opens it.
		mem_deref(af);
	}

	exports_aufile.init();
	for (auto _ : state) {
		Pacing p;
		ausrc_st *st = nullptr;
		ausrc_prm prm{8000, 1, 20, AUFMT_S16LE, 0};
		if (ausrc_alloc(&st, baresip_ausrcl(), "aufile", &prm,
				path.c_str(), pacing_read, pacing_err, &p)) {
			state.SkipWithError("source failed");
			break;
		}
		for (;;) {
			// Sleeps without the lock so the source can keep appending. The 100 ms step delays
			// only noticing the end, not the recorded times.
			usleep(100000);
			std::lock_guard<std::mutex> g(p.mtx);
			if (p.eof)
				break;
		}
		// Releasing the source ends its callbacks, so at_us can be read without the lock and p can
		// go out of scope.
		mem_deref(st);

		// deviation of each hand-over from start + n * 20 ms
		std::vector<double> dev;
		// The first frame sets the schedule, so its own deviation is 0. If frame 3 comes 60400 us
		// later, its deviation is 0.4 ms.
		const int64_t t0 = p.at_us.front();
		for (size_t n = 0; n < p.at_us.size(); n++)
			dev.push_back(std::fabs(double(p.at_us[n] - t0 -
						       int64_t(n) * 20000)) /
				      1000.0);
		// Sorts a copy because the drift below needs dev in time order.
		std::vector<double> sorted = dev;
		std::sort(sorted.begin(), sorted.end());
		double sum = 0;
		for (double d : dev)
			sum += d;
		state.counters["frames"] = double(dev.size());
		state.counters["jitter_mean_ms"] = sum / dev.size();
		state.counters["jitter_p99_ms"] =
			sorted[sorted.size() * 99 / 100];
		state.counters["jitter_max_ms"] = sorted.back();
		// drift: where the last frame came against where it was due
		state.counters["drift_ms"] = dev.back();
	}
	exports_aufile.close();
	(void)std::remove(path.c_str());
}
// One iteration already plays the whole file. Real time is reported because this thread mostly
// sleeps and its CPU time would say little.
BENCHMARK(BM_SourcePacing)
	->Iterations(1)
	->Unit(benchmark::kSecond)
	->UseRealTime();

} // namespace

BENCHMARK_MAIN();
