// Call signalling against a scripted loopback peer: incoming calls
// (180, 200 "Answering", ACK, BYE), refusals of unusable offers, hang-up
// of unanswered calls, hold detection, INFO DTMF, the audio gate and the
// answer hook, and outgoing calls through provisional and final
// responses.
#include "ua_fixture.hpp"

#include <cstring>

extern "C" {
#include "core.h"
}

namespace {

using zt::test::audio_sdp;
using zt::test::PeerMsg;
using zt::test::PeerReq;
using zt::test::UaFixture;
namespace hooks = zt::test::uahooks;

struct DtmfSeen {
	std::vector<std::string> keys;
};

// The test plays the remote party by hand: it sends raw SIP requests, reads the replies and checks
// them against the events the user agent raised. The helpers build on each other: ring() takes an
// INVITE to its 180 and stores the To tag, establish() goes on to the ACK, and reinvite() needs
// that stored tag to stay inside the dialog.
class Sig : public UaFixture {
      protected:
	void SetUp() override
	{
		UaFixture::SetUp();
		// Lets through messages that the production allow-list would stop, such as INFO, PRACK or
		// a 603. It takes effect only where the hooks are linked, so tests that depend on it also
		// ask hooks_linked().
		hooks::admit_all(true);
	}

	// Gives the head of the call list, or nullptr when there is no list or no call in it. With
	// several calls it still returns just the first.
	struct call *only_call()
	{
		struct list *l = ua_calls(ua);
		return l && l->head ? static_cast<struct call *>(l->head->data)
				    : nullptr;
	}

	// An incoming call up to its 180.
	void ring(PeerReq &inv)
	{
		send(inv);
		PeerMsg m;
		ASSERT_TRUE(recv_status(m, 180));
		EXPECT_EQ(m.reason, "Ringing");
		// The tag that the user agent put on its 180 identifies the dialog. The later ACK, BYE,
		// PRACK, INFO and re-INVITEs have to repeat it, so an empty one fails here at once.
		to_tag = tag_of(m.header("To"));
		ASSERT_FALSE(to_tag.empty());
	}

	// Incoming call answered and ACKed.
	void establish(PeerReq &inv)
	{
		ring(inv);
		ASSERT_EQ(ua_answer(ua, nullptr, VIDMODE_OFF), 0);
		PeerMsg m;
		ASSERT_TRUE(recv_status(m, 200));
		EXPECT_EQ(m.reason, "Answering");
		EXPECT_TRUE(m.has("application/sdp"));
		answer = m;
		// In SIP the ACK for a 2xx is a transaction of its own: it keeps the INVITE's Call-ID,
		// From tag and CSeq number, hence the copy, but takes a new branch. The body goes because
		// offer and answer were already exchanged in the INVITE and the 200.
		PeerReq ack = inv;
		ack.method = "ACK";
		ack.to_tag = to_tag;
		ack.body.clear();
		ack.branch = "z9hG4bK-ack1";
		send(ack);
		// An incoming call counts as established only when the ACK arrives, not when ua_answer()
		// returns, so callers may rely on that state after this wait.
		ASSERT_TRUE(wait_event(BEVENT_CALL_ESTABLISHED));
	}

	// Sends a new offer with direction dir inside the dialog, ACKs it and returns the 200 so that
	// the caller can inspect the answer. The INVITE is taken by value, which leaves the caller's
	// copy usable for the next round. Each call needs a higher cseq than the last; it also keeps
	// the branches apart, for example 2 gives "z9hG4bK-re2" and "z9hG4bK-reack2".
	PeerMsg reinvite(PeerReq inv, const std::string &dir, uint32_t cseq)
	{
		inv.to_tag = to_tag;
		inv.cseq = cseq;
		inv.branch = "z9hG4bK-re" + std::to_string(cseq);
		inv.body = audio_sdp(dir);
		send(inv);
		PeerMsg m;
		// The ASSERT_ macros work only in functions returning void, so a helper that returns a
		// value checks with EXPECT_ and runs on after a failure.
		EXPECT_TRUE(recv_status(m, 200));
		PeerReq ack = inv;
		ack.method = "ACK";
		ack.body.clear();
		ack.branch = "z9hG4bK-reack" + std::to_string(cseq);
		send(ack);
		// Gives the user agent time to take in the ACK before the caller counts events or sends
		// the next re-INVITE.
		loop.run_for(30);
		return m;
	}

	static std::string tag_of(const std::string &hdr)
	{
		const size_t p = hdr.find(";tag=");
		return p == std::string::npos ? "" : hdr.substr(p + 5);
	}

	std::string to_tag;
	PeerMsg answer;
};

TEST_F(Sig, IncomingCallAnsweredAndEndedByThePeer)
{
	start();
	PeerReq inv;
	// The display name and the user part with its plus sign come back below as the peer name and
	// the snapshot's user.
	inv.from = "\"Alice\" <sip:+48123456@127.0.0.1>";
	establish(inv);

	struct call *call = only_call();
	ASSERT_NE(call, nullptr);
	EXPECT_STREQ(call_id(call), "ua-call-1");
	EXPECT_STREQ(call_peername(call), "Alice");
	EXPECT_EQ(call_state(call), CALL_STATE_ESTABLISHED);
	call_product_caller_snapshot_v1 snap;
	ASSERT_EQ(call_product_caller_get_v1(&snap, call), 0);
	EXPECT_EQ(snap.privacy, 2u);
	// The user is built from pointer and user_size, so the comparison does not depend on a
	// terminating zero.
	EXPECT_EQ(std::string(reinterpret_cast<char *>(snap.user),
			      snap.user_size),
		  "+48123456");
	EXPECT_FALSE(call_product_busy_rejectable_v1(call));
	EXPECT_NE(call_product_dialog_v1(call), nullptr);

	// The offer is in the INVITE, so the remote SDP precedes CALL_INCOMING, while the local SDP
	// appears only with the answer. The list is compared before the BYE and so holds no
	// CALL_CLOSED.
	const std::vector<std::string> want = {
		"CREATE",	  "CALL_REMOTE_SDP",  "CALL_INCOMING",
		"CALL_LOCAL_SDP", "CALL_ESTABLISHED",
	};
	EXPECT_EQ(event_names(), want);

	PeerReq bye = inv;
	bye.method = "BYE";
	bye.to_tag = to_tag;
	// A new request in the dialog needs a CSeq above the INVITE's 1.
	bye.cseq = 2;
	bye.body.clear();
	bye.branch = "z9hG4bK-bye";
	send(bye);
	PeerMsg m;
	ASSERT_TRUE(recv_status(m, 200));
	ASSERT_TRUE(wait_event(BEVENT_CALL_CLOSED));
	EXPECT_TRUE(list_isempty(ua_calls(ua)));
}

TEST_F(Sig, UnusableOffersAreRefused)
{
	const struct {
		const char *name;
		// In the first row the session-level address is IPv4, but the c= line under m=audio
		// overrides it with ::1, so the audio itself is IPv6.
		std::string sdp;
		std::string closed;
	} cases[] = {
		{"IPv6 audio on an IPv4 call",
		 "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 "
		 "127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\nc=IN IP6 "
		 "::1\r\na=rtpmap:0 PCMU/8000\r\n",
		 "Wrong address family"},
		{"no common codec",
		 audio_sdp("sendrecv", "127.0.0.1", 40000, "18"),
		 "No common audio or video codecs"},
	};
	// Each row gets a user agent of its own through SetUp() and TearDown(), in addition to the
	// pair that gtest runs around the test body. Without this, events and calls of one row would
	// count in the next.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		start();
		PeerReq inv;
		inv.body = c.sdp;
		send(inv);
		PeerMsg m;
		ASSERT_TRUE(recv_status(m, 488));
		EXPECT_EQ(m.reason, "Not Acceptable Here");
		ASSERT_TRUE(wait_event(BEVENT_CALL_CLOSED));
		EXPECT_EQ(events_of(BEVENT_CALL_CLOSED)[0].text, c.closed);
		EXPECT_TRUE(quiet(100)); // no second final response
		EXPECT_TRUE(list_isempty(ua_calls(ua)));
		TearDown();
	}
}

TEST_F(Sig, RtpStatisticsGoWithTheBye)
{
	for (bool stats : {false, true}) {
		SCOPED_TRACE(stats ? "rtp_stats yes" : "rtp_stats no");
		SetUp();
		start(stats ? "rtp_stats yes\n" : "");
		PeerReq inv;
		establish(inv);
		ua_hangup(ua, only_call(), 0, nullptr);
		PeerMsg bye;
		// The 180 and the 200 were read by establish(), so the next message from the user agent
		// has to be the BYE.
		ASSERT_TRUE(recv(bye));
		EXPECT_EQ(bye.method, "BYE");
		// The leading line break ties the match to the start of a header line. The comparison with
		// stats checks both directions: present when switched on, absent when off.
		EXPECT_EQ(bye.has("\r\nX-RTP-Stat: "), stats) << bye.text;
		TearDown();
	}
}

TEST_F(Sig, AnswerWaitsForPrack)
{
	start("", ";100rel=yes");
	PeerReq inv;
	// A reliable 180 may be sent only to a caller that announces 100rel; the account parameter
	// above enables it on our side.
	inv.extra = "Supported: 100rel\r\n";
	send(inv);
	PeerMsg m;
	ASSERT_TRUE(recv_status(m, 180));
	ASSERT_TRUE(m.has("Require: 100rel")) << m.text;
	const std::string rseq = m.header("RSeq");
	ASSERT_FALSE(rseq.empty());
	to_tag = tag_of(m.header("To"));

	struct call *call = only_call();
	// While the reliable 180 is still unacknowledged, a direct answer is turned away with EAGAIN
	// and has to be tried again or queued.
	EXPECT_EQ(call_answer(call, 200, VIDMODE_OFF), EAGAIN);
	if (!hooks::hooks_linked())
		return;		     // the production filter takes no PRACK
	call_start_answtmr(call, 0); // queued until the PRACK
	loop.run_for(50);
	PeerMsg none;
	EXPECT_FALSE(recv_status(none, 200, 100));

	PeerReq prack = inv;
	prack.method = "PRACK";
	prack.to_tag = to_tag;
	prack.cseq = 2;
	prack.branch = "z9hG4bK-prack";
	// RAck names the provisional being acknowledged: its RSeq, then the CSeq number and method of
	// the INVITE. An RSeq of 7 would give "RAck: 7 1 INVITE". The assignment also replaces the
	// Supported header copied from the INVITE.
	prack.extra = "RAck: " + rseq + " 1 INVITE\r\n";
	prack.body.clear();
	send(prack);

	// the PRACK's 200 and then the queued answer
	bool answered = false;
	// Both the PRACK and the INVITE are answered with a 200, so the status alone does not tell
	// them apart; the CSeq does. Up to four messages are read, which leaves room for others, such
	// as a repeated 180, before the answer.
	for (int i = 0; i < 4 && !answered; i++) {
		ASSERT_TRUE(recv(m));
		answered = m.scode == 200 && m.header("CSeq") == "1 INVITE";
	}
	EXPECT_TRUE(answered);
	EXPECT_EQ(m.reason, "Answering");
}

TEST_F(Sig, Ipv6MediaOnAnIpv4OnlyNetwork)
{
	start();
	PeerReq inv;
	inv.body = audio_sdp("sendrecv", "::1");
	send(inv);
	PeerMsg m;
	ASSERT_TRUE(recv_status(m, 488));
	EXPECT_EQ(m.reason, "Not Acceptable Here");
	EXPECT_TRUE(quiet(100)); // no 500 after it
	EXPECT_TRUE(list_isempty(ua_calls(ua)));
	// The offer is refused before the call is announced, so the user never sees an incoming call.
	EXPECT_TRUE(events_of(BEVENT_CALL_INCOMING).empty());
}

TEST_F(Sig, HangupOfAnUnansweredCall)
{
	const struct {
		const char *name;
		uint16_t scode;
		const char *reason;
		// A status of 0 asks for the default: 486 with "Busy Here" goes on the wire whether the
		// reason is null or empty.
		uint16_t want;
		std::string want_reason;
	} cases[] = {
		{"status 0", 0, nullptr, 486, "Busy Here"},
		{"empty reason", 0, "", 486, "Busy Here"},
		{"explicit", 603, "Decline", 603, "Decline"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The skip comes before SetUp(), so a row left out needs no TearDown().
		if (c.want == 603 && !hooks::hooks_linked())
			continue; // refused by the allow-list (test below)
		SetUp();
		start();
		PeerReq inv;
		ring(inv);
		struct call *call = only_call();
		ASSERT_NE(call, nullptr);
		EXPECT_TRUE(call_product_busy_rejectable_v1(call));
		ua_hangup(ua, call, c.scode, c.reason);
		PeerMsg m;
		ASSERT_TRUE(recv_status(m, c.want));
		EXPECT_EQ(m.reason, c.want_reason);
		const auto closed = events_of(BEVENT_CALL_CLOSED);
		ASSERT_EQ(closed.size(), 1u);
		// The event text follows the caller's reason, not the one on the wire. A null reason
		// becomes "Rejected by user", while an empty one stays empty although the peer reads "Busy
		// Here".
		EXPECT_EQ(closed[0].text,
			  c.reason ? c.reason : "Rejected by user");
		TearDown();
	}
}

TEST_F(Sig, ProductionAllowListKeeps603OffTheWire)
{
	start();
	PeerReq inv;
	ring(inv);
	// Takes back the open filter from SetUp(), so the 603 meets the production allow-list.
	hooks::admit_all(false);
	ua_hangup(ua, only_call(), 603, "Decline");
	// Without the hooks the peer must hear nothing at all; with them only the absence of a 603 is
	// required.
	if (!hooks::hooks_linked()) {
		EXPECT_TRUE(quiet(150));
	}
	else {
		PeerMsg m;
		EXPECT_FALSE(recv_status(m, 603, 150));
	}
}

// An incoming call left ringing past the configured local timeout is
// closed with "Local timeout".
TEST_F(Sig, LocalTimeoutClosesAnUnansweredCall)
{
	start("call_local_timeout\t1\n");
	PeerReq inv;
	ring(inv);
	// The default wait of wait_event() has to outlast the timeout configured above.
	ASSERT_TRUE(wait_event(BEVENT_CALL_CLOSED));
	const auto closed = events_of(BEVENT_CALL_CLOSED);
	ASSERT_EQ(closed.size(), 1u);
	EXPECT_EQ(closed[0].text, "Local timeout");
	EXPECT_TRUE(events_of(BEVENT_CALL_ESTABLISHED).empty());
}

TEST_F(Sig, AnsweredButNotAckedIsNotBusyRejectable)
{
	start();
	PeerReq inv;
	ring(inv);
	ASSERT_EQ(ua_answer(ua, nullptr, VIDMODE_OFF), 0);
	struct call *call = only_call();
	// The state stays INCOMING until the ACK, just as for a call still ringing. Busy-rejectable
	// therefore cannot be read from the state alone: the 200 is already out and a 486 can no
	// longer follow it.
	EXPECT_EQ(call_state(call), CALL_STATE_INCOMING);
	EXPECT_FALSE(call_product_busy_rejectable_v1(call));
}

TEST_F(Sig, PeerHoldAndResume)
{
	start();
	PeerReq inv;
	establish(inv);

	// The peer only sends from now on, so our answer has to mirror that as recvonly, and the
	// change of direction raises one HOLD.
	PeerMsg m = reinvite(inv, "sendonly", 2);
	EXPECT_TRUE(m.has("a=recvonly")) << m.text;
	EXPECT_EQ(events_of(BEVENT_CALL_HOLD).size(), 1u);

	// Hold events mark a change, not each offer: a repeated sendonly leaves the count at one and
	// must not look like a resume either.
	reinvite(inv, "sendonly", 3); // the same offer again
	EXPECT_EQ(events_of(BEVENT_CALL_HOLD).size(), 1u);
	EXPECT_TRUE(events_of(BEVENT_CALL_RESUME).empty());

	m = reinvite(inv, "sendrecv", 4);
	EXPECT_TRUE(m.has("a=sendrecv")) << m.text;
	EXPECT_EQ(events_of(BEVENT_CALL_HOLD).size(), 1u);
	ASSERT_EQ(events_of(BEVENT_CALL_RESUME).size(), 1u);
	EXPECT_EQ(events_of(BEVENT_CALL_HOLD)[0].text, "");
	EXPECT_EQ(events_of(BEVENT_CALL_RESUME)[0].text, "");

	// inactive holds too
	reinvite(inv, "inactive", 5);
	// The call was resumed at CSeq 4, so this is a new change and takes the count from one to two.
	EXPECT_EQ(events_of(BEVENT_CALL_HOLD).size(), 2u);
}

TEST_F(Sig, InfoDtmf)
{
	start();
	PeerReq inv;
	establish(inv);
	if (!hooks::hooks_linked()) {
		// the production filter takes no INFO: nothing reaches the
		// call, which goes on
		PeerReq info = inv;
		info.method = "INFO";
		info.to_tag = to_tag;
		info.cseq = 2;
		info.branch = "z9hG4bK-info";
		info.ctype = "application/dtmf-relay";
		info.body = "Signal=5\r\nDuration=100\r\n";
		send(info);
		EXPECT_TRUE(quiet(150));
		EXPECT_TRUE(events_of(BEVENT_CALL_DTMF_START).empty());
		EXPECT_EQ(call_state(only_call()), CALL_STATE_ESTABLISHED);
		return;
	}

	// The rows fix how the body is read: blanks after "=" are skipped and letters are raised, so
	// "Signal= b" yields "B". A missing Signal or Duration, or an unknown key, gets 400. Another
	// content type gets 488, but only if it has a body; an empty one is accepted with 200.
	const struct {
		std::string ctype, body;
		uint16_t scode;
		const char *key; // DTMF_START text, or nullptr
	} cases[] = {
		{"application/dtmf-relay", "Signal=5\r\nDuration=100\r\n", 200,
		 "5"},
		{"application/dtmf-relay", "Signal= b\r\nDuration= 250\r\n",
		 200, "B"},
		{"application/dtmf-relay", "Signal=*\r\nDuration=80\r\n", 200,
		 "*"},
		{"application/dtmf-relay", "Signal=x\r\nDuration=100\r\n", 400,
		 nullptr},
		{"application/dtmf-relay", "Signal=5\r\n", 400, nullptr},
		{"application/dtmf-relay", "Duration=100\r\n", 400, nullptr},
		{"text/plain", "hello", 488, nullptr},
		{"text/plain", "", 200, nullptr},
	};
	// All rows share one call, so the CSeq must keep rising: the first row sends 11, the eighth
	// 18. The branch is derived from it and differs per row too.
	uint32_t cseq = 10;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.body);
		// The events of the previous row would otherwise be counted in this one.
		events.clear();
		PeerReq info = inv;
		info.method = "INFO";
		info.to_tag = to_tag;
		info.cseq = ++cseq;
		info.branch = "z9hG4bK-info" + std::to_string(cseq);
		info.ctype = c.ctype;
		info.body = c.body;
		send(info);
		PeerMsg m;
		ASSERT_TRUE(recv_status(m, c.scode));
		if (c.scode == 400) {
			EXPECT_EQ(m.reason, "Bad Request");
		}
		if (c.key) {
			// Waiting for the end of the digit first ensures that its start has been recorded and
			// that the digit does not reach into the next row.
			ASSERT_TRUE(wait_event(BEVENT_CALL_DTMF_END));
			ASSERT_EQ(events_of(BEVENT_CALL_DTMF_START).size(), 1u);
			EXPECT_EQ(events_of(BEVENT_CALL_DTMF_START)[0].text,
				  c.key);
		}
		else {
			// No event is expected, so there is nothing to wait for; the short run gives a stray
			// one the chance to show up.
			loop.run_for(20);
			EXPECT_TRUE(events_of(BEVENT_CALL_DTMF_START).empty());
		}
	}
}

TEST_F(Sig, AudioGate)
{
	if (!hooks::hooks_linked()) {
		// no gate linked: audio runs
		start();
		PeerReq inv;
		establish(inv);
		EXPECT_TRUE(audio_started(call_audio(only_call())));
		return;
	}
	for (bool allowed : {true, false}) {
		SCOPED_TRACE(allowed ? "allowed" : "refused");
		SetUp();
		// Has to be set before the call exists, since the gate is consulted while the call is
		// being set up.
		hooks::state().audio_allowed = allowed;
		start();
		PeerReq inv;
		establish(inv);
		// Proves that the gate was really asked; otherwise silent audio in the refused row could
		// have another cause. A refusal stops only the audio, as the call is established either
		// way.
		EXPECT_GT(hooks::state().audio_allowed_calls, 0);
		EXPECT_EQ(audio_started(call_audio(only_call())), allowed);
		TearDown();
	}
}

// Outgoing calls: the peer answers the INVITE as each case scripts.
class SigOut : public Sig {
      protected:
	// The INVITE last read by dial(). respond() answers it by default, and the NOTIFY test takes
	// the dialog's Call-ID and our tag from it.
	PeerMsg invite;
	// The tag of the scripted callee: respond() adds it to To, and requests sent by the callee
	// carry it as their From tag.
	std::string peer_tag = "callee1";

	// Starts a call to the scripted peer and reads the INVITE without answering it; the test goes
	// on with respond().
	struct call *dial()
	{
		struct call *call = nullptr;
		const std::string target = "sip:alice@127.0.0.1:" +
					   std::to_string(peer.port());
		EXPECT_EQ(ua_connect(ua, &call, nullptr, target.c_str(),
				     VIDMODE_OFF),
			  0);
		EXPECT_TRUE(recv(invite));
		EXPECT_EQ(invite.method, "INVITE");
		return call;
	}

	// Builds a response to req, or to the stored INVITE when req is null. Via, From, Call-ID and
	// CSeq are echoed because the user agent matches a response to its request by them. The text
	// in extra goes in unchanged, so each header in it must end with its own line break.
	void respond(uint16_t scode, const std::string &reason,
		     const std::string &extra = "",
		     const std::string &body = "", const PeerMsg *req = nullptr)
	{
		const PeerMsg &r = req ? *req : invite;
		std::string t = "SIP/2.0 " + std::to_string(scode) + " " +
				reason + "\r\n";
		t += "Via: " + r.header("Via") + "\r\n";
		t += "From: " + r.header("From") + "\r\n";
		std::string to = r.header("To");
		// A 100 creates no dialog and gets no tag. A request inside the dialog, such as the
		// re-INVITE or REFER, already has one in To, and a second must not be added. A 180 to the
		// first INVITE gets ";tag=callee1".
		if (scode > 100 && to.find(";tag=") == std::string::npos)
			to += ";tag=" + peer_tag;
		t += "To: " + to + "\r\n";
		t += "Call-ID: " + r.header("Call-ID") + "\r\n";
		t += "CSeq: " + r.header("CSeq") + "\r\n";
		t += "Contact: <sip:alice@127.0.0.1:" +
		     std::to_string(peer.port()) + ">\r\n";
		t += extra;
		if (!body.empty())
			t += "Content-Type: application/sdp\r\n";
		t += "Content-Length: " + std::to_string(body.size()) +
		     "\r\n\r\n" + body;
		send(t);
	}
};

TEST_F(SigOut, ProvisionalsThenAnswer)
{
	start();
	struct call *call = dial();
	ASSERT_NE(call, nullptr);
	EXPECT_FALSE(invite.has("Allow:")); // the interposer drops them

	respond(100, "Trying");
	loop.run_for(30);
	// A 100 only says that the next hop has the INVITE, so it must not be shown as ringing.
	EXPECT_TRUE(events_of(BEVENT_CALL_RINGING).empty());

	respond(180, "Ringing");
	ASSERT_TRUE(wait_event(BEVENT_CALL_RINGING));
	EXPECT_EQ(call_state(call), CALL_STATE_RINGING);

	respond(183, "Session Progress", "", audio_sdp());
	ASSERT_TRUE(wait_event(BEVENT_CALL_PROGRESS));
	EXPECT_EQ(call_state(call), CALL_STATE_EARLY);

	respond(200, "OK", "", audio_sdp());
	ASSERT_TRUE(wait_event(BEVENT_CALL_ESTABLISHED));
	PeerMsg ack;
	ASSERT_TRUE(recv(ack)) << testing::PrintToString(event_names());
	EXPECT_EQ(ack.method, "ACK");

	// CALL_REMOTE_SDP appears twice because both the 183 and the 200 carry SDP.
	const std::vector<std::string> want = {
		"CREATE",	 "CALL_OUTGOING",   "CALL_LOCAL_SDP",
		"CALL_RINGING",	 "CALL_PROGRESS",   "CALL_REMOTE_SDP",
		"CALL_ANSWERED", "CALL_REMOTE_SDP", "CALL_ESTABLISHED",
	};
	EXPECT_EQ(event_names(), want);
	if (hooks::hooks_linked()) {
		// after each answer the session hands over: the early one
		// of the 183 and the 2xx
		const std::vector<uint16_t> scodes = {183, 200};
		EXPECT_EQ(hooks::state().answer_scodes, scodes);
	}

	// our hold: a re-INVITE with a=sendonly
	ASSERT_EQ(call_hold(call, true), 0);
	PeerMsg re;
	ASSERT_TRUE(recv(re));
	EXPECT_EQ(re.method, "INVITE");
	EXPECT_TRUE(re.has("a=sendonly")) << re.text;
	// Answers the re-INVITE rather than the stored INVITE, whose CSeq and Via belong to a finished
	// transaction.
	respond(200, "OK", "", audio_sdp("recvonly"), &re);
	PeerMsg reack;
	ASSERT_TRUE(recv(reack));
	EXPECT_EQ(reack.method, "ACK");
	EXPECT_TRUE(call_is_onhold(call));
	// the re-offer after establishment does not take the hold back
	EXPECT_TRUE(quiet(450));
	if (hooks::hooks_linked()) {
		// Three answers were handed over: the 183, the 200 and the 200 to the hold. A further
		// re-INVITE would have broken the silence above.
		EXPECT_EQ(hooks::state().answer_calls, 3);
	}

	ua_hangup(ua, call, 0, nullptr);
	PeerMsg bye;
	ASSERT_TRUE(recv(bye));
	EXPECT_EQ(bye.method, "BYE");
}

// Every provisional but 100 reaches the user: only 180 and 183 name a
// state, the others leave the call as it was; one with an SDP answer is
// early media, one without is ringing.
TEST_F(SigOut, OtherProvisionalsRingOrBringEarlyMedia)
{
	// Status 182 is listed with and without SDP to show that the body, not the number, decides
	// between ringing and early media.
	const struct {
		uint16_t scode;
		std::string reason;
		bool sdp;
		enum bevent_ev ev, not_ev;
	} rows[] = {
		{181, "Call Is Being Forwarded", false, BEVENT_CALL_RINGING,
		 BEVENT_CALL_PROGRESS},
		{182, "Queued", false, BEVENT_CALL_RINGING,
		 BEVENT_CALL_PROGRESS},
		{199, "Early Dialog Terminated", false, BEVENT_CALL_RINGING,
		 BEVENT_CALL_PROGRESS},
		{182, "Queued", true, BEVENT_CALL_PROGRESS,
		 BEVENT_CALL_RINGING},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(std::to_string(r.scode) + (r.sdp ? " with" : "") +
			     " sdp");
		SetUp();
		start();
		struct call *call = dial();
		ASSERT_NE(call, nullptr);
		respond(r.scode, r.reason, "", r.sdp ? audio_sdp() : "");
		ASSERT_TRUE(wait_event(r.ev, 2000))
			<< testing::PrintToString(event_names());
		EXPECT_TRUE(events_of(r.not_ev).empty());
		EXPECT_EQ(events_of(BEVENT_CALL_REMOTE_SDP).size(),
			  r.sdp ? 1u : 0u);
		// The event is raised, yet the state remains what it was after dialling.
		EXPECT_EQ(call_state(call), CALL_STATE_OUTGOING);
		TearDown();
	}
}

// The NOTIFYs about our own REFER: only a SIP/2.0 status line counts; a 2xx
// ends the call as transferred and a failure reports it.
TEST_F(SigOut, ReferNotifyBody)
{
	const struct {
		std::string body;
		// BEVENT_EXIT is never compared as an event of its own; it matches neither event checked
		// below, so both counts must then be zero. The rows with it are a provisional status, two
		// wrong versions and a status line without a reason phrase.
		enum bevent_ev ev; // raised for the body, BEVENT_EXIT: none
	} rows[] = {
		{"SIP/2.0 200 OK\r\n", BEVENT_CALL_CLOSED},
		{"SIP/2.0 486 Busy Here\r\n", BEVENT_CALL_TRANSFER_FAILED},
		{"SIP/2.0 100 Trying\r\n", BEVENT_EXIT},
		{"SIP/3.0 200 OK\r\n", BEVENT_EXIT},
		{"SIP/2.1 486 Busy Here\r\n", BEVENT_EXIT},
		{"SIP/2.0 200\r\n", BEVENT_EXIT},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.body);
		SetUp();
		start();
		// The NOTIFY needs an event socket to receive it, and that attaches to the SIP stack, so
		// it follows start().
		ASSERT_EQ(sipevent_listen(&zt::test::call_event_sock, uag_sip(),
					  4, 4, nullptr, nullptr),
			  0);
		struct call *call = dial();
		ASSERT_NE(call, nullptr);
		respond(200, "OK", "", audio_sdp());
		ASSERT_TRUE(wait_event(BEVENT_CALL_ESTABLISHED));
		PeerMsg ack;
		ASSERT_TRUE(recv(ack));

		ASSERT_EQ(call_transfer(call, "sip:carol@127.0.0.1"), 0);
		PeerMsg refer;
		ASSERT_TRUE(recv(refer));
		ASSERT_EQ(refer.method, "REFER");
		respond(202, "Accepted", "", "", &refer);

		PeerReq notify;
		notify.method = "NOTIFY";
		// The NOTIFY travels from callee to caller inside the call's dialog, so the tags swap
		// sides: the callee's goes into From, and ours, taken from the From of the INVITE, into
		// To.
		notify.callid = invite.header("Call-ID");
		notify.from_tag = peer_tag;
		notify.to_tag = tag_of(invite.header("From"));
		notify.branch = "z9hG4bK-notify";
		notify.extra = "Event: refer\r\n"
			       "Subscription-State: active;expires=60\r\n";
		notify.ctype = "message/sipfrag";
		notify.body = r.body;
		send(notify);
		PeerMsg ok;
		// The NOTIFY itself is accepted with 200 in each row, even where its body is ignored.
		ASSERT_TRUE(recv_status(ok, 200));
		loop.run_for(30);
		for (const auto ev :
		     {BEVENT_CALL_CLOSED, BEVENT_CALL_TRANSFER_FAILED})
			EXPECT_EQ(events_of(ev).size(), ev == r.ev ? 1u : 0u)
				<< bevent_str(ev);
		if (r.ev == BEVENT_CALL_CLOSED) {
			// The spelling has to match the event text letter by letter.
			EXPECT_EQ(events_of(r.ev)[0].text, "Call transfered");
		}
		TearDown();
	}
}

TEST_F(SigOut, UndecodableAnswerSkipsTheAnswerHook)
{
	start();
	struct call *call = dial();
	ASSERT_NE(call, nullptr);
	respond(200, "OK", "", "this is not sdp");
	// The test names no event to wait for, so it runs for a fixed time before checking that the
	// hook was not called.
	loop.run_for(100);
	EXPECT_EQ(hooks::state().answer_calls, 0);
}

// A final failure closes the call with "<status> <reason>"; a redirect
// is reported as such.
TEST_F(SigOut, BusyAndRedirect)
{
	const struct {
		uint16_t scode;
		std::string reason, extra;
		enum bevent_ev ev;
		// Compared as a prefix, because the redirect text goes on with the peer's port, which is
		// known only at run time. Closed calls are compared in full as well.
		std::string text;
	} cases[] = {
		{486, "Busy Here", "", BEVENT_CALL_CLOSED, "486 Busy Here"},
		{302, "Moved Temporarily", "", BEVENT_CALL_REDIRECT,
		 "302,sip:alice@127.0.0.1:"},
		{404, "Not Found", "", BEVENT_CALL_CLOSED, "404 Not Found"},
		// The Reason header's value follows the status after a comma.
		{503, "Service Unavailable",
		 "Reason: SIP;cause=503;text=\"Overloaded\"\r\n",
		 BEVENT_CALL_CLOSED,
		 "503 Service Unavailable,SIP;cause=503;text=\"Overloaded\""},
		{603, "Declined", "", BEVENT_CALL_CLOSED, "603 Declined"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.scode);
		SetUp();
		start();
		struct call *call = dial();
		ASSERT_NE(call, nullptr);
		respond(c.scode, c.reason, c.extra);
		ASSERT_TRUE(wait_event(c.ev));
		EXPECT_EQ(events_of(c.ev)[0].text.rfind(c.text, 0), 0u)
			<< events_of(c.ev)[0].text;
		// The status stays on the call for the end-reason mapping.
		if (c.ev == BEVENT_CALL_CLOSED) {
			EXPECT_EQ(events_of(c.ev)[0].text, c.text);
			EXPECT_EQ(events_of(c.ev)[0].scode, c.scode);
		}
		TearDown();
	}
}

} // namespace

namespace {

using zt::test::audio_sdp;
using zt::test::PeerMsg;
using zt::test::PeerReq;

// Auto-answer hints of an incoming INVITE: stored, never acted on; an
// Answer-Mode "Auto" the account does not allow ends the call at once.
TEST_F(Sig, AutoAnswerHints)
{
	const struct {
		const char *name;
		std::string acc, hdr;
		// The expected delay, with -1 for no hint. The seconds of answer-after are scaled by 1000,
		// so 3 becomes 3000, while the delay of Alert-Info is kept as given, so 5 stays 5. A hint
		// without a delay gives 0.
		int32_t adelay;
		// Stays empty when Call-Info wins, even though an Alert-Info with a URI is present.
		std::string aluri;
		bool refused;
	} cases[] = {
		{"none", "", "", -1, "", false},
		{"Call-Info answer-after", "",
		 "Call-Info: <sip:x@y>;answer-after=3\r\n", 3000, "", false},
		{"Alert-Info autoanswer with delay", "",
		 "Alert-Info: <http://a/b>;info=alert-autoanswer;delay=5\r\n",
		 5, "http://a/b", false},
		{"Alert-Info autoanswer without delay", "",
		 "Alert-Info: <http://a/c>;info=alert-autoanswer\r\n", 0,
		 "http://a/c", false},
		{"Call-Info wins over Alert-Info", "",
		 "Call-Info: <sip:x@y>;answer-after=1\r\n"
		 "Alert-Info: <http://a/b>;info=alert-autoanswer;delay=5\r\n",
		 1000, "", false},
		{"Answer-Mode Auto require", "",
		 "Answer-Mode: Auto;require\r\n", 0, "", false},
		{"Answer-Mode Auto allowed", ";sip_autoanswer=yes",
		 "Answer-Mode: Auto\r\n", 0, "", false},
		{"Priv-Answer-Mode Auto require", "",
		 "Priv-Answer-Mode: Auto;require\r\n", 0, "", false},
		{"Answer-Mode Auto not allowed", "", "Answer-Mode: Auto\r\n",
		 -1, "", true},
		{"Answer-Mode Manual", "", "Answer-Mode: Manual\r\n", -1, "",
		 false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		SetUp();
		start("", c.acc);
		PeerReq inv;
		inv.extra = c.hdr;
		send(inv);
		PeerMsg m;
		if (c.refused) {
			ASSERT_TRUE(recv_status(m, 486));
			EXPECT_EQ(m.reason, "Busy Here");
			EXPECT_TRUE(quiet(100)); // no 500 after it
			EXPECT_TRUE(list_isempty(ua_calls(ua)));
		}
		else {
			ASSERT_TRUE(recv_status(m, 180));
			struct call *call = only_call();
			ASSERT_NE(call, nullptr);
			EXPECT_EQ(call_answer_delay(call), c.adelay);
			// A call without an alert URI returns null, which is mapped to an empty string for the
			// comparison.
			EXPECT_EQ(call_alerturi(call) ? call_alerturi(call)
						      : "",
				  c.aluri);
			// Leaves time for an answer that must not come: a call with a delay of 0 has to be
			// still unanswered afterwards.
			loop.run_for(50);
			EXPECT_EQ(call_state(call), CALL_STATE_INCOMING);
		}
		TearDown();
	}
}

} // namespace
