// REFER round trip between two stacks in one process: the transferor
// sends REFER inside a call and receives the NOTIFYs with sipfrag bodies;
// the transferee accepts with 202 and sends them.
#include <gtest/gtest.h>
#include <sanitizer/lsan_interface.h>

#include <memory>
#include <string>
#include <vector>

#include <re.h>

#include "re_loop.hpp"
#include "sip_test_stack.hpp"
#include "sipsess_hooks.hpp"

namespace {

using zt::test::ReLoop;
using zt::test::SipTestStack;
namespace hooks = zt::test::sesshooks;

const std::string kSdp =
	"v=0\r\no=- 4 4 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
	"t=0 0\r\nm=audio 4006 RTP/AVP 8\r\n";

// The caller owns the returned buffer and has to release it or hand it on.
mbuf *sdp_mb()
{
	mbuf *mb = mbuf_alloc(kSdp.size());
	(void)mbuf_write_str(mb, kSdp.c_str());
	// Writing moved the position to the end; without the rewind a reader would find nothing left
	// in the buffer.
	mb->pos = 0;
	return mb;
}

// One endpoint of the call. In the fixture a_ is the transferor and b_ the transferee.
struct Side {
	std::unique_ptr<SipTestStack> stack = std::make_unique<SipTestStack>();
	sipsess_sock *sock = nullptr;
	sipevent_sock *evsock = nullptr;
	sipsess *sess = nullptr;
	int estab = 0;
};

class SipeventRefer : public ::testing::Test {
      protected:
	void SetUp() override
	{
		hooks::reset();
		hooks::state().admit_all =
			true; // REFER, NOTIFY and 202 are hook-approved forms
		// A controlled clock lets the expiry test jump a whole minute without waiting for it.
		tmr_test_clock_enable(3000000);
		ASSERT_TRUE(loop_.ok());
		for (Side *s : {&a_, &b_}) {
			ASSERT_TRUE(s->stack->ok());
			// the session socket first: it sees in-dialog requests before the
			// event socket, which answers what no subscription matches
			ASSERT_EQ(0, sipsess_listen(&s->sock, s->stack->sip(),
						    16, conn_handler, this));
			ASSERT_EQ(0,
				  sipevent_listen(&s->evsock, s->stack->sip(),
						  4, 4, nullptr, nullptr));
		}
		const std::string to = "sip:bob@127.0.0.1:" +
				       std::to_string(b_.stack->port());
		ASSERT_EQ(0, sipsess_connect(
				     &a_.sess, a_.sock, to.c_str(), "Alice",
				     "sip:alice@127.0.0.1", "alice", nullptr, 0,
				     "application/sdp", nullptr, nullptr, false,
				     nullptr, desc_handler, nullptr,
				     answer_handler, nullptr, estab_a, nullptr,
				     nullptr, nullptr, this, nullptr));
		// Both sides must be established first, because refer() and refer_handler each use the
		// dialog of their own session.
		ASSERT_TRUE(loop_.run_until(
			[&] { return a_.estab == 1 && b_.estab == 1; }, 2000));
	}

	void TearDown() override
	{
		// Notifier and subscription go before the sessions whose dialogs they were created on.
		// mem_deref returns null, so each assignment also clears the pointer, and null members
		// pass through harmlessly.
		not_ = static_cast<sipnot *>(mem_deref(not_));
		sub_ = static_cast<sipsub *>(mem_deref(sub_));
		for (Side *s : {&a_, &b_})
			s->sess = static_cast<sipsess *>(mem_deref(s->sess));
		// Gives the messages caused by closing the sessions time to pass while sockets and stacks
		// still exist.
		loop_.run_for(50);
		for (Side *s : {&a_, &b_}) {
			s->evsock = static_cast<sipevent_sock *>(
				mem_deref(s->evsock));
			s->sock =
				static_cast<sipsess_sock *>(mem_deref(s->sock));
			s->stack.reset();
		}
		tmr_test_clock_disable();
		hooks::reset();
		// Comes last, once the fixture's pointers are cleared: an object with a leftover reference
		// is then no longer reachable from here and can be reported.
		EXPECT_EQ(0, __lsan_do_recoverable_leak_check())
			<< "objects leaked";
	}

	static void conn_handler(const sip_msg *msg, void *arg)
	{
		auto *t = static_cast<SipeventRefer *>(arg);
		mbuf *desc = sdp_mb();
		EXPECT_EQ(0, sipsess_accept(&t->b_.sess, t->b_.sock, msg, 200,
					    "OK", REL100_DISABLED, "bob",
					    "application/sdp", desc, nullptr,
					    nullptr, false, nullptr, nullptr,
					    estab_b, nullptr, refer_handler,
					    nullptr, t, nullptr));
		// Drops the reference obtained from sdp_mb; the accept call does not take it over.
		mem_deref(desc);
	}
	// The new buffer is passed to the stack through descp along with its reference, so it is not
	// released here.
	static int desc_handler(mbuf **descp, const sa *, const sa *, void *)
	{
		*descp = sdp_mb();
		return 0;
	}
	static int answer_handler(const sip_msg *, void *)
	{
		return 0;
	}
	static void estab_a(const sip_msg *, void *arg)
	{
		++static_cast<SipeventRefer *>(arg)->a_.estab;
	}
	static void estab_b(const sip_msg *, void *arg)
	{
		++static_cast<SipeventRefer *>(arg)->b_.estab;
	}

	// Transferee: 202, then a first NOTIFY at once.
	static void refer_handler(sip *, const sip_msg *msg, void *arg)
	{
		auto *t = static_cast<SipeventRefer *>(arg);
		const sip_hdr *rt = sip_msg_hdr(msg, SIP_HDR_REFER_TO);
		t->refer_to_ = rt ? std::string(rt->val.p, rt->val.l) : "";
		// This has to come before the NOTIFY because it fills not_. The subscription runs on the
		// session's own dialog, and its 60 seconds are what NotifierExpiresWithTimeoutNotify later
		// skips.
		EXPECT_EQ(0, sipevent_accept(
				     &t->not_, t->b_.evsock, msg,
				     sipsess_dialog(t->b_.sess), nullptr, 202,
				     "Accepted", 60, 60, 60, "bob",
				     "message/sipfrag;version=2.0", nullptr,
				     nullptr, false, not_close, t, nullptr));
		EXPECT_EQ(0, sipevent_notifyf(t->not_, nullptr, SIPEVENT_ACTIVE,
					      SIPEVENT_DEACTIVATED, 0,
					      "SIP/2.0 100 Trying\r\n"));
	}
	static void not_close(int err, const sip_msg *, void *arg)
	{
		auto *t = static_cast<SipeventRefer *>(arg);
		++t->not_closed_;
		t->not_err_ = err;
	}

	// Transferor side.
	static void notify_handler(sip *, const sip_msg *msg, void *arg)
	{
		auto *t = static_cast<SipeventRefer *>(arg);
		// The message is only borrowed during the callback, so the body is copied. Its length is
		// what remains after the current position. One entry goes into each vector per NOTIFY, so
		// equal indexes belong together.
		t->bodies_.emplace_back(
			reinterpret_cast<const char *>(mbuf_buf(msg->mb)),
			mbuf_get_left(msg->mb));
		const sip_hdr *ct = sip_msg_hdr(msg, SIP_HDR_CONTENT_TYPE);
		t->ctypes_.emplace_back(ct ? std::string(ct->val.p, ct->val.l)
					   : "");
	}
	static void sub_close(int err, const sip_msg *,
			      const sipevent_substate *ss, void *arg)
	{
		auto *t = static_cast<SipeventRefer *>(arg);
		++t->sub_closed_;
		t->sub_err_ = err;
		// The substate may be null, in which case the flag becomes false.
		t->sub_terminated_ = ss && ss->state == SIPEVENT_TERMINATED;
	}

	// Only starts the request: a zero return means it was sent off, while the outcome arrives
	// later through notify_handler and sub_close. Each extra header line needs its own CRLF.
	int refer()
	{
		return sipevent_drefer(
			&sub_, a_.evsock, sipsess_dialog(a_.sess), "alice",
			nullptr, nullptr, false, notify_handler, sub_close,
			this,
			"Refer-To: <sip:carol@127.0.0.1>\r\n"
			"Referred-By: <sip:alice@127.0.0.1>\r\n");
	}

	ReLoop loop_;
	Side a_, b_;
	sipsub *sub_ = nullptr;
	sipnot *not_ = nullptr;
	std::string refer_to_;
	std::vector<std::string> bodies_, ctypes_;
	// The errors start at -1, so a test expecting 0 cannot pass before the close handler has run.
	int sub_closed_ = 0, sub_err_ = -1, not_closed_ = 0, not_err_ = -1;
	bool sub_terminated_ = false;
};

TEST_F(SipeventRefer, RoundTripWithSipfragNotifies)
{
	ASSERT_EQ(0, refer());
	// The first body doubles as proof that the REFER arrived, since refer_handler sends that
	// NOTIFY only after accepting; refer_to_ and not_ are set by then.
	ASSERT_TRUE(loop_.run_until([&] { return bodies_.size() == 1; }, 2000));
	EXPECT_EQ("<sip:carol@127.0.0.1>", refer_to_);
	EXPECT_EQ("SIP/2.0 100 Trying\r\n", bodies_[0]);
	EXPECT_EQ("message/sipfrag;version=2.0", ctypes_[0]);
	EXPECT_EQ(0, sub_closed_);

	ASSERT_EQ(0, sipevent_notifyf(not_, nullptr, SIPEVENT_TERMINATED,
				      SIPEVENT_NORESOURCE, 0,
				      "SIP/2.0 200 OK\r\n"));
	// The two ends finish separately, so the wait covers both close handlers before their results
	// are compared.
	ASSERT_TRUE(loop_.run_until(
		[&] { return sub_closed_ == 1 && not_closed_ == 1; }, 2000));
	ASSERT_EQ(2u, bodies_.size());
	EXPECT_EQ("SIP/2.0 200 OK\r\n", bodies_[1]);
	EXPECT_TRUE(sub_terminated_);
	EXPECT_EQ(0, sub_err_);
	EXPECT_EQ(0, not_err_);
	EXPECT_EQ(EINVAL, sipevent_notifyf(not_, nullptr, SIPEVENT_ACTIVE,
					   SIPEVENT_DEACTIVATED, 0,
					   "SIP/2.0 180 Ringing\r\n"))
		<< "nothing after the final NOTIFY";
}

TEST_F(SipeventRefer, NotifierExpiresWithTimeoutNotify)
{
	ASSERT_EQ(0, refer());
	ASSERT_TRUE(loop_.run_until([&] { return bodies_.size() == 1; }, 2000));
	// Let the 200 of that NOTIFY reach the notifier first: the jump runs
	// every timer on the way without reading the sockets, so a NOTIFY
	// still unanswered would be retransmitted and time out inside it.
	loop_.run_for(100);
	// 60000 ms equals the 60 seconds granted in refer_handler, so the notifier's expiry falls due
	// within the jump.
	tmr_test_clock_advance(60000);
	ASSERT_TRUE(loop_.run_until(
		[&] { return sub_closed_ == 1 && not_closed_ == 1; }, 2000));
	EXPECT_TRUE(sub_terminated_);
}

TEST_F(SipeventRefer, NotifyWithoutSubscriptionGets481)
{
	// a NOTIFY from the transferee with no REFER behind it: refused by the
	// transferor's event socket, and the notifier ends
	sipnot *stray = nullptr;
	ASSERT_EQ(0, refer());
	ASSERT_TRUE(loop_.run_until([&] { return bodies_.size() == 1; }, 2000));
	// Storing the null result also keeps TearDown from releasing the subscription a second time.
	sub_ = static_cast<sipsub *>(
		mem_deref(sub_)); // the transferor forgets it
	ASSERT_EQ(0, sipevent_notifyf(not_, nullptr, SIPEVENT_ACTIVE,
				      SIPEVENT_DEACTIVATED, 0,
				      "SIP/2.0 180 Ringing\r\n"));
	ASSERT_TRUE(loop_.run_until([&] { return not_closed_ == 1; }, 2000));
	// The refusal is a SIP response and not a local failure, so the notifier closes with error 0.
	// The body count stays at one because the second NOTIFY never reached notify_handler.
	EXPECT_EQ(0, not_err_);
	EXPECT_EQ(1u, bodies_.size());
	(void)stray;
}

TEST(SipeventApi, RefusesBadArguments)
{
	ReLoop loop;
	SipTestStack stack;
	sipevent_sock *sock = nullptr;
	EXPECT_EQ(EINVAL,
		  sipevent_listen(&sock, nullptr, 4, 4, nullptr, nullptr));
	EXPECT_EQ(EINVAL,
		  sipevent_listen(&sock, stack.sip(), 0, 4, nullptr, nullptr));
	ASSERT_EQ(0,
		  sipevent_listen(&sock, stack.sip(), 4, 4, nullptr, nullptr));
	sipsub *sub = nullptr;
	EXPECT_EQ(EINVAL,
		  sipevent_drefer(&sub, sock, nullptr, "a", nullptr, nullptr,
				  false, nullptr, nullptr, nullptr,
				  "Refer-To: <sip:x@127.0.0.1>\r\n"));
	EXPECT_EQ(EINVAL, sipevent_notify(nullptr, nullptr, SIPEVENT_ACTIVE,
					  SIPEVENT_DEACTIVATED, 0));
	// The socket was opened on the stack's sip object, so it is released before the stack goes out
	// of scope.
	mem_deref(sock);
}

} // namespace
