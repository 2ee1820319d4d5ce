// The call-set path: bind, snapshot, command and control requests, the
// push frames of a bound session, and what a bound session shuts off.
#include "runtime_harness.hpp"
#include "sip_core_internal.h"

namespace zt::test {
namespace {

// Exactly 36 characters, the count that session() copies; the terminator stays behind.
const char kIdentity[] = "0123abcd-4567-89ef-0123-456789abcdef";
const char kOtherIdentity[] = "ffffffff-4567-89ef-0123-456789abcdef";

// Creates a runtime before each test. A test that uses control() has to call bind() first, because
// control() copies `bound`, which is all zeros until then.
class CallSet : public RuntimeTest {
      public:
	sip_core_session_v2_t bound{};

	void SetUp() override
	{
		RuntimeTest::SetUp();
		ASSERT_NE(0u, create());
	}

	static sip_core_session_v2_t session(const char *identity,
					     uint64_t connection)
	{
		sip_core_session_v2_t s{};
		s.struct_size = 56;
		s.abi_version = 2;
		s.connection_id = connection;
		std::memcpy(s.core_generation, identity, 36);
		return s;
	}

	// Fills in only what the requests share; the rest stays zero. The tests here send kind 1 to
	// bind, 2 for a snapshot, 6 for a command and 7 for a control, and see 5 for a receipt, 3 for
	// a push and 8 for an error come back.
	static zintaro_call_set_frame_v2 request(uint32_t kind,
						 const sip_core_session_v2_t &s,
						 uint32_t operation)
	{
		zintaro_call_set_frame_v2 f{};
		f.kind = kind;
		f.operation = operation;
		f.session = s;
		return f;
	}

	std::vector<Frame> send(const zintaro_call_set_frame_v2 &f)
	{
		// Counted before the request goes out, so pushes that arrive ahead of the answer are in
		// the returned list too. The answer is its last element.
		const size_t from = sink.count();
		const uint64_t r = id();
		EXPECT_EQ(0, zintaro_runtime_call_set_v2(handle, r, &f));
		return sink.wait_response(r, from, "ZNC2");
	}

	zintaro_call_set_frame_v2 control(uint32_t kind, uint64_t generation,
					  uint64_t call_id)
	{
		// The operation is derived from the control kind so that the answer can be matched to it:
		// a reject, kind 3, comes back as operation 703.
		zintaro_call_set_frame_v2 f = request(7, bound, 700 + kind);
		f.control.struct_size = 160;
		f.control.abi_version = 2;
		f.control.session = bound;
		f.control.runtime_generation = generation;
		f.control.call_id = call_id;
		f.control.kind = kind;
		return f;
	}

	void bind()
	{
		const std::vector<Frame> frames =
			send(request(1, session(kIdentity, 5), 101));
		ASSERT_FALSE(frames.empty());
		const zintaro_call_set_frame_v2 r = frames.back().call_set();
		ASSERT_EQ(1u, r.kind);
		// Taken from the answer and not from the request, so later requests present the session
		// exactly as the runtime reported it.
		bound = r.session;
	}
};

TEST_F(CallSet, BindAnswersWithTheSessionAndASnapshot)
{
	const std::vector<Frame> frames =
		send(request(1, session(kIdentity, 5), 101));
	ASSERT_EQ(1u, frames.size());
	const Frame &f = frames[0];
	EXPECT_EQ("ZNC2", f.magic());
	EXPECT_EQ(4096u, f.bytes.size());
	const zintaro_call_set_frame_v2 r = f.call_set();
	EXPECT_EQ(1u, r.kind);
	EXPECT_EQ(1u, r.response);
	EXPECT_EQ(101u, r.operation);
	EXPECT_EQ(0, r.result);
	EXPECT_EQ(5u, r.session.connection_id);
	EXPECT_EQ(0, std::memcmp(r.session.core_generation, kIdentity, 36));
	EXPECT_EQ(1480u, r.snapshot.struct_size);
	EXPECT_EQ(0, std::memcmp(&r.snapshot.session, &r.session,
				 sizeof(r.session)));
	EXPECT_EQ(0u, r.snapshot.leg_count);
}

TEST_F(CallSet, ABoundSessionShutsOffTheV1CallCommandsForGood)
{
	const uint64_t g = start_running();
	bind();
	const uint8_t target[] = "123456789";
	// The -3 is the return value of the call itself, so there is no response frame to wait for in
	// these lines.
	EXPECT_EQ(-3, zintaro_runtime_call_status(handle, id()));
	EXPECT_EQ(-3, zintaro_runtime_call_dial(handle, id(), g, target, 9, 3));
	EXPECT_EQ(-3, zintaro_runtime_call_accept(handle, id(), g, 1));
	EXPECT_EQ(-3, zintaro_runtime_call_reject(handle, id(), g, 1));
	EXPECT_EQ(-3, zintaro_runtime_call_hangup(handle, id(), g, 1));
	EXPECT_EQ(-3, zintaro_runtime_call_set_muted(handle, id(), g, 1, 1));
	EXPECT_EQ(-3, zintaro_runtime_call_send_dtmf(handle, id(), g, 1, '1'));
	EXPECT_EQ(-3, zintaro_runtime_call_caller_id(handle, id(), g, 1));
	EXPECT_EQ(-3,
		  zintaro_runtime_call_forget_caller_id(handle, id(), g, 1));
	EXPECT_EQ(-3, zintaro_runtime_dial_account(handle, id(), g, 2, target,
						   9, 3));
	const uint64_t r = id();
	// The plain runtime status is not a call command and must still be accepted and answered.
	EXPECT_EQ(0, zintaro_runtime_status(handle, r));
	sink.wait_response(r);

	// Busy notices are not reported while a session is bound.
	sip_core_baresip_busy_incoming_h handler;
	void *argument;
	{
		auto &p = product();
		std::lock_guard<std::mutex> lock(p.m);
		// Handler and argument are copied out under the lock and used after it, as the handler
		// runs on the worker and not on this thread.
		handler = p.busy_handler;
		argument = p.busy_argument;
	}
	sip_core_incoming_identity_t identity{};
	identity.present = 1;
	const size_t from = sink.count();
	on_worker([&] { handler(&identity, argument); });
	EXPECT_EQ(from, sink.count());
}

TEST_F(CallSet, SecondBindMustPresentTheSameIdentity)
{
	bind();
	std::vector<Frame> frames =
		send(request(1, session(kOtherIdentity, 9), 102));
	// Connection 9 is newer than the bound 5, so it is the differing identity alone that causes
	// the refusal.
	zintaro_call_set_frame_v2 r = frames.back().call_set();
	EXPECT_EQ(8u, r.kind);
	EXPECT_EQ(-9, r.result);
	EXPECT_EQ(102u, r.operation);
	EXPECT_EQ(9u, r.session.connection_id)
		<< "the request's session is echoed";

	// The bound session is unchanged.
	frames = send(request(2, bound, 103));
	r = frames.back().call_set();
	EXPECT_EQ(2u, r.kind);
	EXPECT_EQ(0, r.result);
	EXPECT_EQ(5u, r.snapshot.session.connection_id);

	// A snapshot request for another session is refused.
	frames = send(request(2, session(kIdentity, 4), 104));
	// Here the identity matches and only connection 4 differs from the bound 5, which is enough
	// for -9.
	r = frames.back().call_set();
	EXPECT_EQ(8u, r.kind);
	EXPECT_EQ(-9, r.result);

	// The same identity with a newer connection binds again.
	frames = send(request(1, session(kIdentity, 6), 105));
	r = frames.back().call_set();
	EXPECT_EQ(1u, r.kind);
	EXPECT_EQ(6u, r.session.connection_id);
}

TEST_F(CallSet, RequestsBeforeABindAreStale)
{
	// The session is well formed and would be accepted in a bind; without one, the snapshot
	// request gets the same -9 as a mismatched session.
	const std::vector<Frame> frames =
		send(request(2, session(kIdentity, 5), 110));
	const zintaro_call_set_frame_v2 r = frames.back().call_set();
	EXPECT_EQ(8u, r.kind);
	EXPECT_EQ(-9, r.result);
	EXPECT_EQ(110u, r.operation);
}

TEST_F(CallSet, CommandsAreAnsweredWithAReceipt)
{
	bind();
	zintaro_call_set_frame_v2 f = request(6, bound, 120);
	auto &c = f.command;
	c.struct_size = 192;
	c.abi_version = 2;
	c.session = bound;
	c.request_id = 1;
	c.expected_graph_revision = 1;
	c.offer_id = 1;
	c.kind = 1;
	std::vector<Frame> frames = send(f);
	zintaro_call_set_frame_v2 r = frames.back().call_set();
	EXPECT_EQ(5u, r.kind);
	EXPECT_EQ(1u, r.response);
	EXPECT_EQ(120u, r.operation);
	// The runtime was never started and has no call, so the test asks only that some status is set
	// and that the receipt names the request.
	EXPECT_NE(0u, r.receipt.status);
	EXPECT_EQ(1u, r.receipt.request_id);

	// A command the core refuses without a receipt is an error frame.
	c.session = session(kIdentity, 4);
	// The frame keeps the valid session while the command inside it carries connection 4. `c`
	// refers into `f`, so the resend includes that change.
	f.session = bound;
	frames = send(f);
	r = frames.back().call_set();
	EXPECT_EQ(8u, r.kind);
	EXPECT_EQ(-9, r.result);
}

TEST_F(CallSet, ControlsPushTheirEventsBeforeTheAnswer)
{
	const uint64_t g = start_running();
	bind();
	// An incoming call while bound is pushed, not sent as call frames.
	size_t from = sink.count();
	uint64_t call = 0;
	on_worker([&] {
		const char number[] = "+48123456789";
		EXPECT_EQ(0, sip_core_backend_call_incoming(
				     core(), core()->generation, 1,
				     reinterpret_cast<const uint8_t *>(number),
				     12, &call));
		// The core has only recorded the call at this point; the owner event is what makes the
		// runtime collect it and push frames.
		factory.owner_event(factory.owner_argument);
	});
	std::vector<Frame> frames = sink.since(from);
	ASSERT_FALSE(frames.empty());
	for (const Frame &f : frames) {
		EXPECT_EQ("ZNC2", f.magic());
		const zintaro_call_set_frame_v2 push = f.call_set();
		EXPECT_EQ(3u, push.kind);
		EXPECT_EQ(0u, push.request_id);
		// Operation 7 with request 0 marks a push that no request caused.
		EXPECT_EQ(7u, push.operation);
	}
	EXPECT_EQ(1u, frames.back().call_set().snapshot.leg_count);

	// Caller id: the caller-id frame, then the snapshot answer.
	frames = send(control(SIP_CORE_CONTROL_CALLER_ID, g, call));
	ASSERT_GE(frames.size(), 2u);
	EXPECT_EQ("ZNI1", frames[0].magic());
	EXPECT_EQ(14u, frames[0].operation());
	EXPECT_EQ(0, frames[0].result());
	EXPECT_EQ(call, frames[0].u64(32));
	// Both frames carry one request id, which ties the ZNI1 frame to the ZNC2 answer that follows
	// it.
	EXPECT_EQ(frames.back().call_set().request_id, frames[0].request_id());

	// Reject: its pushes come first, tagged with the request.
	frames = send(control(SIP_CORE_CONTROL_REJECT, g, call));
	ASSERT_GE(frames.size(), 2u);
	const zintaro_call_set_frame_v2 answer = frames.back().call_set();
	EXPECT_EQ(2u, answer.kind);
	EXPECT_EQ(1u, answer.response);
	EXPECT_EQ(0, answer.result);
	EXPECT_EQ(703u, answer.operation);
	// Stops before the last frame, which is the answer checked above.
	for (size_t i = 0; i + 1 < frames.size(); ++i) {
		const zintaro_call_set_frame_v2 push = frames[i].call_set();
		EXPECT_EQ(3u, push.kind);
		EXPECT_EQ(answer.request_id, push.request_id);
		EXPECT_EQ(703u, push.operation);
	}
	EXPECT_EQ(1u, factory.backend.count("reject"));

	// A control for a call that is gone is answered with an error.
	frames = send(control(SIP_CORE_CONTROL_HANGUP, g, call + 7));
	// No call has the id call + 7, so the control fails in the core and comes back as kind 8 with
	// a negative result.
	EXPECT_EQ(8u, frames.back().call_set().kind);
	EXPECT_GT(0, frames.back().call_set().result);
}

TEST_F(CallSet, AnAnswerTheFrameCannotCarryArrivesAsAnError)
{
	start_running();
	bind();
	(void)incoming_call();
	// A leg the codec refuses (end reason beyond the known ones) makes the
	// snapshot answer unencodable; Java must still get an answer.
	on_worker([&] { core()->call.end_reason = 40; });
	const std::vector<Frame> frames = send(request(2, bound, 130));
	ASSERT_FALSE(frames.empty());
	const zintaro_call_set_frame_v2 r = frames.back().call_set();
	EXPECT_EQ(8u, r.kind);
	EXPECT_EQ(1u, r.response);
	EXPECT_EQ(130u, r.operation);
	EXPECT_EQ(-3, r.result);
	// The error still names the session and operation of the request, so the caller can match it
	// although the snapshot was lost.
	EXPECT_EQ(0, std::memcmp(&r.session, &bound, sizeof(bound)));
	// Puts a valid reason back, on the worker just like the change, so the core is not touched
	// from the test thread.
	on_worker([&] { core()->call.end_reason = 0; });
}

} // namespace
} // namespace zt::test
