// The transfer's shared block and snapshot, the Java entry points, the
// message hooks of the SIP stack and the feature tick on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include <re.h>
#include <zintaro/sip_core.h>

#include "feature_fixture.hpp"
#include "re_loop.hpp"
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_product.hpp"
#include "sip_core_internal.h"

namespace {

// Drives the blind transfer through its entry points and hooks and reads the result back as a
// 256-byte snapshot, as log notes, or as fields of the shared record. A typical test attaches a
// zeroed core, queues a request, advances the virtual clock by 100 ms so that the tick takes it,
// and then decodes the snapshot at fixed offsets. Message tests build SIP text from common parts,
// so that a response matches a request unless the test changes one part. Records, shared blocks
// and the random source outlive a single step, so the order of publishing, wiping and restoring
// matters. The last tests cover cancel tokens and the Replaces header of a Refer-To URI.
uint32_t u32(const std::vector<uint8_t> &s, size_t off)
{
	// Little-endian. The bytes promote to int, so the top one is made unsigned first: shifting
	// 0x80 or more by 24 would reach the sign bit.
	return s[off] | s[off + 1] << 8 | s[off + 2] << 16 |
	       static_cast<uint32_t>(s[off + 3]) << 24;
}
uint64_t u64(const std::vector<uint8_t> &s, size_t off)
{
	// The low word comes first; the high word is widened before the shift, as shifting a 32-bit
	// value by 32 is undefined.
	return u32(s, off) | static_cast<uint64_t>(u32(s, off + 4)) << 32;
}

std::vector<uint8_t> snapshot()
{
	// The call takes no size, so the buffer must hold the whole 256 bytes.
	std::vector<uint8_t> s(256);
	sip_core_baresip_blind_snapshot(s.data());
	return s;
}

int start(uint64_t g, uint64_t c, const std::string &target)
{
	// The target goes over as bytes and a length, so an empty string is passed as length 0.
	return sip_core_baresip_blind_start(
		g, c, reinterpret_cast<const uint8_t *>(target.data()),
		static_cast<uint32_t>(target.size()));
}

using zt::test::Msg;

// The lines every message of these tests shares, after its first line.
std::string common(const std::string &callid, const std::string &branch,
		   uint32_t cseq, const std::string &cseq_method)
{
	// The tags are fixed, and InviteWithReplacesAnswersMayCarry420 cuts the exact text ";tag=tt"
	// out again to get a request without a To tag.
	return "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=" + branch +
	       "\nFrom: <sip:b@127.0.0.1>;tag=ft\n"
	       "To: <sip:a@127.0.0.1>;tag=tt\nCall-ID: " +
	       callid + "\nCSeq: " + std::to_string(cseq) + " " + cseq_method +
	       "\n";
}

std::string request(const std::string &method, const std::string &callid,
		    const std::string &branch, uint32_t cseq,
		    const std::string &extra, const std::string &body = "",
		    const std::string &cseq_method = "")
{
	// An empty cseq_method means the request's own method. Passing another one makes a request
	// whose CSeq line contradicts its first line. Content-Length is counted from the body, so it
	// is right for the oversized bodies too.
	return method + " sip:a@127.0.0.1 SIP/2.0\n" +
	       common(callid, branch, cseq,
		      cseq_method.empty() ? method : cseq_method) +
	       extra + "Content-Length: " + std::to_string(body.size()) +
	       "\n\n" + body;
}

std::string response(uint16_t code, const std::string &callid,
		     const std::string &branch, uint32_t cseq,
		     const std::string &method)
{
	// Call-ID, branch, CSeq number and CSeq method are the four parts a test varies to make a
	// response miss its recorded request.
	return "SIP/2.0 " + std::to_string(code) + " X\n" +
	       common(callid, branch, cseq, method) + "Content-Length: 0\n\n";
}

void owner_notified(void *arg)
{
	// The argument is the fixture's counter, handed over in attach(), so each call counts as one
	// notification.
	++*static_cast<int *>(arg);
}

class Blind : public zt::test::NotedFeatureTest {
      protected:
	// Zeroed, so it holds no call: a queued start finds nothing to transfer and fails with 481.
	sip_core_t core{};
	int notified = 0;

	void attach()
	{
		sip_core_baresip_internal_attach(&core, owner_notified,
						 &notified);
	}
	// Publishes a direction-1 transfer as the worker would.
	void publish_transfer(uint32_t phase, const char *token = "")
	{
		// Tests rely on these numbers: a cancel must name generation 3, call 9 and id 7, and the
		// snapshot must return them.
		blind.direction = 1;
		blind.id = 7;
		blind.generation = 3;
		blind.call_id = 9;
		std::snprintf(blind.target_user, sizeof(blind.target_user),
			      "%s", "200");
		// With the default empty token the published transfer cannot be cancelled; tests that need
		// a cancel pass 32 hex digits.
		std::snprintf(blind.cancel_token, sizeof(blind.cancel_token),
			      "%s", token);
		// Phase 2 is published with code 180, any other phase with 100.
		blind_publish(phase, phase == 2 ? 180 : 100);
	}
};

TEST_F(Blind, UnpublishedSnapshotReadsAsHeaderOnly)
{
	const std::vector<uint8_t> s = snapshot();
	EXPECT_EQ(0x31525442u, u32(s, 0));
	EXPECT_EQ(1u, s[4] | s[5] << 8);
	EXPECT_EQ(256u, s[6] | s[7] << 8);
	// The first eight bytes are filled even before a publication; everything after them must be
	// zero, so a reader sees phase 0 and id 0.
	for (size_t i = 8; i < 256; ++i) {
		ASSERT_EQ(0, s[i]) << i;
	}
}

TEST_F(Blind, PublicationRebuildsTheSnapshotAndNotes)
{
	publish_transfer(2, "0123456789abcdef0123456789abcdef");
	std::snprintf(blind.by, sizeof(blind.by), "%s", "carol");
	// The name in blind.by is set after the first publication, so only a rebuilt snapshot can show
	// it.
	blind_publish(2, 183);
	const std::vector<uint8_t> s = snapshot();
	EXPECT_EQ(1u, u32(s, 8));
	EXPECT_EQ(2u, u32(s, 12));
	EXPECT_EQ(183u, u32(s, 16));
	EXPECT_EQ(1u, u32(s, 20)); // cancellable
	const uint64_t revision = u64(s, 24);
	// Two publications have happened by now, and each raises the revision by one.
	EXPECT_GE(revision, 2u);
	EXPECT_EQ(7u, u64(s, 32));
	EXPECT_EQ(3u, u64(s, 40));
	EXPECT_EQ(9u, u64(s, 48));
	// Lengths of the two texts that follow: 3 for "200" at offset 64 and 5 for "carol" at offset
	// 128.
	EXPECT_EQ(3u, u32(s, 56));
	EXPECT_EQ(5u, u32(s, 60));
	EXPECT_EQ("200", std::string(s.begin() + 64, s.begin() + 67));
	EXPECT_EQ(0, s[67]);
	EXPECT_EQ("carol", std::string(s.begin() + 128, s.begin() + 133));
	EXPECT_EQ(notes.lines.back(),
		  "BLIND_TRANSFER direction=1 phase=2 code=183");

	blind.cancel_pending = true;
	blind_publish(2, 183);
	// Bit 1 for cancellable plus bit 2 for a pending cancel gives 3.
	EXPECT_EQ(3u, u32(snapshot(), 20));
	blind.cancel_pending = false;
	blind.cancel_failed = true;
	blind_publish(2, 183);
	// A failed cancel shows as 4 alone: the cancellable bit is gone although the token is still
	// there.
	EXPECT_EQ(4u, u32(snapshot(), 20));
	blind_publish(3, 202);
	EXPECT_EQ(0u, u32(snapshot(), 20)); // flags only while running
	// Three publications since revision was read: the pending one, the failed one and phase 3.
	EXPECT_EQ(revision + 3, u64(snapshot(), 24));
}

TEST_F(Blind, ReadersNeverSeeAHalfWrittenSnapshot)
{
	// The worker alternates two publications whose fields all differ; a
	// reader on another thread must always see one of them whole.
	std::atomic<bool> done{false};
	std::atomic<long> torn{0}, reads{0};
	std::thread reader([&] {
		while (!done.load()) {
			const std::vector<uint8_t> s = snapshot();
			const uint32_t phase = u32(s, 12);
			// Nothing has been published yet, so this read is not counted either way.
			if (phase == 0)
				continue;
			// Phase, code, length and text must all come from the same publication: 1, 100, 1 and
			// "5" here, or 2, 180, 2 and "66" below. A mix such as phase 1 with code 180 counts as
			// torn.
			const bool first = phase == 1 && u32(s, 16) == 100 &&
					   u32(s, 56) == 1 && s[64] == '5';
			const bool second = phase == 2 && u32(s, 16) == 180 &&
					    u32(s, 56) == 2 && s[64] == '6' &&
					    s[65] == '6';
			if (!first && !second)
				++torn;
			++reads;
		}
	});
	blind.direction = 1;
	// Goes on past 20000 writes until the reader has made 1000 counted reads; otherwise a reader
	// scheduled late could pass the test having compared nothing.
	for (int i = 0; i < 20000 || reads.load() < 1000; ++i) {
		std::snprintf(blind.target_user, sizeof(blind.target_user),
			      "%s", i % 2 ? "66" : "5");
		blind_publish(i % 2 ? 2 : 1, i % 2 ? 180 : 100);
	}
	// Must come before the join, since the reader loops until it sees this flag.
	done = true;
	reader.join();
	EXPECT_EQ(0, torn.load());
}

TEST_F(Blind, StopRewritesARunningTransferWithoutANote)
{
	publish_transfer(1);
	const uint64_t revision = u64(snapshot(), 24);
	const size_t before = notes.lines.size();
	// The stop publishes phase 4 with code 487 and one more revision. The snapshot keeps id 7 for
	// its readers, while the record's own id goes back to 0 and no note is written.
	blind_stop();
	const std::vector<uint8_t> s = snapshot();
	EXPECT_EQ(4u, u32(s, 12));
	EXPECT_EQ(487u, u32(s, 16));
	EXPECT_EQ(revision + 1, u64(s, 24));
	EXPECT_EQ(7u, u64(s, 32));
	EXPECT_EQ(before, notes.lines.size());
	EXPECT_EQ(0u, blind.id);
}

TEST_F(Blind, StartArgumentsAndRefusals)
{
	struct Row {
		uint64_t g, c;
		std::string target;
		int result;
	};
	// Up to 15 digits are allowed and a leading plus is not counted: 16 digits are refused, plus
	// and 15 digits are accepted. A lone plus, a space or a whole URI is refused, and so is a zero
	// generation or call id.
	const std::vector<Row> rows = {
		{0, 1, "200", -1},
		{1, 0, "200", -1},
		{1, 1, "", -1},
		{1, 1, "+", -1},
		{1, 1, "1234567890123456", -1},
		{1, 1, "sip:200@h", -1},
		{1, 1, "20 0", -1},
		{1, 1, "+123456789012345", 0},
	};
	for (const Row &r : rows) {
		EXPECT_EQ(r.result, start(r.g, r.c, r.target)) << r.target;
		// Clears the queued request. Without it the accepted last row would make the next start
		// return -12.
		blind_snapshots_wipe();
	}

	EXPECT_EQ(0, start(1, 1, "200"));
	// The number is valid, so -12 can only come from the request that is still waiting; bad
	// arguments give -1.
	EXPECT_EQ(-12, start(1, 1, "201")); // one queued already
	blind_snapshots_wipe();

	publish_transfer(2);
	EXPECT_EQ(-12, start(3, 9, "200"));
	// Phase 4 is an ended transfer, so the same start that was refused in phase 2 is now taken.
	blind_publish(4, 486);
	EXPECT_EQ(0, start(3, 9, "200"));
	blind_snapshots_wipe();

	{
		std::lock_guard<std::mutex> g(blind_lock);
		// Set with no transfer published and none queued, so this guard alone explains the
		// refusal.
		blind_shared.media_busy = true;
	}
	EXPECT_EQ(-12, start(1, 1, "200"));
	{
		std::lock_guard<std::mutex> g(blind_lock);
		blind_shared.media_busy = false;
	}

	struct Consult {
		uint32_t command, phase, flags;
		int result;
	};
	// A queued command refuses even in phase 0. Phases 1 and 10 refuse, phase 11 does not. In
	// phase 15 the flags decide: 1 and 0x20 refuse, 2 lets the start through.
	const std::vector<Consult> consults = {
		{1, 0, 0, -12}, {0, 1, 0, -12},	 {0, 10, 0, -12},
		{0, 11, 0, 0},	{0, 15, 1, -12}, {0, 15, 0x20, -12},
		{0, 15, 2, 0},
	};
	for (const Consult &c : consults) {
		{
			std::lock_guard<std::mutex> g(consult_lock);
			consult_shared.command = c.command;
			// The fields are four bytes wide but all values here fit in one, so clearing the block
			// and writing the low byte is enough.
			std::memset(consult_shared.snapshot, 0, 256);
			consult_shared.snapshot[8] =
				static_cast<uint8_t>(c.phase);
			consult_shared.snapshot[20] =
				static_cast<uint8_t>(c.flags);
		}
		EXPECT_EQ(c.result, start(1, 1, "200"))
			<< c.command << " " << c.phase << " " << c.flags;
		blind_snapshots_wipe();
	}
}

TEST_F(Blind, CancelOnlyForTheCancellablePublishedTransfer)
{
	EXPECT_EQ(-3, sip_core_baresip_blind_cancel(3, 9, 7)); // nothing
	publish_transfer(1);
	EXPECT_EQ(-3, sip_core_baresip_blind_cancel(3, 9, 7)); // no token
	publish_transfer(2, "0123456789abcdef0123456789abcdef");
	struct Row {
		uint64_t g, c, id;
		int result;
	};
	// Each row differs from the published 3, 9, 7 in a single number, once zero and once a
	// neighbour, so all three must match.
	const std::vector<Row> rows = {
		{0, 9, 7, -3}, {3, 0, 7, -3}, {3, 9, 0, -3},
		{4, 9, 7, -3}, {3, 8, 7, -3}, {3, 9, 6, -3},
	};
	for (const Row &r : rows) {
		EXPECT_EQ(r.result,
			  sip_core_baresip_blind_cancel(r.g, r.c, r.id));
	}
	EXPECT_EQ(0, sip_core_baresip_blind_cancel(3, 9, 7));
	// The same numbers are refused now because the first request still waits.
	EXPECT_EQ(-3, sip_core_baresip_blind_cancel(3, 9, 7)); // queued
	blind.cancel_pending = true;
	blind_publish(2, 180);
	{
		std::lock_guard<std::mutex> g(blind_lock);
		// Takes the queued request away, so that the refusal below can only come from the
		// published pending flag.
		blind_shared.cancel_id = 0;
	}
	EXPECT_EQ(-3, sip_core_baresip_blind_cancel(3, 9, 7)); // flags 3
}

TEST_F(Blind, AStartForACallThatIsGoneFailsWith481)
{
	attach();
	ASSERT_EQ(0, start(5, 6, "+4812"));
	// The tick runs every 100 ms, and this run takes the queued start and finds no such call.
	tmr_test_clock_advance(100);
	const std::vector<uint8_t> s = snapshot();
	EXPECT_EQ(1u, u32(s, 8));
	EXPECT_EQ(4u, u32(s, 12));
	EXPECT_EQ(481u, u32(s, 16));
	// A start that fails still gets an id, and the generation, call id and target of the request
	// are published with it, so a reader can tell which request failed.
	EXPECT_NE(0u, u64(s, 32));
	EXPECT_EQ(5u, u64(s, 40));
	EXPECT_EQ(6u, u64(s, 48));
	EXPECT_EQ("+4812", std::string(s.begin() + 64, s.begin() + 69));
	EXPECT_EQ("BLIND_TRANSFER direction=1 phase=4 code=481",
		  notes.lines.back());
	// Phase 4 admits the next start; the record is reset after 35 s.
	EXPECT_EQ(0, start(5, 6, "+4813"));
	tmr_test_clock_advance(100);
	// A later start gets a higher id, which keeps two failures for the same call apart.
	EXPECT_GT(u64(snapshot(), 32), u64(s, 32));
	// The second failure came in the run just before. After 34800 ms its record is 200 ms short of
	// the 35 s; the next 300 ms take it past that.
	tmr_test_clock_advance(34800);
	EXPECT_NE(0u, blind.id);
	tmr_test_clock_advance(300);
	EXPECT_EQ(0u, blind.id);
	EXPECT_EQ(4u, u32(snapshot(), 12)); // the last publication stays
}

TEST_F(Blind, ARestoreOfACallThatIsGoneEndsSilently)
{
	// With no old call left there is nothing to give media back to:
	// the restore ends at the next run without a note, and so does the
	// guard against new starts (the whole restore runs against sipp).
	attach();
	blind.id = 7;
	blind.direction = 1;
	blind.restore_pending = true;
	// Only 100 ms of these 1000 pass below, so the restore ends because the call is missing and
	// not because time ran out.
	blind.deadline = tmr_jiffies() + 1000;
	{
		std::lock_guard<std::mutex> g(blind_lock);
		blind_shared.media_busy = true;
	}
	EXPECT_EQ(-12, start(3, 9, "200"));
	tmr_test_clock_advance(100);
	EXPECT_FALSE(blind.restore_pending);
	// The same start was refused before the run, so the run must have cleared media_busy.
	EXPECT_EQ(0, start(3, 9, "200"));
	for (const std::string &l : notes.lines) {
		EXPECT_EQ(std::string::npos, l.find("BLIND_RESTORE")) << l;
	}
}

// The user's hang-up of the old call of a blind transfer, once the referrer
// has ended that call: nothing is sent for it; a running transfer ends with
// 487, one that is being stopped is left to its stop (no 487 and no note).
// Other calls are hung up.
TEST_F(Blind, HangUpOfTheOldCallThePeerEnded)
{
	struct Row {
		const char *name;
		bool attended;
		bool closed;
		bool stopping;
		bool diverted;
		uint32_t phase; // afterwards
	};
	// Only a closed old call of a blind transfer is diverted. The stopping row is diverted too but
	// stays in phase 1, which shows that the hang-up is swallowed without ending the transfer a
	// second time.
	const Row rows[] = {
		{"running", false, true, false, true, 4},
		{"stopping", false, true, true, true, 1},
		{"attended", true, true, false, false, 1},
		{"old call open", false, false, false, false, 1},
	};
	attach();
	int old_call = 0; // stands for the call; never dereferenced here
	auto *const call = reinterpret_cast<struct call *>(&old_call);
	for (const Row &r : rows) {
		// A fresh record for each row, so no flag or phase of the row before can decide this one.
		blind = blind_record_t{};
		blind.id = 7;
		blind.direction = 2;
		blind.original = call;
		blind.attended = r.attended;
		blind.original_closed = r.closed;
		blind_publish(1, 100);
		blind.stopping = r.stopping;
		// Drops the note of the publication above; what is left afterwards comes from the hang-up
		// alone.
		notes.lines.clear();
		EXPECT_EQ(r.diverted, blind_hangup_diverted(call)) << r.name;
		EXPECT_EQ(r.phase, blind.phase) << r.name;
		// Compares two truths: the 487 note must be the last line exactly when the phase became 4,
		// so an extra note fails the quiet rows as well.
		EXPECT_EQ(r.phase == 4,
			  !notes.lines.empty() &&
				  notes.lines.back() ==
					  "BLIND_TRANSFER direction=2 "
					  "phase=4 code=487")
			<< r.name;
		// The address of a local variable must not stay in the record after the test.
		blind.original = nullptr;
	}
	blind = blind_record_t{};
}

TEST_F(Blind, TickNotifiesTheOwnerOnEveryRunWhileEventsWait)
{
	attach();
	tmr_test_clock_advance(1000);
	// Ten runs have passed with no event waiting, and none of them notified.
	EXPECT_EQ(0, notified);
	core.call.event_count = 2;
	// Stops 1 ms before the next run, which shows that raising the count does not notify by
	// itself.
	tmr_test_clock_advance(99);
	EXPECT_EQ(0, notified);
	tmr_test_clock_advance(1);
	EXPECT_EQ(1, notified);
	tmr_test_clock_advance(400);
	// Four more runs give four more calls. The callback takes no event out, so the count stays at
	// 2 and the owner is reminded each time.
	EXPECT_EQ(5, notified);
	core.call.event_count = 0;
	tmr_test_clock_advance(1000);
	EXPECT_EQ(5, notified);
}

// One run takes the transfer's queued start before the consultation's
// queued command: both are for a call that is gone, and the notes of the
// same run come in that order.
TEST_F(Blind, OneRunTakesTheTransferBeforeTheConsultation)
{
	attach();
	// Lets one run pass and drops its notes, so that the list compared below holds one run only.
	tmr_test_clock_advance(100);
	notes.lines.clear();
	const std::string number = "200";
	// The consultation is queued first, yet its note must come second: the order comes from the
	// run and not from the order of the requests.
	ASSERT_EQ(0, sip_core_baresip_consult_start(
			     5, 6,
			     reinterpret_cast<const uint8_t *>(number.data()),
			     static_cast<uint32_t>(number.size())));
	{
		// Written into the transfer's block directly: the entry points
		// refuse a second request while one waits, but each step of
		// the run takes its own.
		std::lock_guard<std::mutex> g(blind_lock);
		blind_shared.queued = true;
		blind_shared.generation = 5;
		blind_shared.call_id = 6;
		std::snprintf(blind_shared.pending,
			      sizeof(blind_shared.pending), "%s", "+4812");
	}
	tmr_test_clock_advance(100);
	const std::vector<std::string> want = {
		"BLIND_TRANSFER direction=1 phase=4 code=481",
		"CONSULT_TRANSFER phase=14 outcome=3 reason=6 code=481 flags=0"};
	// Compares the whole list, so a third note or a swapped pair fails as well.
	EXPECT_EQ(want, notes.lines);
}

TEST_F(Blind, DetachStopsTheTickAndKeepsTheLastOutcomes)
{
	attach();
	publish_transfer(2);
	{
		std::lock_guard<std::mutex> g(consult_lock);
		// Marks in the consultation's snapshot, to be found again after the detach, next to a
		// command that must be gone.
		consult_shared.snapshot[0] = 0x43;
		consult_shared.snapshot[8] = 13;
		consult_shared.command = 2;
	}
	// An event is waiting, so a tick that still ran would notify ten times in the second below.
	core.call.event_count = 1;
	// Attaching null is the detach: it ends the running transfer and stops the timer.
	sip_core_baresip_internal_attach(nullptr, nullptr, nullptr);
	tmr_test_clock_advance(1000);
	EXPECT_EQ(0, notified);
	EXPECT_EQ(0u, blind.id);
	// After the runtime is gone Java still reads how the transfer ended:
	// the one that was running reads as failed with 487 ...
	std::vector<uint8_t> s = snapshot();
	EXPECT_EQ(1u, u32(s, 8));
	EXPECT_EQ(4u, u32(s, 12));
	EXPECT_EQ(487u, u32(s, 16));
	EXPECT_EQ(7u, u64(s, 32));
	EXPECT_EQ(3u, u64(s, 40));
	EXPECT_EQ(9u, u64(s, 48));
	{
		// ... and the consultation's last publication stays, while
		// the queued command is dropped.
		std::lock_guard<std::mutex> g(consult_lock);
		EXPECT_EQ(13u, consult_shared.snapshot[8]);
		EXPECT_EQ(0u, consult_shared.command);
	}
	// A new core starts from empty snapshots: nothing of the old
	// runtime's transfers reaches it.
	attach();
	s = snapshot();
	EXPECT_EQ(0x31525442u, u32(s, 0));
	// Offsets 8 and up must be zero again, as before the first publication; the consultation's
	// block below must be zero from its first byte.
	for (size_t i = 8; i < 256; ++i) {
		ASSERT_EQ(0, s[i]) << i;
	}
	std::lock_guard<std::mutex> g(consult_lock);
	for (uint8_t b : consult_shared.snapshot) {
		ASSERT_EQ(0, b);
	}
}

TEST_F(Blind, AttachAgainRestartsTheTickOnce)
{
	attach();
	attach();
	core.call.event_count = 1;
	tmr_test_clock_advance(100);
	EXPECT_EQ(1, notified); // one timer, not two
}

TEST_F(Blind, MethodHook)
{
	// A length of -1 means the whole string, a positive one the number of characters to compare.
	EXPECT_FALSE(sip_product_blind_method_v1("OPTIONS", -1));
	EXPECT_FALSE(sip_product_blind_method_v1("MESSAGE", -1));
	EXPECT_FALSE(sip_product_blind_method_v1("REFER", -1)); // no dialog
	// Any non-null address stands for the dialog here, as the test only asks about methods.
	blind.dialog = reinterpret_cast<struct sip_dialog *>(&core);
	blind.direction = 1;
	EXPECT_TRUE(sip_product_blind_method_v1("REFER", -1));
	// Six characters of this text are NOTIFY; the X behind them must not be read.
	EXPECT_TRUE(sip_product_blind_method_v1("NOTIFYX", 6));
	EXPECT_FALSE(sip_product_blind_method_v1("PUBLISH", -1));
	EXPECT_FALSE(sip_product_blind_method_v1("MESSAGE", 7));
	// SUBSCRIBE is the referrer's cancel: it needs direction 1 and a pending cancel, so it passes
	// just once in these lines.
	EXPECT_FALSE(sip_product_blind_method_v1("SUBSCRIBE", -1));
	blind.cancel_pending = true;
	EXPECT_TRUE(sip_product_blind_method_v1("SUBSCRIBE", -1));
	blind.direction = 2;
	EXPECT_FALSE(sip_product_blind_method_v1("SUBSCRIBE", -1));
	blind.stopping = true;
	// While stopping, even REFER is refused, though the dialog is still set.
	EXPECT_FALSE(sip_product_blind_method_v1("REFER", -1));
	// The address is no real dialog, so it must be gone before the fixture tears the record down.
	blind.dialog = nullptr;
	blind.stopping = false;
}

TEST_F(Blind, ReceiveHookRecordsTheFourFormsAndAnswersMatchThem)
{
	const std::string ev = "Event: refer;id=3\n";
	const std::string sdp = "v=0\r\n";
	struct Row {
		std::string text;
		bool recorded;
	};
	// Near misses of the recorded forms: a CSeq line with another method, another event, a doubled
	// Event header, an INVITE inside a dialog. The long ones exceed their limits: a NOTIFY body of
	// 4097 bytes, a Call-ID of 256, and a branch of 7 + 121 = 128 characters.
	const std::vector<Row> rows = {
		{request("REFER", "c1", "z9hG4bKr1", 3,
			 "Refer-To: <sip:1@h>\n"),
		 true},
		{request("REFER", "c1", "z9hG4bKr2", 3,
			 "Content-Type: text/plain\n", "x"),
		 false},
		{request("REFER", "c1", "z9hG4bKr3", 3, "", "", "NOTIFY"),
		 false},
		{request("NOTIFY", "c1", "z9hG4bKn1", 4,
			 ev + "Content-Type: message/sipfrag\n",
			 "SIP/2.0 100 Trying\r\n"),
		 true},
		{request("NOTIFY", "c1", "z9hG4bKn2", 4,
			 "Event: presence\nContent-Type: message/sipfrag\n",
			 "SIP/2.0 100 Trying\r\n"),
		 false},
		{request("NOTIFY", "c1", "z9hG4bKn3", 4,
			 ev + "Content-Type: message/sipfrag\n",
			 std::string(4097, 'x')),
		 false},
		{request("SUBSCRIBE", "c1", "z9hG4bKs1", 5,
			 ev + "Expires: 0\n"),
		 true},
		{request("SUBSCRIBE", "c1", "z9hG4bKs2", 5, ev + ev), false},
		{request("INVITE", "c1", "z9hG4bKi1", 1,
			 "Replaces: a;to-tag=b;from-tag=c\nContent-Type: application/sdp\n",
			 sdp),
		 false}, // has a To tag
		{request("OPTIONS", "c1", "z9hG4bKo1", 6, ""), false},
		{request("REFER", std::string(256, 'c'), "z9hG4bKr4", 3, ""),
		 false},
		{request("REFER", "c1", "z9hG4bK" + std::string(121, 'b'), 3,
			 ""),
		 false},
	};
	for (const Row &r : rows) {
		Msg m(r.text);
		ASSERT_NE(nullptr, m.msg);
		EXPECT_EQ(r.recorded, sip_product_blind_receive_v1(m.msg))
			<< r.text;
	}
	struct Answer {
		std::string text;
		bool approved;
	};
	// These depend on the requests recorded in the loop above. The refused ones miss in branch,
	// Call-ID, CSeq number, method or code; the last answers z9hG4bKr2, which was never recorded.
	const std::vector<Answer> answers = {
		{response(202, "c1", "z9hG4bKr1", 3, "REFER"), true},
		{response(200, "c1", "z9hG4bKn1", 4, "NOTIFY"), true},
		{response(481, "c1", "z9hG4bKs1", 5, "SUBSCRIBE"), true},
		{response(202, "c1", "z9hG4bKr9", 3, "REFER"), false},
		{response(202, "c2", "z9hG4bKr1", 3, "REFER"), false},
		{response(202, "c1", "z9hG4bKr1", 4, "REFER"), false},
		{response(202, "c1", "z9hG4bKr1", 3, "NOTIFY"), false},
		{response(486, "c1", "z9hG4bKr1", 3, "REFER"), false},
		{response(420, "c1", "z9hG4bKr1", 3, "REFER"), false},
		{response(180, "c1", "z9hG4bKn1", 4, "NOTIFY"), false},
		{response(202, "c1", "z9hG4bKr2", 3, "REFER"), false},
	};
	for (const Answer &a : answers) {
		Msg m(a.text);
		EXPECT_EQ(a.approved, sip_product_blind_validate_v1(m.msg))
			<< a.text;
	}
}

TEST_F(Blind, NinthRecordedRequestEvictsTheFirst)
{
	for (unsigned i = 0; i < 9; ++i) {
		// Branches end in 0 to 8 and CSeq numbers run from 10 to 18, so each answer below fits one
		// request only.
		Msg m(request("REFER", "c1", "z9hG4bK" + std::to_string(i),
			      10 + i, ""));
		ASSERT_TRUE(sip_product_blind_receive_v1(m.msg));
	}
	Msg first(response(202, "c1", "z9hG4bK0", 10, "REFER"));
	Msg second(response(202, "c1", "z9hG4bK1", 11, "REFER"));
	Msg last(response(202, "c1", "z9hG4bK8", 18, "REFER"));
	// The ninth entry pushed out the oldest one, while the second is still known: eight requests
	// are remembered.
	EXPECT_FALSE(sip_product_blind_validate_v1(first.msg));
	EXPECT_TRUE(sip_product_blind_validate_v1(second.msg));
	EXPECT_TRUE(sip_product_blind_validate_v1(last.msg));
}

TEST_F(Blind, InviteWithReplacesAnswersMayCarry420)
{
	std::string text = request("INVITE", "c1", "z9hG4bKi1", 1,
				   "Replaces: a;to-tag=b;from-tag=c\n"
				   "Content-Type: application/sdp\n",
				   "v=0\r\n");
	// Seven is the length of ";tag=tt".
	text.erase(text.find(";tag=tt"), 7); // a new call has no To tag
	Msg inv(text);
	ASSERT_NE(nullptr, inv.msg);
	EXPECT_TRUE(sip_product_blind_receive_v1(inv.msg));
	Msg r420(response(420, "c1", "z9hG4bKi1", 1, "INVITE"));
	Msg r200(response(200, "c1", "z9hG4bKi1", 1, "INVITE"));
	Msg r486(response(486, "c1", "z9hG4bKi1", 1, "INVITE"));
	Msg r481(response(481, "c1", "z9hG4bKi1", 1, "INVITE"));
	// For this INVITE 420 passes, although the same code was refused for a REFER above. 486 is
	// refused for both.
	EXPECT_TRUE(sip_product_blind_validate_v1(r420.msg));
	EXPECT_FALSE(sip_product_blind_validate_v1(r200.msg)); // below 300
	EXPECT_FALSE(sip_product_blind_validate_v1(r486.msg));
	EXPECT_TRUE(sip_product_blind_validate_v1(r481.msg));
}

} // namespace

namespace {

bool failing_source(uint8_t *, size_t)
{
	return false;
}
bool zero_source(uint8_t *out, size_t size)
{
	std::memset(out, 0, size);
	return true;
}

} // namespace

TEST(BlindToken, ThirtyTwoLowerCaseHexDigitsFromTheRandomSource)
{
	// 32 digits and the terminating zero.
	char a[33], b[33];
	ASSERT_TRUE(blind_cancel_token_make(a));
	ASSERT_TRUE(blind_cancel_token_make(b));
	EXPECT_EQ(32u, std::strlen(a));
	for (const char c : std::string(a)) {
		EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
			<< a;
	}
	EXPECT_STRNE(a, b);
	// The digits are the source's bytes in order, so a token from an
	// all-zero source reads as zeros, not as something else.
	bool (*kept)(uint8_t *, size_t) = blind_random_source;
	// The source is a global pointer, so the one in use is kept and put back at the end; later
	// tests would otherwise draw from the failing one.
	blind_random_source = zero_source;
	ASSERT_TRUE(blind_cancel_token_make(a));
	EXPECT_STREQ("00000000000000000000000000000000", a);
	// A failing source gives no token at all.
	blind_random_source = failing_source;
	EXPECT_FALSE(blind_cancel_token_make(a));
	// The buffer held 32 zeros before this call, so an empty string shows that a failure clears it
	// and no old token can be taken for a new one.
	EXPECT_STREQ("", a);
	blind_random_source = kept;
}

TEST(BlindReferReplaces, OnlyOneWellFormedReplacesIsTaken)
{
	// Together with the parameter names these reach the limit: 255 + 8 + 127 + 10 + 111 = 511
	// bytes after decoding, and one more b makes 512.
	const std::string max(255, 'c');
	const std::string tag(127, 't');
	// No Replaces at all is fine and gives an empty result. One that is present must have a value
	// and exactly one tag of each kind, in either order. A cut or invalid percent escape refuses
	// it, and so does an encoded control character.
	struct Row {
		std::string headers;
		bool ok;
		std::string replaces;
	} rows[] = {
		{"", true, ""},
		{"?Subject=hi&Priority=urgent", true, ""},
		{"?Replaces=abc%40h%3Bto-tag%3Da%3Bfrom-tag%3Db", true,
		 "abc@h;to-tag=a;from-tag=b"},
		{"Replaces=abc%40h%3Bto-tag%3Da%3Bfrom-tag%3Db", true,
		 "abc@h;to-tag=a;from-tag=b"},
		// The name is percent-decoded and compared in any case.
		{"?r%65PLACES=x%3Bfrom-tag%3Db%3Bto-tag%3Da&A=1", true,
		 "x;from-tag=b;to-tag=a"},
		{"?Replaces=", false, ""},
		{"?Replaces", false, ""},
		{"?Replaces=x%3Bto-tag%3Da%3Bfrom-tag%3Db&Replaces=y%3Bto-tag%"
		 "3Da%3Bfrom-tag%3Db",
		 false, ""},
		{"?Replaces=abc", false, ""},
		{"?Replaces=abc%3Bto-tag%3Da", false, ""},
		{"?Replaces=abc%3Bto-tag%3Da%3Bto-tag%3Db%3Bfrom-tag%3Dc",
		 false, ""},
		{"?Replaces=abc%3Bto-tag%3Da%3Bfrom-tag%3Db%4", false, ""},
		{"?Replaces=abc%3Bto-tag%3Da%3Bfrom-tag%3Db%zz", false, ""},
		{"?Replaces=abc%0D%3Bto-tag%3Da%3Bfrom-tag%3Db", false, ""},
		// 511 decoded bytes are allowed, 512 are not.
		{"?Replaces=" + max + "%3Bto-tag%3D" + tag + "%3Bfrom-tag%3D" +
			 std::string(111, 'b'),
		 true,
		 max + ";to-tag=" + tag + ";from-tag=" + std::string(111, 'b')},
		{"?Replaces=" + max + "%3Bto-tag%3D" + tag + "%3Bfrom-tag%3D" +
			 std::string(112, 'b'),
		 false, ""},
	};
	for (const Row &r : rows) {
		// Filled beforehand, so that the rows without a Replaces prove that the result is emptied
		// and not left alone.
		std::string out = "stale";
		EXPECT_EQ(r.ok, blind_refer_replaces(r.headers, &out))
			<< r.headers;
		// After a refusal the content of out is not checked, so callers should go by the return
		// value.
		if (r.ok) {
			EXPECT_EQ(r.replaces, out) << r.headers;
		}
	}
}
