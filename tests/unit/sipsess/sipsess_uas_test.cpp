// Incoming sessions against a scripted loopback peer: accept, ACK, BYE,
// CANCEL, reply retransmission and lifetime, reliable provisionals and
// PRACK, in-dialog requests and target refresh.  Timers run on the
// virtual clock; each test ends with no leaked object.
#include <gtest/gtest.h>
#include <sanitizer/lsan_interface.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <re.h>

extern "C" {
#include "sip/sip.h"
}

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
	"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
	"t=0 0\r\nm=audio 4000 RTP/AVP 8\r\n";

// One request as the peer writes it.
struct Req {
	std::string method = "INVITE";
	std::string to_tag;
	std::string from_tag = "peer1";
	std::string callid = "sess-call-1";
	uint32_t cseq = 1;
	std::string cseq_method; // empty: the method
	std::string branch = "z9hG4bK-b1";
	std::string extra;
	std::string body;
	std::string ctype = "application/sdp";

	std::string text(uint16_t peer_port) const
	{
		std::string t = method + " sip:bob@127.0.0.1 SIP/2.0\r\n";
		t += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer_port) +
		     ";branch=" + branch + ";rport\r\n";
		t += "Max-Forwards: 70\r\n";
		t += "To: <sip:bob@127.0.0.1>" +
		     (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n";
		t += "From: <sip:alice@127.0.0.1>;tag=" + from_tag + "\r\n";
		t += "Call-ID: " + callid + "\r\n";
		t += "CSeq: " + std::to_string(cseq) + " " +
		     (cseq_method.empty() ? method : cseq_method) + "\r\n";
		t += "Contact: <sip:alice@127.0.0.1:" +
		     std::to_string(peer_port) + ">\r\n";
		t += extra;
		if (!body.empty())
			t += "Content-Type: " + ctype + "\r\n";
		t += "Content-Length: " + std::to_string(body.size()) +
		     "\r\n\r\n" + body;
		return t;
	}
};

struct Reply {
	uint16_t scode = 0; // 0 for a request
	std::string method, reason, cseq_method, to_tag, text;
	bool has(const std::string &s) const
	{
		return text.find(s) != std::string::npos;
	}
};

// Asks every request listener of the stack, as the inbound filter does.
bool match_any(struct sip *s, const sip_msg *msg)
{
	for (le *e = list_head(&s->lsnrl); e; e = e->next) {
		auto *l = static_cast<sip_lsnr *>(e->data);
		if (l->req &&
		    sipsess_product_reinvite_match_v1(s, l->msgh, l->arg, msg))
			return true;
	}
	return false;
}

mbuf *sdp_mb()
{
	mbuf *mb = mbuf_alloc(kSdp.size());
	(void)mbuf_write_str(mb, kSdp.c_str());
	mb->pos = 0;
	return mb;
}

class SessUas : public ::testing::Test {
      protected:
	struct Closed {
		bool called = false;
		int err = -1;
		int count = 0;
	};

	void SetUp() override
	{
		hooks::reset();
		tmr_test_clock_enable(1000000);
		ASSERT_TRUE(loop_.ok());
		ASSERT_TRUE(stack_->ok());
		ASSERT_EQ(0, sipsess_listen(&sock_, stack_->sip(), 16,
					    conn_handler, this));
	}

	void TearDown() override
	{
		sess_ = static_cast<sipsess *>(mem_deref(sess_));
		sock_ = static_cast<sipsess_sock *>(mem_deref(sock_));
		// A released session that had answered stays until its final
		// response is acknowledged or times out; let that happen here,
		// or its timers fire (and its close is reported) in the next
		// test that advances the clock.
		advance(64000);
		stack_.reset();
		EXPECT_EQ(0u, list_count(tmrl_get())) << "timers left behind";
		tmr_test_clock_disable();
		hooks::reset();
		EXPECT_EQ(0, __lsan_do_recoverable_leak_check())
			<< "objects leaked";
	}

	static void count_exit(void *arg)
	{
		++static_cast<SessUas *>(arg)->exits_;
	}
	// The fixture's stack replaced by one that counts its exits.
	void counting_exits()
	{
		sock_ = static_cast<sipsess_sock *>(mem_deref(sock_));
		stack_.reset();
		stack_ = std::make_unique<SipTestStack>(nullptr, count_exit,
							this);
		ASSERT_TRUE(stack_->ok());
		ASSERT_EQ(0, sipsess_listen(&sock_, stack_->sip(), 16,
					    conn_handler, this));
	}

	static void conn_handler(const sip_msg *msg, void *arg)
	{
		auto *t = static_cast<SessUas *>(arg);
		++t->conn_calls_;
		if (t->on_conn_)
			t->on_conn_(msg);
	}

	// Accepts the INVITE with scode and the given mode.  Only a 2xx carries
	// the SDP answer: the allow-list admits no provisional with a body.
	int accept(const sip_msg *msg, uint16_t scode, const char *reason,
		   enum rel100_mode rel = REL100_DISABLED)
	{
		mbuf *desc = scode >= 200 ? sdp_mb() : nullptr;
		int err = sipsess_accept(&sess_, sock_, msg, scode, reason, rel,
					 "bob", "application/sdp", desc,
					 nullptr, nullptr, false, offer_handler,
					 answer_handler, estab_handler,
					 info_handler_ptr_, refer_handler_ptr_,
					 close_handler, this, nullptr);
		mem_deref(desc);
		return err;
	}

	static int offer_handler(mbuf **descp, const sip_msg *msg, void *arg)
	{
		(void)msg;
		auto *t = static_cast<SessUas *>(arg);
		++t->offers_;
		if (t->offer_err_)
			return t->offer_err_;
		*descp = sdp_mb();
		return 0;
	}
	static int answer_handler(const sip_msg *msg, void *arg)
	{
		(void)msg;
		++static_cast<SessUas *>(arg)->answers_;
		return 0;
	}
	static void estab_handler(const sip_msg *msg, void *arg)
	{
		(void)msg;
		++static_cast<SessUas *>(arg)->estab_;
	}
	static void close_handler(int err, const sip_msg *msg, void *arg)
	{
		(void)msg;
		auto *t = static_cast<SessUas *>(arg);
		t->closed_.called = true;
		t->closed_.err = err;
		++t->closed_.count;
	}
	static void refer_handler(sip *s, const sip_msg *msg, void *arg)
	{
		auto *t = static_cast<SessUas *>(arg);
		++t->refers_;
		(void)sip_reply(s, msg, 202, "Accepted");
	}
	static void info_handler(sip *s, const sip_msg *msg, void *arg)
	{
		auto *t = static_cast<SessUas *>(arg);
		++t->infos_;
		(void)sip_reply(s, msg, 200, "OK");
	}

	void send(const Req &r)
	{
		ASSERT_TRUE(
			peer_.send_to(stack_->port(), r.text(peer_.port())));
	}

	// Next datagram that reaches the peer, decoded.
	bool next(Reply &out, unsigned ms = 500)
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
		Decoded d(dg.data);
		if (d.err || !d.msg)
			return false;
		out.scode = d.msg->scode;
		out.method = d.msg->req ? str(d.msg->met) : "";
		out.reason = str(d.msg->reason);
		out.cseq_method = str(d.msg->cseq.met);
		out.to_tag = str(d.msg->to.tag);
		out.text = dg.data;
		return true;
	}

	// Collects what arrives within ms of real time (loop running).
	std::vector<Reply> gather(unsigned ms = 60)
	{
		std::vector<Reply> out;
		Reply r;
		while (next(r, ms))
			out.push_back(r);
		return out;
	}

	void advance(uint64_t ms)
	{
		tmr_test_clock_advance(ms);
	}

	// Peer INVITE with SDP; the accept decision is taken in the handler.
	Req invite(const std::string &extra = "")
	{
		Req r;
		r.body = kSdp;
		r.extra = extra;
		return r;
	}

	Req in_dialog(const std::string &method, uint32_t cseq,
		      const std::string &to_tag, const std::string &branch)
	{
		Req r;
		r.method = method;
		r.cseq = cseq;
		r.to_tag = to_tag;
		r.branch = branch;
		return r;
	}

	// INVITE answered 200, not yet ACKed; returns the 200.
	Reply answered()
	{
		on_conn_ = [&](const sip_msg *msg) {
			EXPECT_EQ(0, accept(msg, 200, "OK"));
		};
		send(invite());
		Reply r;
		EXPECT_TRUE(next(r));
		EXPECT_EQ(200, r.scode);
		return r;
	}

	// INVITE answered 200, ACKed; returns the local tag.
	std::string establish()
	{
		const Reply r = answered();
		Req ack = in_dialog("ACK", 1, r.to_tag, "z9hG4bK-ack1");
		send(ack);
		loop_.run_until([&] { return estab_ > 0; }, 500);
		EXPECT_EQ(1, estab_);
		return r.to_tag;
	}

	ReLoop loop_;
	std::unique_ptr<SipTestStack> stack_ = std::make_unique<SipTestStack>();
	UdpPeer peer_;
	sipsess_sock *sock_ = nullptr;
	sipsess *sess_ = nullptr;
	std::function<void(const sip_msg *)> on_conn_;
	sipsess_info_h *info_handler_ptr_ = nullptr;
	sipsess_refer_h *refer_handler_ptr_ = nullptr;
	int conn_calls_ = 0, offers_ = 0, answers_ = 0, estab_ = 0, refers_ = 0,
	    infos_ = 0;
	int offer_err_ = 0;
	int exits_ = 0;
	Closed closed_;
};

TEST_F(SessUas, NoConnectionHandlerAnswersBusy)
{
	sipsess_sock *busy = nullptr;
	// A second socket without handler, listening ahead of nothing else: the
	// fixture's socket would take the INVITE first, so drop it.
	sock_ = static_cast<sipsess_sock *>(mem_deref(sock_));
	ASSERT_EQ(0, sipsess_listen(&busy, stack_->sip(), 4, nullptr, nullptr));
	send(invite());
	Reply r;
	ASSERT_TRUE(next(r));
	EXPECT_EQ(486, r.scode);
	EXPECT_EQ("Busy Here", r.reason);
	mem_deref(busy);
}

TEST_F(SessUas, ListenRefusesBadArguments)
{
	sipsess_sock *s = nullptr;
	EXPECT_EQ(EINVAL,
		  sipsess_listen(nullptr, stack_->sip(), 4, nullptr, nullptr));
	EXPECT_EQ(EINVAL, sipsess_listen(&s, nullptr, 4, nullptr, nullptr));
	EXPECT_EQ(EINVAL,
		  sipsess_listen(&s, stack_->sip(), 0, nullptr, nullptr));
	EXPECT_EQ(nullptr, s);
}

TEST_F(SessUas, AcceptRefusesStatusOutsideRange)
{
	on_conn_ = [&](const sip_msg *msg) {
		EXPECT_EQ(EINVAL, accept(msg, 100, "Trying"));
		EXPECT_EQ(EINVAL, accept(msg, 300, "Multiple"));
		EXPECT_EQ(nullptr, sess_);
	};
	send(invite());
	loop_.run_until([&] { return conn_calls_ > 0; }, 500);
	EXPECT_EQ(1, conn_calls_);
}

TEST_F(SessUas, BasicCallAckThenPeerBye)
{
	const std::string ltag = establish();
	Reply r;
	EXPECT_FALSE(sipsess_ack_pending(sess_));
	EXPECT_EQ(SDP_NEG_DONE, sipsess_sdp_neg_state(sess_));
	EXPECT_EQ(nullptr, sipsess_msg(sess_))
		<< "the INVITE is dropped once established";

	send(in_dialog("BYE", 2, ltag, "z9hG4bK-bye1"));
	ASSERT_TRUE(next(r));
	EXPECT_EQ(200, r.scode);
	EXPECT_EQ("BYE", r.cseq_method);
	EXPECT_TRUE(closed_.called);
	EXPECT_EQ(ECONNRESET, closed_.err);

	sess_ = static_cast<sipsess *>(mem_deref(sess_));
	// the peer ended it: no BYE of ours, and the hook saw the dialog
	EXPECT_TRUE(gather().empty());
	ASSERT_EQ(1u, hooks::state().closed_callids.size());
	EXPECT_EQ("sess-call-1", hooks::state().closed_callids[0]);
}

TEST_F(SessUas, TwoHundredCarriesContactAndAnswer)
{
	on_conn_ = [&](const sip_msg *msg) {
		EXPECT_EQ(0, accept(msg, 200, "OK"));
	};
	send(invite());
	Reply r;
	ASSERT_TRUE(next(r));
	EXPECT_EQ(200, r.scode);
	EXPECT_TRUE(r.has("Contact: <sip:bob@127.0.0.1:" +
			  std::to_string(stack_->port()) + ">"));
	EXPECT_TRUE(r.has("Content-Type: application/sdp\r\n"));
	EXPECT_TRUE(r.has("\r\n\r\n" + kSdp));
	EXPECT_FALSE(r.to_tag.empty());
}

TEST_F(SessUas, CancelGives487AndEndsSession)
{
	on_conn_ = [&](const sip_msg *msg) {
		EXPECT_EQ(0, accept(msg, 180, "Ringing"));
	};
	Req inv = invite();
	send(inv);
	Reply r;
	ASSERT_TRUE(next(r));
	EXPECT_EQ(180, r.scode);

	Req cancel = inv;
	cancel.method = "CANCEL";
	cancel.body.clear();
	send(cancel);
	auto got = gather();
	ASSERT_EQ(2u, got.size());
	EXPECT_EQ(200, got[0].scode);
	EXPECT_EQ("CANCEL", got[0].cseq_method);
	EXPECT_EQ(487, got[1].scode);
	EXPECT_EQ("Request Terminated", got[1].reason);
	EXPECT_EQ(ECONNRESET, closed_.err);
	EXPECT_EQ(1, closed_.count);
}

TEST_F(SessUas, ByeDuringPendingInvite)
{
	on_conn_ = [&](const sip_msg *msg) {
		EXPECT_EQ(0, accept(msg, 180, "Ringing"));
	};
	send(invite());
	Reply r;
	ASSERT_TRUE(next(r));
	ASSERT_EQ(180, r.scode);

	send(in_dialog("BYE", 2, r.to_tag, "z9hG4bK-bye2"));
	auto got = gather();
	ASSERT_EQ(2u, got.size());
	EXPECT_EQ(200, got[0].scode);
	EXPECT_EQ("BYE", got[0].cseq_method);
	EXPECT_EQ(487, got[1].scode);
	EXPECT_EQ("INVITE", got[1].cseq_method);
	EXPECT_EQ(ECONNRESET, closed_.err);
}

TEST_F(SessUas, ByeForUnknownDialogGets481)
{
	// A standard form: the peer gets a definitive answer.
	send(in_dialog("BYE", 2, "nosuch", "z9hG4bK-bye3"));
	Reply r;
	ASSERT_TRUE(next(r));
	EXPECT_EQ(481, r.scode);
	EXPECT_EQ("Call Does Not Exist", r.reason);
}

TEST_F(SessUas, LocalHangupBeforeAnswerSends486)
{
	on_conn_ = [&](const sip_msg *msg) {
		EXPECT_EQ(0, accept(msg, 180, "Ringing"));
	};
	send(invite());
	Reply r;
	ASSERT_TRUE(next(r));
	sess_ = static_cast<sipsess *>(mem_deref(sess_));
	ASSERT_TRUE(next(r));
	EXPECT_EQ(486, r.scode);
	EXPECT_FALSE(closed_.called) << "a released session calls no handler";
}

// 2xx retransmitted at 500, 1000, 2000, 4000, 4000 ... ms; without ACK the
// session ends after 32 s with ETIMEDOUT.
TEST_F(SessUas, UnacknowledgedTwoHundredRetransmitsThenTimesOut)
{
	on_conn_ = [&](const sip_msg *msg) {
		EXPECT_EQ(0, accept(msg, 200, "OK"));
	};
	send(invite());
	Reply first;
	ASSERT_TRUE(next(first));
	EXPECT_TRUE(sipsess_ack_pending(sess_));

	const uint64_t steps[] = {500, 1000, 2000, 4000, 4000, 4000};
	for (uint64_t s : steps) {
		advance(s - 1);
		EXPECT_TRUE(gather(20).empty())
			<< "early retransmission before " << s;
		advance(1);
		auto got = gather();
		ASSERT_EQ(1u, got.size()) << "step " << s;
		EXPECT_EQ(first.text, got[0].text);
	}
	advance(32000 - 15500);
	gather();
	EXPECT_TRUE(closed_.called);
	EXPECT_EQ(ETIMEDOUT, closed_.err);
}

TEST_F(SessUas, AckStopsRetransmission)
{
	establish();
	advance(10000);
	EXPECT_TRUE(gather().empty());
	EXPECT_FALSE(closed_.called);
}

// The owner gives up an answered session before the peer's ACK: by
// sipsess_abort (the call module's hang-up of an answered incoming call) or
// by releasing it.  No handler of the owner runs any more, the 2xx keeps
// being retransmitted, and the session ends with a BYE once the ACK is in,
// or once the 2xx has gone unacknowledged for 64*T1 (the dialog is then
// confirmed and ended, RFC 3261 13.3.1.4); a peer that sent BYE itself gets
// none.  A second abort of the ended session changes nothing.  Once the
// owner has let go, the session holds the stack no more: a graceful close
// completes at once.
enum class GiveUp {
	Abort,
	AbortTwice,
	AbortThenRelease,
	Release
};
enum class PeerThen {
	Ack,
	Nothing,
	Bye
};

struct EarlyEndCase {
	const char *name;
	GiveUp how;
	PeerThen peer;
	bool bye_expected;
};

void PrintTo(const EarlyEndCase &c, std::ostream *os)
{
	*os << c.name;
}

class SessEarlyEnd : public SessUas,
		     public ::testing::WithParamInterface<EarlyEndCase> {};

TEST_P(SessEarlyEnd, ByeFollowsTheAckOrTheTimeout)
{
	const auto &c = GetParam();
	counting_exits();
	const Reply ok = answered();
	ASSERT_EQ(200, ok.scode);

	if (c.how != GiveUp::Release)
		sipsess_abort(sess_);
	if (c.how == GiveUp::AbortTwice)
		sipsess_abort(sess_);
	// Abort (once or twice): the owner keeps its reference for now.
	if (c.how == GiveUp::AbortThenRelease || c.how == GiveUp::Release)
		sess_ = static_cast<sipsess *>(mem_deref(sess_));
	EXPECT_TRUE(gather(20).empty()) << "nothing may leave before the ACK";

	advance(500);
	auto got = gather();
	ASSERT_EQ(1u, got.size()) << "the 2xx is still retransmitted";
	EXPECT_EQ(ok.text, got[0].text);

	std::vector<Reply> after;
	uint64_t waited = 500;
	if (c.peer == PeerThen::Ack) {
		send(in_dialog("ACK", 1, ok.to_tag, "z9hG4bK-ack-late"));
		after = gather();
	}
	else {
		if (c.peer == PeerThen::Bye) {
			send(in_dialog("BYE", 2, ok.to_tag, "z9hG4bK-bye-own"));
			got = gather();
			ASSERT_EQ(1u, got.size());
			EXPECT_EQ(200, got[0].scode);
			EXPECT_EQ("BYE", got[0].cseq_method);
		}
		// Everything before 64*T1 is a 2xx retransmission; the
		// closing decision comes with the last one's lifetime.
		while (waited + 500 < 32000) {
			advance(500);
			waited += 500;
			for (const auto &r : gather(5))
				EXPECT_EQ(200, r.scode) << "at " << waited;
		}
		advance(32000 - waited);
		after = gather();
	}

	std::vector<Reply> byes;
	for (const auto &r : after)
		if (r.method == "BYE")
			byes.push_back(r);
	if (c.bye_expected) {
		ASSERT_EQ(1u, byes.size()) << "one BYE";
		const std::string &bye = byes[0].text;
		EXPECT_NE(std::string::npos,
			  zt::test::sip_header(bye, "From").find(ok.to_tag))
			<< "the BYE belongs to the answered dialog";
		// The peer answers it; the session then goes.
		std::string ans = "SIP/2.0 200 OK\r\n";
		for (const char *h : {"Via", "From", "To", "Call-ID", "CSeq"})
			ans += std::string(h) + ": " +
			       zt::test::sip_header(bye, h) + "\r\n";
		ans += "Content-Length: 0\r\n\r\n";
		ASSERT_TRUE(peer_.send_to(stack_->port(), ans));
		gather(20);
	}
	else {
		EXPECT_TRUE(byes.empty()) << "the peer ended it already";
	}
	EXPECT_FALSE(closed_.called) << "no handler after the owner gave up";

	// The session is gone once its BYE has an outcome: a late ACK finds
	// nothing to answer, and nothing else goes out.
	advance(64000);
	EXPECT_TRUE(gather(20).empty());

	sess_ = static_cast<sipsess *>(mem_deref(sess_));
	sip_close(stack_->sip(), false);
	EXPECT_EQ(1, exits_) << "something still holds the stack";
}

INSTANTIATE_TEST_SUITE_P(
	Table, SessEarlyEnd,
	::testing::Values(EarlyEndCase{"abort_then_ack", GiveUp::Abort,
				       PeerThen::Ack, true},
			  EarlyEndCase{"abort_no_ack", GiveUp::Abort,
				       PeerThen::Nothing, true},
			  EarlyEndCase{"abort_then_peer_bye", GiveUp::Abort,
				       PeerThen::Bye, false},
			  EarlyEndCase{"abort_twice_then_ack",
				       GiveUp::AbortTwice, PeerThen::Ack, true},
			  EarlyEndCase{"abort_twice_no_ack", GiveUp::AbortTwice,
				       PeerThen::Nothing, true},
			  EarlyEndCase{"abort_release_then_ack",
				       GiveUp::AbortThenRelease, PeerThen::Ack,
				       true},
			  EarlyEndCase{"abort_release_no_ack",
				       GiveUp::AbortThenRelease,
				       PeerThen::Nothing, true},
			  EarlyEndCase{"release_then_ack", GiveUp::Release,
				       PeerThen::Ack, true},
			  EarlyEndCase{"release_no_ack", GiveUp::Release,
				       PeerThen::Nothing, true},
			  EarlyEndCase{"release_then_peer_bye", GiveUp::Release,
				       PeerThen::Bye, false}),
	[](const auto &info) { return std::string(info.param.name); });

// The stack closes gracefully right after the owner gave up an answered
// session whose ACK has not come: the close gives that ACK one round trip
// (T1). An ACK in that time still brings the BYE, which the close then
// gives up once it went out, as any BYE of an ended call; without an ACK
// the answer is given up with no BYE (none may go before the ACK) and the
// close completes, instead of after the 2xx's 32 s. Nothing leaves after.
struct ClosingCase {
	const char *name;
	bool ack;
};

void PrintTo(const ClosingCase &c, std::ostream *os)
{
	*os << c.name;
}

class SessClosingStack : public SessUas,
			 public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(SessClosingStack, WaitsOneRoundTripForTheAck)
{
	const auto &c = GetParam();
	counting_exits();
	const Reply ok = answered();
	sipsess_abort(sess_);
	sess_ = static_cast<sipsess *>(mem_deref(sess_));

	sip_close(stack_->sip(), false);
	advance(SIP_T1 - 1);
	EXPECT_TRUE(gather(20).empty());
	EXPECT_EQ(0, exits_) << "the ACK may still be on its way";

	if (c.ack) {
		send(in_dialog("ACK", 1, ok.to_tag, "z9hG4bK-ack-closing"));
		const auto got = gather();
		ASSERT_EQ(1u, got.size());
		EXPECT_EQ("BYE", got[0].method);
		EXPECT_EQ(1, exits_) << "the close waited for the BYE";
	}
	else {
		advance(1);
		for (const auto &r : gather())
			EXPECT_EQ(200, r.scode) << "only the 2xx, no BYE";
		EXPECT_EQ(1, exits_) << "the close waited for the ACK";
		// A late ACK finds nothing to answer.
		send(in_dialog("ACK", 1, ok.to_tag, "z9hG4bK-ack-late"));
	}
	advance(64000);
	EXPECT_TRUE(gather().empty()) << "something left after the close";
	EXPECT_EQ(1, exits_);
	EXPECT_FALSE(closed_.called);
}

INSTANTIATE_TEST_SUITE_P(Table, SessClosingStack,
			 ::testing::Values(ClosingCase{"ack_in_time", true},
					   ClosingCase{"no_ack", false}),
			 [](const auto &info) {
				 return std::string(info.param.name);
			 });

struct Rel100Case {
	const char *name;
	const char *invite_extra;
	enum rel100_mode mode;
	uint16_t expect_status; // first reply
	bool reliable;
	int accept_err;
};

class SessRel100 : public SessUas,
		   public ::testing::WithParamInterface<Rel100Case> {};

TEST_P(SessRel100, ModeAgainstInviteHeaders)
{
	const auto &c = GetParam();
	hooks::state().admit_all = true;
	int err = -1;
	on_conn_ = [&](const sip_msg *msg) {
		err = accept(msg, 183, "Session Progress", c.mode);
	};
	send(invite(c.invite_extra));
	Reply r;
	ASSERT_TRUE(next(r));
	EXPECT_EQ(c.accept_err, err);
	EXPECT_EQ(c.expect_status, r.scode);
	EXPECT_EQ(c.reliable, r.has("RSeq: "));
	if (c.expect_status == 420) {
		EXPECT_TRUE(r.has("Unsupported: 100rel\r\n"));
	}
	if (c.expect_status == 421) {
		EXPECT_TRUE(r.has("Require: 100rel\r\n"));
	}
}

INSTANTIATE_TEST_SUITE_P(
	Table, SessRel100,
	::testing::Values(Rel100Case{"RequireDisabled", "Require: 100rel\r\n",
				     REL100_DISABLED, 420, false, EPROTO},
			  Rel100Case{"RequireEnabled", "Require: 100rel\r\n",
				     REL100_ENABLED, 183, true, 0},
			  Rel100Case{"SupportedEnabled",
				     "Supported: 100rel\r\n", REL100_ENABLED,
				     183, true, 0},
			  Rel100Case{"SupportedDisabled",
				     "Supported: 100rel\r\n", REL100_DISABLED,
				     183, false, 0},
			  Rel100Case{"NeitherRequired", "", REL100_REQUIRED,
				     421, false, EPROTO},
			  Rel100Case{"NeitherEnabled", "", REL100_ENABLED, 183,
				     false, 0}),
	[](const auto &info) { return std::string(info.param.name); });

// A reliable 180 without PRACK is resent at 500 .. 16000 ms; at 32 s the
// INVITE gets 504 and the session ends, so that its owner learns of it.
TEST_F(SessUas, UnacknowledgedReliableProvisionalEndsSession)
{
	hooks::state().admit_all = true;
	on_conn_ = [&](const sip_msg *msg) {
		EXPECT_EQ(0, accept(msg, 180, "Ringing", REL100_ENABLED));
	};
	send(invite("Supported: 100rel\r\n"));
	Reply first;
	ASSERT_TRUE(next(first));
	ASSERT_TRUE(first.has("Require: 100rel\r\n"));
	EXPECT_TRUE(sipsess_awaiting_prack(sess_));

	// a second reliable provisional or the answer must wait for the PRACK
	EXPECT_EQ(EAGAIN, sipsess_progress(sess_, 183, "Session Progress",
					   REL100_ENABLED, nullptr, nullptr));
	mbuf *desc = sdp_mb();
	EXPECT_EQ(EAGAIN, sipsess_answer(sess_, 200, "OK", desc, nullptr));

	for (uint64_t s : {500, 1000, 2000, 4000, 8000, 16000}) {
		advance(s);
		auto got = gather();
		ASSERT_EQ(1u, got.size()) << "step " << s;
		EXPECT_EQ(first.text, got[0].text);
	}
	advance(32000 - 31500);
	auto got = gather();
	ASSERT_EQ(1u, got.size());
	EXPECT_EQ(504, got[0].scode);
	EXPECT_EQ("Timeout", got[0].reason);
	EXPECT_TRUE(closed_.called);
	EXPECT_EQ(ETIMEDOUT, closed_.err);
	EXPECT_FALSE(sipsess_awaiting_prack(sess_));
	EXPECT_EQ(EINVAL, sipsess_answer(sess_, 200, "OK", desc, nullptr));
	mem_deref(desc);
}

TEST_F(SessUas, PrackReleasesReliableProvisional)
{
	hooks::state().admit_all = true;
	on_conn_ = [&](const sip_msg *msg) {
		EXPECT_EQ(0, accept(msg, 180, "Ringing", REL100_ENABLED));
	};
	send(invite("Supported: 100rel\r\n"));
	Reply r;
	ASSERT_TRUE(next(r));
	const auto pos = r.text.find("RSeq: ");
	ASSERT_NE(std::string::npos, pos);
	const std::string rseq =
		r.text.substr(pos + 6, r.text.find("\r\n", pos) - pos - 6);

	Req bad = in_dialog("PRACK", 2, r.to_tag, "z9hG4bK-pr0");
	bad.extra = "RAck: " + std::to_string(std::stoul(rseq) + 5) +
		    " 1 INVITE\r\n";
	send(bad);
	Reply rb;
	ASSERT_TRUE(next(rb));
	EXPECT_EQ(481, rb.scode);
	EXPECT_EQ("Transaction Does Not Exist", rb.reason);

	Req prack = in_dialog("PRACK", 3, r.to_tag, "z9hG4bK-pr1");
	prack.extra = "RAck: " + rseq + " 1 INVITE\r\n";
	send(prack);
	Reply rp;
	ASSERT_TRUE(next(rp));
	EXPECT_EQ(200, rp.scode);
	EXPECT_EQ("PRACK", rp.cseq_method);
	EXPECT_FALSE(sipsess_awaiting_prack(sess_));

	mbuf *desc = sdp_mb();
	EXPECT_EQ(0, sipsess_answer(sess_, 200, "OK", desc, nullptr));
	mem_deref(desc);
	Reply ok;
	ASSERT_TRUE(next(ok));
	EXPECT_EQ(200, ok.scode);
	EXPECT_EQ("INVITE", ok.cseq_method);
	advance(40000);
	gather();
	EXPECT_EQ(ETIMEDOUT, closed_.err) << "2xx never ACKed";
}

struct ReferCase {
	const char *name;
	bool consume;
	bool known_dialog;
	bool with_handler;
	uint16_t expect; // 0: no answer from this module
};

class SessRefer : public SessUas,
		  public ::testing::WithParamInterface<ReferCase> {};

TEST_P(SessRefer, HookThenDialogThenHandler)
{
	const auto &c = GetParam();
	if (c.with_handler)
		refer_handler_ptr_ = refer_handler;
	const std::string ltag = establish();
	hooks::state().admit_all = true;
	hooks::state().refer_consume = c.consume;

	Req refer = in_dialog("REFER", 2, c.known_dialog ? ltag : "other",
			      "z9hG4bK-ref1");
	refer.extra = "Refer-To: <sip:carol@127.0.0.1>\r\n";
	send(refer);
	auto got = gather();
	EXPECT_EQ(1, hooks::state().refer_calls);
	if (!c.expect) {
		EXPECT_TRUE(got.empty());
	}
	else {
		ASSERT_EQ(1u, got.size());
		EXPECT_EQ(c.expect, got[0].scode);
	}
	EXPECT_EQ(c.with_handler && c.known_dialog && !c.consume ? 1 : 0,
		  refers_);
}

INSTANTIATE_TEST_SUITE_P(
	Table, SessRefer,
	::testing::Values(ReferCase{"Consumed", true, true, true, 0},
			  ReferCase{"UnknownDialog", false, false, true, 481},
			  ReferCase{"NoHandler", false, true, false, 501},
			  ReferCase{"Handler", false, true, true, 202}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(SessUas, InfoWithoutHandlerIs501)
{
	const std::string ltag = establish();
	hooks::state().admit_all = true;
	Req info = in_dialog("INFO", 2, ltag, "z9hG4bK-inf1");
	info.body = "Signal=1\r\n";
	info.ctype = "application/dtmf-relay";
	send(info);
	Reply r;
	ASSERT_TRUE(next(r));
	EXPECT_EQ(501, r.scode);
}

TEST_F(SessUas, StaleCseqIs500)
{
	info_handler_ptr_ = info_handler;
	const std::string ltag = establish();
	hooks::state().admit_all = true;
	Req info = in_dialog("INFO", 5, ltag, "z9hG4bK-inf2");
	info.body = "x";
	info.ctype = "text/plain";
	send(info);
	Reply r;
	ASSERT_TRUE(next(r));
	EXPECT_EQ(200, r.scode);
	info.cseq = 4;
	info.branch = "z9hG4bK-inf3";
	send(info);
	ASSERT_TRUE(next(r));
	EXPECT_EQ(500, r.scode);
	EXPECT_EQ(1, infos_);
}

TEST_F(SessUas, ReinviteWithOfferIsAnsweredAndAcked)
{
	const std::string ltag = establish();
	Req re = in_dialog("INVITE", 2, ltag, "z9hG4bK-re1");
	re.body = kSdp;
	send(re);
	Reply r;
	ASSERT_TRUE(next(r));
	EXPECT_EQ(200, r.scode);
	EXPECT_EQ(1, offers_);
	EXPECT_TRUE(r.has(kSdp));
	EXPECT_TRUE(sipsess_ack_pending(sess_));
	send(in_dialog("ACK", 2, ltag, "z9hG4bK-reack"));
	loop_.run_until([&] { return !sipsess_ack_pending(sess_); }, 500);
	EXPECT_FALSE(sipsess_ack_pending(sess_));
	EXPECT_EQ(1, estab_) << "established only once";
}

// A change asked for while our 2xx still waits for its ACK goes out once
// the ACK arrives.
TEST_F(SessUas, ModifyWaitsForAck)
{
	const std::string ltag = establish();
	Req re = in_dialog("INVITE", 2, ltag, "z9hG4bK-re9");
	re.body = kSdp;
	send(re);
	Reply r;
	ASSERT_TRUE(next(r));
	ASSERT_EQ(200, r.scode);
	mbuf *desc = sdp_mb();
	EXPECT_EQ(0, sipsess_modify(sess_, desc));
	mem_deref(desc);
	EXPECT_TRUE(gather(20).empty()) << "held back until the ACK";
	send(in_dialog("ACK", 2, ltag, "z9hG4bK-reack9"));
	Reply out;
	ASSERT_TRUE(next(out));
	EXPECT_TRUE(out.text.rfind("INVITE sip:alice@127.0.0.1:", 0) == 0)
		<< out.text;
	EXPECT_TRUE(out.has(kSdp));
}

TEST_F(SessUas, ReinviteOfferHandlerErrorGives488)
{
	const std::string ltag = establish();
	offer_err_ = EPROTO;
	Req re = in_dialog("INVITE", 2, ltag, "z9hG4bK-re2");
	re.body = kSdp;
	send(re);
	Reply r;
	ASSERT_TRUE(next(r));
	EXPECT_EQ(488, r.scode);
	EXPECT_EQ(SDP_NEG_DONE, sipsess_sdp_neg_state(sess_));
}

TEST_F(SessUas, ReinviteWhileInviteUnansweredGets500WithRetryAfter)
{
	on_conn_ = [&](const sip_msg *msg) {
		EXPECT_EQ(0, accept(msg, 180, "Ringing"));
	};
	send(invite());
	Reply r;
	ASSERT_TRUE(next(r));
	// not established: glare is answered 500 with Retry-After 0..10
	hooks::state().admit_all =
		true; // the re-INVITE of an early dialog is not a standard form
	Req re = in_dialog("INVITE", 2, r.to_tag, "z9hG4bK-re3");
	re.body = kSdp;
	send(re);
	Reply g;
	ASSERT_TRUE(next(g));
	EXPECT_EQ(500, g.scode);
	const auto pos = g.text.find("Retry-After: ");
	ASSERT_NE(std::string::npos, pos);
	EXPECT_LE(std::stoul(g.text.substr(pos + 13)), 10u);
}

TEST_F(SessUas, ReinviteMatchTable)
{
	const std::string ltag = establish();
	struct Row {
		const char *name;
		std::string to_tag;
		const char *method;
		bool match;
	};
	const Row rows[] = {
		{"established", ltag, "INVITE", true},
		{"unknown dialog", "nosuch", "INVITE", false},
		{"not an INVITE", ltag, "BYE", false},
	};
	for (const auto &row : rows) {
		Req q = in_dialog(row.method, 7, row.to_tag, "z9hG4bK-m");
		q.body = kSdp;
		Decoded d(q.text(peer_.port()));
		ASSERT_EQ(0, d.err);
		EXPECT_EQ(row.match, match_any(stack_->sip(), d.msg))
			<< row.name;
	}
	sipsess_abort(sess_);
	Req q = in_dialog("INVITE", 8, ltag, "z9hG4bK-m2");
	q.body = kSdp;
	Decoded d(q.text(peer_.port()));
	EXPECT_FALSE(match_any(stack_->sip(), d.msg)) << "terminated";
}

} // namespace
