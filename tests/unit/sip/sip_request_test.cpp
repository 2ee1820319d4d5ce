// Requests and client transactions against a scripted peer on loopback.
// Timers run on the virtual clock; what the stack sends is taken from its
// socket's sendto (the binary's interposer), so retransmission times are
// exact.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <re.h>

extern "C" {
#include "sip/sip.h"
}

#include "re_loop.hpp"
#include "sip_request_peer.hpp"
#include "sip_test_stack.hpp"
#include "sip_test_util.hpp"

namespace {

using zt::test::PeerRequest;
using zt::test::SipPeer;
using zt::test::SipTestStack;

const char kSdp[] =
	"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
	"t=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";

struct Outcome {
	struct Call {
		int err;
		uint16_t scode; // 0: no response
	};
	std::vector<Call> calls;

	size_t finals() const
	{
		size_t n = 0;
		for (auto &c : calls)
			if (c.err || c.scode >= 200 || c.scode == 0)
				++n;
		return n;
	}
	const Call &last() const
	{
		return calls.back();
	}
};

void on_response(int err, const struct sip_msg *msg, void *arg)
{
	static_cast<Outcome *>(arg)->calls.push_back(
		{err, msg ? msg->scode : uint16_t(0)});
}

class SipRequestTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
		tmr_test_clock_enable(1000);
		stack = std::make_unique<SipTestStack>("zt-test/1.0");
		ASSERT_TRUE(stack->ok());
		peer = std::make_unique<SipPeer>(loop);
		uri = "sip:bob@127.0.0.1:" + std::to_string(peer->port());
	}
	void TearDown() override
	{
		mem_deref(req);
		peer.reset();
		stack.reset();
		tmr_test_clock_disable();
	}

	struct sip *sip()
	{
		return stack->sip();
	}

	int invite(Outcome *out)
	{
		return sip_requestf(&req, sip(), true, "INVITE", uri.c_str(),
				    nullptr, nullptr, nullptr, on_response, out,
				    "To: <%s>\r\n"
				    "From: <sip:alice@127.0.0.1>;tag=ft1\r\n"
				    "Call-ID: call-1\r\n"
				    "CSeq: 7 INVITE\r\n"
				    "Contact: <sip:alice@127.0.0.1>\r\n"
				    "Content-Type: application/sdp\r\n"
				    "Content-Length: %zu\r\n"
				    "\r\n%s",
				    uri.c_str(), strlen(kSdp), kSdp);
	}

	// An INVITE that the peer has answered 180, once the 180 has reached
	// its owner; the peer's copy of the INVITE, or none when either step
	// did not happen.
	std::optional<PeerRequest> ringing_invite(Outcome *out)
	{
		if (invite(out) != 0)
			return std::nullopt;
		auto r = peer->next();
		if (!r)
			return std::nullopt;
		peer->reply(*r, 180, "Ringing", "c1");
		if (!loop.run_until([&] { return out->calls.size() == 1; }))
			return std::nullopt;
		return r;
	}

	int bye(Outcome *out)
	{
		return sip_requestf(&req, sip(), true, "BYE", uri.c_str(),
				    nullptr, nullptr, nullptr, on_response, out,
				    "To: <%s>;tag=tt\r\n"
				    "From: <sip:alice@127.0.0.1>;tag=ft1\r\n"
				    "Call-ID: call-2\r\n"
				    "CSeq: 8 BYE\r\n"
				    "Content-Length: 0\r\n\r\n",
				    uri.c_str());
	}

	// The reference that a request's owner (a session, a registration)
	// holds on the stack; letting go of it completes a graceful close.
	using StackHold = std::unique_ptr<struct sip, void *(*)(void *)>;
	StackHold hold_stack()
	{
		return {static_cast<struct sip *>(mem_ref(sip())), mem_deref};
	}

	size_t pending_requests()
	{
		return list_count(&sip()->reql);
	}

	size_t client_transactions()
	{
		size_t n = 0;
		for (uint32_t i = 0; i < hash_bsize(sip()->ht_ctrans); ++i)
			n += list_count(hash_list(sip()->ht_ctrans, i));
		return n;
	}

	// Advances the virtual clock to absolute time t (ms after the first
	// send) and returns how many datagrams the stack sent meanwhile.
	size_t advance_to(uint64_t t)
	{
		const size_t before = stack->sent.size();
		tmr_test_clock_advance(t - now_);
		now_ = t;
		return stack->sent.size() - before;
	}

	zt::test::ReLoop loop;
	std::unique_ptr<SipTestStack> stack;
	std::unique_ptr<SipPeer> peer;
	std::string uri;
	struct sip_request *req = nullptr;
	uint64_t now_ = 0;
};

// Refusals happen before anything is allocated or sent.
TEST_F(SipRequestTest, RefusedRequestsSendNothing)
{
	struct Case {
		const char *name;
		const char *met;
		bool stateful;
		const char *target;
		int err;
	};
	const std::string p = std::to_string(peer->port());
	const std::string tcp = "sip:bob@127.0.0.1:" + p + ";transport=tcp";
	const std::string bogus = "sip:bob@127.0.0.1:" + p + ";transport=sctp2";
	const std::string sips = "sips:bob@127.0.0.1:" + p;
	const Case cases[] = {
		{"options", "OPTIONS", true, uri.c_str(), EACCES},
		{"lower-case register", "register", true, uri.c_str(), EACCES},
		{"stateful ACK", "ACK", true, uri.c_str(), EACCES},
		{"stateless BYE", "BYE", false, uri.c_str(), EACCES},
		{"tcp route", "BYE", true, tcp.c_str(), EACCES},
		{"unknown transport", "BYE", true, bogus.c_str(),
		 EPROTONOSUPPORT},
		{"sips route", "BYE", true, sips.c_str(), EACCES},
		{"no method", nullptr, true, uri.c_str(), EINVAL},
		{"no uri", "BYE", true, nullptr, EINVAL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Outcome out;
		struct sip_request *r = nullptr;
		EXPECT_EQ(sip_requestf(&r, sip(), c.stateful, c.met, c.target,
				       nullptr, nullptr, nullptr, on_response,
				       &out, "Content-Length: 0\r\n\r\n"),
			  c.err);
		EXPECT_EQ(r, nullptr);
		EXPECT_TRUE(out.calls.empty());
	}
	// The policy check comes before the missing stack is noticed.
	struct sip_request *r = nullptr;
	EXPECT_EQ(sip_requestf(&r, nullptr, true, "OPTIONS", uri.c_str(),
			       nullptr, nullptr, nullptr, nullptr, nullptr,
			       "x"),
		  EACCES);
	EXPECT_EQ(sip_requestf(&r, nullptr, true, "BYE", uri.c_str(), nullptr,
			       nullptr, nullptr, nullptr, nullptr, "x"),
		  EINVAL);
	EXPECT_EQ(stack->sent.size(), 0u);
	EXPECT_EQ(pending_requests(), 0u);
}

// The wire form of a request: request line, Via with a fresh branch, then
// the caller's part starting with Max-Forwards.
TEST_F(SipRequestTest, RequestLineViaAndBranch)
{
	Outcome out;
	ASSERT_EQ(bye(&out), 0);
	auto r = peer->next();
	ASSERT_TRUE(r);
	EXPECT_EQ(r->method, "BYE");
	EXPECT_EQ(r->ruri, uri);
	const std::string via_prefix =
		"Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(stack->port()) +
		";branch=z9hG4bK";
	ASSERT_EQ(r->text.find("BYE " + uri + " SIP/2.0\r\n" + via_prefix), 0u)
		<< r->text;
	EXPECT_EQ(r->branch.size(), 7u + 16u);
	EXPECT_EQ(r->branch.find_first_not_of("0123456789abcdef", 7),
		  std::string::npos);
	EXPECT_NE(r->text.find(";rport\r\nMax-Forwards: 70\r\nTo: "),
		  std::string::npos);

	// A second request gets its own branch.
	struct sip_request *second = nullptr;
	Outcome out2;
	ASSERT_EQ(
		sip_requestf(
			&second, sip(), true, "BYE", uri.c_str(), nullptr,
			nullptr, nullptr, on_response, &out2,
			"To: <%s>;tag=tt\r\nFrom: <sip:a@127.0.0.1>;tag=f\r\n"
			"Call-ID: c3\r\nCSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n",
			uri.c_str()),
		0);
	auto r2 = peer->next();
	ASSERT_TRUE(r2);
	EXPECT_NE(r2->branch, r->branch);
	mem_deref(second);
}

// INVITE without answer: 500, 1500, 3500, 7500, 15500, 31500 ms, then
// ETIMEDOUT at 32000 ms, once.
TEST_F(SipRequestTest, InviteRetransmitsAndTimesOut)
{
	Outcome out;
	ASSERT_EQ(invite(&out), 0);
	ASSERT_EQ(stack->sent.size(), 1u);
	const std::string first = stack->sent[0].data;

	for (uint64_t t : {500, 1500, 3500, 7500, 15500, 31500}) {
		SCOPED_TRACE(t);
		EXPECT_EQ(advance_to(t - 1), 0u);
		EXPECT_EQ(advance_to(t), 1u);
		EXPECT_EQ(stack->sent.back().data,
			  first); // same branch, same bytes
	}
	EXPECT_TRUE(out.calls.empty());
	EXPECT_EQ(advance_to(31999), 0u);
	EXPECT_EQ(advance_to(32000), 0u);
	ASSERT_EQ(out.calls.size(), 1u);
	EXPECT_EQ(out.last().err, ETIMEDOUT);
	EXPECT_EQ(out.last().scode, 0);
	EXPECT_EQ(req, nullptr); // the owner's pointer is cleared
	EXPECT_EQ(advance_to(100000), 0u);
	EXPECT_EQ(out.calls.size(), 1u);
	EXPECT_EQ(pending_requests(), 0u);
}

// Non-INVITE: 500, 1500, 3500, 7500, 11500, then every 4000 ms.
TEST_F(SipRequestTest, NonInviteRetransmitsCappedAtT2)
{
	Outcome out;
	ASSERT_EQ(bye(&out), 0);
	for (uint64_t t : {500, 1500, 3500, 7500, 11500, 15500, 19500, 23500,
			   27500, 31500}) {
		SCOPED_TRACE(t);
		EXPECT_EQ(advance_to(t - 1), 0u);
		EXPECT_EQ(advance_to(t), 1u);
	}
	EXPECT_EQ(advance_to(32000), 0u);
	ASSERT_EQ(out.calls.size(), 1u);
	EXPECT_EQ(out.last().err, ETIMEDOUT);
}

// A provisional response slows a non-INVITE down to T2; the final one is
// passed on once and its retransmissions are absorbed for T4.
TEST_F(SipRequestTest, NonInviteProceedingAndCompleted)
{
	Outcome out;
	ASSERT_EQ(bye(&out), 0);
	auto r = peer->next();
	ASSERT_TRUE(r);
	peer->reply(*r, 100, "Trying");
	ASSERT_TRUE(loop.run_until([&] { return out.calls.size() == 1; }));
	EXPECT_EQ(out.calls[0].scode, 100);

	EXPECT_EQ(advance_to(499), 0u); // the first timer still runs
	EXPECT_EQ(advance_to(500), 1u);
	EXPECT_EQ(advance_to(4499), 0u); // PROCEEDING: every 4000 ms
	EXPECT_EQ(advance_to(4500), 1u);

	peer->reply(*r, 200, "OK", "tt");
	ASSERT_TRUE(loop.run_until([&] { return out.calls.size() == 2; }));
	EXPECT_EQ(out.calls[1].scode, 200);
	EXPECT_EQ(req, nullptr);
	peer->reply(*r, 200, "OK", "tt"); // retransmitted final: absorbed
	loop.run_for(30);
	EXPECT_EQ(out.calls.size(), 2u);
	EXPECT_EQ(advance_to(40000), 0u);
}

// 486: one ACK per final response, the owner hears of it once.
TEST_F(SipRequestTest, InviteErrorResponseAckedOncePerFinal)
{
	Outcome out;
	ASSERT_EQ(invite(&out), 0);
	auto r = peer->next();
	ASSERT_TRUE(r);
	peer->reply(*r, 486, "Busy Here", "callee1");
	auto ack = peer->next();
	ASSERT_TRUE(ack);
	EXPECT_EQ(ack->method, "ACK");
	EXPECT_EQ(ack->ruri, uri);
	EXPECT_EQ(ack->branch, r->branch);
	EXPECT_EQ(ack->via, r->via);
	EXPECT_EQ(ack->to, r->to + ";tag=callee1"); // the response's To
	EXPECT_EQ(ack->from, r->from);
	EXPECT_EQ(ack->callid, r->callid);
	EXPECT_EQ(ack->cseq, 7u);
	EXPECT_EQ(ack->cseq_method, "ACK");
	EXPECT_EQ(ack->header("User-Agent").value_or(""), "zt-test/1.0");
	EXPECT_EQ(ack->header("Max-Forwards").value_or(""), "70");
	EXPECT_EQ(ack->header("Content-Length").value_or(""), "0");
	ASSERT_EQ(out.calls.size(), 1u);
	EXPECT_EQ(out.last().scode, 486);
	EXPECT_EQ(req, nullptr);

	// The retransmitted 486 gets the same ACK again, nothing reaches the
	// owner; the INVITE itself is not sent again.
	peer->reply(*r, 486, "Busy Here", "callee1");
	auto ack2 = peer->next();
	ASSERT_TRUE(ack2);
	EXPECT_EQ(ack2->text, ack->text);
	EXPECT_TRUE(peer->drain(30).empty());
	EXPECT_EQ(out.calls.size(), 1u);
	EXPECT_EQ(advance_to(31000), 0u);

	// After 32 s the transaction is gone: a late 486 is nobody's.
	advance_to(33000);
	peer->reply(*r, 486, "Busy Here", "callee1");
	EXPECT_TRUE(peer->drain(50).empty());
	EXPECT_EQ(out.calls.size(), 1u);
}

// A 2xx ends the INVITE transaction at once; its ACK belongs to the
// dialog, so the transaction sends none.
TEST_F(SipRequestTest, Invite2xxPassedOnWithoutAck)
{
	Outcome out;
	ASSERT_EQ(invite(&out), 0);
	auto r = peer->next();
	ASSERT_TRUE(r);
	peer->reply(*r, 180, "Ringing", "c1");
	peer->reply(*r, 200, "OK", "c1");
	ASSERT_TRUE(loop.run_until([&] { return out.calls.size() == 2; }));
	EXPECT_EQ(out.calls[0].scode, 180);
	EXPECT_EQ(out.calls[1].scode, 200);
	EXPECT_TRUE(peer->drain(30).empty());
	EXPECT_EQ(client_transactions(), 0u);
	EXPECT_EQ(advance_to(64000), 0u);
}

// After a provisional response an INVITE waits without timer for its
// final response.
TEST_F(SipRequestTest, InviteProceedingRunsNoTimer)
{
	Outcome out;
	auto r = ringing_invite(&out);
	ASSERT_TRUE(r);
	EXPECT_TRUE(sip_request_provrecv(req));
	EXPECT_EQ(advance_to(300000), 0u);
	EXPECT_EQ(out.calls.size(), 1u);
	EXPECT_NE(req, nullptr);
}

TEST_F(SipRequestTest, CancelBeforeProvisionalStopsRetransmissionsSilently)
{
	Outcome out;
	ASSERT_EQ(invite(&out), 0);
	EXPECT_FALSE(sip_request_provrecv(req));
	sip_request_cancel(req);
	EXPECT_EQ(advance_to(64000), 0u); // no retransmission, no CANCEL
	EXPECT_TRUE(out.calls.empty());
	// A late provisional finds no transaction.
	auto r = peer->next();
	ASSERT_TRUE(r);
	peer->reply(*r, 180, "Ringing", "c1");
	loop.run_for(30);
	EXPECT_TRUE(out.calls.empty());

	// Letting go of the cancelled request frees it at once.
	req = static_cast<struct sip_request *>(mem_deref(req));
	EXPECT_EQ(pending_requests(), 0u);
}

TEST_F(SipRequestTest, CancelAfterProvisionalSendsCancelWithInviteBranch)
{
	Outcome out;
	auto r = ringing_invite(&out);
	ASSERT_TRUE(r);
	sip_request_cancel(req);
	sip_request_cancel(req); // twice: one CANCEL
	auto c = peer->next();
	ASSERT_TRUE(c);
	EXPECT_EQ(c->method, "CANCEL");
	EXPECT_EQ(c->ruri, uri);
	EXPECT_EQ(c->branch, r->branch);
	EXPECT_EQ(c->to, r->to); // the request's own To
	EXPECT_EQ(c->cseq, 7u);
	EXPECT_EQ(c->cseq_method, "CANCEL");
	EXPECT_TRUE(peer->drain(30).empty());

	// The CANCEL is a transaction of its own and is retransmitted.
	EXPECT_EQ(advance_to(500), 1u);
	peer->drain(10);
	peer->reply(*c, 200, "OK", "c1");
	peer->reply(*r, 487, "Request Terminated", "c1");
	auto ack = peer->next();
	ASSERT_TRUE(ack);
	EXPECT_EQ(ack->method, "ACK");
	ASSERT_TRUE(loop.run_until([&] { return out.calls.size() == 2; }));
	EXPECT_EQ(out.last().scode, 487);
	EXPECT_EQ(req, nullptr);
	EXPECT_EQ(pending_requests(), 0u);
}

// The owner lets go of an INVITE it no longer wants (an early hang-up).
TEST_F(SipRequestTest, OwnerReleaseBeforeProvisionalFreesTheRequest)
{
	Outcome out;
	ASSERT_EQ(invite(&out), 0);
	ASSERT_EQ(pending_requests(), 1u);
	req = static_cast<struct sip_request *>(mem_deref(req));
	EXPECT_EQ(pending_requests(), 0u); // not kept until the stack closes
	EXPECT_EQ(advance_to(64000), 0u);
	EXPECT_TRUE(out.calls.empty());
}

TEST_F(SipRequestTest, OwnerReleaseAfterProvisionalCancelsAndLingers)
{
	Outcome out;
	ASSERT_EQ(invite(&out), 0);
	auto r = peer->next();
	ASSERT_TRUE(r);
	peer->reply(*r, 183, "Session Progress", "c1");
	ASSERT_TRUE(loop.run_until([&] { return out.calls.size() == 1; }));
	req = static_cast<struct sip_request *>(mem_deref(req));
	auto c = peer->next();
	ASSERT_TRUE(c);
	EXPECT_EQ(c->method, "CANCEL");
	EXPECT_EQ(pending_requests(), 1u); // alive for its CANCEL

	peer->reply(*c, 200, "OK", "c1");
	peer->reply(*r, 487, "Request Terminated", "c1");
	auto ack = peer->next();
	ASSERT_TRUE(ack);
	EXPECT_EQ(ack->method, "ACK");
	ASSERT_TRUE(loop.run_until([&] { return pending_requests() == 0; }));
	EXPECT_EQ(out.calls.size(), 1u); // the owner is not called any more
}

TEST_F(SipRequestTest, CloseEndsPendingRequestsWithConnAborted)
{
	Outcome a, b;
	ASSERT_EQ(invite(&a), 0);
	struct sip_request *second = nullptr;
	ASSERT_EQ(
		sip_requestf(
			&second, sip(), true, "BYE", uri.c_str(), nullptr,
			nullptr, nullptr, on_response, &b,
			"To: <%s>;tag=tt\r\nFrom: <sip:a@127.0.0.1>;tag=f\r\n"
			"Call-ID: c3\r\nCSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n",
			uri.c_str()),
		0);
	sip_close(sip(), true);
	ASSERT_EQ(a.calls.size(), 1u);
	EXPECT_EQ(a.last().err, ECONNABORTED);
	ASSERT_EQ(b.calls.size(), 1u);
	EXPECT_EQ(b.last().err, ECONNABORTED);
	EXPECT_EQ(req, nullptr);
	EXPECT_EQ(second, nullptr);
	EXPECT_EQ(advance_to(64000), 0u);
	EXPECT_EQ(a.calls.size(), 1u);
}

// A graceful close gives up only the BYE of an ended call. Any other
// request that went out keeps its transaction: it is retransmitted until
// its own outcome reaches its owner (a CANCEL sent once and lost would
// leave the callee ringing, an un-REGISTER lost the binding in place). The
// owner holds the stack meanwhile, as a session or a registration does.
struct GracefulCloseCase {
	const char *name;
	const char *met;
	const char *hdrs; // between CSeq and Content-Length
	const char *body;
	uint16_t scode; // the peer's answer to the retransmission
	const char *reason;
};

void PrintTo(const GracefulCloseCase &c, std::ostream *os)
{
	*os << c.name;
}

class SipRequestGracefulClose
    : public SipRequestTest,
      public ::testing::WithParamInterface<GracefulCloseCase> {};

TEST_P(SipRequestGracefulClose, UnansweredRequestRunsToItsOwnOutcome)
{
	const auto &c = GetParam();
	Outcome out;
	ASSERT_EQ(sip_requestf(&req, sip(), true, c.met, uri.c_str(), nullptr,
			       nullptr, nullptr, on_response, &out,
			       "To: <%s>\r\n"
			       "From: <sip:alice@127.0.0.1>;tag=ft1\r\n"
			       "Call-ID: close-1\r\n"
			       "CSeq: 3 %s\r\n"
			       "%s"
			       "Content-Length: %zu\r\n\r\n%s",
			       uri.c_str(), c.met, c.hdrs, strlen(c.body),
			       c.body),
		  0);
	auto first = peer->next();
	ASSERT_TRUE(first);
	EXPECT_EQ(first->method, c.met);

	StackHold owner = hold_stack();
	sip_close(sip(), false);
	EXPECT_TRUE(out.calls.empty()) << "given up at the close";

	EXPECT_EQ(advance_to(499), 0u);
	EXPECT_EQ(advance_to(500), 1u) << "not retransmitted after the close";
	auto again = peer->next();
	ASSERT_TRUE(again);
	EXPECT_EQ(again->branch, first->branch);

	peer->reply(*again, c.scode, c.reason, "tt");
	ASSERT_TRUE(loop.run_until([&] { return !out.calls.empty(); }));
	ASSERT_EQ(out.calls.size(), 1u);
	EXPECT_EQ(out.last().err, 0);
	EXPECT_EQ(out.last().scode, c.scode);
	EXPECT_EQ(req, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
	Table, SipRequestGracefulClose,
	::testing::Values(GracefulCloseCase{"invite", "INVITE",
					    "Contact: <sip:alice@127.0.0.1>\r\n"
					    "Content-Type: application/sdp\r\n",
					    kSdp, 486, "Busy Here"},
			  GracefulCloseCase{"cancel", "CANCEL", "", "", 200,
					    "OK"},
			  GracefulCloseCase{"unregister", "REGISTER",
					    "Contact: <sip:alice@127.0.0.1>\r\n"
					    "Expires: 0\r\n",
					    "", 200, "OK"}),
	[](const auto &info) { return std::string(info.param.name); });

// The same for an INVITE cancelled after its 180: its CANCEL keeps being
// retransmitted, and the 487 it brings is acknowledged and reaches the
// owner.
TEST_F(SipRequestTest, CancelledInviteRunsToItsOutcomeAtAGracefulClose)
{
	Outcome out;
	auto r = ringing_invite(&out);
	ASSERT_TRUE(r);
	sip_request_cancel(req);
	auto c = peer->next();
	ASSERT_TRUE(c);
	ASSERT_EQ(c->method, "CANCEL");

	StackHold owner = hold_stack();
	sip_close(sip(), false);
	EXPECT_EQ(advance_to(500), 1u);
	auto again = peer->next();
	ASSERT_TRUE(again);
	EXPECT_EQ(again->method, "CANCEL");

	peer->reply(*c, 200, "OK", "c1");
	peer->reply(*r, 487, "Request Terminated", "c1");
	auto ack = peer->next();
	ASSERT_TRUE(ack) << "the 487 is not acknowledged";
	EXPECT_EQ(ack->method, "ACK");
	ASSERT_TRUE(loop.run_until([&] { return out.calls.size() == 2; }));
	EXPECT_EQ(out.last().err, 0);
	EXPECT_EQ(out.last().scode, 487);
}

// A send that fails on a retransmission ends the request with that error.
TEST_F(SipRequestTest, RetransmissionSendErrorEndsRequest)
{
	Outcome out;
	ASSERT_EQ(bye(&out), 0);
	stack->send_error = ENETUNREACH;
	advance_to(500);
	stack->send_error = 0;
	ASSERT_EQ(out.calls.size(), 1u);
	EXPECT_EQ(out.last().err, ENETUNREACH);
	EXPECT_EQ(req, nullptr);
}

// A stateless request to a numeric host is sent once and is over.
TEST_F(SipRequestTest, StatelessAckIsSentOnce)
{
	Outcome out;
	struct sip_request *r = nullptr;
	ASSERT_EQ(
		sip_requestf(
			&r, sip(), false, "ACK", uri.c_str(), nullptr, nullptr,
			nullptr, on_response, &out,
			"To: <%s>;tag=tt\r\nFrom: <sip:a@127.0.0.1>;tag=f\r\n"
			"Call-ID: c4\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n",
			uri.c_str()),
		0);
	EXPECT_EQ(r, nullptr);
	EXPECT_EQ(pending_requests(), 0u);
	auto a = peer->next();
	ASSERT_TRUE(a);
	EXPECT_EQ(a->method, "ACK");
	EXPECT_EQ(advance_to(64000), 0u);
}

// The raw entry point takes method and URI with explicit lengths.
TEST_F(SipRequestTest, RawRequestWithLengths)
{
	Outcome out;
	const std::string met = "BYEXYZ";
	const std::string target = uri + ";junk";
	struct uri route {};
	struct pl pl;
	pl_set_str(&pl, uri.c_str());
	ASSERT_EQ(uri_decode(&route, &pl), 0);
	struct mbuf *mb = mbuf_alloc(512);
	mbuf_printf(
		mb,
		"Max-Forwards: 70\r\nTo: <%s>;tag=t\r\nFrom: <sip:a@127.0.0.1>;tag=f\r\n"
		"Call-ID: raw-1\r\nCSeq: 3 BYE\r\nContent-Length: 0\r\n\r\n",
		uri.c_str());
	mb->pos = 0;
	ASSERT_EQ(sip_request(&req, sip(), true, met.c_str(), 3, target.c_str(),
			      int(uri.size()), &route, mb, 0, nullptr,
			      on_response, &out),
		  0);
	mem_deref(mb);
	auto r = peer->next();
	ASSERT_TRUE(r);
	EXPECT_EQ(r->method, "BYE");
	EXPECT_EQ(r->ruri, uri);
	// Missing pieces after the policy check.
	EXPECT_EQ(sip_request(nullptr, sip(), true, "BYE", -1, uri.c_str(), -1,
			      &route, nullptr, 0, nullptr, nullptr, nullptr),
		  EINVAL);
	EXPECT_EQ(sip_request(nullptr, sip(), true, "BYE", -1, uri.c_str(), -1,
			      nullptr, nullptr, 0, nullptr, nullptr, nullptr),
		  EINVAL);
}

// The transaction layer on its own: argument checks, CANCEL rules and
// the debug line.
TEST_F(SipRequestTest, ClientTransactionDirect)
{
	struct sa dst;
	sa_set_str(&dst, "127.0.0.1", peer->port());
	const std::string branch = "z9hG4bKdirect1";
	auto message = [&](const char *met) {
		std::string t = std::string(met) + " " + uri + " SIP/2.0\r\n";
		t += "Via: SIP/2.0/UDP 127.0.0.1:" +
		     std::to_string(stack->port()) + ";branch=" + branch +
		     "\r\n";
		t += "Max-Forwards: 70\r\nTo: <" + uri +
		     ">\r\nFrom: <sip:a@127.0.0.1>;tag=f\r\n";
		t += "Call-ID: d1\r\nCSeq: 1 " + std::string(met) + "\r\n";
		if (std::string(met) == "INVITE") {
			t += "Contact: <sip:a@127.0.0.1>\r\nContent-Type: application/sdp\r\n";
			t += "Content-Length: " + std::to_string(strlen(kSdp)) +
			     "\r\n\r\n" + kSdp;
		}
		else {
			t += "Content-Length: 0\r\n\r\n";
		}
		struct mbuf *mb = mbuf_alloc(t.size());
		mbuf_write_str(mb, t.c_str());
		mb->pos = 0;
		return mb;
	};
	char met_invite[] = "INVITE", met_bye[] = "BYE",
	     met_options[] = "OPTIONS";
	std::vector<char> br(branch.begin(), branch.end());
	br.push_back('\0');
	struct mbuf *inv = message("INVITE");
	Outcome out;
	struct sip_ctrans *ct = nullptr;

	struct Case {
		const char *name;
		struct sip *sip;
		enum sip_transp tp;
		const struct sa *dst;
		char *met;
		char *branch;
		struct mbuf *mb;
		int err;
	};
	const Case cases[] = {
		{"no method", sip(), SIP_TRANSP_UDP, &dst, nullptr, br.data(),
		 inv, EINVAL},
		{"no stack", nullptr, SIP_TRANSP_UDP, &dst, met_invite,
		 br.data(), inv, EINVAL},
		{"no destination", sip(), SIP_TRANSP_UDP, nullptr, met_invite,
		 br.data(), inv, EINVAL},
		{"no branch", sip(), SIP_TRANSP_UDP, &dst, met_invite, nullptr,
		 inv, EINVAL},
		{"no buffer", sip(), SIP_TRANSP_UDP, &dst, met_invite,
		 br.data(), nullptr, EINVAL},
		{"method not allowed", sip(), SIP_TRANSP_UDP, &dst, met_options,
		 br.data(), inv, EACCES},
		{"transport not allowed", sip(), SIP_TRANSP_TCP, &dst,
		 met_invite, br.data(), inv, EACCES},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(sip_ctrans_request(&ct, c.sip, c.tp, c.dst, c.met,
					     c.branch, nullptr, c.mb, nullptr,
					     on_response, &out),
			  c.err);
		EXPECT_EQ(ct, nullptr);
	}
	EXPECT_EQ(stack->sent.size(), 0u);

	ASSERT_EQ(sip_ctrans_request(&ct, sip(), SIP_TRANSP_UDP, &dst,
				     met_invite, br.data(), nullptr, inv,
				     nullptr, on_response, &out),
		  0);
	EXPECT_EQ(stack->sent.size(), 1u);
	EXPECT_EQ(sip_ctrans_cancel(nullptr), EINVAL);
	EXPECT_EQ(sip_ctrans_cancel(ct), EPROTO); // no provisional yet

	char buf[512];
	re_snprintf(buf, sizeof(buf), "%H", sip_ctrans_debug, sip());
	EXPECT_EQ(std::string(buf),
		  "client transactions:\n  INVITE     CALLING    32s (" +
			  branch + ")\n");

	// The owner lets go: no outcome, no more sends.
	ct = static_cast<struct sip_ctrans *>(mem_deref(ct));
	EXPECT_EQ(advance_to(64000), 0u);
	EXPECT_TRUE(out.calls.empty());
	mem_deref(inv);

	// CANCEL of a non-INVITE transaction does nothing.
	struct mbuf *b = message("BYE");
	ASSERT_EQ(sip_ctrans_request(&ct, sip(), SIP_TRANSP_UDP, &dst, met_bye,
				     br.data(), nullptr, b, nullptr,
				     on_response, &out),
		  0);
	const size_t sent = stack->sent.size();
	EXPECT_EQ(sip_ctrans_cancel(ct), 0);
	EXPECT_EQ(stack->sent.size(), sent);
	ct = static_cast<struct sip_ctrans *>(mem_deref(ct));
	mem_deref(b);
}

// An in-dialog request goes to the dialog's first route; its URI is the
// remote target and its headers are the dialog's.
TEST_F(SipRequestTest, DialogRequestFollowsTheRoute)
{
	const std::string route = "sip:127.0.0.1:" +
				  std::to_string(peer->port());
	const char *routev[] = {route.c_str()};
	struct sip_dialog *dlg = nullptr;
	ASSERT_EQ(sip_dialog_alloc(&dlg, "sip:bob@192.0.2.7:5099",
				   "sip:bob@example.test", "Alice",
				   "sip:alice@example.test", routev, 1),
		  0);
	Outcome out;
	ASSERT_EQ(sip_drequestf(&req, sip(), true, "BYE", dlg, 0, nullptr,
				nullptr, on_response, &out,
				"Content-Length: 0\r\n\r\n"),
		  0);
	auto r = peer->next();
	ASSERT_TRUE(r);
	EXPECT_EQ(r->ruri, "sip:bob@192.0.2.7:5099");
	EXPECT_EQ(r->header("Route").value_or(""), "<" + route + ";lr>");
	EXPECT_EQ(r->callid, sip_dialog_callid(dlg));
	EXPECT_EQ(r->cseq_method, "BYE");
	EXPECT_EQ(r->header("User-Agent").value_or(""), "zt-test/1.0");
	EXPECT_EQ(r->text.find("BYE sip:bob@192.0.2.7:5099 SIP/2.0\r\nVia: "),
		  0u);

	// The next request of the dialog takes the next CSeq number.
	struct sip_request *second = nullptr;
	Outcome out2;
	ASSERT_EQ(sip_drequestf(&second, sip(), true, "BYE", dlg, 0, nullptr,
				nullptr, on_response, &out2,
				"Content-Length: 0\r\n\r\n"),
		  0);
	auto r2 = peer->next();
	ASSERT_TRUE(r2);
	EXPECT_EQ(r2->cseq, r->cseq + 1);
	EXPECT_EQ(sip_drequestf(&second, sip(), true, "BYE", nullptr, 0,
				nullptr, nullptr, nullptr, nullptr, "x"),
		  EINVAL);
	mem_deref(second);
	mem_deref(dlg);
}

TEST(SipRequestLoops, Table)
{
	struct Step {
		uint16_t scode;
		bool loops;
	};
	struct Case {
		const char *name;
		std::vector<Step> steps;
	};
	std::vector<Step> auth15;
	auth15.reserve(16);
	for (int i = 0; i < 15; ++i)
		auth15.push_back({401, false});
	auth15.push_back({401, true});
	std::vector<Step> redirect;
	redirect.reserve(16);
	for (int i = 0; i < 15; ++i)
		redirect.push_back({302, false});
	redirect.push_back({302, true});

	const std::vector<Case> cases = {
		{"same failure twice", {{403, false}, {403, true}}},
		{"different failures",
		 {{403, false}, {404, false}, {403, false}}},
		{"auth sixteenth", auth15},
		{"redirect beyond fifteen", redirect},
		{"2xx resets", {{403, false}, {200, false}, {403, false}}},
		{"provisional ignored",
		 {{403, false}, {180, false}, {403, true}}},
		{"491 counted only",
		 {{491, false}, {491, false}, {491, false}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct sip_loopstate ls {};
		for (size_t i = 0; i < c.steps.size(); ++i)
			EXPECT_EQ(sip_request_loops(&ls, c.steps[i].scode),
				  c.steps[i].loops)
				<< "step " << i;
	}
	struct sip_loopstate ls {};
	EXPECT_FALSE(sip_request_loops(&ls, 500));
	sip_loopstate_reset(&ls);
	EXPECT_EQ(ls.failc, 0u);
	EXPECT_EQ(ls.last_scode, 0);
	EXPECT_FALSE(sip_request_loops(&ls, 500));
	EXPECT_FALSE(sip_request_loops(nullptr, 500));
}

} // namespace
