// Requests and client transactions of a capability-bound call against a
// scripted callee on loopback, timers on the virtual clock: answered,
// busy, ringing then cancelled, silent; responses from elsewhere are
// ignored; ordinary traffic passes beside the call.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <re.h>

extern "C" {
#include "sip/sip.h"
}

#include "re_loop.hpp"
#include "sip_msg_text.hpp"
#include "sip_request_peer.hpp"
#include "sip_test_stack.hpp"

namespace {

using zt::test::PeerRequest;
using zt::test::SipPeer;
using zt::test::SipTestStack;
using Cap = sip_product_call_tx_capability_v1;
using Ctx = sip_product_call_tx_context;

// Begin refuses zero for each of these three serials. kDialog comes back when the 2xx is observed,
// where it must equal the value given to begin.
constexpr uint64_t kAttempt = 5, kDialog = 6, kInstance = 7;
const std::string kSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n"
			 "c=IN IP4 127.0.0.1\r\nt=0 0\r\n"
			 "m=audio 4000 RTP/AVP 0\r\n";

// One entry per call of the response handler. A call without a message leaves scode at 0, so a
// timeout reads {ETIMEDOUT, 0}.
struct Outcome {
	int err = 0;
	uint16_t scode = 0;
};

// The dialog aims at the scripted peer's loopback port, and req, dlg and cap stay with the fixture
// until TearDown. A test therefore only sends, scripts the peer's answers and reads outcomes, the
// gate and the dispatcher.
class CallRequestTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
		// One turn ties the loop to this thread; begin returns EINVAL when called from another
		// one.
		loop.run_for(1);
		// The clock is switched before the stack is built and switched back after it is gone, so
		// no stack timer spans both clocks.
		tmr_test_clock_enable(1000);
		stack = std::make_unique<SipTestStack>();
		ASSERT_TRUE(stack->ok());
		ASSERT_TRUE(peer.ok());
		ASSERT_EQ(sip_product_call_tx_owner_begin_v1(
				  sip(), kAttempt, kDialog, kInstance, &cap),
			  0);
		// The target is a numeric address because a call to a host name is refused with EACCES, as
		// RequestRefusals shows.
		const std::string uri = "sip:bob@127.0.0.1:" +
					std::to_string(peer.port());
		ASSERT_EQ(sip_dialog_alloc(&dlg, uri.c_str(),
					   "sip:bob@127.0.0.1", "Alice",
					   "sip:alice@127.0.0.1", nullptr, 0),
			  0);
	}
	void TearDown() override
	{
		// The request and the dialog go first, before the lease check and the stack. Both start as
		// null, which mem_deref accepts, so a test that sent nothing ends the same way.
		mem_deref(req);
		mem_deref(dlg);
		// A capability that was released or was not filled is all zero, and then there is nothing
		// to give back.
		if (cap.private_words[0])
			EXPECT_EQ(sip_product_call_tx_capability_release_v1(
					  sip(), &cap),
				  0);
		// No lease is left behind by any layer.
		EXPECT_EQ(sip()->product_call_tx_dispatcher, nullptr);
		stack.reset();
		tmr_test_clock_disable();
	}

	struct sip *sip() const
	{
		return stack->sip();
	}
	// Takes the first transport on the list and dereferences it at once, so the stack must have
	// one.
	struct sip_product_tx_dispatcher *disp() const
	{
		auto *t = static_cast<struct sip_transport *>(
			list_ledata(list_head(&sip()->transpl)));
		return t->product_dispatcher;
	}
	// Returns a copy, so a later send does not change a snapshot already taken. The check is an
	// EXPECT because ASSERT cannot be used in a function that returns a value; on failure the
	// caller gets what was written so far.
	sip_product_call_tx_snapshot_v1 gate() const
	{
		sip_product_call_tx_snapshot_v1 s{};
		EXPECT_EQ(sip_product_call_tx_gate_snapshot_v1(&disp()->gate,
							       &s),
			  0);
		return s;
	}

	// The outcome is recorded first, then a 2xx to an INVITE runs answered() inside this same
	// call. When wait_outcomes() sees the 200, the ACK has therefore already been tried and
	// ack_err is set. The CSeq method check keeps the 200 of a BYE from causing another ACK.
	static void resph(int err, const struct sip_msg *msg, void *arg)
	{
		auto *t = static_cast<CallRequestTest *>(arg);
		t->outcomes.push_back({err, msg ? msg->scode : uint16_t(0)});
		if (msg && msg->scode >= 200 && msg->scode < 300 &&
		    !pl_strcmp(&msg->cseq.met, "INVITE"))
			t->answered(msg);
	}

	// What the session layer does with a 2xx: dialog, observation, ACK.
	void answered(const struct sip_msg *msg)
	{
		// The dialog has to take in the 2xx first, as the ACK below is built on it.
		ASSERT_EQ(sip_dialog_create(dlg, msg), 0);
		Ctx obs{}, ack{};
		// invite() has closed its own context by now, so a fresh one of role 1 does the observing.
		// Phase 4 is reported together with kDialog; another dialog serial would be refused.
		ASSERT_EQ(sip_product_call_tx_context_init(sip(), &obs, &cap,
							   1),
			  0);
		EXPECT_EQ(sip_product_call_tx_context_observe(sip(), &obs, msg,
							      4, kDialog),
			  0);
		ASSERT_EQ(sip_product_call_tx_context_close(sip(), &obs), 0);
		ASSERT_EQ(sip_product_call_tx_context_init(sip(), &ack, &cap,
							   4),
			  0);
		// The ACK takes its CSeq number from the 2xx, because SIP wants the INVITE's number there,
		// while INVITE and BYE pass 0. It gets no response, so neither a request pointer nor a
		// handler is given.
		ack_err = sip_drequestf_product_call(
			nullptr, sip(), false, "ACK", dlg, msg->cseq.num,
			nullptr, nullptr, nullptr, nullptr, &ack,
			"Content-Length: 0\r\n\r\n");
		// Read before the close, which zeroes the context.
		ack_serial = ack.transaction_serial;
		EXPECT_EQ(sip_product_call_tx_context_close(sip(), &ack), 0);
	}

	// Sends the INVITE under a role 1 context and closes that context straight away. The
	// transaction goes on without it: retransmissions, CANCEL and the ACK of a failure all come
	// later.
	int invite()
	{
		Ctx ctx{};
		int err =
			sip_product_call_tx_context_init(sip(), &ctx, &cap, 1);
		if (err)
			return err;
		err = sip_drequestf_product_call(
			&req, sip(), true, "INVITE", dlg, 0, nullptr, nullptr,
			resph, this, &ctx,
			"Contact: <sip:alice@127.0.0.1:%u>\r\n"
			"Content-Type: application/sdp\r\n"
			"Content-Length: %zu\r\n\r\n%s",
			stack->port(), kSdp.size(), kSdp.c_str());
		EXPECT_EQ(sip_product_call_tx_context_close(sip(), &ctx), 0);
		return err;
	}

	// The tag "callee" is the one the tests also put in the 180, so both responses name one
	// dialog. The Contact carries the peer's port so that ACK and BYE return to the same socket.
	std::string ok_with_sdp(const PeerRequest &r)
	{
		return zt::test::response_with_body(
			r, 200, "OK", "callee",
			"Contact: <sip:bob@127.0.0.1:" +
				std::to_string(peer.port()) +
				">\r\nContent-Type: application/sdp\r\n",
			kSdp);
	}

	// An ordinary REGISTER leaves while the call is owned.
	void register_passes()
	{
		struct mbuf *mb = mbuf_alloc(512);
		(void)mbuf_write_str(mb, zt::test::register_text().c_str());
		// Writing left the position at the end, and sending starts at the position.
		mb->pos = 0;
		struct sa to;
		sa_set_str(&to, "127.0.0.1", peer.port());
		EXPECT_EQ(sip_transp_send(nullptr, sip(), nullptr,
					  SIP_TRANSP_UDP, &to, nullptr,
					  "REGISTER", mb, nullptr, nullptr,
					  nullptr),
			  0);
		mem_deref(mb);
		// Takes the next datagram whatever it is, so the peer must have no unread one when this
		// helper is called.
		auto r = peer.next();
		ASSERT_TRUE(r);
		EXPECT_EQ(r->method, "REGISTER");
	}

	// n counts from the start of the test, not from this call: waiting for the 200 after a 180
	// means n = 2.
	bool wait_outcomes(size_t n)
	{
		return loop.run_until([&] { return outcomes.size() >= n; });
	}

	zt::test::ReLoop loop;
	std::unique_ptr<SipTestStack> stack;
	// Built from loop, so it has to be declared after it.
	SipPeer peer{loop};
	Cap cap{};
	struct sip_dialog *dlg = nullptr;
	struct sip_request *req = nullptr;
	std::vector<Outcome> outcomes;
	// Starts at -1 so that a 0 proves answered() got as far as the send.
	int ack_err = -1;
	uint64_t ack_serial = 0;
};

TEST_F(CallRequestTest, AnsweredWithAckAndBye)
{
	ASSERT_EQ(invite(), 0);
	auto inv = peer.next();
	ASSERT_TRUE(inv);
	EXPECT_EQ(inv->method, "INVITE");
	EXPECT_EQ(disp()->state, 2u);
	// The INVITE is still unanswered here, so this covers ordinary traffic in the middle of a
	// transaction.
	register_passes();

	peer.reply(*inv, 180, "Ringing", "callee");
	ASSERT_TRUE(wait_outcomes(1));
	EXPECT_EQ(gate().phase, 2u);
	peer.send(inv->src_port, ok_with_sdp(*inv));
	ASSERT_TRUE(wait_outcomes(2));
	EXPECT_EQ(outcomes[1].scode, 200);
	EXPECT_EQ(ack_err, 0);
	// The INVITE took serial 1 and the ACK the next one.
	EXPECT_EQ(ack_serial, 2u);
	auto ack = peer.next();
	ASSERT_TRUE(ack);
	EXPECT_EQ(ack->method, "ACK");
	// The ACK of a 2xx is a transaction of its own and needs a new branch, unlike the ACK of a
	// 486.
	EXPECT_NE(ack->branch, inv->branch);
	EXPECT_EQ(gate().phase, 5u);

	Ctx bye{};
	ASSERT_EQ(sip_product_call_tx_context_init(sip(), &bye, &cap, 5), 0);
	struct sip_request *byereq = nullptr;
	ASSERT_EQ(sip_drequestf_product_call(&byereq, sip(), true, "BYE", dlg,
					     0, nullptr, nullptr, resph, this,
					     &bye, "Content-Length: 0\r\n\r\n"),
		  0);
	ASSERT_EQ(sip_product_call_tx_context_close(sip(), &bye), 0);
	auto b = peer.next();
	ASSERT_TRUE(b);
	EXPECT_EQ(b->method, "BYE");
	EXPECT_EQ(disp()->state, 3u);
	// The phase moves from 5 to 7 on sending the BYE, before the peer has answered it.
	EXPECT_EQ(gate().phase, 7u);
	peer.reply(*b, 200, "OK");
	ASSERT_TRUE(wait_outcomes(3));
	EXPECT_EQ(outcomes[2].scode, 200);
	register_passes();
	// The BYE transaction lingers; let it go.
	tmr_test_clock_advance(6000);
	loop.run_for(1);
	// A role n that was sent leaves bit 1 << (n - 1): INVITE is role 1, the ACK of a 2xx role 4
	// and BYE role 5, giving 1 + 8 + 16 = 25.
	EXPECT_EQ(gate().prior_actions, 1u | 8u | 16u);
}

TEST_F(CallRequestTest, BusyGetsOneAckAndTheSameAgain)
{
	ASSERT_EQ(invite(), 0);
	auto inv = peer.next();
	ASSERT_TRUE(inv);
	peer.reply(*inv, 486, "Busy Here", "callee");
	ASSERT_TRUE(wait_outcomes(1));
	EXPECT_EQ(outcomes[0].scode, 486);
	auto ack = peer.next();
	ASSERT_TRUE(ack);
	EXPECT_EQ(ack->method, "ACK");
	// The ACK of a failure belongs to the INVITE's transaction and so repeats its branch.
	EXPECT_EQ(ack->branch, inv->branch);
	// The retransmitted 486 brings the very same ACK; the owner hears
	// of the 486 once.
	peer.reply(*inv, 486, "Busy Here", "callee");
	auto again = peer.next();
	ASSERT_TRUE(again);
	EXPECT_EQ(again->text, ack->text);
	EXPECT_EQ(outcomes.size(), 1u);
	const auto s = gate();
	EXPECT_EQ(s.state, 3u);
	EXPECT_EQ(s.phase, 7u);
	EXPECT_EQ(s.response_class, 4u);
	EXPECT_EQ(disp()->state, 3u);
	register_passes();
	// Runs out the time the transaction lingers for repeated 486s, so that it is over before
	// TearDown.
	tmr_test_clock_advance(32000);
	loop.run_for(1);
}

TEST_F(CallRequestTest, CancelAsksOnlyAfterTheFirstProvisional)
{
	ASSERT_EQ(invite(), 0);
	auto inv = peer.next();
	ASSERT_TRUE(inv);
	// Cancelled before any answer: nothing goes out yet.
	sip_request_cancel(req);
	// An empty drain shows the CANCEL is held back, not lost: the 180 below releases it.
	EXPECT_TRUE(peer.drain(50).empty());
	peer.reply(*inv, 180, "Ringing", "callee");
	auto cancel = peer.next();
	ASSERT_TRUE(cancel);
	EXPECT_EQ(cancel->method, "CANCEL");
	EXPECT_EQ(cancel->branch, inv->branch);
	EXPECT_EQ(gate().prior_actions, 1u | 2u);
	// The 200 answers the CANCEL and the 487 answers the INVITE. Only the INVITE's responses reach
	// the handler, hence the two outcomes 180 and 487.
	peer.reply(*cancel, 200, "OK");
	peer.reply(*inv, 487, "Request Terminated", "callee");
	auto ack = peer.next();
	ASSERT_TRUE(ack);
	EXPECT_EQ(ack->method, "ACK");
	ASSERT_TRUE(wait_outcomes(2));
	EXPECT_EQ(outcomes[0].scode, 180);
	EXPECT_EQ(outcomes[1].scode, 487);
	// The ACK of the 487 adds bit 4 to the INVITE's 1 and the CANCEL's 2.
	EXPECT_EQ(gate().prior_actions, 1u | 2u | 4u);
	EXPECT_EQ(disp()->state, 3u);
	tmr_test_clock_advance(32000);
	loop.run_for(1);
}

TEST_F(CallRequestTest, SilentCalleeRetransmitsThenTimesOut)
{
	ASSERT_EQ(invite(), 0);
	auto first = peer.next();
	ASSERT_TRUE(first);
	// Times since the INVITE, with the gap doubling from 500 and no upper limit: 500 + 1000 =
	// 1500, and at the end 15500 + 16000 = 31500.
	const uint64_t at[] = {500, 1500, 3500, 7500, 15500, 31500};
	uint64_t now = 0;
	for (uint64_t t : at) {
		SCOPED_TRACE(t);
		// The clock takes steps, not absolute times: from 500 to 1500 it moves by 1000.
		tmr_test_clock_advance(t - now);
		now = t;
		auto again = peer.next();
		ASSERT_TRUE(again);
		EXPECT_EQ(again->text, first->text);
	}
	EXPECT_TRUE(outcomes.empty());
	// The last 500 ms up to 32000, where the transaction gives up.
	tmr_test_clock_advance(32000 - now);
	ASSERT_TRUE(wait_outcomes(1));
	EXPECT_EQ(outcomes[0].err, ETIMEDOUT);
	// A timeout is an ordinary end: the gate is not poisoned and stays in the phase the INVITE
	// left it in.
	EXPECT_EQ(gate().poisoned, 0u);
	EXPECT_EQ(gate().phase, 6u);
}

TEST_F(CallRequestTest, ResponsesFromElsewhereAreIgnored)
{
	ASSERT_EQ(invite(), 0);
	auto inv = peer.next();
	ASSERT_TRUE(inv);
	// It has its own socket and thus another source port, while the text it sends matches the
	// INVITE.
	SipPeer stranger(loop);
	// Anything printed about the ignored responses is caught and dropped.
	testing::internal::CaptureStderr();
	stranger.send(stack->port(),
		      zt::test::response_to(*inv, 180, "Ringing", "x"));
	loop.run_for(50);
	EXPECT_TRUE(outcomes.empty());
	// A 180 that counted would have moved the phase from 6 to 2.
	EXPECT_EQ(gate().phase, 6u);
	stranger.send(stack->port(), ok_with_sdp(*inv));
	loop.run_for(50);
	(void)testing::internal::GetCapturedStderr();
	EXPECT_TRUE(outcomes.empty());
	EXPECT_EQ(gate().phase, 6u);
	// A response with another Call-ID from the right peer, neither.
	testing::internal::CaptureStderr();
	peer.send(inv->src_port,
		  zt::test::replace(zt::test::response_to(*inv, 180, "Ringing"),
				    inv->callid, "other-call"));
	loop.run_for(50);
	(void)testing::internal::GetCapturedStderr();
	EXPECT_TRUE(outcomes.empty());

	// The real answer still works, so the ignored ones neither ended the transaction nor moved the
	// gate.
	peer.send(inv->src_port, ok_with_sdp(*inv));
	ASSERT_TRUE(wait_outcomes(1));
	EXPECT_EQ(outcomes[0].scode, 200);
	EXPECT_EQ(gate().phase, 5u);
}

TEST_F(CallRequestTest, RequestRefusals)
{
	// One unused role 1 context serves all the refusals, which also shows that a refusal does not
	// use it up.
	Ctx ctx{};
	ASSERT_EQ(sip_product_call_tx_context_init(sip(), &ctx, &cap, 1), 0);
	struct sip_auth *auth = nullptr;
	// Even an auth object made without a handler is refused.
	ASSERT_EQ(sip_auth_alloc(&auth, nullptr, nullptr, false), 0);
	EXPECT_EQ(sip_drequestf_product_call(nullptr, sip(), true, "INVITE",
					     dlg, 0, auth, nullptr, nullptr,
					     nullptr, &ctx, "\r\n"),
		  EACCES);
	mem_deref(auth);
	// A missing context is a bad argument, EINVAL; a context that does not permit the request
	// gives EACCES.
	EXPECT_EQ(sip_drequestf_product_call(nullptr, sip(), true, "INVITE",
					     dlg, 0, nullptr, nullptr, nullptr,
					     nullptr, nullptr, "\r\n"),
		  EINVAL);
	// The role decides method and mode.
	EXPECT_EQ(sip_drequestf_product_call(nullptr, sip(), true, "BYE", dlg,
					     0, nullptr, nullptr, nullptr,
					     nullptr, &ctx, "\r\n"),
		  EACCES);
	EXPECT_EQ(sip_drequestf_product_call(nullptr, sip(), false, "ACK", dlg,
					     0, nullptr, nullptr, nullptr,
					     nullptr, &ctx, "\r\n"),
		  EACCES);
	// A host name is never resolved for a call.
	struct sip_dialog *named = nullptr;
	ASSERT_EQ(sip_dialog_alloc(&named, "sip:bob@example.com",
				   "sip:bob@example.com", "Alice",
				   "sip:alice@127.0.0.1", nullptr, 0),
		  0);
	EXPECT_EQ(sip_drequestf_product_call(nullptr, sip(), true, "INVITE",
					     named, 0, nullptr, nullptr,
					     nullptr, nullptr, &ctx, "\r\n"),
		  EACCES);
	mem_deref(named);
	// A context that has sent is used up.
	Ctx used = ctx;
	// This is a plain copy sharing ctx's lease, so only ctx is closed at the end.
	used.transaction_serial = 1;
	EXPECT_EQ(sip_drequestf_product_call(nullptr, sip(), true, "INVITE",
					     dlg, 0, nullptr, nullptr, nullptr,
					     nullptr, &used, "\r\n"),
		  EACCES);
	EXPECT_EQ(disp()->state, 1u);
	// The capability and ctx; neither the refused sends nor the copy added a holder.
	EXPECT_EQ(disp()->holders, 2u);
	EXPECT_EQ(sip_product_call_tx_context_close(sip(), &ctx), 0);
}

} // namespace
