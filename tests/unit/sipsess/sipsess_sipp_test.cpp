// sipp as an independent peer on 127.0.0.1: one scenario calls the
// session module, one is called by it.  Each scenario checks every message
// it receives; sipp runs as this test's child and is stopped by its PID.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <re.h>

#include "re_loop.hpp"
#include "sip_test_stack.hpp"
#include "sipp_child.hpp"
#include "sipsess_hooks.hpp"

namespace {

using zt::test::free_udp_port;
using zt::test::ReLoop;
using zt::test::Sipp;
using zt::test::SipTestStack;

// Uses sipp as the other end of ordinary sessions, once as the caller and once as the callee.
// sipsess_listen comes first in both tests, since accepting and connecting both need sock_. The
// handlers run from the loop and record events in the fixture, while sipp's exit code carries the
// scenario's own verdict. Both tests therefore keep the loop running until sipp has exited.
const std::string kSdp =
	"v=0\r\no=- 3 3 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
	"t=0 0\r\nm=audio 4004 RTP/AVP 8\r\n";

mbuf *sdp_mb()
{
	// Each call returns a new buffer, rewound to its start, which the receiver has to release.
	mbuf *mb = mbuf_alloc(kSdp.size());
	(void)mbuf_write_str(mb, kSdp.c_str());
	mb->pos = 0;
	return mb;
}

class SessSipp : public ::testing::Test {
      protected:
	void SetUp() override
	{
		zt::test::sesshooks::reset();
		ASSERT_TRUE(loop_.ok());
		ASSERT_TRUE(stack_->ok());
	}
	void TearDown() override
	{
		// The session is released before the socket and stack, with 50 ms of loop time between, so
		// that closing traffic can still pass.
		sess_ = static_cast<sipsess *>(mem_deref(sess_));
		loop_.run_for(50);
		sock_ = static_cast<sipsess_sock *>(mem_deref(sock_));
		stack_.reset();
	}

	static void estab_handler(const sip_msg *, void *arg)
	{
		++static_cast<SessSipp *>(arg)->estab_;
	}
	static int answer_handler(const sip_msg *, void *arg)
	{
		++static_cast<SessSipp *>(arg)->answers_;
		return 0;
	}
	static void close_handler(int err, const sip_msg *, void *arg)
	{
		auto *t = static_cast<SessSipp *>(arg);
		++t->closed_;
		t->close_err_ = err;
	}
	static int desc_handler(mbuf **descp, const sa *, const sa *, void *)
	{
		*descp = sdp_mb();
		return 0;
	}

	static void conn_handler(const sip_msg *msg, void *arg)
	{
		auto *t = static_cast<SessSipp *>(arg);
		mbuf *desc = sdp_mb();
		EXPECT_EQ(0, sipsess_accept(&t->sess_, t->sock_, msg, 200, "OK",
					    REL100_DISABLED, "bob",
					    "application/sdp", desc, nullptr,
					    nullptr, false, nullptr, nullptr,
					    estab_handler, nullptr, nullptr,
					    close_handler, t, nullptr));
		// Releases the reference this handler got from sdp_mb().
		mem_deref(desc);
	}

	std::vector<std::string> common(const std::string &scenario,
					uint16_t port)
	{
		// sipp handles one call and gives up after 15 s, which is sooner than the 20000 ms the
		// tests wait for its exit.
		return {"-sf",	    std::string(ZT_SIPP_DIR) + "/" + scenario,
			"-i",	    "127.0.0.1",
			"-p",	    std::to_string(port),
			"-mp",	    std::to_string(free_udp_port()),
			"-m",	    "1",
			"-nostdin", "-timeout",
			"15s",	    "-timeout_error"};
	}

	ReLoop loop_;
	// Declared after loop_, so the loop exists before the stack is built; SetUp only checks both.
	std::unique_ptr<SipTestStack> stack_ = std::make_unique<SipTestStack>();
	sipsess_sock *sock_ = nullptr;
	sipsess *sess_ = nullptr;
	int estab_ = 0, answers_ = 0, closed_ = 0, close_err_ = -1;
};

TEST_F(SessSipp, PeerCallsUs)
{
	// The socket must be listening before sipp starts, because the scenario opens with sipp's own
	// call.
	ASSERT_EQ(0, sipsess_listen(&sock_, stack_->sip(), 16, conn_handler,
				    this));

	auto args = common("calls_us.xml", free_udp_port());
	// As the caller, sipp needs the stack's address as its target. In WeCallPeer it waits for a
	// call and gets no such argument.
	args.push_back("127.0.0.1:" + std::to_string(stack_->port()));
	Sipp sipp(args);
	ASSERT_TRUE(sipp.started());
	ASSERT_TRUE(loop_.run_until([&] { return sipp.exited(); }, 20000))
		<< sipp.log();
	EXPECT_EQ(0, sipp.exit_code()) << "see " << sipp.log();
	EXPECT_EQ(1, estab_);
	EXPECT_EQ(1, closed_);
	// The peer's BYE reaches the close handler as ECONNRESET.
	EXPECT_EQ(ECONNRESET, close_err_);
}

TEST_F(SessSipp, WeCallPeer)
{
	ASSERT_EQ(0,
		  sipsess_listen(&sock_, stack_->sip(), 16, nullptr, nullptr));
	const uint16_t port = free_udp_port();
	Sipp sipp(common("we_call.xml", port));
	ASSERT_TRUE(sipp.started());
	loop_.run_for(300); // sipp binds its socket

	const std::string to = "sip:peer@127.0.0.1:" + std::to_string(port);
	ASSERT_EQ(0, sipsess_connect(&sess_, sock_, to.c_str(), "Alice",
				     "sip:alice@127.0.0.1", "alice", nullptr, 0,
				     "application/sdp", nullptr, nullptr, false,
				     nullptr, desc_handler, nullptr,
				     answer_handler, nullptr, estab_handler,
				     nullptr, nullptr, close_handler, this,
				     nullptr));
	// An early exit of sipp also ends the wait, so a failed scenario is noticed without using up
	// the 10 s.
	ASSERT_TRUE(loop_.run_until(
		[&] { return estab_ == 1 || sipp.exited(); }, 10000));
	EXPECT_EQ(1, answers_);
	sess_ = static_cast<sipsess *>(mem_deref(sess_)); // hang up: BYE
	// The loop has to go on after the hang-up, or the BYE exchange that sipp waits for could not
	// finish.
	ASSERT_TRUE(loop_.run_until([&] { return sipp.exited(); }, 20000))
		<< sipp.log();
	EXPECT_EQ(0, sipp.exit_code()) << "see " << sipp.log();
}

} // namespace
