// Frame sequences of commands and spontaneous events, field by field.
#include "runtime_harness.hpp"
#include "sip_core_internal.h"

namespace zt::test {
namespace {

// Nine digits, passed with an explicit length of 9, so the terminator is not part of the target.
const uint8_t kTarget[] = "123456789";

// Creates a runtime for each test and compares the raw frames by byte offset. The numbers given to
// u32(), u64() and zero() are therefore positions in the frame, and moving a field breaks these
// tests on purpose.
class Frames : public RuntimeTest {
      public:
	void SetUp() override
	{
		RuntimeTest::SetUp();
		ASSERT_NE(0u, create());
	}

	// Every frame a command produced, up to its response.
	std::vector<Frame> run(
		const std::function<sip_core_result_t(uint64_t)> &submit)
	{
		// Counted before the submit, so that events sent ahead of the response are returned with
		// it and the response is the last element.
		const size_t from = sink.count();
		const uint64_t r = id();
		EXPECT_EQ(0, submit(r));
		return sink.wait_response(r, from);
	}

	// Checks gaps that must stay zero. Ranges exclude their end: 100 to 104 is the last word of a
	// 104-byte ZNC1 frame, and 572 to 576 the last word of a 576-byte ZNI1 frame.
	static void expect_fixed_zeros(const Frame &f)
	{
		if (f.magic() == "ZNC1") {
			EXPECT_TRUE(f.zero(100, 104));
		}
		if (f.magic() == "ZNI1") {
			EXPECT_TRUE(f.zero(120, 128));
			EXPECT_TRUE(f.zero(156, 160));
			EXPECT_TRUE(f.zero(572, 576));
		}
	}
};

TEST_F(Frames, StatusYieldsWaitingEventsAccountChangesAndTheResponse)
{
	{
		// The braces matter: the worker calls the fakes, which lock the same mutex, so the lock
		// must be released before a command is run and waited for.
		auto &p = product();
		std::lock_guard<std::mutex> lock(p.m);
		p.changes = 1u << 3;
		// State 3, flags 1, last result 200 and revision 17 reappear in the account frame at
		// offsets 56, 60, 68 and 32. Setting the bit above is what makes the runtime read this
		// slot.
		p.slots[3] = SlotStatus{3, 1, 200, 17, 0};
	}
	const std::vector<Frame> frames = run(
		[&](uint64_t r) { return zintaro_runtime_status(handle, r); });
	ASSERT_EQ(2u, frames.size());
	// Account change of slot 3.
	const Frame &a = frames[0];
	EXPECT_EQ("ZNR1", a.magic());
	EXPECT_EQ(2u, a.kind());
	// The status command flushes the change, yet the frame has request 0 and operation 19: it is
	// not tagged with the command that happened to carry it out.
	EXPECT_EQ(0u, a.request_id());
	EXPECT_EQ(19u, a.operation());
	EXPECT_EQ(0, a.result());
	EXPECT_EQ(17u, a.u64(32));
	EXPECT_EQ(3u, a.u64(40));
	EXPECT_EQ(0u, a.u64(48));
	EXPECT_EQ(3u, a.u32(56));
	EXPECT_EQ(1u, a.u32(60));
	EXPECT_EQ(0u, a.u32(64));
	EXPECT_EQ(200u, a.u32(68));
	// The response from the core snapshot.
	const Frame &s = frames[1];
	EXPECT_EQ(1u, s.kind());
	EXPECT_EQ(6u, s.operation());
	EXPECT_EQ(0, s.result());
	EXPECT_EQ(0u, s.u32(56));
	EXPECT_EQ(0u, s.u32(68));
}

// A response whose snapshot cannot be taken: every snapshot field is 0
// and the result is the command's own, or -3 when the command succeeded.
TEST_F(Frames, ResponseWithoutItsSnapshotCarriesZeros)
{
	PlatformFaults &faults = platform_faults();
	// Clears the injected faults in its destructor, so they are also gone when an ASSERT leaves
	// the test early and cannot spoil the tests after it.
	struct Reset {
		~Reset()
		{
			platform_faults().snapshot = 0;
			platform_faults().call_snapshot = 0;
		}
	} reset;
	const uint64_t g = start_running();

	faults.snapshot = -7;
	const std::vector<Frame> status = run(
		[&](uint64_t r) { return zintaro_runtime_status(handle, r); });
	EXPECT_EQ(1u, status.back().kind());
	EXPECT_EQ(6u, status.back().operation());
	// The injected -7 is not passed on; a successful command without a snapshot reports -3.
	EXPECT_EQ(-3, status.back().result());
	EXPECT_TRUE(status.back().zero(24, 72));
	// A command that failed keeps its own result.
	const std::vector<Frame> stale = run([&](uint64_t r) {
		// A generation that is 7 too high makes the stop itself fail, which gives the response a
		// result of its own to keep.
		return zintaro_runtime_stop(handle, r, g + 7);
	});
	const int32_t refused = stale.back().result();
	EXPECT_NE(0, refused);
	EXPECT_NE(-3, refused);
	EXPECT_TRUE(stale.back().zero(24, 72));
	faults.snapshot = 0;

	// The call response, from the call snapshot.
	const uint64_t call = incoming_call();
	// Set only after the call has come in, so the fault hits nothing but the responses of the
	// commands below.
	faults.call_snapshot = -7;
	const std::vector<Frame> accept = run([&](uint64_t r) {
		return zintaro_runtime_call_accept(handle, r, g, call);
	});
	EXPECT_EQ("ZNC1", accept.back().magic());
	EXPECT_EQ(1u, accept.back().kind());
	EXPECT_EQ(9u, accept.back().operation());
	EXPECT_EQ(-3, accept.back().result());
	EXPECT_TRUE(accept.back().zero(24, 104));
	const std::vector<Frame> wrong = run([&](uint64_t r) {
		return zintaro_runtime_call_accept(handle, r, g + 7, call);
	});
	EXPECT_NE(0, wrong.back().result());
	EXPECT_NE(-3, wrong.back().result());
	EXPECT_TRUE(wrong.back().zero(24, 104));
	faults.call_snapshot = 0;

	// With the snapshots back, the response carries them again.
	const std::vector<Frame> again = run([&](uint64_t r) {
		return zintaro_runtime_call_accept(handle, r, g + 7, call);
	});
	// The generation is wrong again, so the command fails, but the call id is back at offset 32:
	// the snapshot fields depend on the snapshot and not on the command's success.
	EXPECT_EQ(call, again.back().u64(32));
}

TEST_F(Frames, StartReportsItsStateChangesTaggedWithTheRequest)
{
	const uint64_t a = id();
	ASSERT_EQ(0, set_account(a));
	const std::vector<Frame> account = sink.wait_response(a);
	ASSERT_FALSE(account.empty());
	EXPECT_EQ(SIP_CORE_FLAG_ACCOUNT_CONFIGURED,
		  account.back().u32(60) & SIP_CORE_FLAG_ACCOUNT_CONFIGURED);

	// The backend reports started from within the start call, so both state changes, to starting
	// and to running, happen inside one command.
	factory.backend.on_start = [](sip_core_t *core, uint64_t g, uint64_t) {
		(void)sip_core_backend_started(core, g);
	};
	{
		auto &p = product();
		std::lock_guard<std::mutex> lock(p.m);
		// A stored 200 agrees with a change to running and should show up in that event only.
		p.registration_result = 200;
		p.changes = 1u << 2;
	}
	const uint64_t before = generation();
	const std::vector<Frame> frames = run([&](uint64_t r) {
		return zintaro_runtime_start(handle, r, before);
	});
	// The expected order is starting, running, the change of slot 2 and then the response.
	ASSERT_EQ(4u, frames.size());
	for (const Frame &f : frames) {
		// Request 0 is let through because the account change carries none; a nonzero id has to be
		// the one of the response.
		EXPECT_EQ(frames.back().request_id(),
			  f.request_id() == 0 ? frames.back().request_id()
					      : f.request_id());
		EXPECT_EQ("ZNR1", f.magic());
	}
	const Frame &starting = frames[0];
	EXPECT_EQ(2u, starting.kind());
	EXPECT_EQ(4u, starting.operation());
	EXPECT_EQ(frames[3].request_id(), starting.request_id());
	EXPECT_EQ(1u, starting.u32(56));
	// The upper half of the word is the cause and the lower half the type: 0x00010001 is cause 1,
	// type 1, and the running event below, 0x00020001, is cause 2 with the same type.
	EXPECT_EQ(0x00010001u, starting.u32(68))
		<< "cause command, type state change";
	EXPECT_EQ(0, starting.result());
	const Frame &running = frames[1];
	EXPECT_EQ(2u, running.kind());
	EXPECT_EQ(4u, running.operation());
	EXPECT_EQ(2u, running.u32(56));
	EXPECT_EQ(0x00020001u, running.u32(68));
	EXPECT_EQ(200, running.result())
		<< "the registrar's answer replaces the result";
	EXPECT_EQ(starting.u64(32) + 1, running.u64(32));
	// Starting raises the generation by one, so the value read before the command is already stale
	// when the running event arrives.
	EXPECT_EQ(before + 1, running.u64(24));
	// Account change, then the response.
	EXPECT_EQ(19u, frames[2].operation());
	EXPECT_EQ(2u, frames[2].u64(40));
	EXPECT_EQ(1u, frames[3].kind());
	EXPECT_EQ(4u, frames[3].operation());
	// The 200 belongs to the running event; the response reports the command's own result, 0.
	EXPECT_EQ(0, frames[3].result());
	EXPECT_EQ(2u, frames[3].u32(56));
	// The response is taken from the core after the last event, so both show the same number at
	// offset 32.
	EXPECT_EQ(running.u64(32), frames[3].u64(32));
}

TEST_F(Frames, OwnerEventsInsideACommandCarryItsRequest)
{
	const uint64_t a = id();
	ASSERT_EQ(0, set_account(a));
	sink.wait_response(a);
	// The backend reports running and notifies its owner while the start
	// is still inside the core.
	factory.backend.on_start = [this](sip_core_t *core, uint64_t g,
					  uint64_t) {
		(void)sip_core_backend_started(core, g);
		// Re-enters the runtime's owner callback while the start command is still being worked on.
		// Without the tagging under test, these events would look spontaneous, with request 0.
		factory.owner_event(factory.owner_argument);
	};
	{
		auto &p = product();
		std::lock_guard<std::mutex> lock(p.m);
		p.changes = 1u << 5;
	}
	const std::vector<Frame> frames = run([&](uint64_t r) {
		return zintaro_runtime_start(handle, r, generation());
	});
	ASSERT_EQ(4u, frames.size());
	const uint64_t request = frames.back().request_id();
	EXPECT_EQ(0x00010001u, frames[0].u32(68));
	EXPECT_EQ(0x00020001u, frames[1].u32(68));
	// Both state changes carry the id and operation 4 of the start, even though the callback and
	// not the command's tail may have delivered them.
	for (int i = 0; i < 2; ++i) {
		EXPECT_EQ(request, frames[i].request_id());
		EXPECT_EQ(4u, frames[i].operation());
	}
	// Account changes wait for the command's tail, before its response.
	EXPECT_EQ(19u, frames[2].operation());
	EXPECT_EQ(5u, frames[2].u64(40));
	EXPECT_EQ(1u, frames[3].kind());
}

// A stored registration result replaces the event's result only if it fits the change. A failure
// takes over 403 or -16 but ignores 200 and keeps the backend's -7; a change to running takes over
// 200, as the start test shows, but not 403.
TEST_F(Frames, RegistrationResultSubstitution)
{
	start_running();
	struct Case {
		const char *name;
		int32_t stored;
		bool fail; // backend failed, else the backend reports started again after a stop
		int32_t expected;
	} cases[] = {
		{"failed with 403 stored", 403, true, 403},
		{"failed with -16 stored", -16, true, -16},
		{"failed with 200 stored", 200, true, -7},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		{
			auto &p = product();
			std::lock_guard<std::mutex> lock(p.m);
			// Stored before the failure is reported, because the runtime takes it while it builds
			// the event.
			p.registration_result = c.stored;
		}
		const size_t from = sink.count();
		on_worker([&] {
			(void)sip_core_backend_failed(
				core(), core()->generation,
				SIP_CORE_RESULT_BACKEND_ERROR);
			factory.owner_event(factory.owner_argument);
		});
		const std::vector<Frame> frames = sink.since(from);
		ASSERT_FALSE(frames.empty());
		const Frame &f = frames[0];
		EXPECT_EQ(2u, f.kind());
		EXPECT_EQ(0u, f.request_id());
		// No command is running, so the event has request 0 and the general operation 6.
		EXPECT_EQ(6u, f.operation());
		EXPECT_EQ(4u, f.u32(56));
		EXPECT_EQ(0x00040001u, f.u32(68));
		EXPECT_EQ(c.expected, f.result());
		// Back to running for the next case.
		on_worker([&] {
			(void)sip_core_backend_stopped(core(),
						       core()->generation);
			factory.owner_event(factory.owner_argument);
		});
		// Each case needs a running core to fail from, so the loop stops the failed one and starts
		// it again.
		start_running();
	}
	// A stored 403 at a change to running is dropped.
	factory.backend.on_start = nullptr;
	// With the hook removed, the start below does not report running by itself. The change to
	// running then happens on its own, after the 403 has been stored.
	const uint64_t s = id();
	ASSERT_EQ(0, zintaro_runtime_stop(handle, s, generation()));
	sink.wait_response(s);
	on_worker([&] {
		(void)sip_core_backend_stopped(core(), core()->generation);
		factory.owner_event(factory.owner_argument);
	});
	const uint64_t a = id();
	ASSERT_EQ(0, set_account(a));
	sink.wait_response(a);
	const uint64_t st = id();
	ASSERT_EQ(0, zintaro_runtime_start(handle, st, generation()));
	sink.wait_response(st);
	{
		auto &p = product();
		std::lock_guard<std::mutex> lock(p.m);
		// Stored after the start was answered, so that it is waiting when the change to running
		// comes and not used up by an earlier event.
		p.registration_result = 403;
	}
	const size_t from = sink.count();
	on_worker([&] {
		(void)sip_core_backend_started(core(), core()->generation);
		factory.owner_event(factory.owner_argument);
	});
	const std::vector<Frame> frames = sink.since(from);
	ASSERT_FALSE(frames.empty());
	EXPECT_EQ(2u, frames[0].u32(56));
	EXPECT_EQ(0x00020001u, frames[0].u32(68));
	EXPECT_EQ(0, frames[0].result());
	auto &p = product();
	std::lock_guard<std::mutex> lock(p.m);
	EXPECT_EQ(0, p.registration_result) << "taken and dropped";
}

TEST_F(Frames, DialProducesCallEventsThenTheCallResponse)
{
	const uint64_t g = start_running();
	const std::vector<Frame> frames = run([&](uint64_t r) {
		return zintaro_runtime_call_dial(handle, r, g, kTarget, 9, 3);
	});
	// Only a lower bound, as there may be further call events between the dialing event and the
	// response.
	ASSERT_GE(frames.size(), 2u);
	const Frame &dialing = frames[0];
	EXPECT_EQ("ZNC1", dialing.magic());
	EXPECT_EQ(104u, dialing.bytes.size());
	EXPECT_EQ(2u, dialing.kind());
	EXPECT_EQ(8u, dialing.operation());
	EXPECT_EQ(frames.back().request_id(), dialing.request_id());
	EXPECT_EQ(g, dialing.u64(24));
	const uint64_t call_id = dialing.u64(32);
	EXPECT_NE(0u, call_id);
	EXPECT_EQ(2u, dialing.u32(64)) << "state dialing";
	EXPECT_EQ(2u, dialing.u32(68)) << "outgoing";
	EXPECT_EQ(1u, dialing.u32(88)) << "cause dial";
	EXPECT_EQ(0u, dialing.u32(92)) << "old state none";
	EXPECT_EQ(1u, dialing.u32(96)) << "event type";
	const Frame &response = frames.back();
	EXPECT_EQ("ZNC1", response.magic());
	EXPECT_EQ(1u, response.kind());
	EXPECT_EQ(8u, response.operation());
	EXPECT_EQ(0, response.result());
	EXPECT_EQ(call_id, response.u64(32));
	// A response describes no transition, so the old-state field repeats the current state, while
	// cause and event type are 0.
	EXPECT_EQ(response.u32(64), response.u32(92))
		<< "old state repeats the state";
	EXPECT_EQ(0u, response.u32(88));
	EXPECT_EQ(0u, response.u32(96));
	for (const Frame &f : frames)
		expect_fixed_zeros(f);
	EXPECT_EQ("123456789", factory.backend.last("dial").data);
	// A dial that names no account is placed on account 1.
	EXPECT_EQ(1u, zintaro_runtime_account_of_call(handle, call_id));

	// The restricted policy bit never places a call.
	const std::vector<Frame> restricted = run([&](uint64_t r) {
		return zintaro_runtime_call_dial(handle, r, g, kTarget, 9,
						 0x40000003);
	});
	// A single frame means that no call event was produced, and the dial count of 1 is still that
	// of the first call.
	ASSERT_EQ(1u, restricted.size());
	EXPECT_EQ(-1, restricted[0].result());
	EXPECT_EQ(1u, factory.backend.count("dial"));
}

TEST_F(Frames, DialAccountChoosesTheAccountOfTheCall)
{
	const uint64_t g = start_running();
	const std::vector<Frame> frames = run([&](uint64_t r) {
		return zintaro_runtime_dial_account(handle, r, g, 4, kTarget, 9,
						    3);
	});
	const Frame &response = frames.back();
	EXPECT_EQ(20u, response.operation());
	EXPECT_EQ(0, response.result());
	// The events are tagged with operation 20 too, and not with the 8 of a plain dial.
	EXPECT_EQ(20u, frames.front().operation());
	const uint64_t call_id = response.u64(32);
	EXPECT_EQ(4u, zintaro_runtime_account_of_call(handle, call_id));
	{
		auto &p = product();
		std::lock_guard<std::mutex> lock(p.m);
		// The runtime selects account 4, dials and then selects 0, so that the choice does not
		// carry over to the next call.
		EXPECT_EQ((std::vector<uint32_t>{4, 0}), p.dial_account_calls);
		// An empty slot refuses; the choice is still reset.
		p.slot_results.push_back(
			SIP_CORE_RESULT_ACCOUNT_NOT_CONFIGURED);
		p.dial_account_calls.clear();
	}
	const std::vector<Frame> refused = run([&](uint64_t r) {
		return zintaro_runtime_dial_account(handle, r, g, 5, kTarget, 9,
						    3);
	});
	// The queued refusal is used up by the selection of account 5, and its code -10 becomes the
	// result of the dial.
	EXPECT_EQ(-10, refused.back().result());
	auto &p = product();
	std::lock_guard<std::mutex> lock(p.m);
	EXPECT_EQ((std::vector<uint32_t>{5, 0}), p.dial_account_calls);
}

TEST_F(Frames, CallerIdResponses)
{
	const uint64_t g = start_running();
	const uint64_t call = incoming_call("+48601234567");
	{
		auto &p = product();
		std::lock_guard<std::mutex> lock(p.m);
		// The fake hands out the identity only if this is 0 and both generation and call id match
		// the request.
		p.identity_result = 0;
		p.identity_generation = g;
		p.identity_call_id = call;
		auto &id = p.identity;
		id.present = 1;
		id.from_shape = 3;
		id.from_length = 12;
		id.from_display = 1;
		id.pai_present = 1;
		id.rpid_present = 1;
		id.privacy = 2;
		// Set so that the check of bytes 156 to 160 means something: this mark must not leak into
		// the frame.
		id.reserved = 1;
		id.candidates[0].user_size = 12;
		std::memcpy(id.candidates[0].user, "+48601234567", 12);
		id.candidates[0].display_size = 3;
		std::memcpy(id.candidates[0].display, "Ala", 3);
		id.candidates[2].user_size = 4;
		std::memcpy(id.candidates[2].user, "5555", 4);
		id.ddi_number = 123456790;
		// Also nonzero on purpose, since a response must leave the account field at offset 52
		// empty.
		id.account_id = 7;
	}
	std::vector<Frame> frames = run([&](uint64_t r) {
		return zintaro_runtime_call_caller_id(handle, r, g, call);
	});
	const Frame &f = frames.back();
	ASSERT_EQ("ZNI1", f.magic());
	ASSERT_EQ(576u, f.bytes.size());
	EXPECT_EQ(3u, f.u16(4));
	EXPECT_EQ(1u, f.kind());
	EXPECT_EQ(14u, f.operation());
	EXPECT_EQ(0, f.result());
	EXPECT_EQ(g, f.u64(24));
	EXPECT_EQ(call, f.u64(32));
	EXPECT_EQ(1u, f.u32(40)) << "number presented";
	EXPECT_EQ(12u, f.u32(48));
	EXPECT_EQ(0u, f.u32(52)) << "no account in a response";
	EXPECT_EQ(0, std::memcmp(f.bytes.data() + 56, "+48601234567", 12));
	// The number field takes 64 bytes from offset 56; 12 are used and the rest, from 68 to 120,
	// must be zero.
	EXPECT_TRUE(f.zero(68, 120));
	const uint32_t identity_fields[] = {1, 3, 12, 1, 1, 1, 2};
	// Seven words in a row starting at 128, the last one, privacy, at 128 + 4 * 6 = 152.
	for (uint32_t i = 0; i < 7; ++i)
		EXPECT_EQ(identity_fields[i], f.u32(128 + 4 * i)) << i;
	// Each candidate takes 136 bytes: two lengths, 64 bytes of user and 64 of display name. The
	// three start at 160, 296 and 432, and the last ends at 568, where the DDI number follows.
	EXPECT_EQ(12u, f.u32(160));
	EXPECT_EQ(3u, f.u32(164));
	EXPECT_EQ(0, std::memcmp(f.bytes.data() + 168, "+48601234567", 12));
	EXPECT_EQ(0, std::memcmp(f.bytes.data() + 232, "Ala", 3));
	EXPECT_TRUE(f.zero(296, 432)) << "empty candidate";
	EXPECT_EQ(4u, f.u32(432));
	EXPECT_EQ(0, std::memcmp(f.bytes.data() + 440, "5555", 4));
	EXPECT_EQ(123456790u, f.u32(568));
	expect_fixed_zeros(f);

	// A stale generation: the error, and no identity.
	frames = run([&](uint64_t r) {
		return zintaro_runtime_call_caller_id(handle, r, g + 5, call);
	});
	const Frame &stale = frames.back();
	EXPECT_EQ(3u, stale.u16(4));
	EXPECT_EQ(1u, stale.kind());
	EXPECT_EQ(-9, stale.result());
	// The fake still holds the identity, but with a stale generation none of it may appear in the
	// frame.
	EXPECT_TRUE(stale.zero(128, 576));
}

TEST_F(Frames, SpontaneousCallEventsAndLifecycleOfACall)
{
	const uint64_t g = start_running();
	const size_t from = sink.count();
	const uint64_t call = incoming_call();
	const std::vector<Frame> frames = sink.since(from);
	ASSERT_FALSE(frames.empty());
	const Frame &f = frames[0];
	EXPECT_EQ("ZNC1", f.magic());
	EXPECT_EQ(2u, f.kind());
	EXPECT_EQ(0u, f.request_id());
	EXPECT_EQ(7u, f.operation());
	EXPECT_EQ(call, f.u64(32));
	EXPECT_EQ(1u, f.u32(64)) << "incoming";
	EXPECT_EQ(1u, f.u32(68));
	EXPECT_EQ(2u, f.u32(88)) << "cause incoming";

	// Accept, then hang up: events tagged with each command, then its answer.
	std::vector<Frame> accept = run([&](uint64_t r) {
		return zintaro_runtime_call_accept(handle, r, g, call);
	});
	EXPECT_EQ(9u, accept.back().operation());
	EXPECT_EQ(0, accept.back().result());
	// Each frame of the accept, events included, carries its request id; nothing spontaneous is
	// mixed in.
	for (const Frame &e : accept)
		EXPECT_EQ(accept.back().request_id(), e.request_id());
	// The call is first reported active, so the hang-up below acts on an established call.
	on_worker([&] {
		(void)sip_core_backend_call_active(core(), g, call);
		factory.owner_event(factory.owner_argument);
	});
	std::vector<Frame> hangup = run([&](uint64_t r) {
		return zintaro_runtime_call_hangup(handle, r, g, call);
	});
	ASSERT_GE(hangup.size(), 2u);
	EXPECT_EQ(11u, hangup[0].operation());
	EXPECT_EQ(7u, hangup[0].u32(64)) << "ending";
	EXPECT_EQ(8u, hangup[0].u32(88)) << "cause hang-up";
	EXPECT_EQ(1u, hangup.back().kind());
	EXPECT_EQ(0, hangup.back().result());
}

TEST_F(Frames, BusyNotices)
{
	start_running();
	sip_core_incoming_identity_t identity{};
	identity.present = 1;
	identity.from_shape = 1;
	identity.account_id = 4;
	identity.candidates[1].user_size = 9;
	std::memcpy(identity.candidates[1].user, "600700800", 9);
	sip_core_baresip_busy_incoming_h handler;
	void *argument;
	{
		auto &p = product();
		std::lock_guard<std::mutex> lock(p.m);
		handler = p.busy_handler;
		argument = p.busy_argument;
	}
	ASSERT_NE(nullptr, handler);
	const size_t from = sink.count();
	on_worker([&] {
		handler(&identity, argument);
		// The same identity is sent again with only this mark changed, so it alone accounts for
		// 302 in place of 486. The fixed-zero check also shows that the mark is not copied into
		// the frame.
		identity.reserved = 1;
		handler(&identity, argument);
	});
	const std::vector<Frame> frames = sink.since(from);
	ASSERT_EQ(2u, frames.size());
	const uint64_t g = generation();
	for (uint32_t i = 0; i < 2; ++i) {
		const Frame &f = frames[i];
		EXPECT_EQ("ZNI1", f.magic());
		EXPECT_EQ(3u, f.u16(4));
		EXPECT_EQ(2u, f.kind());
		EXPECT_EQ(0u, f.request_id());
		EXPECT_EQ(14u, f.operation());
		EXPECT_EQ(g, f.u64(24));
		// A busy notice has no call in the core, so offset 32 holds a running number, 1 and then
		// 2, where a caller-id response has the call id.
		EXPECT_EQ(i + 1u, f.u64(32)) << "busy sequence";
		EXPECT_TRUE(f.zero(40, 52));
		// Unlike the caller-id response, a busy notice does name the account.
		EXPECT_EQ(4u, f.u32(52));
		EXPECT_EQ(1u, f.u32(128));
		// Candidate 1 starts at 160 + 136 = 296 with its length, and its text follows the two
		// length words at 304.
		EXPECT_EQ(9u, f.u32(296));
		EXPECT_EQ(0, std::memcmp(f.bytes.data() + 304, "600700800", 9));
		expect_fixed_zeros(f);
	}
	EXPECT_EQ(486, frames[0].result());
	EXPECT_EQ(302, frames[1].result())
		<< "refused with an alternative route";
}

TEST_F(Frames, AccountSlotFrames)
{
	const uint64_t g = start_running();
	static const char login[] = "bob", password[] = "pw-slot",
			  server[] = "pbx.example.net";
	std::vector<Frame> frames = run([&](uint64_t r) {
		return zintaro_runtime_account_slot_set(
			handle, r, g, 3, 0,
			reinterpret_cast<const uint8_t *>(login), 3,
			reinterpret_cast<const uint8_t *>(password), 7,
			reinterpret_cast<const uint8_t *>(server), 15, 5060, 1);
	});
	// For slot commands the response comes first, then the changes.
	ASSERT_EQ(1u, frames.size());
	const Frame &response = frames[0];
	EXPECT_EQ(1u, response.kind());
	EXPECT_EQ(17u, response.operation());
	EXPECT_EQ(0, response.result());
	EXPECT_EQ(g, response.u64(24));
	// The slot was untouched before, so the first successful set brings its revision from 0 to 1.
	EXPECT_EQ(1u, response.u64(32)) << "slot revision";
	EXPECT_EQ(3u, response.u64(40));
	// The fake answers flags 0 with state 1; flags 1 would give state 2.
	EXPECT_EQ(1u, response.u32(56)) << "configured";
	// The change is sent after the response, where run() stops collecting, so the test has to wait
	// for it separately.
	ASSERT_TRUE(sink.wait([&](const std::vector<Frame> &all) {
		return !all.empty() && all.back().kind() == 2 &&
		       all.back().operation() == 19;
	}));
	const Frame change = sink.frames().back();
	EXPECT_EQ(0u, change.request_id());
	EXPECT_EQ(3u, change.u64(40));
	{
		auto &p = product();
		std::lock_guard<std::mutex> lock(p.m);
		EXPECT_EQ(0u, p.seen_slot_flags);
		EXPECT_EQ(std::vector<uint8_t>(password, password + 7),
			  p.seen_slot_password);
		// Makes the next status read fail. The response must still name slot 3, which comes from
		// the request and not from the status.
		p.status_fails = true;
	}
	frames = run([&](uint64_t r) {
		return zintaro_runtime_account_slot_status(handle, r, 3);
	});
	EXPECT_EQ(19u, frames.back().operation());
	EXPECT_EQ(-1, frames.back().result()) << "status that cannot be read";
	EXPECT_EQ(3u, frames.back().u64(40));
	{
		auto &p = product();
		std::lock_guard<std::mutex> lock(p.m);
		p.status_fails = false;
		// Queued for the remove below, which is the next account function to take a scripted
		// result; its -12 has to come through unchanged.
		p.slot_results.push_back(SIP_CORE_RESULT_CALL_BUSY);
	}
	frames = run([&](uint64_t r) {
		return zintaro_runtime_account_slot_remove(handle, r, g, 3);
	});
	EXPECT_EQ(18u, frames.back().operation());
	EXPECT_EQ(-12, frames.back().result());

	frames = run([&](uint64_t r) {
		return zintaro_runtime_primary_register(handle, r, 0);
	});
	EXPECT_EQ("ZNR1", frames.back().magic());
	EXPECT_EQ(21u, frames.back().operation());
	auto &p = product();
	std::lock_guard<std::mutex> lock(p.m);
	EXPECT_EQ(std::vector<uint32_t>{0}, p.primary_register_calls);
}

TEST_F(Frames, SpontaneousAccountChangesFollowTheOwnerEvent)
{
	{
		auto &p = product();
		std::lock_guard<std::mutex> lock(p.m);
		// Bits 10 and 2 are set with the higher slot written first, so the ascending order of the
		// frames comes from the runtime's walk over the mask.
		p.changes = (1u << 10) | (1u << 2);
	}
	const size_t from = sink.count();
	// No command is involved: the owner event alone must make the runtime fetch the mask and send
	// one frame for each set bit.
	notify_owner();
	const std::vector<Frame> frames = sink.since(from);
	ASSERT_EQ(2u, frames.size());
	EXPECT_EQ(2u, frames[0].u64(40)) << "ascending slots";
	EXPECT_EQ(10u, frames[1].u64(40));
	for (const Frame &f : frames) {
		EXPECT_EQ(2u, f.kind());
		EXPECT_EQ(19u, f.operation());
	}
}

} // namespace
} // namespace zt::test
