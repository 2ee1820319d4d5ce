// STUN request path: transactions over UDP on the virtual clock, against
// a loopback peer that plays the STUN server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <re.h>

#include "re_loop.hpp"
#include "wire_recorder.hpp"

using zt::test::ReLoop;
using zt::test::UdpPeer;
using zt::test::WireRecorder;

namespace {

// Client transactions are started with request() or stun_request(), and on_resp() records how each
// one ends in a Result, which must therefore outlive its transaction. Timers run on a virtual
// clock that moves when a test advances it, while datagrams really cross the loopback interface
// and need the loop to run. Responses come back either from the peer through sock_to_stun(), or
// straight into stun_recv() where a test wants its return code. WireRecorder counts the sends and
// can make one fail.
struct Result {
	int calls = 0;
	int err = -1;
	uint16_t scode = 0;
	std::string reason;
	bool had_msg = false;
	uint64_t at = 0;
};

// Calls are counted rather than flagged, so a handler that runs twice for one request is noticed.
// The time is taken from the virtual clock.
void on_resp(int err, uint16_t scode, const char *reason,
	     const struct stun_msg *msg, void *arg)
{
	auto *r = static_cast<Result *>(arg);
	++r->calls;
	r->err = err;
	r->scode = scode;
	r->reason = reason ? reason : "";
	r->had_msg = msg != nullptr;
	r->at = tmr_jiffies();
}

// The argument is the instance given to udp_listen(), so datagrams on the fixture's socket reach
// only the fixture's stun object. A response that matches nothing is no failure of the socket,
// hence the ignored result.
void sock_to_stun(const struct sa *, struct mbuf *mb, void *arg)
{
	(void)stun_recv(static_cast<struct stun *>(arg), mb);
}

struct mbuf *mb_of(const std::string &s)
{
	struct mbuf *mb = mbuf_alloc(s.size() + 1);
	mbuf_write_mem(mb, reinterpret_cast<const uint8_t *>(s.data()),
		       s.size());
	// Writing leaves the position at the end, while decoding reads from the position, so the
	// buffer is rewound. The caller owns the result and must release it.
	mb->pos = 0;
	return mb;
}

// Decodes a request the peer received and returns its transaction id.
std::string tid_of(const std::string &bytes)
{
	struct mbuf *mb = mb_of(bytes);
	struct stun_msg *msg = nullptr;
	std::string tid;
	// Bytes that do not decode give an empty id.
	if (stun_msg_decode(&msg, mb, nullptr) == 0) {
		tid.assign(reinterpret_cast<const char *>(stun_msg_tid(msg)),
			   STUN_TID_SIZE);
		mem_deref(msg);
	}
	mem_deref(mb);
	return tid;
}

// Encodes a response of the Binding method for the given transaction.
std::string response(const std::string &tid, uint8_t cls, uint16_t code = 0,
		     const char *reason = nullptr, const char *key = nullptr)
{
	// A code of 0 leaves the error code out, even from an error response, and a null key leaves
	// the message unsigned. Only a success response carries the mapped address. If encoding fails,
	// the result is empty.
	struct mbuf *mb = mbuf_alloc(256);
	struct stun_errcode ec {
		code, const_cast<char *>(reason)
	};
	struct sa mapped;
	sa_set_str(&mapped, "203.0.113.5", 4000);
	int err = stun_msg_encode(mb, STUN_METHOD_BINDING, cls,
				  reinterpret_cast<const uint8_t *>(tid.data()),
				  code ? &ec : nullptr,
				  reinterpret_cast<const uint8_t *>(key),
				  key ? strlen(key) : 0, false, 0,
				  cls == STUN_CLASS_SUCCESS_RESP ? 1 : 0,
				  STUN_ATTR_XOR_MAPPED_ADDR, &mapped);
	std::string out;
	if (!err)
		out.assign(reinterpret_cast<const char *>(mb->buf), mb->end);
	mem_deref(mb);
	return out;
}

class StunTest : public ::testing::Test {
      public:
	// The clock starts at 1000, so the first send of a test is stamped 1000. The stun object must
	// exist before the socket, which takes it as handler argument. The socket binds to port 0, and
	// the port it was given is read back for the peer to send to.
	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
		WireRecorder::get().clear();
		tmr_test_clock_enable(1000);
		ASSERT_EQ(0, stun_alloc(&stun, nullptr, nullptr, nullptr));
		struct sa local;
		sa_set_str(&local, "127.0.0.1", 0);
		ASSERT_EQ(0, udp_listen(&us, &local, sock_to_stun, stun));
		ASSERT_EQ(0, udp_local_get(us, &local));
		port = sa_port(&local);
		sa_set_str(&server, "127.0.0.1", peer.port());
	}
	// Releasing stun aborts open transactions and calls their handlers. A test must have ended its
	// own by then, because its Result is gone once the test body has returned.
	void TearDown() override
	{
		mem_deref(stun);
		mem_deref(us);
		tmr_test_clock_disable();
		WireRecorder::get().clear();
	}

	// A null sock stands for the fixture's socket, so a request without a socket has to call
	// stun_request() directly.
	int request(Result *r, struct stun_ctrans **ctp = nullptr,
		    const char *key = nullptr, void *sock = nullptr,
		    int proto = IPPROTO_UDP)
	{
		return stun_request(ctp, stun, proto, sock ? sock : us, &server,
				    0, STUN_METHOD_BINDING,
				    reinterpret_cast<const uint8_t *>(key),
				    key ? strlen(key) : 0, false, on_resp, r, 1,
				    STUN_ATTR_SOFTWARE, stun_software);
	}

	// The request as the server sees it.
	UdpPeer::Datagram received()
	{
		UdpPeer::Datagram d;
		EXPECT_TRUE(peer.recv(d));
		return d;
	}

	ReLoop loop;
	UdpPeer peer;
	struct stun *stun = nullptr;
	struct udp_sock *us = nullptr;
	uint16_t port = 0;
	struct sa server;
};

TEST_F(StunTest, RetransmitsOnTheDoublingScheduleThenTimesOut)
{
	std::vector<uint64_t> sent_at;
	WireRecorder::get().on_sendto(
		[&] { sent_at.push_back(tmr_jiffies()); });
	Result r;
	struct stun_ctrans *ct = nullptr;
	ASSERT_EQ(0, request(&r, &ct));
	EXPECT_NE(ct, nullptr);

	// The gaps of 500, 1000, 2000, 4000, 8000 and 16000 put the seventh send 31500 after the
	// first. The last wait is 16 times 500, or 8000, so the timeout falls exactly 39500 after the
	// start, at 40500. Stopping one tick earlier shows that it does not come too soon.
	tmr_test_clock_advance(39499);
	EXPECT_EQ(r.calls, 0);
	tmr_test_clock_advance(1);

	EXPECT_EQ(sent_at, (std::vector<uint64_t>{1000, 1500, 2500, 4500, 8500,
						  16500, 32500}));
	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.err, ETIMEDOUT);
	EXPECT_EQ(r.at, 40500u);
	EXPECT_EQ(ct, nullptr)
		<< "the caller's pointer is cleared on completion";

	// The recorder saw seven sends; this checks that seven datagrams really arrived.
	auto all = peer.drain(50);
	ASSERT_EQ(all.size(), 7u);
	for (auto &d : all)
		EXPECT_EQ(d.data, all[0].data)
			<< "every retransmission is the same request";

	tmr_test_clock_advance(100000);
	EXPECT_EQ(r.calls, 1);
}

TEST_F(StunTest, ScheduleFollowsTheConfiguration)
{
	struct stun *s = nullptr;
	// Three sends with a first gap of 100 fall at 1000, 1100 and 1300. The final wait is 4 times
	// 100, which gives the timeout at 1700. The 1000 in the fourth field does not show in these
	// times.
	const struct stun_conf conf {
		100, 3, 4, 1000, 0
	};
	ASSERT_EQ(0, stun_alloc(&s, &conf, nullptr, nullptr));
	EXPECT_EQ(stun_conf(s)->rc, 3u);
	std::vector<uint64_t> sent_at;
	WireRecorder::get().on_sendto(
		[&] { sent_at.push_back(tmr_jiffies()); });
	Result r;
	ASSERT_EQ(0, stun_request(nullptr, s, IPPROTO_UDP, us, &server, 0,
				  STUN_METHOD_BINDING, nullptr, 0, false,
				  on_resp, &r, 0));
	tmr_test_clock_advance(10000);
	EXPECT_EQ(sent_at, (std::vector<uint64_t>{1000, 1100, 1300}));
	EXPECT_EQ(r.err, ETIMEDOUT);
	EXPECT_EQ(r.at, 1300u + 400u);
	mem_deref(s);
}

TEST_F(StunTest, DefaultConfiguration)
{
	const struct stun_conf *c = stun_conf(stun);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->rto, 500u);
	EXPECT_EQ(c->rc, 7u);
	EXPECT_EQ(c->rm, 16u);
	EXPECT_EQ(c->ti, 39500u);
	EXPECT_EQ(c->tos, 0);
	EXPECT_EQ(stun_conf(nullptr), nullptr);
	EXPECT_EQ(EINVAL, stun_alloc(nullptr, nullptr, nullptr, nullptr));
	EXPECT_EQ(0u, stun_product_tx_disabled_v1());
}

TEST_F(StunTest, ResponsesCompleteTheirTransaction)
{
	// The first four fields describe the response to send, the rest what the handler must receive.
	// In the last case the handler gets EPROTO, yet the message is still handed over.
	struct Case {
		const char *name;
		uint8_t cls;
		uint16_t code;
		const char *reason;
		int err;
		uint16_t scode;
		const char *got_reason;
	};
	const Case cases[] = {
		{"success", STUN_CLASS_SUCCESS_RESP, 0, nullptr, 0, 0, "OK"},
		{"error response", STUN_CLASS_ERROR_RESP, 420,
		 "Unknown Attribute", 0, 420, "Unknown Attribute"},
		{"error response without error code", STUN_CLASS_ERROR_RESP, 0,
		 nullptr, EPROTO, 0, ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		Result r;
		ASSERT_EQ(0, request(&r));
		// The request has to be read first, since the response must repeat its transaction id.
		auto req = received();
		ASSERT_TRUE(peer.send_to(port, response(tid_of(req.data), c.cls,
							c.code, c.reason)));
		ASSERT_TRUE(loop.run_until([&] { return r.calls > 0; }));
		EXPECT_EQ(r.calls, 1);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.scode, c.scode);
		EXPECT_EQ(r.reason, c.got_reason);
		EXPECT_TRUE(r.had_msg);

		// Clearing here leaves only later sends to count. 60000 is more than the 39500 a
		// transaction can last, so any timer still running would have fired.
		WireRecorder::get().clear();
		tmr_test_clock_advance(60000);
		EXPECT_EQ(WireRecorder::get().count("sendto"), 0u)
			<< "no retransmission after completion";
	}
}

TEST_F(StunTest, ResponseWithAnUnknownComprehensionRequiredAttributeFails)
{
	Result r;
	ASSERT_EQ(0, request(&r));
	auto tid = tid_of(received().data);
	// Success response carrying attribute 0x7777 (comprehension-required).
	std::string msg = std::string("\x01\x01\x00\x08\x21\x12\xa4\x42", 8) +
			  tid +
			  std::string("\x77\x77\x00\x04\x00\x00\x00\x00", 8);
	ASSERT_TRUE(peer.send_to(port, msg));
	ASSERT_TRUE(loop.run_until([&] { return r.calls > 0; }));
	EXPECT_EQ(r.err, EPROTO);
}

TEST_F(StunTest, ResponseForAnUnknownTransactionIsIgnored)
{
	Result r;
	struct stun_ctrans *ct = nullptr;
	ASSERT_EQ(0, request(&r, &ct));
	std::string tid = tid_of(received().data);
	std::string other = tid;
	// Flipping bits with a nonzero mask changes the byte whatever its value, so the two ids differ
	// for certain.
	other[0] = static_cast<char>(other[0] ^ 0x55);

	// Handed over directly, because sock_to_stun() would drop the ENOENT that is checked here.
	struct mbuf *mb = mb_of(response(other, STUN_CLASS_SUCCESS_RESP));
	EXPECT_EQ(ENOENT, stun_recv(stun, mb));
	mem_deref(mb);
	EXPECT_EQ(r.calls, 0);
	EXPECT_NE(ct, nullptr);

	// The open transaction still runs and still matches its own response.
	WireRecorder::get().clear();
	// The first retransmission is due 500 after the request, so exactly one send shows that the
	// stray response did not stop the timer.
	tmr_test_clock_advance(500);
	EXPECT_EQ(WireRecorder::get().count("sendto"), 1u);
	mb = mb_of(response(tid, STUN_CLASS_SUCCESS_RESP));
	EXPECT_EQ(0, stun_recv(stun, mb));
	mem_deref(mb);
	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.err, 0);
}

TEST_F(StunTest, MessageIntegrityIsCheckedExceptOn401And438)
{
	const char *key = "s3cret";
	struct Case {
		const char *name;
		uint8_t cls;
		uint16_t code;
		const char *signed_with;
		bool delivered;
	};
	// The request is made with the key, so a response has to be signed with the same one. Codes
	// 401 and 438 are let through because a server that rejects the credentials or the nonce may
	// be unable to sign. The 403 case shows that the exception depends on the code and not on the
	// error class.
	const Case cases[] = {
		{"success signed with the key", STUN_CLASS_SUCCESS_RESP, 0,
		 "s3cret", true},
		{"success signed with another key", STUN_CLASS_SUCCESS_RESP, 0,
		 "wrong", false},
		{"success unsigned", STUN_CLASS_SUCCESS_RESP, 0, nullptr,
		 false},
		{"401 signed with another key", STUN_CLASS_ERROR_RESP, 401,
		 "wrong", true},
		{"438 unsigned", STUN_CLASS_ERROR_RESP, 438, nullptr, true},
		{"403 signed with another key", STUN_CLASS_ERROR_RESP, 403,
		 "wrong", false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		Result r;
		ASSERT_EQ(0, request(&r, nullptr, key));
		auto tid = tid_of(received().data);
		struct mbuf *mb = mb_of(response(tid, c.cls, c.code,
						 c.code ? "Reason" : nullptr,
						 c.signed_with));
		int err = stun_recv(stun, mb);
		mem_deref(mb);
		if (c.delivered) {
			EXPECT_EQ(err, 0);
			EXPECT_EQ(r.calls, 1);
			EXPECT_EQ(r.scode, c.code);
		}
		else {
			EXPECT_NE(err, 0);
			EXPECT_EQ(r.calls, 0)
				<< "a response that fails the check is not delivered";
		}
		// A rejected response leaves its transaction open. It is closed while r still exists,
		// because the abort calls on_resp() with it; for a completed one there is nothing left to
		// close.
		stun_ctrans_close(stun);
	}
}

TEST_F(StunTest, CloseAbortsEveryOpenTransactionOnce)
{
	Result a, b;
	struct stun_ctrans *cta = nullptr, *ctb = nullptr;
	ASSERT_EQ(0, request(&a, &cta));
	ASSERT_EQ(0, request(&b, &ctb));
	stun_ctrans_close(stun);
	EXPECT_EQ(a.calls, 1);
	EXPECT_EQ(b.calls, 1);
	EXPECT_EQ(a.err, ECONNABORTED);
	EXPECT_EQ(b.err, ECONNABORTED);
	EXPECT_EQ(cta, nullptr);
	EXPECT_EQ(ctb, nullptr);

	Result c;
	ASSERT_EQ(0, request(&c));
	// mem_deref() returns null, so TearDown() does not release the object a second time.
	stun = static_cast<struct stun *>(
		mem_deref(stun)); // destroying closes too
	EXPECT_EQ(c.calls, 1);
	EXPECT_EQ(c.err, ECONNABORTED);
	tmr_test_clock_advance(60000);
	// One call for each request, even after the time at which their timeouts would have come.
	EXPECT_EQ(a.calls + b.calls + c.calls, 3);
}

TEST_F(StunTest, BindingRequestFromAPeerIsNeverAnswered)
{
	std::string tid(STUN_TID_SIZE, '\x07');
	struct mbuf *mb = mbuf_alloc(128);
	ASSERT_EQ(0,
		  stun_msg_encode(mb, STUN_METHOD_BINDING, STUN_CLASS_REQUEST,
				  reinterpret_cast<const uint8_t *>(tid.data()),
				  nullptr, nullptr, 0, false, 0, 0));
	std::string req(reinterpret_cast<const char *>(mb->buf), mb->end);
	mem_deref(mb);

	const int fd = udp_sock_fd(us, AF_INET);
	ASSERT_TRUE(peer.send_to(port, req));
	// Waits until the socket has really read the request; otherwise the missing answer would prove
	// nothing. Comparing descriptors keeps the traffic of other sockets out of the check.
	ASSERT_TRUE(loop.run_until([&] {
		for (auto &e : WireRecorder::get().events())
			if (e.what == "recvfrom" && e.fd == fd)
				return true;
		return false;
	}));
	loop.run_for(20);
	for (auto &e : WireRecorder::get().events())
		EXPECT_FALSE(e.what == "sendto" && e.fd == fd);
	EXPECT_TRUE(peer.drain(20).empty());

	// The request is taken without an error and dropped, which the path through the socket cannot
	// show.
	mb = mb_of(req);
	EXPECT_EQ(0, stun_recv(stun, mb));
	mem_deref(mb);
}

TEST_F(StunTest, IndicationsReachTheIndicationHandler)
{
	// The fixture's instance was allocated without an indication handler, so this test needs its
	// own.
	struct stun *s = nullptr;
	int indications = 0;
	ASSERT_EQ(0, stun_alloc(
			     &s, nullptr,
			     [](struct stun_msg *, void *arg) {
				     ++*static_cast<int *>(arg);
			     },
			     &indications));
	std::string tid(STUN_TID_SIZE, '\x01');
	struct mbuf *mb = mbuf_alloc(128);
	ASSERT_EQ(0, stun_msg_encode(
			     mb, STUN_METHOD_BINDING, STUN_CLASS_INDICATION,
			     reinterpret_cast<const uint8_t *>(tid.data()),
			     nullptr, nullptr, 0, false, 0, 0));
	mb->pos = 0;
	EXPECT_EQ(0, stun_recv(s, mb));
	EXPECT_EQ(indications, 1);
	mem_deref(mb);
	mem_deref(s);
}

TEST_F(StunTest, OnlyUdpIsAccepted)
{
	Result r;
	const int protos[] = {IPPROTO_TCP, STUN_TRANSP_DTLS, 0};
	struct mbuf *mb = mb_of("x");
	uint8_t tid[STUN_TID_SIZE] = {};
	// Each protocol is tried on all three ways in: the full request, the plain send and the
	// transaction with a ready-made buffer. The refusal must leave the caller's pointer null.
	for (int proto : protos) {
		SCOPED_TRACE(proto);
		struct stun_ctrans *ct = nullptr;
		EXPECT_EQ(EPROTONOSUPPORT,
			  request(&r, &ct, nullptr, nullptr, proto));
		EXPECT_EQ(ct, nullptr);
		EXPECT_EQ(EPROTONOSUPPORT, stun_send(proto, us, &server, mb));
		EXPECT_EQ(EPROTONOSUPPORT,
			  stun_ctrans_request(nullptr, stun, proto, us, &server,
					      mb, tid, STUN_METHOD_BINDING,
					      nullptr, 0, on_resp, &r));
	}
	mem_deref(mb);
	EXPECT_EQ(WireRecorder::get().count("sendto"), 0u);
	EXPECT_EQ(r.calls, 0);
}

TEST_F(StunTest, MissingArgumentsAreRefused)
{
	Result r;
	struct mbuf *mb = mb_of("x");
	uint8_t tid[STUN_TID_SIZE] = {};
	// Every call leaves out one required argument. The null transaction pointer is not the reason
	// for a refusal, as other tests succeed with it.
	EXPECT_EQ(EINVAL, stun_request(nullptr, nullptr, IPPROTO_UDP, us,
				       &server, 0, STUN_METHOD_BINDING, nullptr,
				       0, false, on_resp, &r, 0));
	EXPECT_EQ(EINVAL,
		  stun_ctrans_request(nullptr, stun, IPPROTO_UDP, us, nullptr,
				      mb, tid, STUN_METHOD_BINDING, nullptr, 0,
				      on_resp, &r));
	EXPECT_EQ(EINVAL,
		  stun_ctrans_request(nullptr, stun, IPPROTO_UDP, us, &server,
				      nullptr, tid, STUN_METHOD_BINDING,
				      nullptr, 0, on_resp, &r));
	EXPECT_EQ(EINVAL, stun_send(IPPROTO_UDP, nullptr, &server, mb));
	EXPECT_EQ(EINVAL, stun_send(IPPROTO_UDP, us, nullptr, mb));
	EXPECT_EQ(EINVAL, stun_recv(nullptr, mb));
	mem_deref(mb);
	tmr_test_clock_advance(60000);
	EXPECT_EQ(r.calls, 0) << "a refused transaction never completes";
	EXPECT_EQ(WireRecorder::get().count("sendto"), 0u);
}

TEST_F(StunTest, LockedSocketFailsTheFirstTransmission)
{
	auto pre = [](struct udp_sock *, const struct sa *, const struct mbuf *,
		      void *) { return 0; };
	auto done = [](struct udp_sock *, int e, void *) { return e; };
	int tag = 0;
	// Once the lock is set, a send that does not go through its owner gets EACCES. The first
	// transmission happens inside the request call, so the error is returned there and the handler
	// is not called.
	ASSERT_EQ(0, udp_product_direct_send_lock_v2(us, pre, done, &tag));
	Result r;
	struct stun_ctrans *ct = nullptr;
	EXPECT_EQ(EACCES, request(&r, &ct));
	EXPECT_EQ(ct, nullptr);
	struct mbuf *mb = mb_of("x");
	EXPECT_EQ(EACCES, stun_send(IPPROTO_UDP, us, &server, mb));
	mem_deref(mb);
	tmr_test_clock_advance(60000);
	EXPECT_EQ(r.calls, 0);
	EXPECT_EQ(WireRecorder::get().count("sendto"), 0u);
}

TEST_F(StunTest, RetransmissionFailureCompletesWithThatError)
{
	Result r;
	ASSERT_EQ(0, request(&r));
	// Set after the request, so that it hits the first retransmission and not the initial send. By
	// then the caller already has its return value, and the error can only arrive through the
	// handler, without waiting for the timeout.
	WireRecorder::get().fail_next_sendto(ENETUNREACH);
	tmr_test_clock_advance(500);
	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.err, ENETUNREACH);
}

TEST_F(StunTest, WithoutASocketTheTransactionOpensItsOwn)
{
	Result r;
	ASSERT_EQ(0, stun_request(nullptr, stun, IPPROTO_UDP, nullptr, &server,
				  0, STUN_METHOD_BINDING, nullptr, 0, false,
				  on_resp, &r, 0));
	// A source port other than the fixture's proves that a separate socket was opened. The
	// response goes back to that port and must complete the transaction from there.
	auto req = received();
	EXPECT_NE(ntohs(req.from.sin_port), port);
	ASSERT_TRUE(peer.send_to(ntohs(req.from.sin_port),
				 response(tid_of(req.data),
					  STUN_CLASS_SUCCESS_RESP)));
	ASSERT_TRUE(loop.run_until([&] { return r.calls > 0; }));
	EXPECT_EQ(r.err, 0);
}

TEST_F(StunTest, HandlerMayStartANewRequest)
{
	// The handler is a plain function pointer and cannot capture, so the fixture and both results
	// travel through its argument.
	struct Ctx {
		StunTest *t;
		Result first, second;
	} ctx{this, {}, {}};
	ASSERT_EQ(0, stun_request(
			     nullptr, stun, IPPROTO_UDP, us, &server, 0,
			     STUN_METHOD_BINDING, nullptr, 0, false,
			     [](int err, uint16_t scode, const char *reason,
				const struct stun_msg *msg, void *arg) {
				     auto *c = static_cast<Ctx *>(arg);
				     on_resp(err, scode, reason, msg,
					     &c->first);
				     EXPECT_EQ(0, c->t->request(&c->second));
			     },
			     &ctx, 0));
	// The first request times out after 39500 and its handler starts the second at that moment, so
	// the second needs another full 39500.
	tmr_test_clock_advance(39500);
	EXPECT_EQ(ctx.first.err, ETIMEDOUT);
	EXPECT_EQ(ctx.second.calls, 0);
	tmr_test_clock_advance(39500);
	EXPECT_EQ(ctx.second.err, ETIMEDOUT);
}

TEST_F(StunTest, DebugListsOpenTransactions)
{
	Result r;
	ASSERT_EQ(0, request(&r));
	char *text = nullptr;
	ASSERT_EQ(0, re_sdprintf(&text, "%H", stun_debug, stun));
	std::string s(text);
	mem_deref(text);
	EXPECT_EQ(s.rfind("STUN debug:\nSTUN client transactions: (1)\n", 0), 0u)
		<< s;
	EXPECT_NE(s.find(" method=Binding tid="), std::string::npos) << s;
	// The clock has not moved since the request: one send is counted and the whole first interval
	// of 500 is still left.
	EXPECT_NE(s.find(" rto=500ms tmr=500 n=1 interval=500\n"),
		  std::string::npos)
		<< s;
	// Ends the open transaction while r still exists, as its handler writes to it.
	stun_ctrans_close(stun);
}

} // namespace
