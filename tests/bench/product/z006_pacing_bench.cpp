// Pacing of the synthetic tone source: how late each 20 ms frame reaches
// its reader against the source's own schedule, over 60 s (or the seconds
// given as the first argument). Prints one summary line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <re.h>
#include <baresip.h>

#include "sip_core_baresip_product.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

struct Record {
	std::mutex lock;
	clock_type::time_point first{};
	bool started = false;
	std::vector<double> late_ms;
	uint64_t last_stamp = 0;
	size_t restarts = 0;
};

void on_read(struct auframe *af, void *arg)
{
	auto *r = static_cast<Record *>(arg);
	const auto now = clock_type::now();
	std::lock_guard<std::mutex> g(r->lock);
	if (!r->started) {
		r->started = true;
		r->first = now;
		return;
	}
	if (af->timestamp != r->last_stamp + 20000)
		r->restarts++;
	r->last_stamp = af->timestamp;
	const double since =
		std::chrono::duration<double, std::milli>(now - r->first)
			.count();
	r->late_ms.push_back(since -
			     static_cast<double>(af->timestamp) / 1000.0);
}

} // namespace

int main(int argc, char **argv)
{
	const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
	if (libre_init() != 0)
		return 1;
	const std::string conf = "module g711.so\naudio_source z006sine,1000\n";
	void *ctx = real_api.context;
	if (real_api.conf_configure_buf(
		    ctx, reinterpret_cast<const uint8_t *>(conf.data()),
		    conf.size()) != 0 ||
	    real_api.baresip_init(ctx, real_api.conf_config(ctx)) != 0)
		return 1;

	Record rec;
	struct ausrc_prm prm {};
	prm.srate = 8000;
	prm.ch = 1;
	prm.ptime = 20;
	prm.fmt = AUFMT_S16LE;
	struct ausrc_st *st = nullptr;
	if (ausrc_alloc(&st, baresip_ausrcl(), "z006sine", &prm, "1000",
			on_read, nullptr, &rec) != 0)
		return 1;
	std::this_thread::sleep_for(std::chrono::seconds(seconds));
	mem_deref(st);

	std::vector<double> late = rec.late_ms;
	std::sort(late.begin(), late.end());
	auto pct = [&](double p) {
		return late.empty() ? 0.0
				    : late[std::min(late.size() - 1,
						    static_cast<size_t>(
							    p * late.size()))];
	};
	double sum = 0;
	for (double v : late)
		sum += v;
	std::printf("z006sine pacing over %d s: frames=%zu restarts=%zu "
		    "late_ms mean=%.3f p50=%.3f p99=%.3f max=%.3f\n",
		    seconds, late.size(), rec.restarts,
		    late.empty() ? 0.0 : sum / late.size(), pct(0.5), pct(0.99),
		    late.empty() ? 0.0 : late.back());

	real_api.conf_close(ctx);
	real_api.baresip_close(ctx);
	libre_close();
	return 0;
}
