// Acceptance rules of the command queue: request ids, the pending limits,
// safety commands after a callback failure, callbacks in flight, the
// bound call-set session, and argument checks.
#include <atomic>
#include <thread>

#include "runtime_harness.hpp"

namespace zt::test {
namespace {

// Calls the runtime's C entry points and checks the code each call returns at once, apart from the
// response frame that reaches the sink later. The fixture creates a runtime for each test, with a
// recording backend and hooks where a test can step in. Where a test needs a busy worker it parks
// it on a Gate, or works inside the frame callback, and lets it go before waiting for the
// responses queued behind it. In these tests -1 marks a bad argument or handle, -3 a refusal by id
// order or state, and -8 a full queue.
const uint8_t kTarget[] = "123456789";

class Queue : public RuntimeTest {
      public:
	void SetUp() override
	{
		RuntimeTest::SetUp();
		// A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a zero
		// handle.
		ASSERT_NE(0u, create());
	}

	// Holds the worker inside a notice until the gate opens.
	void hold_worker(Gate &gate)
	{
		{
			// The inner scope gives up the product mutex before the keepalive is sent. Held across
			// the wait below, it could block a worker that needs the same mutex.
			auto &p = product();
			std::lock_guard<std::mutex> lock(p.m);
			// The gate is captured by reference, so it has to outlive the notice that waits on it.
			p.on_keepalive = [&gate] { gate.wait(); };
		}
		ASSERT_EQ(0, zintaro_runtime_product_keepalive(handle));
		ASSERT_TRUE(gate.arrived());
	}
};

TEST_F(Queue, RequestIdsMustGrow)
{
	EXPECT_EQ(-1, zintaro_runtime_status(handle, 0));
	// Ids may begin above 1 and leave gaps. After 5 is taken, both 5 and 4 are refused, and 6
	// passes.
	EXPECT_EQ(0, zintaro_runtime_status(handle, 5));
	EXPECT_EQ(-3, zintaro_runtime_status(handle, 5));
	EXPECT_EQ(-3, zintaro_runtime_status(handle, 4));
	EXPECT_EQ(-3, zintaro_runtime_stop(handle, 5, 0))
		<< "safety commands follow the same rule";
	EXPECT_EQ(0, zintaro_runtime_status(handle, 6));
	EXPECT_EQ(-1, zintaro_runtime_status(handle + 1, 7))
		<< "unknown handle";
	EXPECT_EQ(-1, zintaro_runtime_status(0, 7));
	sink.wait_response(6);
}

TEST_F(Queue, PendingLimitsLeaveRoomForSafetyCommands)
{
	// The account is set and answered first, so that it takes up no room when the counting below
	// begins.
	const uint64_t a = id();
	ASSERT_EQ(0, set_account(a));
	sink.wait_response(a);
	// The worker is held inside the backend's start operation.
	Gate gate;
	factory.backend.on_start = [&gate](sip_core_t *, uint64_t, uint64_t) {
		gate.wait();
	};
	ASSERT_EQ(0, zintaro_runtime_start(handle, id(), generation()));
	ASSERT_TRUE(gate.arrived());
	// Ids are counted by hand from here, because a refused id has to be tried again below rather
	// than replaced by a new one.
	uint64_t r = next_request;
	// Behind the held start there is room for 29 status commands. Stop and mute then still fit,
	// which makes 31 accepted, and after that even a safety command is refused.
	for (int i = 0; i < 29; ++i)
		ASSERT_EQ(0, zintaro_runtime_status(handle, r++)) << i;
	EXPECT_EQ(-8, zintaro_runtime_status(handle, r))
		<< "30th non-safety command";
	EXPECT_EQ(-8, zintaro_runtime_call_set_muted(handle, r, 0, 1, 0))
		<< "unmuting is not a safety command";
	EXPECT_EQ(0, zintaro_runtime_stop(handle, r++, 0));
	EXPECT_EQ(0, zintaro_runtime_call_set_muted(handle, r++, 0, 1, 1));
	// This id is not advanced by the two refusals that follow. Getting -8 twice rather than -3
	// shows that a refused id is not recorded as used.
	const uint64_t refused = r;
	EXPECT_EQ(-8, zintaro_runtime_account_clear(handle, refused, 0))
		<< "32nd command";
	EXPECT_EQ(-8, zintaro_runtime_status(handle, refused));
	gate.open();
	// This is the mute, the last command accepted; once it is answered there is room again.
	sink.wait_response(refused - 1);
	// A request id refused for lack of room may be used again.
	EXPECT_EQ(0, zintaro_runtime_status(handle, refused));
	sink.wait_response(refused);
}

TEST_F(Queue, OnlySafetyCommandsAfterACallbackFailure)
{
	start_running();
	const uint64_t call = incoming_call();
	// Refuse the next frame: the response to this status.
	sink.on_frame = [](const Frame &f) {
		return !(f.kind() == 1 && f.operation() == 6);
	};
	const uint64_t status = id();
	ASSERT_EQ(0, zintaro_runtime_status(handle, status));
	sink.wait_response(status);
	// The refused response still ends the wait above, so this count is the baseline for the check
	// that no frame follows.
	const size_t frames = sink.count();
	// The sink would take frames again from here on. The refusals below therefore come from the
	// failure the runtime remembers, not from the hook.
	sink.on_frame = nullptr;

	const uint64_t g = generation();
	EXPECT_EQ(-3, zintaro_runtime_start(handle, id(), g));
	EXPECT_EQ(-3, zintaro_runtime_status(handle, id()));
	EXPECT_EQ(-3,
		  zintaro_runtime_call_dial(handle, id(), g, kTarget, 9, 3));
	EXPECT_EQ(-3, zintaro_runtime_call_accept(handle, id(), g, call));
	EXPECT_EQ(-3, zintaro_runtime_call_set_muted(handle, id(), g, call, 0));
	EXPECT_EQ(-3, zintaro_runtime_call_caller_id(handle, id(), g, call));
	// The last argument decides the class: the same call with 0 was refused two lines earlier as
	// unmuting, and with 1 it passes as muting.
	EXPECT_EQ(0, zintaro_runtime_call_set_muted(handle, id(), g, call, 1));
	EXPECT_EQ(0,
		  zintaro_runtime_call_forget_caller_id(handle, id(), g, call));
	// Acceptance does not look the call up: an id that names no known call is still queued.
	EXPECT_EQ(0, zintaro_runtime_call_reject(handle, id(), g, call + 100));
	EXPECT_EQ(0, zintaro_runtime_call_hangup(handle, id(), g, call));
	EXPECT_EQ(0, zintaro_runtime_account_clear(handle, id(), g));
	EXPECT_EQ(0, zintaro_runtime_stop(handle, id(), g));
	// The hang-up still ran; its frames went nowhere.
	on_worker([] {});
	ASSERT_GE(factory.backend.count("hangup"), 1u);
	EXPECT_EQ(call, factory.backend.last("hangup").call_id);
	EXPECT_EQ(frames, sink.count());
	EXPECT_EQ(0, zintaro_runtime_destroy(handle));
	handle = 0;
}

TEST_F(Queue, CallbackInFlightRules)
{
	// The results start at 1, which none of the checks expects, so a call that did not run cannot
	// pass for one that returned 0 or -3.
	std::atomic<int> inside_status{1}, inside_stop{1}, inside_destroy{1};
	std::atomic<bool> other_done{false};
	std::atomic<int> other_result{1};
	std::atomic<bool> done_while_callback{false};
	std::thread other;
	// All four ids are drawn here in the order they are used. Drawing them later, on two threads,
	// could break the rule that ids must grow.
	const uint64_t trigger = id();
	const uint64_t from_inside_status = id();
	const uint64_t from_inside_stop = id();
	const uint64_t from_other = id();
	sink.on_frame = [&](const Frame &f) {
		// The hook runs for other responses too, including those to the commands sent from here,
		// so it acts on the trigger alone.
		if (f.kind() != 1 || f.request_id() != trigger)
			return true;
		// On the worker, inside the Java callback.
		inside_status =
			zintaro_runtime_status(handle, from_inside_status);
		inside_stop = zintaro_runtime_stop(handle, from_inside_stop, 0);
		inside_destroy = zintaro_runtime_destroy(handle);
		other = std::thread([&] {
			other_result =
				zintaro_runtime_status(handle, from_other);
			other_done = true;
		});
		// The other thread must not get through while we are here.
		for (int i = 0; i < 20 && !other_done; ++i)
			std::this_thread::sleep_for(
				std::chrono::milliseconds(2));
		// Sampled before the callback returns. When the rule holds, the loop above runs its full
		// 20 rounds of 2 ms; it ends early only if the other thread got through.
		done_while_callback = other_done.load();
		return true;
	};
	ASSERT_EQ(0, zintaro_runtime_status(handle, trigger));
	// The other thread's command is answered only after the callback has returned, so the thread
	// object is assigned by now and can be joined.
	sink.wait_response(from_other);
	other.join();
	// The hook refers to locals of this test and must be gone before they are.
	sink.on_frame = nullptr;
	EXPECT_EQ(-3, inside_status);
	EXPECT_EQ(0, inside_stop) << "safety commands never wait";
	EXPECT_EQ(-3, inside_destroy);
	EXPECT_FALSE(done_while_callback);
	// Another thread waits for the callback to end and is then accepted, whereas the worker itself
	// was refused, since it cannot wait for its own callback.
	EXPECT_EQ(0, other_result);
}

TEST_F(Queue, ArgumentChecks)
{
	// Larger than the largest size passed below, 1025, so that even a size over the limit
	// describes memory that exists.
	const uint8_t bytes[1100] = {'a'};
	const uint8_t other[] = "223456789", third[] = "323456789",
		      letters[] = "12345678x";
	struct Case {
		const char *name;
		std::function<sip_core_result_t(uint64_t)> call;
		sip_core_result_t expected;
	};
	const uint64_t h = handle;
	const std::vector<Case> cases = {
		{"login 257",
		 [&](uint64_t r) {
			 return zintaro_runtime_account_set(h, r, 0, bytes, 257,
							    bytes, 1, bytes, 1,
							    5060, 1);
		 },
		 -1},
		{"password 1025",
		 [&](uint64_t r) {
			 return zintaro_runtime_account_set(h, r, 0, bytes, 1,
							    bytes, 1025, bytes,
							    1, 5060, 1);
		 },
		 -1},
		{"server 254",
		 [&](uint64_t r) {
			 return zintaro_runtime_account_set(h, r, 0, bytes, 1,
							    bytes, 1, bytes,
							    254, 5060, 1);
		 },
		 -1},
		{"null login with size",
		 [&](uint64_t r) {
			 return zintaro_runtime_account_set(h, r, 0, nullptr, 1,
							    bytes, 1, bytes, 1,
							    5060, 1);
		 },
		 -1},
		{"limits accepted",
		 [&](uint64_t r) {
			 // The accepted side of the three limits above: 256, 1024 and 253 pass where 257, 1025
			 // and 254 are refused.
			 return zintaro_runtime_account_set(h, r, 0, bytes, 256,
							    bytes, 1024, bytes,
							    253, 5060, 1);
		 },
		 0},
		{"null and empty",
		 [&](uint64_t r) {
			 // A null pointer is refused only together with a size above zero; with size 0 it
			 // stands for an empty field.
			 return zintaro_runtime_account_set(h, r, 0, nullptr, 0,
							    nullptr, 0, nullptr,
							    0, 0, 0);
		 },
		 0},
		{"target 65",
		 [&](uint64_t r) {
			 return zintaro_runtime_call_dial(h, r, 0, bytes, 65,
							  3);
		 },
		 -1},
		{"null target with size",
		 [&](uint64_t r) {
			 return zintaro_runtime_call_dial(h, r, 0, nullptr, 3,
							  3);
		 },
		 -1},
		{"mute 2",
		 [&](uint64_t r) {
			 return zintaro_runtime_call_set_muted(h, r, 0, 1, 2);
		 },
		 -1},
		{"slot 0",
		 [&](uint64_t r) {
			 return zintaro_runtime_account_slot_set(
				 h, r, 0, 0, 0, bytes, 1, bytes, 1, bytes, 1,
				 5060, 1);
		 },
		 -1},
		{"slot 11",
		 [&](uint64_t r) {
			 return zintaro_runtime_account_slot_remove(h, r, 0,
								    11);
		 },
		 -1},
		{"slot flags 2",
		 [&](uint64_t r) {
			 return zintaro_runtime_account_slot_set(
				 h, r, 0, 2, 2, bytes, 1, bytes, 1, bytes, 1,
				 5060, 1);
		 },
		 -1},
		{"slot password 1025",
		 [&](uint64_t r) {
			 return zintaro_runtime_account_slot_set(
				 h, r, 0, 2, 1, bytes, 1, bytes, 1025, bytes, 1,
				 5060, 1);
		 },
		 -1},
		{"slot status 0",
		 [&](uint64_t r) {
			 return zintaro_runtime_account_slot_status(h, r, 0);
		 },
		 -1},
		{"slot status 10",
		 [&](uint64_t r) {
			 // Slot 10 is accepted here while 0 is refused above and 11 is refused for removal.
			 return zintaro_runtime_account_slot_status(h, r, 10);
		 },
		 0},
		{"register 2",
		 [&](uint64_t r) {
			 return zintaro_runtime_primary_register(h, r, 2);
		 },
		 -1},
		{"dial account 0",
		 [&](uint64_t r) {
			 return zintaro_runtime_dial_account(h, r, 0, 0,
							     kTarget, 9, 3);
		 },
		 -1},
		{"dial account restricted",
		 [&](uint64_t r) {
			 return zintaro_runtime_dial_account(
				 h, r, 0, 2, kTarget, 9, 0x40000003);
		 },
		 -1},
		{"call set null",
		 [&](uint64_t r) {
			 return zintaro_runtime_call_set_v2(h, r, nullptr);
		 },
		 -1},
		{"z016 valid",
		 [&](uint64_t r) {
			 // The first number is the selected target and the next three are the allowed ones;
			 // here the selected one equals the second. The same policy value is refused by the
			 // plain account dial above.
			 return zintaro_runtime_call_dial_z016(h, r, 0, other,
							       9, kTarget, 9,
							       other, 9, third,
							       9, 0x40000003);
		 },
		 0},
		{"z016 policy",
		 [&](uint64_t r) {
			 return zintaro_runtime_call_dial_z016(h, r, 0, other,
							       9, kTarget, 9,
							       other, 9, third,
							       9, 0x40000000);
		 },
		 -1},
		{"z016 two equal allowed",
		 [&](uint64_t r) {
			 return zintaro_runtime_call_dial_z016(h, r, 0, other,
							       9, other, 9,
							       other, 9, third,
							       9, 0x40000003);
		 },
		 -1},
		{"z016 selected not allowed",
		 [&](uint64_t r) {
			 return zintaro_runtime_call_dial_z016(h, r, 0, bytes,
							       9, kTarget, 9,
							       other, 9, third,
							       9, 0x40000003);
		 },
		 -1},
		{"z016 letter",
		 [&](uint64_t r) {
			 // The selected text is also in the allowed list, so the refusal comes from its last
			 // character, not from a missing match.
			 return zintaro_runtime_call_dial_z016(h, r, 0, letters,
							       9, letters, 9,
							       other, 9, third,
							       9, 0x40000003);
		 },
		 -1},
		{"z016 size 8",
		 [&](uint64_t r) {
			 // Selected and allowed agree here too, which leaves the length of 8 as the reason.
			 return zintaro_runtime_call_dial_z016(h, r, 0, kTarget,
							       8, kTarget, 8,
							       other, 9, third,
							       9, 0x40000003);
		 },
		 -1},
		{"z016 absent",
		 [&](uint64_t r) {
			 return zintaro_runtime_call_dial_z016(
				 h, r, 0, kTarget, 9, kTarget, 9, nullptr, 9,
				 third, 9, 0x40000003);
		 },
		 -1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const uint64_t r = id();
		// Each accepted command is answered before the next case runs, so the cases cannot fill
		// the queue and get -8.
		EXPECT_EQ(c.expected, c.call(r));
		if (c.expected == 0)
			sink.wait_response(r);
	}
	// The restricted three-target dial is queued but never places a call.
	bool found = false;
	for (const Frame &f : sink.frames())
		if (f.magic() == "ZNC1" && f.kind() == 1 &&
		    f.operation() == 8) {
			// Acceptance returned 0, yet the response carries -1: being queued and being carried
			// out are reported separately.
			EXPECT_EQ(-1, f.result());
			found = true;
		}
	EXPECT_TRUE(found);
	EXPECT_EQ(0u, factory.backend.count("dial"));
}

TEST_F(Queue, CallSetRequestChecks)
{
	zintaro_call_set_frame_v2 f{};
	f.kind = 2;
	f.response = 0;
	f.session.struct_size = 56;
	f.session.abi_version = 2;
	f.session.connection_id = 1;
	f.response = 1;
	EXPECT_EQ(-1, zintaro_runtime_call_set_v2(handle, id(), &f));
	f.response = 0;
	for (uint32_t kind : {0u, 3u, 4u, 5u, 8u}) {
		f.kind = kind;
		EXPECT_EQ(-1, zintaro_runtime_call_set_v2(handle, id(), &f))
			<< kind;
	}
	// A request the frame format cannot carry is refused up front.
	f.kind = 2;
	f.session.connection_id = 0;
	EXPECT_EQ(-1, zintaro_runtime_call_set_v2(handle, id(), &f));
	// With the connection id restored the same frame is accepted, so the refusals above came from
	// the one field changed each time.
	f.session.connection_id = 1;
	const uint64_t r = id();
	EXPECT_EQ(0, zintaro_runtime_call_set_v2(handle, r, &f));
	sink.wait_response(r);
}

TEST_F(Queue, NoticesAndCommandsAfterDestroyStarted)
{
	Gate gate;
	hold_worker(gate);
	// Destroy runs on its own thread because the worker is held until the gate opens further down.
	std::thread destroyer(
		[&] { EXPECT_EQ(0, zintaro_runtime_destroy(handle)); });
	// Closing is visible once destroy returned from its first step; wait
	// for it by polling the refusal (bounded).
	bool refused = false;
	// At most 500 rounds of 2 ms, about a second. Keepalives sent before closing begins may still
	// be accepted.
	for (int i = 0; i < 500 && !refused; ++i) {
		refused = zintaro_runtime_product_keepalive(handle) == -3;
		if (!refused)
			std::this_thread::sleep_for(
				std::chrono::milliseconds(2));
	}
	// A fatal assertion would return from here with the thread unjoined, which ends the whole
	// program, so the test carries on instead.
	EXPECT_TRUE(refused);
	// The ids 1000 and 1001 are far above those used before, so -3 cannot come from the order of
	// ids. Closing refuses safety commands too.
	EXPECT_EQ(-3, zintaro_runtime_status(handle, 1000));
	EXPECT_EQ(-3, zintaro_runtime_stop(handle, 1001, 0));
	EXPECT_EQ(-3, zintaro_runtime_rebind_network(handle, 9));
	EXPECT_EQ(-3, zintaro_runtime_destroy(handle)) << "destroy twice";
	gate.open();
	destroyer.join();
	handle = 0;
}

TEST_F(Queue, AccountOfTheObservedCall)
{
	start_running();
	const uint64_t call = incoming_call();
	EXPECT_EQ(1u, zintaro_runtime_account_of_call(handle, call));
	// The result is unsigned and has no error codes: an unknown call, call 0 and an unknown handle
	// all give 0.
	EXPECT_EQ(0u, zintaro_runtime_account_of_call(handle, call + 1));
	EXPECT_EQ(0u, zintaro_runtime_account_of_call(handle, 0));
	EXPECT_EQ(0u, zintaro_runtime_account_of_call(handle + 1, call));
}

} // namespace
} // namespace zt::test
