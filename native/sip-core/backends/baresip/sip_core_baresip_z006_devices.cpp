// Two synthetic audio devices for cores created without an audio
// configuration: "z006sine" plays a 1 kHz tone into the call, "z006null"
// takes the call's audio and drops it. Each runs one paced thread.
#include "sip_core_baresip_product.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace {

// Provides a sound source and a player that need no audio hardware. Both allocators check the
// parameters and hand over to device_start, which builds one state object and starts its thread;
// that thread calls the library's read or write handler once per packet time. Dropping the last
// reference to the state stops the thread and waits for it, so no handler of that device runs
// afterwards.
constexpr uint32_t kRate = 8000;
constexpr uint32_t kMaxPtime = 100;
// One full sine cycle in eight samples, so 8000 / 8 = 1000 Hz. The peak of 8191 is a quarter of
// full scale.
constexpr int16_t kTone[8] = {0, 5792, 8191, 5792, 0, -5792, -8191, -5792};

struct ausrc *z006_sine_source = nullptr;
struct auplay *z006_null_player = nullptr;

using clock_type = std::chrono::steady_clock;

// One device instance: the library holds it as its ausrc_st or auplay_st.
struct device_state {
	std::atomic<bool> run{true};
	std::thread thread;
	uint32_t ptime = 0;
	bool source = false;
	ausrc_read_h *rh = nullptr;
	auplay_write_h *wh = nullptr;
	void *arg = nullptr;
	size_t position = 0;
};

void device_destructor(void *data)
{
	auto *st = static_cast<device_state *>(data);
	// The thread uses this memory, so it is stopped and joined before anything goes. The library
	// frees raw bytes only, hence the explicit destructor call.
	st->run.store(false);
	if (st->thread.joinable())
		st->thread.join();
	st->~device_state();
}

bool params_ok(uint32_t srate, uint8_t ch, int fmt, uint32_t ptime)
{
	return srate == kRate && ch == 1 && fmt == AUFMT_S16LE && ptime >= 1 &&
	       ptime <= kMaxPtime;
}

uint64_t ms_since(clock_type::time_point origin, clock_type::time_point t)
{
	return static_cast<uint64_t>(
		std::chrono::duration_cast<std::chrono::milliseconds>(t -
								      origin)
			.count());
}

void device_thread(device_state *st)
{
	pthread_setname_np(pthread_self(),
			   st->source ? "z006-sine" : "z006-null");
	// A packet time of 20 ms gives 160 samples.
	const size_t sampc = static_cast<size_t>(st->ptime) * (kRate / 1000);
	std::vector<int16_t> frame(sampc);
	const auto period = std::chrono::milliseconds(st->ptime);
	const auto origin = clock_type::now();
	auto due = origin;
	while (st->run.load()) {
		struct auframe af;
		if (st->source) {
			for (auto &s : frame) {
				s = kTone[st->position];
				st->position = (st->position + 1) % 8;
			}
			auframe_init(&af, AUFMT_S16LE, frame.data(), sampc,
				     kRate, 1);
			// In microseconds and taken from the schedule, not the real wake-up time, so 20 ms
			// packets are stamped 0, 20000, 40000 without jitter.
			af.timestamp = ms_since(origin, due) * 1000u;
			st->rh(&af, st->arg);
		}
		else {
			// The write handler fills the frame with the call's audio, which is then dropped by
			// clearing it here on the next round.
			std::memset(frame.data(), 0,
				    frame.size() * sizeof(int16_t));
			auframe_init(&af, AUFMT_S16LE, frame.data(), sampc,
				     kRate, 1);
			af.timestamp = ms_since(origin, due) * 1000u;
			st->wh(&af, st->arg);
		}
		due += period;
		const auto now = clock_type::now();
		// More than one period behind, the missed packets are given up. Without this the loop
		// would send them in a burst to catch up.
		if (now > due + period)
			due = now; // too late: restart the schedule
		else
			std::this_thread::sleep_until(due);
	}
}

template <typename State>
int device_start(State **stp, uint32_t ptime, bool source, void *handler,
		 void *arg)
{
	void *mem = mem_zalloc(sizeof(device_state), device_destructor);
	if (mem == nullptr)
		return ENOMEM;
	// mem_zalloc only gives zeroed bytes; the atomic and the thread member need real construction.
	auto *st = new (mem) device_state();
	st->ptime = ptime;
	st->source = source;
	st->arg = arg;
	if (source)
		st->rh = reinterpret_cast<ausrc_read_h *>(handler);
	else
		st->wh = reinterpret_cast<auplay_write_h *>(handler);
	try {
		// Started last, because the thread reads the fields set above. If it cannot start,
		// mem_deref runs the destructor, which finds nothing to join.
		st->thread = std::thread(device_thread, st);
	} catch (...) {
		mem_deref(mem);
		return ENOMEM;
	}
	*stp = reinterpret_cast<State *>(st);
	return 0;
}

int sine_alloc(struct ausrc_st **stp, const struct ausrc *,
	       struct ausrc_prm *prm, const char *device, ausrc_read_h *rh,
	       ausrc_error_h *, void *arg)
{
	if (stp == nullptr || prm == nullptr || rh == nullptr ||
	    !params_ok(prm->srate, prm->ch, prm->fmt, prm->ptime))
		return EINVAL;
	if (device != nullptr && std::strcmp(device, "") != 0 &&
	    std::strcmp(device, "1000") != 0)
		return EINVAL;
	return device_start(stp, prm->ptime, true, reinterpret_cast<void *>(rh),
			    arg);
}

int null_alloc(struct auplay_st **stp, const struct auplay *,
	       struct auplay_prm *prm, const char *device, auplay_write_h *wh,
	       void *arg)
{
	if (stp == nullptr || prm == nullptr || wh == nullptr ||
	    !params_ok(prm->srate, prm->ch, prm->fmt, prm->ptime))
		return EINVAL;
	if (device != nullptr && std::strcmp(device, "") != 0 &&
	    std::strcmp(device, "discard") != 0)
		return EINVAL;
	return device_start(stp, prm->ptime, false,
			    reinterpret_cast<void *>(wh), arg);
}

} // namespace

int z006_devices_register()
{
	// If the player fails after the source was registered, the source stays;
	// z006_devices_registered then still answers true and z006_devices_release removes it.
	int err = ausrc_register(&z006_sine_source, baresip_ausrcl(),
				 "z006sine", sine_alloc);
	if (err == 0)
		err = auplay_register(&z006_null_player, baresip_auplayl(),
				      "z006null", null_alloc);
	return err;
}

void z006_devices_release()
{
	// mem_deref returns null, which also resets the pointer, so a second release does nothing.
	z006_null_player =
		static_cast<struct auplay *>(mem_deref(z006_null_player));
	z006_sine_source =
		static_cast<struct ausrc *>(mem_deref(z006_sine_source));
}

bool z006_devices_registered()
{
	return z006_sine_source != nullptr || z006_null_player != nullptr;
}
