// Test harness for the runtime: a C frame sink that records every frame,
// a core factory that builds the real core over the scripted fake
// backend, and a fixture that creates and destroys one runtime.
#pragma once

#include <atomic>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "call_set_codec.h"
#include "fake_backend.hpp"
#include "product_fakes.hpp"
#include "runtime_bridge.h"
#include "runtime_bridge_private.h"

namespace zt::test {

struct Frame {
	std::vector<uint8_t> bytes;

	std::string magic() const
	{
		return std::string(bytes.begin(), bytes.begin() + 4);
	}
	uint16_t u16(uint32_t at) const
	{
		return static_cast<uint16_t>(bytes.at(at) | bytes.at(at + 1)
								    << 8);
	}
	uint32_t u32(uint32_t at) const
	{
		uint32_t v = 0;
		for (int i = 3; i >= 0; --i)
			v = v << 8 | bytes.at(at + i);
		return v;
	}
	int32_t i32(uint32_t at) const
	{
		return static_cast<int32_t>(u32(at));
	}
	uint64_t u64(uint32_t at) const
	{
		return static_cast<uint64_t>(u32(at + 4)) << 32 | u32(at);
	}
	bool zero(uint32_t from, uint32_t to) const; // [from, to)

	// Header fields shared by the runtime, call and caller-id frames.
	uint16_t kind() const
	{
		return u16(6);
	}
	uint64_t request_id() const
	{
		return u64(8);
	}
	uint32_t operation() const
	{
		return u32(16);
	}
	int32_t result() const
	{
		return i32(20);
	}
	// Call-set frames.
	zintaro_call_set_frame_v2 call_set() const;
};

std::string describe(const Frame &f);

// The frame callback: records frames; `on_frame` (when set) runs on the
// worker inside the callback and decides whether the frame is accepted.
class FrameSink {
      public:
	static bool callback(const uint8_t *frame, uint32_t size,
			     void *context);

	std::function<bool(const Frame &)> on_frame;

	std::vector<Frame> frames();
	size_t count();
	// Frames recorded from index `from` on.
	std::vector<Frame> since(size_t from);
	// Waits (bounded) until pred holds over the recorded frames.
	bool wait(const std::function<bool(const std::vector<Frame> &)> &pred,
		  unsigned max_ms = 5000);
	// Waits for the response (kind 1) with this request id; returns the
	// frames recorded from `from` up to and including it.
	std::vector<Frame> wait_response(uint64_t request_id, size_t from = 0,
					 const std::string &magic = "");

      private:
	std::mutex m_;
	std::condition_variable cv_;
	std::vector<Frame> frames_;
};

// Errors the worker's platform calls return instead of running: libre's
// start, the queue's creation and the next post (each 0 = run the real
// one; a post error applies once); and results with which the core's
// snapshots fail after filling their output as usual. The test binary
// links these calls through wrappers that read them.
struct PlatformFaults {
	std::atomic<int> libre_init{0};
	std::atomic<int> mqueue_alloc{0};
	std::atomic<int> next_post{0};
	std::atomic<int> posts{0}; // posts handed to the real queue
	std::atomic<int> snapshot{0};
	std::atomic<int> call_snapshot{0};
};
PlatformFaults &platform_faults();

// Builds the real core over the fake backend, on the worker.
struct TestFactory {
	FakeBackend backend;
	sip_core_t *core = nullptr;
	zintaro_runtime_owner_event_h owner_event = nullptr;
	void *owner_argument = nullptr;
	sip_core_result_t fail_with = 0;
	int calls = 0;

	static sip_core_result_t create(
		void *context, zintaro_runtime_owner_event_h owner_event,
		void *owner_argument, sip_core_t **out_core);
};

// A gate the worker can be held at.
class Gate {
      public:
	void wait(); // blocks until opened; marks arrival
	bool arrived(unsigned max_ms = 5000);
	void open();

      private:
	std::mutex m_;
	std::condition_variable cv_;
	bool open_ = false;
	bool arrived_ = false;
};

class RuntimeTest : public ::testing::Test {
      public:
	FrameSink sink;
	TestFactory factory;
	uint64_t handle = 0;
	uint64_t next_request = 1;

	void SetUp() override;
	void TearDown() override;

	uint64_t create();
	uint64_t id()
	{
		return next_request++;
	}

	// Runs fn on the worker (through the keepalive notice) and waits for it.
	void on_worker(const std::function<void()> &fn);
	// Calls the runtime's owner-event hook on the worker.
	void notify_owner();

	sip_core_t *core()
	{
		return factory.core;
	}
	// The core generation last reported in a runtime frame (never read
	// from the core itself: the worker owns it).
	uint64_t generation();

	// Account, start and the backend's report of success; returns the
	// running generation. Frames are consumed.
	uint64_t start_running();
	// A new incoming call reported by the backend; returns its call id.
	uint64_t incoming_call(const char *number = "+48123456789");

	sip_core_result_t set_account(uint64_t request_id);
};

} // namespace zt::test
