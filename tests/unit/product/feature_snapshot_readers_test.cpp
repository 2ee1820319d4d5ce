// Java's threads read what the transfer, consultation, waiting and
// system-hold features publish while the SIP thread publishes it, and call
// the entry points at the same time; the audio threads send meanwhile.
// Every copy must be one publication whole: its header right, its revision
// naming the publication whose fields it carries. Built with the thread
// sanitizer, which also fails the run on any unguarded access or
// lock-order inversion between the threads.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <re.h>
#include <zintaro/sip_core.h>

#include "feature_fixture.hpp"
#include "re_loop.hpp"
#include "le_bytes.hpp"
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"
#include "sip_core_internal.h"

namespace {

constexpr int kReaders = 4;
// Publications each storm makes at least, and reads the readers make in
// all while it runs.
constexpr size_t kStormSteps = 3000;
constexpr long kMinReads = 2000;

using Snapshot = std::array<uint8_t, 256>;

using zt::test::le32;
using zt::test::le64;
uint16_t u16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Faults found on the reader threads, for the main thread's assertions.
class Faults {
      public:
	void add(const std::string &what)
	{
		std::lock_guard<std::mutex> g(lock_);
		if (first_.empty())
			first_ = what;
		++count_;
	}
	long count() const
	{
		std::lock_guard<std::mutex> g(lock_);
		return count_;
	}
	std::string first() const
	{
		std::lock_guard<std::mutex> g(lock_);
		return first_;
	}

      private:
	mutable std::mutex lock_;
	std::string first_;
	long count_ = 0;
};

// kReaders threads running `round(reader)` until stopped; the SIP thread
// (the test's own) publishes meanwhile.
class Readers {
      public:
	template <class Round>
	explicit Readers(Round round)
	{
		for (int r = 0; r < kReaders; ++r)
			threads_.emplace_back([this, r, round]() mutable {
				while (!stop_.load(std::memory_order_acquire)) {
					round(r);
					reads_.fetch_add(1);
				}
			});
	}
	~Readers()
	{
		join();
	}
	long reads() const
	{
		return reads_.load();
	}
	void join()
	{
		stop_.store(true, std::memory_order_release);
		for (std::thread &t : threads_)
			if (t.joinable())
				t.join();
	}

	// Runs `publish(i)` on this thread for i = 0, 1, ... until the storm
	// has had its steps and the readers their reads; then stops them.
	template <class Publish>
	void storm(Publish publish)
	{
		for (size_t i = 0; i < kStormSteps || reads() < kMinReads; ++i)
			publish(i);
		join();
	}

      private:
	std::atomic<bool> stop_{false};
	std::atomic<long> reads_{0};
	std::vector<std::thread> threads_;
};

std::string digits(size_t n, size_t seed)
{
	std::string s;
	for (size_t i = 0; i < n; ++i)
		s.push_back(static_cast<char>('0' + (seed + i) % 10));
	return s;
}

// Header of a copy: magic, version 1, 256 bytes; an unpublished copy is
// the header and zeros.
bool header_ok(const Snapshot &s, uint32_t magic, std::string *why)
{
	if (le32(&s[0]) != magic || u16(&s[4]) != 1 || u16(&s[6]) != 256) {
		*why = "header";
		return false;
	}
	return true;
}
bool header_only(const Snapshot &s)
{
	for (size_t i = 8; i < s.size(); ++i)
		if (s[i] != 0)
			return false;
	return true;
}

// A copy taken during a storm of publications: whole when, apart from its
// revision, it is byte for byte the publication its revision names. The
// storm repeats `expected` (recorded by a first pass on one thread)
// starting after revision `base`, the revision of its last entry.
void check_storm_copy(const Snapshot &s, uint32_t magic,
		      const std::vector<Snapshot> &expected, uint64_t base,
		      uint64_t *last_revision, Faults &faults)
{
	std::string why;
	if (!header_ok(s, magic, &why)) {
		faults.add(why);
		return;
	}
	const uint64_t revision = le64(&s[24]);
	if (revision < base || revision < *last_revision) {
		faults.add("revision went back: " + std::to_string(revision));
		return;
	}
	*last_revision = revision;
	const size_t k = (revision - base + expected.size() - 1) %
			 expected.size();
	const Snapshot &want = expected[k];
	if (std::memcmp(s.data(), want.data(), 24) != 0 ||
	    std::memcmp(s.data() + 32, want.data() + 32, 256 - 32) != 0)
		faults.add("revision " + std::to_string(revision) +
			   " carries another publication's fields");
}

Snapshot btr1()
{
	Snapshot s;
	sip_core_baresip_blind_snapshot(s.data());
	return s;
}
Snapshot ctr1()
{
	Snapshot s;
	sip_core_baresip_consult_snapshot(s.data());
	return s;
}

const uint8_t *bytes(const std::string &s)
{
	return reinterpret_cast<const uint8_t *>(s.data());
}

class SnapshotReaders : public zt::test::FeatureTest {
      protected:
	sip_core_t core{};

	// Runs `step(k)` for k = 0..steps-1 on this thread, recording the
	// snapshot after each; every step must publish exactly once. The
	// revision counter is the process's: the wipe between tests empties
	// the snapshot (revision 0 in the copy) but the next publication
	// carries on from the last one of any earlier test, so the count
	// starts at the first step.
	template <class Step, class Copy>
	std::vector<Snapshot> record(size_t steps, Step step, Copy copy)
	{
		std::vector<Snapshot> out;
		uint64_t revision = le64(&copy()[24]);
		for (size_t k = 0; k < steps; ++k) {
			step(k);
			out.push_back(copy());
			const uint64_t now = le64(&out.back()[24]);
			if (k == 0)
				EXPECT_LT(revision, now);
			else
				EXPECT_EQ(revision + 1, now) << k;
			revision = now;
		}
		return out;
	}

	// Records the cycle of `steps` steps, then repeats it on this thread
	// while the readers check every copy they take and hand it to
	// `java(copy, reader, faults)`, which calls the entry points as the
	// application would with what it read.
	template <class Step, class Copy, class Java>
	void storm(size_t steps, Step step, Copy copy, uint32_t magic,
		   Java java)
	{
		const std::vector<Snapshot> expected =
			record(steps, step, copy);
		const uint64_t base = le64(&expected.back()[24]);
		Faults faults;
		std::vector<uint64_t> last(kReaders, 0);
		Readers readers([&](int r) {
			const Snapshot s = copy();
			check_storm_copy(s, magic, expected, base, &last[r],
					 faults);
			java(s, r, faults);
		});
		readers.storm([&](size_t i) { step(i % steps); });
		EXPECT_EQ(0, faults.count()) << faults.first();
	}
};

// The transfer's publications in every direction and phase, with the
// cancel flags, target and referrer texts of many lengths, and the stop's
// rewrite of a running transfer to 4/487.
void blind_step(size_t k)
{
	if (k % 4 == 3) {
		blind_stop(); // the previous step published phase 2
		return;
	}
	blind = blind_record_t{};
	blind.direction = 1 + (k / 4) % 2;
	blind.id = 1000 + k;
	blind.generation = 3 + k;
	blind.call_id = 90 + k;
	const std::string user = digits(1 + k % 15, k);
	const std::string by(k * 7 % 128, static_cast<char>('a' + k % 26));
	std::snprintf(blind.target_user, sizeof(blind.target_user), "%s",
		      user.c_str());
	std::snprintf(blind.by, sizeof(blind.by), "%s", by.c_str());
	if (k % 3 == 0)
		std::snprintf(blind.cancel_token, sizeof(blind.cancel_token),
			      "%s", "0123456789abcdef0123456789abcdef");
	blind.cancel_pending = k % 5 == 0;
	blind.cancel_failed = k % 7 == 0;
	blind.replacement_incoming = k % 2 == 0;
	const uint32_t phases[] = {1, 3 + static_cast<uint32_t>(k / 4 % 3), 2};
	blind_publish(phases[k % 4], static_cast<uint32_t>(100 + 7 * k % 600));
}

TEST_F(SnapshotReaders, TransferCopiesAreWholeWhileJavaStartsAndCancels)
{
	storm(48, blind_step, btr1, 0x31525442,
	      [](const Snapshot &s, int, Faults &faults) {
		      // Cancel what was read, or start another transfer.
		      const int cancel = sip_core_baresip_blind_cancel(
			      le64(&s[40]), le64(&s[48]), le64(&s[32]));
		      const int start = sip_core_baresip_blind_start(
			      le64(&s[40]) | 1, 5, bytes("+48123"), 6);
		      if ((cancel != 0 && cancel != -3) ||
			  (start != 0 && start != -12))
			      faults.add("entry point answered " +
					 std::to_string(cancel) + "/" +
					 std::to_string(start));
	      });
}

// The consultation's publications in all fifteen phases with varied
// outcome, reason, code, held flag, target and instance id, and its
// reset's 12/2/3/487 of an active consultation.
void consult_step(size_t k)
{
	if (k % 5 == 4) {
		consult_reset(); // the previous step published phase 1..10
		return;
	}
	consult = consult_record_t{};
	consult.id = 500 + k;
	consult.generation = 7 + k;
	consult.call_id = 11 + k;
	consult.target_instance = 0x1000000 + 13 * k;
	consult.held = k % 2 == 1;
	const std::string user = k % 6 == 0 ? "" : digits(1 + k % 15, k);
	std::snprintf(consult.target_user, sizeof(consult.target_user), "%s",
		      user.c_str());
	// Phases 1..10 before each reset step, any phase otherwise.
	const unsigned phase = k % 5 == 3 ? 1 + k % 10 : 1 + k % 15;
	consult_publish(phase, static_cast<unsigned>(k % 4),
			static_cast<unsigned>(k % 16),
			static_cast<unsigned>(100 + 11 * k % 600));
}

TEST_F(SnapshotReaders, ConsultationCopiesAreWholeWhileJavaCommands)
{
	storm(60, consult_step, ctr1, 0x31525443,
	      [](const Snapshot &s, int r, Faults &faults) {
		      const uint64_t g = le64(&s[40]), c = le64(&s[48]),
				     id = le64(&s[32]);
		      const int results[] = {
			      sip_core_baresip_consult_action(g, c, id,
							      1 + r % 4),
			      sip_core_baresip_consult_dial(g, c, id,
							    bytes("201"), 3),
			      sip_core_baresip_consult_start(g, c, nullptr, 0),
			      sip_core_baresip_blind_start(g, c, bytes("202"),
							   3),
		      };
		      for (int v : results)
			      if (v != 0 && v != -3 && v != -12)
				      faults.add("entry point answered " +
						 std::to_string(v));
	      });
}

// The waiting snapshot's publication writes the 768 bytes whole under the
// lock the reader takes.
TEST_F(SnapshotReaders, WaitingPublicationIsCopiedWhole)
{
	const size_t steps = 32;
	std::vector<std::array<uint8_t, 768>> expected(steps);
	auto identity = [](size_t k) {
		sip_core_incoming_identity_t id{};
		id.present = 1;
		id.privacy = k % 3;
		id.ddi_number = static_cast<uint32_t>(4000 + k);
		id.from_length = static_cast<uint32_t>(k);
		// Neither reaches the snapshot.
		id.reserved = 1;
		id.account_id = static_cast<uint32_t>(1 + k % 10);
		std::memset(&id.candidates[k % 3], static_cast<int>(k + 1),
			    sizeof(id.candidates[0]));
		return id;
	};
	auto write = [&](size_t k, uint8_t *out, std::mutex *lock) {
		waiting_snapshot_write(out, 3 + k, 1 + k,
				       static_cast<uint32_t>(1 + k % 10),
				       static_cast<uint32_t>(1 + k % 3),
				       static_cast<uint32_t>(180 + k), 20 + k,
				       identity(k), lock);
	};
	// What publication k must read as, laid out here field by field.
	auto put = [](uint8_t *p, uint64_t v, int bytes) {
		for (int i = 0; i < bytes; ++i)
			p[i] = static_cast<uint8_t>(v >> (8 * i));
	};
	for (size_t k = 0; k < steps; ++k) {
		uint8_t *e = expected[k].data();
		std::memset(e, 0, 768);
		const sip_core_incoming_identity_t id = identity(k);
		put(e, 3 + k, 8);
		put(e + 8, 1 + k, 8);
		put(e + 16, 1 + k % 10, 4);
		put(e + 20, 1 + k % 3, 4);
		put(e + 24, 180 + k, 4);
		put(e + 28, id.privacy == 2 ? 1 : 0, 4);
		put(e + 168, id.ddi_number, 4);
		put(e + 176, 20 + k, 8);
		put(e + 196, 3, 4);
		const uint32_t head[] = {id.present,	 id.from_shape,
					 id.from_length, id.from_display,
					 id.pai_present, id.rpid_present,
					 id.privacy};
		for (size_t f = 0; f < 7; ++f)
			put(e + 320 + 4 * f, head[f], 4);
		for (size_t c = 0; c < 3; ++c) {
			uint8_t *at = e + 352 + 136 * c;
			put(at, id.candidates[c].user_size, 4);
			put(at + 4, id.candidates[c].display_size, 4);
			std::memcpy(at + 8, id.candidates[c].user, 64);
			std::memcpy(at + 72, id.candidates[c].display, 64);
		}
		put(e + 760, id.ddi_number, 4);
	}

	std::mutex lock;
	std::array<uint8_t, 768> published{};
	write(0, published.data(), &lock);
	Faults faults;
	{
		Readers readers([&](int) {
			std::array<uint8_t, 768> s;
			{
				std::lock_guard<std::mutex> g(lock);
				std::memcpy(s.data(), published.data(),
					    s.size());
			}
			const size_t k = le64(&s[8]) - 1; // the token
			if (k >= steps || s != expected[k])
				faults.add("torn waiting copy");
		});
		readers.storm([&](size_t i) {
			write(i % steps, published.data(), &lock);
		});
	}
	EXPECT_EQ(0, faults.count()) << faults.first();
}

// The audio threads send their RTP through the same socket interposer
// that shows the SIP thread's REFER and NOTIFY requests to the transfer:
// a media datagram must never read the transfer's record, which the SIP
// thread rewrites at any time.
TEST_F(SnapshotReaders, MediaSendsLeaveTheTransferRecordAlone)
{
	zt::test::UdpPeer sink, media;
	std::string rtp(172, '\0');
	rtp[0] = static_cast<char>(0x80); // version 2, PCMU
	std::atomic<bool> stop{false};
	std::atomic<long> sent{0};
	std::thread audio_tx([&] {
		for (uint16_t seq = 0; !stop.load(); ++seq) {
			rtp[2] = static_cast<char>(seq >> 8);
			rtp[3] = static_cast<char>(seq);
			sent += media.send_to(sink.port(), rtp) ? 1 : 0;
		}
	});
	// A transfer dialog comes and goes on this thread meanwhile; the
	// address is only compared, never followed.
	static char dialog_stand_in;
	for (int i = 0; i < 20000 || sent.load() < 200; ++i) {
		blind.direction = 1 + i % 2;
		blind.dialog = i % 2 != 0
				       ? reinterpret_cast<struct sip_dialog *>(
						 &dialog_stand_in)
				       : nullptr;
	}
	stop = true;
	audio_tx.join();
	blind = blind_record_t{};
	EXPECT_GE(sent.load(), 200);
}

// What the tick publishes for a request naming a pair the core does not
// have: fixed fields (offset, value), and the pair and the target text
// (its length at `length_at`, the text at 64) the request carried.
struct Refusal {
	const char *name;
	uint32_t magic;
	Snapshot (*copy)();
	std::vector<std::pair<size_t, uint32_t>> fields;
	size_t length_at;
};
const Refusal kRefusals[] = {
	{"BTR1", 0x31525442, btr1, {{8, 1}, {12, 4}, {16, 481}, {20, 0}}, 56},
	{"CTR1",
	 0x31525443,
	 ctr1,
	 {{8, 14}, {12, 3}, {16, 6}, {56, 481}, {20, 0}},
	 60},
};

// A copy is whole when it is unpublished (header and zeros) or carries
// the refusal of one request: generation = reader + 1, and the target "+"
// and the call id's digits. Ids only grow for each reader.
void check_refusal(const Refusal &shape, uint64_t *last_id, Faults &faults)
{
	const Snapshot s = shape.copy();
	std::string why;
	if (!header_ok(s, shape.magic, &why)) {
		faults.add(std::string(shape.name) + " " + why);
		return;
	}
	if (le64(&s[24]) == 0) {
		if (!header_only(s))
			faults.add(std::string(shape.name) +
				   " unpublished yet filled");
		return;
	}
	bool whole = true;
	for (const auto &[at, value] : shape.fields)
		whole = whole && le32(&s[at]) == value;
	const uint64_t g = le64(&s[40]);
	const std::string target = "+" + std::to_string(le64(&s[48]));
	const uint32_t length = le32(&s[shape.length_at]);
	whole = whole && g >= 1 && g <= kReaders && length == target.size() &&
		std::memcmp(&s[64], target.data(), length) == 0 &&
		s[64 + length] == 0;
	if (!whole)
		faults.add(std::string(shape.name) + " mixes publications");
	if (le64(&s[32]) < *last_id)
		faults.add(std::string(shape.name) + " id went back");
	*last_id = le64(&s[32]);
}

// The whole path on the 100 ms tick: Java's threads queue transfers,
// consultations and system holds for a pair the core does not have and
// act on waiting calls that are not there, while the tick answers them
// (4/481, 14/3/6/481, state "none") and the worker detaches and attaches
// again now and then.
TEST_F(SnapshotReaders, TickAnswersJavaRequestsWithWholePublications)
{
	core.call.runtime_generation = 3;
	core.call.call_id = 9;
	core.call.state = SIP_CORE_CALL_STATE_ACTIVE;
	sip_core_baresip_internal_attach(&core, nullptr, nullptr);

	Faults faults;
	std::atomic<long> queued{0};
	{
		std::vector<uint64_t> serial(kReaders, 0);
		std::vector<std::array<uint64_t, 2>> last_id(kReaders, {0, 0});
		Readers readers([&](int r) {
			const uint64_t g = r + 1, c = 1000 * ++serial[r] + r;
			const std::string target = "+" + std::to_string(c);
			const auto n = static_cast<uint32_t>(target.size());
			const int b = sip_core_baresip_blind_start(
				g, c, bytes(target), n);
			const int k = sip_core_baresip_consult_start(
				g, c, bytes(target), n);
			const int h = sip_core_baresip_system_hold(g, c, 1);
			const int state =
				sip_core_baresip_system_hold_state(g, c);
			const int w = sip_core_baresip_waiting_action(g, c, 1);
			if ((b != 0 && b != -12) || (k != 0 && k != -12) ||
			    (h != 0 && h != -12) ||
			    (state != 2 && state != -3) || w != -3)
				faults.add("entry points answered " +
					   std::to_string(b) + "/" +
					   std::to_string(k) + "/" +
					   std::to_string(h) + "/" +
					   std::to_string(state) + "/" +
					   std::to_string(w));
			queued += (b == 0) + (k == 0);
			for (size_t i = 0; i < 2; ++i)
				check_refusal(kRefusals[i], &last_id[r][i],
					      faults);
			// Nothing waits: the waiting snapshot stays zero.
			std::array<uint8_t, 768> ws;
			ws.fill(0xAA);
			sip_core_baresip_waiting_snapshot(ws.data());
			if (ws != std::array<uint8_t, 768>{})
				faults.add("waiting snapshot filled");
		});
		readers.storm([&](size_t run) {
			tmr_test_clock_advance(100);
			if (run % 200 == 199) {
				sip_core_baresip_internal_attach(
					nullptr, nullptr, nullptr);
				sip_core_baresip_internal_attach(&core, nullptr,
								 nullptr);
			}
		});
	}
	EXPECT_EQ(0, faults.count()) << faults.first();
	// Requests reached the tick, and the tick still answers.
	EXPECT_GT(queued.load(), 0);
	tmr_test_clock_advance(100); // what the readers left queued
	ASSERT_EQ(0, sip_core_baresip_blind_start(3, 8, bytes("+8"), 2));
	tmr_test_clock_advance(100);
	ASSERT_EQ(0, sip_core_baresip_consult_start(3, 8, bytes("+8"), 2));
	tmr_test_clock_advance(100);
	for (const Refusal &shape : kRefusals) {
		const Snapshot s = shape.copy();
		for (const auto &[at, value] : shape.fields)
			EXPECT_EQ(value, le32(&s[at]))
				<< shape.name << " " << at;
		EXPECT_EQ(8u, le64(&s[48])) << shape.name;
	}
}

} // namespace
