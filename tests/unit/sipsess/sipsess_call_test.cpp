// Capability-bound sessions: a caller stack with one UDP transport, a call
// owner and a client-only socket, against a second project stack as the
// callee (answer, busy, ringing then cancel) and against scripted peers
// for what the callee stack would never send.  Timers run on the virtual
// clock; every test ends with no lease and no leaked object.
#include <gtest/gtest.h>
#include <sanitizer/lsan_interface.h>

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
#include "sipsess_hooks.hpp"

namespace {

using zt::test::PeerRequest;
using zt::test::SipPeer;
using zt::test::SipTestStack;
namespace hooks = zt::test::sesshooks;
using Cap = sip_product_call_tx_capability_v1;

// Drives capability-bound calls from a caller stack and compares what its session handlers
// counted, what the other side received, and the state of the owner and dispatcher. SetUp begins
// the owner and opens the client-only socket, connect() starts a call, settle() moves datagrams
// and virtual time, and owner() reads the snapshot. Protocol timers advance with the test clock,
// so a test that waits for one has to advance the clock and then run the loop. TearDown belongs to
// the checks: it runs the remaining timers out and then looks for leases and objects left behind.
constexpr uint64_t kAttempt = 41, kDialog = 42, kInstance = 43;

std::string sdp(unsigned port = 4000)
{
	return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n"
	       "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
	       std::to_string(port) + " RTP/AVP 0\r\n";
}

mbuf *mb_of(const std::string &s)
{
	// The caller owns the returned buffer and releases it, or hands it on through an out pointer
	// as the description handlers do.
	mbuf *mb = mbuf_alloc(s.size());
	(void)mbuf_write_str(mb, s.c_str());
	mb->pos = 0;
	return mb;
}

// Selects what conn_handler does with an INVITE. Answer accepts with 200 and SDP, Ring accepts
// with 180 and no body, and Busy replies 486 without creating a session, so csess stays null.
enum class Callee {
	Answer,
	Busy,
	Ring
};

class SessCall : public ::testing::Test {
      protected:
	void SetUp() override
	{
		hooks::reset();
		ASSERT_TRUE(loop.ok());
		loop.run_for(1);
		// Switched before the stacks are built, so that the timers they start are measured on the
		// virtual clock from the beginning.
		tmr_test_clock_enable(1000000);
		callee = std::make_unique<SipTestStack>();
		ASSERT_TRUE(callee->ok());
		caller = std::make_unique<SipTestStack>();
		ASSERT_TRUE(caller->ok());
		ASSERT_EQ(sipsess_listen(&csock, callee->sip(), 16,
					 conn_handler, this),
			  0);
		ASSERT_EQ(sip_product_call_tx_owner_begin_v1(caller->sip(),
							     kAttempt, kDialog,
							     kInstance, &cap),
			  0);
		ASSERT_EQ(sipsess_listen_product_call_client_v1(
				  &sock, caller->sip(), 16),
			  0);
	}

	void TearDown() override
	{
		// Both sessions go while sockets and stacks still exist, because a release may send BYE or
		// CANCEL. The 33000 ms then outlast the 32 s for which transactions and the kept ACK hold
		// their leases, which leaves at most the fixture's own capability to release.
		sess = static_cast<sipsess *>(mem_deref(sess));
		csess = static_cast<sipsess *>(mem_deref(csess));
		settle(33000);
		if (cap.private_words[0])
			EXPECT_EQ(sip_product_call_tx_capability_release_v1(
					  caller->sip(), &cap),
				  0);
		EXPECT_EQ(caller->sip()->product_call_tx_dispatcher, nullptr)
			<< "a lease was left behind";
		sock = static_cast<sipsess_sock *>(mem_deref(sock));
		csock = static_cast<sipsess_sock *>(mem_deref(csock));
		caller.reset();
		callee.reset();
		tmr_test_clock_disable();
		hooks::reset();
		// Checked after both stacks are destroyed, when an object they did not free has no owner
		// left to reach it.
		EXPECT_EQ(0, __lsan_do_recoverable_leak_check())
			<< "objects leaked";
	}

	// Lets datagrams cross and timers run up to ms of virtual time.
	void settle(uint64_t ms = 0)
	{
		// Virtual time moves in steps of 500 ms with a short loop run after each, so a timer can
		// fire and arm its successor before the next step. A value between steps is rounded up:
		// settle(700) takes the steps t = 0 and t = 500 and advances 1000 ms. With 0 the clock
		// stands still and only the two 20 ms loop runs happen.
		loop.run_for(20);
		for (uint64_t t = 0; t < ms; t += 500) {
			tmr_test_clock_advance(500);
			loop.run_for(1);
		}
		loop.run_for(20);
	}

	struct sip_product_tx_dispatcher *disp() const
	{
		// Takes the first transport of the caller's list without a null check, so the stack must
		// have one; with its single UDP transport this is the one the calls use.
		auto *t = static_cast<struct sip_transport *>(
			list_ledata(list_head(&caller->sip()->transpl)));
		return t->product_dispatcher;
	}
	struct sip_product_call_tx_owner_snapshot_v1 owner() const
	{
		struct sip_product_call_tx_owner_snapshot_v1 s {};
		EXPECT_EQ(sip_product_call_tx_owner_snapshot_v1(caller->sip(),
								&cap, &s),
			  0);
		return s;
	}

	// An ordinary REGISTER leaves the caller's transport meanwhile.
	void register_passes()
	{
		// The message is sent straight through the transport, without a transaction. Only the
		// accepted send is checked, to show that a call in progress does not block unrelated
		// traffic; no answer is awaited.
		mbuf *mb = mb_of(zt::test::register_text());
		struct sa to;
		sa_set_str(&to, "127.0.0.1", callee->port());
		EXPECT_EQ(sip_transp_send(nullptr, caller->sip(), nullptr,
					  SIP_TRANSP_UDP, &to, nullptr,
					  "REGISTER", mb, nullptr, nullptr,
					  nullptr),
			  0);
		mem_deref(mb);
	}

	static void conn_handler(const sip_msg *msg, void *arg)
	{
		auto *t = static_cast<SessCall *>(arg);
		// Counted before the mode is looked at, so invites == 0 proves that no INVITE reached this
		// handler, whatever the mode.
		++t->invites;
		if (t->mode == Callee::Busy) {
			(void)sip_treply(nullptr, t->callee->sip(), msg, 486,
					 "Busy Here");
			return;
		}
		// A provisional carries no body past the allow-list.
		const bool ring = t->mode == Callee::Ring;
		mbuf *desc = ring ? nullptr : mb_of(sdp(5000));
		EXPECT_EQ(sipsess_accept(
				  &t->csess, t->csock, msg, ring ? 180 : 200,
				  ring ? "Ringing" : "OK", REL100_DISABLED,
				  "bob", "application/sdp", desc, nullptr,
				  nullptr, false, c_offer, nullptr, c_estab,
				  nullptr, nullptr, c_close, t, nullptr),
			  0);
		// Drops this handler's own reference. For Ring desc is null and mem_deref does nothing.
		mem_deref(desc);
	}
	static int c_offer(mbuf **descp, const sip_msg *, void *)
	{
		*descp = mb_of(sdp(5000));
		return 0;
	}
	static void c_estab(const sip_msg *, void *arg)
	{
		++static_cast<SessCall *>(arg)->callee_estab;
	}
	static void c_close(int err, const sip_msg *, void *arg)
	{
		auto *t = static_cast<SessCall *>(arg);
		++t->callee_closed;
		t->callee_close_err = err;
	}

	static int desch(mbuf **descp, const sa *, const sa *, void *arg)
	{
		auto *t = static_cast<SessCall *>(arg);
		// The counter is raised before it is used: with changing_body the first offer names port
		// 4001 and the second 4002, so two transmissions differ. Otherwise each offer names port
		// 4000 and the bytes stay equal.
		++t->descs;
		*descp = mb_of(sdp(t->changing_body ? 4000 + t->descs : 4000));
		return 0;
	}
	static int answerh(const sip_msg *, void *arg)
	{
		++static_cast<SessCall *>(arg)->answers;
		return 0;
	}
	static void progrh(const sip_msg *, void *arg)
	{
		auto *t = static_cast<SessCall *>(arg);
		++t->progress;
		// Releases the session from inside its own callback, which is how a test hangs up at the
		// first provisional response.
		if (t->hangup_on_progress)
			t->sess = static_cast<sipsess *>(mem_deref(t->sess));
	}
	static void estabh(const sip_msg *, void *arg)
	{
		++static_cast<SessCall *>(arg)->estab;
	}
	static void closeh(int err, const sip_msg *msg, void *arg)
	{
		auto *t = static_cast<SessCall *>(arg);
		++t->closed;
		t->close_err = err;
		// A session can close without a response, as on a timeout; the status code is then stored
		// as 0.
		t->close_scode = msg ? msg->scode : 0;
	}

	// The defaults describe a call that is accepted. fmt adds header text and ctype replaces the
	// content type, both used to provoke refusals. The result goes to sess, which the fixture
	// owns.
	int connect(uint16_t port, const char *fmt = nullptr,
		    const char *ctype = "application/sdp")
	{
		const std::string to = "sip:bob@127.0.0.1:" +
				       std::to_string(port);
		return sipsess_connect_product_call_v1(
			&sess, sock, &cap, to.c_str(), "Alice",
			"sip:alice@127.0.0.1", "alice", nullptr, 0, ctype,
			nullptr, nullptr, false, nullptr, desch, nullptr,
			answerh, progrh, estabh, nullptr, nullptr, closeh, this,
			fmt);
	}

	zt::test::ReLoop loop;
	std::unique_ptr<SipTestStack> callee, caller;
	sipsess_sock *csock = nullptr, *sock = nullptr;
	sipsess *csess = nullptr, *sess = nullptr;
	Cap cap{};
	Callee mode = Callee::Answer;
	bool changing_body = false, hangup_on_progress = false;
	int invites = 0, callee_estab = 0, callee_closed = 0,
	    callee_close_err = -1;
	int descs = 0, answers = 0, progress = 0, estab = 0, closed = 0,
	    close_err = -1;
	uint16_t close_scode = 0;
};

TEST_F(SessCall, AnsweredCallWithAckAndBye)
{
	ASSERT_EQ(connect(callee->port()), 0);
	// These tests see the dispatcher in state 1 while only the owner exists, in 2 once a call has
	// started, and in 0 after the last release.
	EXPECT_EQ(disp()->state, 2u);
	// Comes before settle(), so the REGISTER leaves while the INVITE is still unanswered.
	register_passes();
	settle();
	EXPECT_EQ(invites, 1);
	EXPECT_EQ(answers, 1);
	EXPECT_EQ(estab, 1);
	EXPECT_EQ(callee_estab, 1); // the ACK reached the callee
	auto s = owner();
	EXPECT_EQ(s.gate_phase, 5u);
	// The value is 9 while the call is up. The hang-up below adds 16 and makes it 25, so the
	// earlier actions stay recorded.
	EXPECT_EQ(s.gate_prior_actions, 1u | 8u);
	register_passes();
	// Changes are not part of a call.
	mbuf *desc = mb_of(sdp(4444));
	EXPECT_EQ(sipsess_modify(sess, desc), EACCES);
	mem_deref(desc);

	// Hang-up: BYE through the gate, answered by the callee.
	sess = static_cast<sipsess *>(mem_deref(sess));
	settle();
	EXPECT_EQ(callee_closed, 1);
	// The callee's session reports the peer's BYE as ECONNRESET.
	EXPECT_EQ(callee_close_err, ECONNRESET);
	s = owner();
	EXPECT_EQ(s.gate_phase, 7u);
	EXPECT_EQ(s.gate_prior_actions, 1u | 8u | 16u);
	EXPECT_EQ(s.state, 3u);
	register_passes();
	// The ACK record keeps its lease for 32 s; then only the owner's.
	settle(33000);
	// The one remaining holder is the fixture's cap. Releasing it brings the dispatcher back to
	// state 0, and TearDown skips its own release because word 0 of the capability is then zero.
	EXPECT_EQ(owner().holders, 1u);
	ASSERT_EQ(sip_product_call_tx_capability_release_v1(caller->sip(),
							    &cap),
		  0);
	EXPECT_EQ(disp()->state, 0u);
	register_passes();
}

TEST_F(SessCall, BusyIsAcknowledgedAndEndsTheCall)
{
	mode = Callee::Busy;
	ASSERT_EQ(connect(callee->port()), 0);
	settle();
	EXPECT_EQ(closed, 1);
	// A bound session reports the refusal as EACCES, yet still hands the response to the close
	// handler, so the 486 can be read as well.
	EXPECT_EQ(close_err, EACCES);
	EXPECT_EQ(close_scode, 486);
	auto s = owner();
	EXPECT_EQ(s.gate_phase, 7u);
	EXPECT_EQ(s.gate_response_class, 4u);
	EXPECT_EQ(s.gate_prior_actions, 1u | 4u);
	register_passes();
}

TEST_F(SessCall, RingingThenCancelled)
{
	mode = Callee::Ring;
	hangup_on_progress = true;
	ASSERT_EQ(connect(callee->port()), 0);
	settle();
	EXPECT_EQ(progress, 1);
	// progrh cleared the pointer when it released the session, so the CANCEL and the final
	// response are handled with no session left on the caller's side.
	EXPECT_EQ(sess, nullptr);
	EXPECT_EQ(callee_closed, 1);
	EXPECT_EQ(callee_close_err, ECONNRESET);
	const auto s = owner();
	EXPECT_EQ(s.gate_prior_actions, 1u | 2u | 4u);
	EXPECT_EQ(s.gate_phase, 7u);
	EXPECT_EQ(s.gate_response_class, 4u);
	register_passes();
}

TEST_F(SessCall, SilentCalleeRetransmitsTheSameInviteThenTimesOut)
{
	zt::test::UdpPeer silent;
	ASSERT_EQ(connect(silent.port()), 0);
	zt::test::UdpPeer::Datagram first, d;
	ASSERT_TRUE(silent.recv(first));
	// The gap between transmissions doubles from 500 ms: 500, then 500 + 1000 = 1500, then 1500 +
	// 2000 = 3500.
	const uint64_t at[] = {500, 1500, 3500};
	uint64_t now = 0;
	for (uint64_t t : at) {
		SCOPED_TRACE(t);
		// Stops 1 ms short of the due time to prove that nothing is sent early, then takes the
		// last millisecond. For the second entry this is 1500 - 500 - 1 = 999 ms, followed by 1.
		tmr_test_clock_advance(t - now - 1);
		loop.run_for(1);
		EXPECT_FALSE(silent.recv(d, 10));
		tmr_test_clock_advance(1);
		loop.run_for(1);
		ASSERT_TRUE(silent.recv(d));
		EXPECT_EQ(d.data, first.data);
		now = t;
	}
	// One first transmission plus the three retransmissions above.
	EXPECT_EQ(descs, 4); // rebuilt on every transmission
	// Goes from 3500 ms to 32000 ms in one jump of 28500 ms, the point at which the INVITE
	// transaction gives up.
	tmr_test_clock_advance(32000 - now);
	loop.run_for(5);
	EXPECT_EQ(closed, 1);
	EXPECT_EQ(close_err, ETIMEDOUT);
	EXPECT_EQ(owner().gate_poisoned, 0u);
}

TEST_F(SessCall, ChangingBodyIsRefusedOnRetransmission)
{
	zt::test::UdpPeer silent;
	// Must be set before connect(), which already asks for the first description. The
	// retransmission at 500 ms then carries another port and is held back: the peer receives
	// nothing and the session closes, while the gate stays unpoisoned.
	changing_body = true;
	ASSERT_EQ(connect(silent.port()), 0);
	zt::test::UdpPeer::Datagram d;
	ASSERT_TRUE(silent.recv(d));
	tmr_test_clock_advance(500);
	loop.run_for(5);
	EXPECT_FALSE(silent.recv(d, 20));
	EXPECT_EQ(closed, 1);
	EXPECT_EQ(close_err, EACCES);
	EXPECT_EQ(owner().gate_poisoned, 0u);
	register_passes();
}

// Against a scripted callee: what the project's callee never sends.
class SessCallScripted : public SessCall {
      protected:
	// The result is empty when no request arrived, so callers assert it before they use it.
	std::optional<PeerRequest> start()
	{
		EXPECT_EQ(connect(peer.port()), 0);
		return peer.next();
	}
	std::string ok(const PeerRequest &r)
	{
		// The Contact names the scripted peer's own port, because the caller addresses its ACK to
		// that contact.
		return zt::test::response_with_body(
			r, 200, "OK", "callee",
			"Contact: <sip:bob@127.0.0.1:" +
				std::to_string(peer.port()) +
				">\r\nContent-Type: application/sdp\r\n",
			sdp());
	}
	// loop belongs to the base class, so it is built before this peer and destroyed after it.
	SipPeer peer{loop};
};

TEST_F(SessCallScripted, RetransmittedTwoHundredGetsTheSameAck)
{
	auto inv = start();
	ASSERT_TRUE(inv);
	// Built once and sent each time, so the repeated 200 is byte for byte the same response.
	const std::string two = ok(*inv);
	peer.send(inv->src_port, two);
	auto ack = peer.next();
	ASSERT_TRUE(ack);
	EXPECT_EQ(ack->method, "ACK");
	EXPECT_EQ(estab, 1);
	peer.send(inv->src_port, two);
	auto again = peer.next();
	ASSERT_TRUE(again);
	EXPECT_EQ(again->text, ack->text);
	// The same 200 from another source gets nothing.
	SipPeer stranger(loop);
	testing::internal::CaptureStderr();
	stranger.send(caller->port(), two);
	// An ACK would go to the Contact in the 200, which is peer's address, so peer is the place to
	// look for one and not the stranger.
	EXPECT_TRUE(peer.drain(50).empty());
	(void)testing::internal::GetCapturedStderr();
	EXPECT_EQ(estab, 1);
}

TEST_F(SessCallScripted, RefusedResponsesEndTheCall)
{
	struct Case {
		const char *name;
		uint16_t scode;
		const char *reason;
		std::string extra;
	};
	const Case cases[] = {
		{"183 with Require 100rel", 183, "Session Progress",
		 "Require: 100rel\r\nRSeq: 1\r\n"},
		{"401", 401, "Unauthorized",
		 "WWW-Authenticate: Digest realm=\"x\", nonce=\"1\"\r\n"},
		{"302", 302, "Moved Temporarily",
		 "Contact: <sip:carol@127.0.0.1>\r\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		closed = 0;
		// The first case uses the capability from SetUp. Later cases need a new owner, because
		// each round ends by releasing the one it used.
		if (!cap.private_words[0])
			ASSERT_EQ(sip_product_call_tx_owner_begin_v1(
					  caller->sip(), kAttempt, kDialog,
					  kInstance, &cap),
				  0);
		auto inv = start();
		ASSERT_TRUE(inv);
		peer.reply(*inv, c.scode, c.reason, "callee", c.extra);
		settle();
		EXPECT_EQ(closed, 1);
		// The session ends here instead of sending a PRACK, retrying with credentials or following
		// the redirect.
		EXPECT_EQ(close_err, EACCES);
		// Drop the session, let the transactions end, and give the
		// owner back for the next case.
		sess = static_cast<sipsess *>(mem_deref(sess));
		// A 183 is provisional and leaves the INVITE open, so dropping the session sends a CANCEL.
		// The peer answers both: 200 for the CANCEL and 487 for the INVITE. The 401 and 302 are
		// final and need no such step.
		if (c.scode == 183) {
			auto cancel = peer.next();
			ASSERT_TRUE(cancel);
			EXPECT_EQ(cancel->method, "CANCEL");
			peer.reply(*cancel, 200, "OK");
			peer.reply(*inv, 487, "Request Terminated", "callee");
		}
		// Outlasts the transactions, so their leases are gone and the holder count is back to the
		// owner's one before the release.
		settle(33000);
		(void)peer.drain(20);
		EXPECT_EQ(owner().holders, 1u);
		ASSERT_EQ(sip_product_call_tx_capability_release_v1(
				  caller->sip(), &cap),
			  0);
	}
}

TEST_F(SessCallScripted, ResponsesFromAnotherPortAreIgnored)
{
	auto inv = start();
	ASSERT_TRUE(inv);
	SipPeer stranger(loop);
	testing::internal::CaptureStderr();
	// The response is built from the real INVITE, so only its source port is wrong. The same 180
	// sent by peer below is counted, which shows that the port made the difference.
	stranger.send(caller->port(),
		      zt::test::response_to(*inv, 180, "Ringing", "callee"));
	settle();
	(void)testing::internal::GetCapturedStderr();
	EXPECT_EQ(progress, 0);
	peer.reply(*inv, 180, "Ringing", "callee");
	settle();
	EXPECT_EQ(progress, 1);
	peer.send(inv->src_port, ok(*inv));
	auto ack = peer.next();
	ASSERT_TRUE(ack);
	EXPECT_EQ(estab, 1);
}

TEST_F(SessCall, ConnectRefusals)
{
	const std::string to = "sip:bob@127.0.0.1:" +
			       std::to_string(callee->port());
	// op makes one attempt and returns its error code; err is the refusal expected from it.
	struct Case {
		const char *name;
		std::function<int()> op;
		int err;
	};
	// An ordinary socket on the caller's own stack, needed by the case that attempts a bound call
	// on one.
	sipsess_sock *plain = nullptr;
	ASSERT_EQ(sipsess_listen(&plain, caller->sip(), 4, nullptr, nullptr),
		  0);
	const Case cases[] = {
		{"ordinary connect on a client-only socket",
		 [&] {
			 return sipsess_connect(&sess, sock, to.c_str(), "A",
						"sip:alice@127.0.0.1", "alice",
						nullptr, 0, "application/sdp",
						nullptr, nullptr, false,
						nullptr, desch, nullptr,
						answerh, progrh, estabh,
						nullptr, nullptr, closeh, this,
						nullptr);
		 },
		 EACCES},
		{"call on an ordinary socket",
		 [&] {
			 return sipsess_connect_product_call_v1(
				 &sess, plain, &cap, to.c_str(), "A",
				 "sip:alice@127.0.0.1", "alice", nullptr, 0,
				 "application/sdp", nullptr, nullptr, false,
				 nullptr, desch, nullptr, answerh, progrh,
				 estabh, nullptr, nullptr, closeh, this,
				 nullptr);
		 },
		 EACCES},
		{"no capability",
		 [&] {
			 return sipsess_connect_product_call_v1(
				 &sess, sock, nullptr, to.c_str(), "A",
				 "sip:alice@127.0.0.1", "alice", nullptr, 0,
				 "application/sdp", nullptr, nullptr, false,
				 nullptr, desch, nullptr, answerh, progrh,
				 estabh, nullptr, nullptr, closeh, this,
				 nullptr);
		 },
		 EINVAL},
		{"credentials in the header text",
		 [&] {
			 return connect(callee->port(),
					"AUTHORIZATION: Digest x\r\n");
		 },
		 EACCES},
		{"reliable provisionals in the header text",
		 [&] {
			 return connect(callee->port(),
					"Supported: 100REL\r\n");
		 },
		 EACCES},
		{"another content type",
		 [&] { return connect(callee->port(), nullptr, "text/plain"); },
		 EACCES},
		{"off the loop's thread",
		 [&] {
			 int err = 0;
			 // err is read only after join(), so the two threads never touch it at the same time.
			 std::thread t([&] { err = connect(callee->port()); });
			 t.join();
			 return err;
		 },
		 EACCES},
		{"a third holder",
		 [&] {
			 // The owner's capability and this one make two holders, and the call would need a
			 // third. The extra one is released before returning, since the loop below expects one
			 // holder.
			 Cap extra{};
			 EXPECT_EQ(sip_product_call_tx_capability_acquire_v1(
					   caller->sip(), &cap, &extra),
				   0);
			 int err = connect(callee->port());
			 EXPECT_EQ(sip_product_call_tx_capability_release_v1(
					   caller->sip(), &extra),
				   0);
			 return err;
		 },
		 EACCES},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.op(), c.err);
		// A refused attempt must leave no trace: no session, no additional holder, and the
		// dispatcher in state 1 as before any call.
		EXPECT_EQ(sess, nullptr);
		EXPECT_EQ(owner().holders, 1u);
		EXPECT_EQ(disp()->state, 1u);
	}
	settle();
	EXPECT_EQ(invites, 0);
	mem_deref(plain);

	// The client-only socket: one per pointer, loop thread, arguments.
	sipsess_sock *again = sock;
	// again is a copy, so sock itself cannot be overwritten while a non-null out pointer is tried.
	EXPECT_EQ(sipsess_listen_product_call_client_v1(&again, caller->sip(),
							16),
		  EINVAL);
	sipsess_sock *fresh = nullptr;
	EXPECT_EQ(sipsess_listen_product_call_client_v1(&fresh, nullptr, 16),
		  EINVAL);
	EXPECT_EQ(sipsess_listen_product_call_client_v1(&fresh, caller->sip(),
							0),
		  EINVAL);
	int err = 0;
	std::thread t([&] {
		err = sipsess_listen_product_call_client_v1(&fresh,
							    caller->sip(), 16);
	});
	t.join();
	EXPECT_EQ(err, EACCES);
	// Still null after the refusals, so there is nothing to release.
	EXPECT_EQ(fresh, nullptr);
}

} // namespace
