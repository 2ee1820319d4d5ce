// A capability-bound call against sipp as the callee on 127.0.0.1:
// answered, busy, and cancelled while ringing.  The scenarios check each
// message they receive; sipp runs as this test's child and is stopped by
// its PID.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include <re.h>

extern "C" {
#include "sip/sip.h"
}

#include "re_loop.hpp"
#include "sip_test_stack.hpp"
#include "sipp_child.hpp"
#include "sipsess_hooks.hpp"

namespace {

using zt::test::free_udp_port;
using zt::test::Sipp;

// Places calls from an in-process stack to a sipp child and judges them twice: by sipp's exit code
// and by the owner's snapshot taken after the session is gone. SetUp obtains the capability and
// opens the client-only socket, call() runs one scenario until sipp exits, and finish() drops the
// session and returns the snapshot. The session handlers record events in the fixture, which they
// reach through their argument pointer. The two hangup flags have to be set before call(), since
// they decide whether the session is released while ringing or once established.
const std::string kSdp =
	"v=0\r\no=- 3 3 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
	"t=0 0\r\nm=audio 4004 RTP/AVP 8\r\n";

class CallSipp : public ::testing::Test {
      protected:
	void SetUp() override
	{
		zt::test::sesshooks::reset();
		ASSERT_TRUE(loop.ok());
		loop.run_for(1);
		stack = std::make_unique<zt::test::SipTestStack>();
		ASSERT_TRUE(stack->ok());
		ASSERT_EQ(sip_product_call_tx_owner_begin_v1(stack->sip(), 1, 2,
							     3, &cap),
			  0);
		ASSERT_EQ(sipsess_listen_product_call_client_v1(
				  &sock, stack->sip(), 16),
			  0);
	}
	void TearDown() override
	{
		// The session goes first and the loop then runs 50 ms, so that a closing message can still
		// leave through the socket and stack. After finish() or a hang-up sess is already null and
		// mem_deref does nothing.
		sess = static_cast<sipsess *>(mem_deref(sess));
		loop.run_for(50);
		sock = static_cast<sipsess_sock *>(mem_deref(sock));
		stack.reset();
	}

	static int desch(mbuf **descp, const sa *, const sa *, void *)
	{
		mbuf *mb = mbuf_alloc(kSdp.size());
		(void)mbuf_write_str(mb, kSdp.c_str());
		// Writing leaves the position at the end; without the rewind the buffer would read as
		// empty.
		mb->pos = 0;
		*descp = mb;
		return 0;
	}
	static int answerh(const sip_msg *, void *)
	{
		return 0;
	}
	static void progrh(const sip_msg *, void *arg)
	{
		auto *t = static_cast<CallSipp *>(arg);
		++t->progress;
		// Releasing the session here hangs up while the INVITE is still unanswered. sess becomes
		// null, so the later releases have no effect.
		if (t->hangup_on_progress)
			t->sess = static_cast<sipsess *>(mem_deref(t->sess));
	}
	static void estabh(const sip_msg *, void *arg)
	{
		++static_cast<CallSipp *>(arg)->estab;
	}
	static void closeh(int err, const sip_msg *, void *arg)
	{
		auto *t = static_cast<CallSipp *>(arg);
		++t->closed;
		t->close_err = err;
	}

	// Runs one scenario against a call from this stack.
	void call(const std::string &scenario)
	{
		const uint16_t port = free_udp_port();
		// As a local object, sipp is stopped by its destructor when an ASSERT leaves call() early.
		// Its own 15 s timeout is shorter than the 20000 ms wait below, so a stuck scenario
		// normally ends with a failing exit code instead of a loop that gives up.
		Sipp sipp({"-sf", std::string(ZT_SIPP_DIR) + "/" + scenario,
			   "-i", "127.0.0.1", "-p", std::to_string(port), "-mp",
			   std::to_string(free_udp_port()), "-m", "1",
			   "-nostdin", "-timeout", "15s", "-timeout_error"});
		ASSERT_TRUE(sipp.started());
		loop.run_for(300); // sipp binds its socket

		const std::string to = "sip:peer@127.0.0.1:" +
				       std::to_string(port);
		ASSERT_EQ(sipsess_connect_product_call_v1(
				  &sess, sock, &cap, to.c_str(), "Alice",
				  "sip:alice@127.0.0.1", "alice", nullptr, 0,
				  "application/sdp", nullptr, nullptr, false,
				  nullptr, desch, nullptr, answerh, progrh,
				  estabh, nullptr, nullptr, closeh, this,
				  nullptr),
			  0);
		if (hangup_after_estab) {
			// A sipp that has already exited also ends the wait, so a failed scenario does not use
			// up the 10 s; its exit code is checked below.
			ASSERT_TRUE(loop.run_until(
				[&] { return estab == 1 || sipp.exited(); },
				10000));
			sess = static_cast<sipsess *>(mem_deref(sess));
		}
		ASSERT_TRUE(loop.run_until([&] { return sipp.exited(); }, 20000))
			<< sipp.log();
		EXPECT_EQ(0, sipp.exit_code()) << "see " << sipp.log();
		loop.run_for(100);
	}

	// The owner's view once the session is gone.
	struct sip_product_call_tx_owner_snapshot_v1 finish()
	{
		sess = static_cast<sipsess *>(mem_deref(sess));
		loop.run_for(50);
		struct sip_product_call_tx_owner_snapshot_v1 s {};
		EXPECT_EQ(sip_product_call_tx_owner_snapshot_v1(stack->sip(),
								&cap, &s),
			  0);
		return s;
	}

	zt::test::ReLoop loop;
	std::unique_ptr<zt::test::SipTestStack> stack;
	sipsess_sock *sock = nullptr;
	sipsess *sess = nullptr;
	sip_product_call_tx_capability_v1 cap{};
	bool hangup_on_progress = false, hangup_after_estab = false;
	int progress = 0, estab = 0, closed = 0, close_err = -1;
};

TEST_F(CallSipp, Answered)
{
	hangup_after_estab = true;
	call("we_call.xml");
	EXPECT_EQ(estab, 1);
	const auto s = finish();
	EXPECT_EQ(s.gate_phase, 7u);
	EXPECT_EQ(s.gate_prior_actions, 1u | 8u | 16u);
	EXPECT_EQ(s.gate_poisoned, 0u);
}

TEST_F(CallSipp, Busy)
{
	call("call_busy.xml");
	EXPECT_EQ(closed, 1);
	EXPECT_EQ(close_err, EACCES);
	const auto s = finish();
	EXPECT_EQ(s.gate_response_class, 4u);
	EXPECT_EQ(s.gate_prior_actions, 1u | 4u);
}

TEST_F(CallSipp, CancelledWhileRinging)
{
	hangup_on_progress = true;
	call("call_cancel.xml");
	EXPECT_EQ(progress, 1);
	const auto s = finish();
	EXPECT_EQ(s.gate_prior_actions, 1u | 2u | 4u);
	EXPECT_EQ(s.gate_phase, 7u);
}

} // namespace
