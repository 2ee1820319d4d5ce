// Outgoing sessions: against a scripted loopback peer (to see the exact
// bytes) and against a second stack in the same process.  Timers run on
// the virtual clock; each test ends with no leaked object.
#include <gtest/gtest.h>
#include <sanitizer/lsan_interface.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <re.h>

#include "re_loop.hpp"
#include "sip_test_stack.hpp"
#include "sip_test_util.hpp"
#include "sipsess_hooks.hpp"

extern "C" struct list *tmrl_get(void); // the thread's timer list

namespace {

using zt::test::Decoded;
using zt::test::ReLoop;
using zt::test::SipTestStack;
using zt::test::str;
using zt::test::UdpPeer;
namespace hooks = zt::test::sesshooks;

const std::string kSdp =
	"v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
	"t=0 0\r\nm=audio 4002 RTP/AVP 8\r\n";

mbuf *sdp_mb()
{
	mbuf *mb = mbuf_alloc(kSdp.size());
	(void)mbuf_write_str(mb, kSdp.c_str());
	mb->pos = 0;
	return mb;
}

// A request as it reached the peer.
struct Got {
	std::string text, method, callid, from_tag, via, cseq_line, branch;
	uint32_t cseq = 0;
	bool ok = false;
	bool has(const std::string &s) const
	{
		return text.find(s) != std::string::npos;
	}
};

Got parse(const std::string &text)
{
	Got g;
	g.text = text;
	Decoded d(text);
	if (d.err || !d.msg)
		return g;
	g.ok = true;
	g.method = d.msg->req ? str(d.msg->met) : "";
	g.callid = str(d.msg->callid);
	g.from_tag = str(d.msg->from.tag);
	g.via = str(d.msg->via.val);
	g.cseq = d.msg->cseq.num;
	g.branch = str(d.msg->via.branch);
	return g;
}

class SessUac : public ::testing::Test {
      protected:
	void SetUp() override
	{
		hooks::reset();
		tmr_test_clock_enable(2000000);
		ASSERT_TRUE(loop_.ok());
		ASSERT_TRUE(caller_->ok());
		ASSERT_EQ(0, sipsess_listen(&sock_, caller_->sip(), 16, nullptr,
					    nullptr));
	}

	void TearDown() override
	{
		sess_ = static_cast<sipsess *>(mem_deref(sess_));
		gather(30);
		// A released session's BYE or CANCEL keeps its transaction,
		// and with it the stack, until answered or timed out; run
		// that out here, or its timers fire in the next test.
		advance(64000);
		sock_ = static_cast<sipsess_sock *>(mem_deref(sock_));
		caller_.reset();
		EXPECT_EQ(0u, list_count(tmrl_get())) << "timers left behind";
		tmr_test_clock_disable();
		hooks::reset();
		EXPECT_EQ(0, __lsan_do_recoverable_leak_check())
			<< "objects leaked";
	}

	static int auth_handler(char **user, char **pass, const char *realm,
				void *arg)
	{
		(void)realm;
		(void)arg;
		int err = str_dup(user, "alice");
		err |= str_dup(pass, "secret");
		return err;
	}
	static int desc_handler(mbuf **descp, const sa *src, const sa *dst,
				void *arg)
	{
		(void)src;
		(void)dst;
		(void)arg;
		*descp = sdp_mb();
		return 0;
	}
	static int answer_handler(const sip_msg *msg, void *arg)
	{
		(void)msg;
		++static_cast<SessUac *>(arg)->answers_;
		return 0;
	}
	static void progr_handler(const sip_msg *msg, void *arg)
	{
		(void)msg;
		++static_cast<SessUac *>(arg)->progress_;
	}
	static void estab_handler(const sip_msg *msg, void *arg)
	{
		(void)msg;
		++static_cast<SessUac *>(arg)->estab_;
	}
	static void count_exit(void *arg)
	{
		++static_cast<SessUac *>(arg)->exits_;
	}
	static void close_handler(int err, const sip_msg *msg, void *arg)
	{
		auto *t = static_cast<SessUac *>(arg);
		++t->closed_;
		t->close_err_ = err;
		t->close_scode_ = msg ? msg->scode : 0;
	}

	int connect(uint16_t port)
	{
		const std::string to = "sip:bob@127.0.0.1:" +
				       std::to_string(port);
		return sipsess_connect(&sess_, sock_, to.c_str(), "Alice",
				       "sip:alice@127.0.0.1", "alice", nullptr,
				       0, "application/sdp", auth_handler,
				       nullptr, false, nullptr, desc_handler,
				       nullptr, answer_handler, progr_handler,
				       estab_handler, nullptr, nullptr,
				       close_handler, this, nullptr);
	}

	bool next(Got &out, unsigned ms = 500)
	{
		UdpPeer::Datagram dg;
		bool got = false;
		loop_.run_until(
			[&] {
				if (!got)
					got = peer_.recv(dg, 1);
				return got;
			},
			ms);
		if (!got)
			return false;
		out = parse(dg.data);
		return out.ok;
	}

	std::vector<Got> gather(unsigned ms = 60)
	{
		std::vector<Got> out;
		Got g;
		while (next(g, ms))
			out.push_back(g);
		return out;
	}

	// The peer's response to a request it received; the To tag is fixed.
	std::string response(const Got &req, int scode,
			     const std::string &reason,
			     const std::string &extra = "",
			     const std::string &body = "")
	{
		Decoded d(req.text);
		std::string t = "SIP/2.0 " + std::to_string(scode) + " " +
				reason + "\r\n";
		t += "Via: " + str(d.msg->via.val) + "\r\n";
		t += "To: " + str(d.msg->to.val) +
		     (scode > 100 && !pl_isset(&d.msg->to.tag) ? ";tag=callee1"
							       : "") +
		     "\r\n";
		t += "From: " + str(d.msg->from.val) + "\r\n";
		t += "Call-ID: " + req.callid + "\r\n";
		t += "CSeq: " + std::to_string(req.cseq) + " " +
		     str(d.msg->cseq.met) + "\r\n";
		if (scode > 100 && scode < 300)
			t += "Contact: <sip:bob@127.0.0.1:" +
			     std::to_string(peer_.port()) + ">\r\n";
		t += extra;
		if (!body.empty())
			t += "Content-Type: application/sdp\r\n";
		t += "Content-Length: " + std::to_string(body.size()) +
		     "\r\n\r\n" + body;
		return t;
	}

	void reply(const Got &req, int scode, const std::string &reason,
		   const std::string &extra = "", const std::string &body = "")
	{
		ASSERT_TRUE(peer_.send_to(caller_->port(),
					  response(req, scode, reason, extra,
						   body)));
	}

	// INVITE answered 200 with SDP and ACKed; returns the INVITE.
	Got establish(Got *ack_out = nullptr)
	{
		EXPECT_EQ(0, connect(peer_.port()));
		Got inv;
		EXPECT_TRUE(next(inv));
		EXPECT_EQ("INVITE", inv.method);
		reply(inv, 200, "OK", "", kSdp);
		Got ack;
		EXPECT_TRUE(next(ack));
		EXPECT_EQ("ACK", ack.method);
		if (ack_out)
			*ack_out = ack;
		EXPECT_EQ(1, estab_);
		return inv;
	}

	void advance(uint64_t ms)
	{
		tmr_test_clock_advance(ms);
	}

	ReLoop loop_;
	std::unique_ptr<SipTestStack> caller_ =
		std::make_unique<SipTestStack>();
	UdpPeer peer_;
	sipsess_sock *sock_ = nullptr;
	sipsess *sess_ = nullptr;
	int answers_ = 0, progress_ = 0, estab_ = 0, closed_ = 0,
	    close_err_ = -1, close_scode_ = 0, exits_ = 0;
};

TEST_F(SessUac, ConnectRefusesMissingArguments)
{
	EXPECT_EQ(EINVAL, sipsess_connect(&sess_, sock_, nullptr, nullptr,
					  "sip:a@127.0.0.1", "a", nullptr, 0,
					  "application/sdp", nullptr, nullptr,
					  false, nullptr, nullptr, nullptr,
					  nullptr, nullptr, nullptr, nullptr,
					  nullptr, nullptr, nullptr, nullptr));
	EXPECT_EQ(EINVAL,
		  sipsess_connect(&sess_, nullptr, "sip:b@127.0.0.1", nullptr,
				  "sip:a@127.0.0.1", "a", nullptr, 0,
				  "application/sdp", nullptr, nullptr, false,
				  nullptr, nullptr, nullptr, nullptr, nullptr,
				  nullptr, nullptr, nullptr, nullptr, nullptr,
				  nullptr));
	EXPECT_EQ(nullptr, sess_);
}

TEST_F(SessUac, InviteCarriesOfferAndContact)
{
	ASSERT_EQ(0, connect(peer_.port()));
	Got inv;
	ASSERT_TRUE(next(inv));
	EXPECT_EQ("INVITE", inv.method);
	EXPECT_TRUE(inv.has("Contact: <sip:alice@127.0.0.1:" +
			    std::to_string(caller_->port()) + ">"));
	EXPECT_TRUE(inv.has("Content-Type: application/sdp\r\n"));
	EXPECT_TRUE(inv.has("\r\n\r\n" + kSdp));
	EXPECT_EQ(SDP_NEG_LOCAL_OFFER, sipsess_sdp_neg_state(sess_));
}

// The ACK for a 2xx is kept: a retransmitted 2xx within 32 s gets the
// identical bytes again, a later one nothing from this module.
TEST_F(SessUac, RetransmittedTwoHundredGetsIdenticalAck)
{
	Got ack;
	Got inv = establish(&ack);
	EXPECT_EQ(1, answers_);
	EXPECT_EQ(SDP_NEG_DONE, sipsess_sdp_neg_state(sess_));

	// at 1 s and at 31 s after the ACK: the same bytes
	for (uint64_t step : {1000, 30000}) {
		advance(step);
		reply(inv, 200, "OK", "", kSdp);
		Got again;
		ASSERT_TRUE(next(again)) << "after " << step;
		EXPECT_EQ(ack.text, again.text);
	}

	advance(1001); // past 32 s
	reply(inv, 200, "OK", "", kSdp);
	EXPECT_TRUE(gather().empty());
}

// A kept ACK does not hold the stack: once the call is over, a graceful
// close completes at once instead of after the ACK's 32 s (a stop right
// after an answered call must not wait for it), and until the session
// socket goes the kept ACK still answers a retransmitted 2xx.
TEST_F(SessUac, KeptAckDoesNotHoldAClosingStack)
{
	sock_ = static_cast<sipsess_sock *>(mem_deref(sock_));
	caller_.reset();
	caller_ = std::make_unique<SipTestStack>(nullptr, count_exit, this);
	ASSERT_TRUE(caller_->ok());
	ASSERT_EQ(0,
		  sipsess_listen(&sock_, caller_->sip(), 16, nullptr, nullptr));

	Got ack;
	Got inv = establish(&ack);
	sess_ = static_cast<sipsess *>(mem_deref(sess_));
	Got bye;
	ASSERT_TRUE(next(bye));
	ASSERT_EQ("BYE", bye.method);
	reply(bye, 200, "OK");
	gather();

	sip_close(caller_->sip(), false);
	EXPECT_EQ(1, exits_) << "the close waited for the kept ACK";

	advance(1000);
	reply(inv, 200, "OK", "", kSdp);
	Got again;
	ASSERT_TRUE(next(again));
	EXPECT_EQ(ack.text, again.text);
}

// The BYE of a call that is over for its owner does not hold a closing
// stack either: when the peer has vanished (its BYE unanswered), a
// graceful close gives the BYE up and completes at once instead of after
// the BYE transaction's 32 s, and the BYE is not sent again. The session
// the BYE kept goes with it. Both ways a call ends here are covered: the
// owner releasing an established session, and an abort before the
// release.
TEST_F(SessUac, UnansweredByeOfAnEndedCallDoesNotHoldAClosingStack)
{
	struct Case {
		const char *name;
		bool abort_first;
	};
	const Case cases[] = {{"released", false}, {"aborted", true}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		sess_ = static_cast<sipsess *>(mem_deref(sess_));
		sock_ = static_cast<sipsess_sock *>(mem_deref(sock_));
		caller_.reset();
		exits_ = 0;
		estab_ = 0;
		hooks::state().closed_callids.clear();
		caller_ = std::make_unique<SipTestStack>(nullptr, count_exit,
							 this);
		ASSERT_TRUE(caller_->ok());
		ASSERT_EQ(0, sipsess_listen(&sock_, caller_->sip(), 16, nullptr,
					    nullptr));

		establish();
		if (c.abort_first)
			sipsess_abort(sess_);
		sess_ = static_cast<sipsess *>(mem_deref(sess_));
		Got bye;
		ASSERT_TRUE(next(bye));
		ASSERT_EQ("BYE", bye.method);
		advance(500); // unanswered: the BYE goes out again
		Got again;
		ASSERT_TRUE(next(again));
		ASSERT_EQ("BYE", again.method);
		EXPECT_TRUE(hooks::state().closed_callids.empty())
			<< "the BYE keeps its session";

		sip_close(caller_->sip(), false);
		ASSERT_EQ(1, exits_)
			<< "the close waited for the unanswered BYE";
		EXPECT_EQ(1u, hooks::state().closed_callids.size())
			<< "the session the BYE kept is gone";

		advance(4000);
		EXPECT_TRUE(gather().empty()) << "the BYE was sent again";
		reply(bye, 200, "OK"); // a late answer finds nothing
		EXPECT_TRUE(gather().empty());
		EXPECT_EQ(1, exits_);
	}
}

TEST_F(SessUac, LocalHangupSendsBye)
{
	establish();
	sess_ = static_cast<sipsess *>(mem_deref(sess_));
	Got bye;
	ASSERT_TRUE(next(bye));
	EXPECT_EQ("BYE", bye.method);
	EXPECT_TRUE(bye.has("Content-Length: 0\r\n"));
	reply(bye, 200, "OK");
	gather();
	EXPECT_EQ(0, closed_) << "a released session calls no handler";
	std::string ids;
	for (const auto &id : hooks::state().closed_callids)
		ids += id + " ";
	ASSERT_EQ(1u, hooks::state().closed_callids.size()) << ids;
}

TEST_F(SessUac, CancelAfterProvisional)
{
	ASSERT_EQ(0, connect(peer_.port()));
	Got inv;
	ASSERT_TRUE(next(inv));
	reply(inv, 180, "Ringing");
	loop_.run_until([&] { return progress_ > 0; }, 500);
	EXPECT_EQ(1, progress_);

	sess_ = static_cast<sipsess *>(mem_deref(sess_));
	Got cancel;
	ASSERT_TRUE(next(cancel));
	EXPECT_EQ("CANCEL", cancel.method);
	EXPECT_EQ(inv.branch, cancel.branch);
	reply(cancel, 200, "OK");
	reply(inv, 487, "Request Terminated");
	auto rest = gather();
	ASSERT_EQ(1u, rest.size());
	EXPECT_EQ("ACK", rest[0].method) << "the 487 is acknowledged";
}

// A 2xx that crosses the local hang-up is ACKed and then ended by BYE.
TEST_F(SessUac, TwoHundredAfterHangupGetsAckAndBye)
{
	ASSERT_EQ(0, connect(peer_.port()));
	Got inv;
	ASSERT_TRUE(next(inv));
	reply(inv, 180, "Ringing");
	loop_.run_until([&] { return progress_ > 0; }, 500);

	sess_ = static_cast<sipsess *>(mem_deref(sess_));
	Got cancel;
	ASSERT_TRUE(next(cancel));
	ASSERT_EQ("CANCEL", cancel.method);
	reply(inv, 200, "OK", "", kSdp);
	auto got = gather();
	ASSERT_EQ(2u, got.size());
	EXPECT_EQ("ACK", got[0].method);
	EXPECT_EQ("BYE", got[1].method);
	reply(got[1], 200, "OK");
	reply(cancel, 200, "OK");
	gather();
}

TEST_F(SessUac, ChallengeLeadsToResendWithAuthorization)
{
	hooks::state().admit_all = true;
	ASSERT_EQ(0, connect(peer_.port()));
	Got inv;
	ASSERT_TRUE(next(inv));
	EXPECT_FALSE(inv.has("Authorization:"));
	reply(inv, 401, "Unauthorized",
	      "WWW-Authenticate: Digest realm=\"test\", nonce=\"abc123\", algorithm=MD5, qop=\"auth\"\r\n");
	auto got = gather();
	ASSERT_EQ(2u, got.size());
	EXPECT_EQ("ACK", got[0].method);
	EXPECT_EQ("INVITE", got[1].method);
	EXPECT_TRUE(got[1].has("Authorization: Digest "));
	EXPECT_TRUE(got[1].has("username=\"alice\""));
	EXPECT_EQ(inv.callid, got[1].callid);
	EXPECT_EQ(inv.cseq + 1, got[1].cseq);
}

TEST_F(SessUac, FailureResponseEndsSession)
{
	ASSERT_EQ(0, connect(peer_.port()));
	Got inv;
	ASSERT_TRUE(next(inv));
	reply(inv, 486, "Busy Here");
	gather();
	EXPECT_EQ(1, closed_);
	EXPECT_EQ(0, close_err_);
	EXPECT_EQ(486, close_scode_);
}

TEST_F(SessUac, PeerByeEndsSession)
{
	Got inv = establish();
	std::string bye = "BYE sip:alice@127.0.0.1 SIP/2.0\r\n"
			  "Via: SIP/2.0/UDP 127.0.0.1:" +
			  std::to_string(peer_.port()) +
			  ";branch=z9hG4bK-pb1;rport\r\n"
			  "Max-Forwards: 70\r\n"
			  "To: \"Alice\" <sip:alice@127.0.0.1>;tag=" +
			  inv.from_tag +
			  "\r\n"
			  "From: <sip:bob@127.0.0.1:" +
			  std::to_string(peer_.port()) +
			  ">;tag=callee1\r\n"
			  "Call-ID: " +
			  inv.callid +
			  "\r\n"
			  "CSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n";
	ASSERT_TRUE(peer_.send_to(caller_->port(), bye));
	Got ok;
	ASSERT_TRUE(next(ok));
	EXPECT_EQ(1, closed_);
	EXPECT_EQ(ECONNRESET, close_err_);
}

// Re-INVITE outcomes: the modify hook hears each final outcome once; a
// 491 is retried after 3 s by the session's creator, a 500 with
// Retry-After after that many seconds, neither reported itself.
struct ModifyCase {
	const char *name;
	int first_scode;
	const char *first_extra;
	uint64_t retry_ms; // 0: no retry
	int final_scode;
};

class SessModify : public SessUac,
		   public ::testing::WithParamInterface<ModifyCase> {};

TEST_P(SessModify, OutcomeReachesHookOnce)
{
	const auto &c = GetParam();
	hooks::state().admit_all = true;
	establish();
	mbuf *desc = sdp_mb();
	ASSERT_EQ(0, sipsess_modify(sess_, desc));
	mem_deref(desc);
	Got re;
	ASSERT_TRUE(next(re));
	ASSERT_EQ("INVITE", re.method);
	EXPECT_TRUE(re.has(";tag=callee1"));
	reply(re, c.first_scode,
	      c.first_scode == 491   ? "Request Pending"
	      : c.first_scode == 500 ? "Server Internal Error"
				     : "Not Acceptable Here",
	      c.first_extra);
	auto got = gather();
	ASSERT_EQ(1u, got.size());
	EXPECT_EQ("ACK", got[0].method);

	if (c.retry_ms) {
		EXPECT_TRUE(hooks::state().modify_results.empty());
		advance(c.retry_ms - 1);
		EXPECT_TRUE(gather(20).empty());
		advance(1);
		Got again;
		ASSERT_TRUE(next(again));
		EXPECT_EQ("INVITE", again.method);
		EXPECT_EQ(re.cseq + 1, again.cseq);
		reply(again, c.final_scode, "OK", "", kSdp);
		auto acks = gather();
		ASSERT_EQ(1u, acks.size());
		EXPECT_EQ("ACK", acks[0].method);
	}
	ASSERT_EQ(1u, hooks::state().modify_results.size());
	EXPECT_EQ(c.final_scode, hooks::state().modify_results[0].scode);
	EXPECT_EQ(0, hooks::state().modify_results[0].err);
	EXPECT_EQ(this, hooks::state().modify_results[0].arg);
	EXPECT_EQ(0, closed_);
}

INSTANTIATE_TEST_SUITE_P(
	Table, SessModify,
	::testing::Values(ModifyCase{"Glare491", 491, "", 3000, 200},
			  ModifyCase{"RetryAfter", 500, "Retry-After: 2\r\n",
				     2000, 200},
			  ModifyCase{"Plain500", 500, "", 0, 500},
			  ModifyCase{"Refused488", 488, "", 0, 488}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(SessUac, ModifyRefusesNewOfferWhileNegotiating)
{
	establish();
	mbuf *desc = sdp_mb();
	ASSERT_EQ(0, sipsess_modify(sess_, desc));
	Got re;
	ASSERT_TRUE(next(re));
	EXPECT_EQ(EPROTO, sipsess_modify(sess_, desc));
	mem_deref(desc);
	reply(re, 200, "OK", "", kSdp);
	gather();
	EXPECT_EQ(SDP_NEG_DONE, sipsess_sdp_neg_state(sess_));
}

// The peer's request inside our dialog, written by hand.
std::string peer_request(const std::string &method, uint32_t cseq,
			 const Got &inv, uint16_t peer,
			 const std::string &extra, const std::string &body)
{
	std::string t = method +
			" sip:alice@127.0.0.1 SIP/2.0\r\n"
			"Via: SIP/2.0/UDP 127.0.0.1:" +
			std::to_string(peer) + ";branch=z9hG4bK-p" + method +
			std::to_string(cseq) +
			";rport\r\n"
			"Max-Forwards: 70\r\n"
			"To: \"Alice\" <sip:alice@127.0.0.1>;tag=" +
			inv.from_tag +
			"\r\n"
			"From: <sip:bob@127.0.0.1:" +
			std::to_string(peer) +
			">;tag=callee1\r\n"
			"Call-ID: " +
			inv.callid +
			"\r\n"
			"CSeq: " +
			std::to_string(cseq) + " " + method +
			"\r\n"
			"Contact: <sip:bob@127.0.0.1:" +
			std::to_string(peer) + ">\r\n" + extra;
	if (!body.empty())
		t += "Content-Type: application/sdp\r\n";
	t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
	     body;
	return t;
}

// Both sides change the session at once: the peer's re-INVITE gets 491.
TEST_F(SessUac, PeerReinviteDuringOursGets491)
{
	Got inv = establish();
	mbuf *desc = sdp_mb();
	ASSERT_EQ(0, sipsess_modify(sess_, desc));
	mem_deref(desc);
	Got ours;
	ASSERT_TRUE(next(ours));
	ASSERT_EQ("INVITE", ours.method);
	ASSERT_TRUE(peer_.send_to(caller_->port(),
				  peer_request("INVITE", 5, inv, peer_.port(),
					       "", kSdp)));
	Got r;
	ASSERT_TRUE(next(r));
	EXPECT_TRUE(r.text.rfind("SIP/2.0 491 Request Pending\r\n", 0) == 0)
		<< r.text;
	reply(ours, 200, "OK", "", kSdp);
	gather();
}

// In an early dialog a change goes as UPDATE, which needs a description
// and no offer of ours still open.
TEST_F(SessUac, EarlyDialogChangeRules)
{
	ASSERT_EQ(0, connect(peer_.port()));
	Got inv;
	ASSERT_TRUE(next(inv));
	reply(inv, 180, "Ringing");
	loop_.run_until([&] { return progress_ > 0; }, 500);
	ASSERT_TRUE(sip_dialog_established(sipsess_dialog(sess_)));

	mbuf *desc = sdp_mb();
	EXPECT_EQ(EPROTO, sipsess_modify(sess_, desc))
		<< "our INVITE offer is still open";
	mem_deref(desc);
	EXPECT_EQ(EINVAL, sipsess_modify(sess_, nullptr))
		<< "an UPDATE needs a description";
	EXPECT_TRUE(gather(20).empty());
}

// A reliable provisional is PRACKed; the allow-list admits no PRACK
// without a body, so the session ends.
TEST_F(SessUac, ReliableProvisionalWithoutAdmittedPrackEndsSession)
{
	ASSERT_EQ(0,
		  sipsess_connect(
			  &sess_, sock_,
			  ("sip:bob@127.0.0.1:" + std::to_string(peer_.port()))
				  .c_str(),
			  "Alice", "sip:alice@127.0.0.1", "alice", nullptr, 0,
			  "application/sdp", nullptr, nullptr, false, nullptr,
			  desc_handler, nullptr, answer_handler, progr_handler,
			  estab_handler, nullptr, nullptr, close_handler, this,
			  "Supported: 100rel\r\n"));
	Got inv;
	ASSERT_TRUE(next(inv));
	EXPECT_TRUE(inv.has("Supported: 100rel\r\n"));
	reply(inv, 183, "Session Progress", "Require: 100rel\r\nRSeq: 1\r\n",
	      kSdp);
	auto got = gather();
	EXPECT_EQ(1, answers_) << "the answer in the reliable provisional";
	EXPECT_EQ(1, closed_);
	EXPECT_NE(0, close_err_);
	for (const auto &g : got)
		EXPECT_NE("PRACK", g.method);
}

TEST_F(SessUac, InfoRefusedWithoutHookAdmission)
{
	establish();
	mbuf *body = mbuf_alloc(8);
	(void)mbuf_write_str(body, "Signal=5");
	body->pos = 0;
	EXPECT_NE(0, sipsess_info(sess_, "application/dtmf-relay", body,
				  nullptr, nullptr));
	EXPECT_TRUE(gather(20).empty());
	hooks::state().admit_all = true;
	EXPECT_EQ(0, sipsess_info(sess_, "application/dtmf-relay", body,
				  nullptr, nullptr));
	Got info;
	ASSERT_TRUE(next(info));
	EXPECT_EQ("INFO", info.method);
	reply(info, 200, "OK");
	gather();
	mem_deref(body);
}

// Two stacks in one process: a whole call from INVITE to BYE.
TEST_F(SessUac, TwoStacksBasicCall)
{
	struct Callee {
		sipsess *sess = nullptr;
		sipsess_sock *sock = nullptr;
		int estab = 0, closed = 0, close_err = -1;
	} b;
	SipTestStack callee;
	ASSERT_TRUE(callee.ok());
	auto conn = [](const sip_msg *msg, void *arg) {
		auto *c = static_cast<Callee *>(arg);
		mbuf *desc = sdp_mb();
		EXPECT_EQ(0, sipsess_accept(
				     &c->sess, c->sock, msg, 200, "OK",
				     REL100_DISABLED, "bob", "application/sdp",
				     desc, nullptr, nullptr, false, nullptr,
				     nullptr,
				     [](const sip_msg *, void *a) {
					     ++static_cast<Callee *>(a)->estab;
				     },
				     nullptr, nullptr,
				     [](int err, const sip_msg *, void *a) {
					     auto *cc =
						     static_cast<Callee *>(a);
					     ++cc->closed;
					     cc->close_err = err;
				     },
				     c, nullptr));
		mem_deref(desc);
	};
	ASSERT_EQ(0, sipsess_listen(&b.sock, callee.sip(), 16, conn, &b));
	ASSERT_EQ(0, connect(callee.port()));
	ASSERT_TRUE(loop_.run_until([&] { return estab_ == 1 && b.estab == 1; },
				    2000));
	EXPECT_EQ(1, answers_);

	sess_ = static_cast<sipsess *>(mem_deref(sess_));
	ASSERT_TRUE(loop_.run_until([&] { return b.closed == 1; }, 2000));
	EXPECT_EQ(ECONNRESET, b.close_err);
	loop_.run_for(50);
	b.sess = static_cast<sipsess *>(mem_deref(b.sess));
	b.sock = static_cast<sipsess_sock *>(mem_deref(b.sock));
}

} // namespace
