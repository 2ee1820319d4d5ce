// Linked into the thread-sanitized builds of the whole-call tests: while
// each test runs its calls, Java-like threads copy the transfer,
// consultation and waiting snapshots and ask the system-hold state, as the
// application's threads do through the runtime. The sanitizer fails the
// run on any unguarded access; the readers fail it on a copy that is not
// one publication whole.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "le_bytes.hpp"
#include "sip_core_baresip_api.h"

namespace {

constexpr int kReaders = 3;

using zt::test::le32;
using zt::test::le64;

using Snapshot = std::array<uint8_t, 256>;

// A text field of a snapshot: its length within `max`, printable bytes,
// zeros after it up to `end`.
bool text_ok(const Snapshot &s, size_t length_at, size_t at, size_t max,
	     size_t end)
{
	const uint32_t n = le32(&s[length_at]);
	if (n > max)
		return false;
	for (size_t i = at; i < at + n; ++i)
		if (s[i] < 0x20 || s[i] > 0x7E)
			return false;
	for (size_t i = at + n; i < end; ++i)
		if (s[i] != 0)
			return false;
	return true;
}

// One reader's view of one snapshot kind: a copy is whole when its header
// is right, it is unpublished (header and zeros) or its fields are in
// range, its revision never goes back, and a revision seen before comes
// with the same bytes.
struct Stream {
	const char *name;
	uint32_t magic;
	void (*copy)(uint8_t *);
	bool (*fields_ok)(const Snapshot &);
	Snapshot last{};
	uint64_t revision = 0;

	std::string check()
	{
		Snapshot s;
		copy(s.data());
		if (le32(&s[0]) != magic || (s[4] | s[5] << 8) != 1 ||
		    (s[6] | s[7] << 8) != 256)
			return std::string(name) + " header";
		const uint64_t r = le64(&s[24]);
		if (r == 0) {
			for (size_t i = 8; i < s.size(); ++i)
				if (s[i] != 0)
					return std::string(name) +
					       " unpublished yet filled";
			return "";
		}
		if (!fields_ok(s))
			return std::string(name) + " fields out of range";
		if (r < revision)
			return std::string(name) + " revision went back";
		if (r == revision && s != last)
			return std::string(name) +
			       " one revision with two contents";
		revision = r;
		last = s;
		return "";
	}
};

bool transfer_fields(const Snapshot &s)
{
	const uint32_t direction = le32(&s[8]), phase = le32(&s[12]);
	return (direction == 1 || direction == 2) && phase >= 1 && phase <= 5 &&
	       le64(&s[32]) != 0 && text_ok(s, 56, 64, 64, 128) &&
	       text_ok(s, 60, 128, 128, 256);
}

bool consult_fields(const Snapshot &s)
{
	const uint32_t phase = le32(&s[8]);
	bool tail_zero = true;
	for (size_t i = 136; i < s.size(); ++i)
		tail_zero = tail_zero && s[i] == 0;
	return phase >= 1 && phase <= 15 && le32(&s[20]) < 0x80 &&
	       text_ok(s, 60, 64, 64, 128) && tail_zero;
}

// The waiting snapshot has no revision: zero, or a publication with its
// fixed word and a state, account and token in range.
std::string waiting_check()
{
	std::array<uint8_t, 768> s;
	sip_core_baresip_waiting_snapshot(s.data());
	if (s == std::array<uint8_t, 768>{})
		return "";
	const uint32_t account = le32(&s[16]), state = le32(&s[20]);
	if (le64(&s[8]) == 0 || account < 1 || account > 10 || state < 1 ||
	    state > 3 || le32(&s[196]) != 3)
		return "waiting snapshot not whole";
	return "";
}

class SnapshotReadersAlongside : public ::testing::Environment {
      public:
	void SetUp() override
	{
		for (int r = 0; r < kReaders; ++r)
			threads_.emplace_back([this] { read(); });
	}
	void TearDown() override
	{
		stop_.store(true);
		for (std::thread &t : threads_)
			t.join();
		threads_.clear();
		std::lock_guard<std::mutex> g(lock_);
		EXPECT_TRUE(first_fault_.empty()) << first_fault_;
	}

      private:
	void read()
	{
		Stream streams[] = {
			{"BTR1", 0x31525442, sip_core_baresip_blind_snapshot,
			 transfer_fields},
			{"CTR1", 0x31525443, sip_core_baresip_consult_snapshot,
			 consult_fields},
		};
		while (!stop_.load()) {
			std::string fault;
			for (Stream &s : streams)
				if (fault.empty())
					fault = s.check();
			if (fault.empty())
				fault = waiting_check();
			// The state of the pair the transfer snapshot names.
			const int state = sip_core_baresip_system_hold_state(
				le64(&streams[0].last[40]),
				le64(&streams[0].last[48]));
			if (fault.empty() && (state < -3 || state > 3))
				fault = "system-hold state " +
					std::to_string(state);
			if (!fault.empty()) {
				std::lock_guard<std::mutex> g(lock_);
				if (first_fault_.empty())
					first_fault_ = fault;
			}
			// Often enough to meet every publication of a call,
			// seldom enough to leave the calls their real time.
			std::this_thread::sleep_for(
				std::chrono::microseconds(200));
		}
	}

	std::atomic<bool> stop_{false};
	std::vector<std::thread> threads_;
	std::mutex lock_;
	std::string first_fault_;
};

const ::testing::Environment *const alongside =
	::testing::AddGlobalTestEnvironment(new SnapshotReadersAlongside);

} // namespace
