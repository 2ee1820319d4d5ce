// Replies and server transactions on loopback, against a scripted peer.
// Timers run on the virtual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <re.h>

extern "C" {
#include "sip/sip.h"
}

#include "re_loop.hpp"
#include "sip_test_stack.hpp"
#include "sip_test_util.hpp"

namespace {

using zt::test::Decoded;
using zt::test::SipTestStack;
using zt::test::str;

// One request as the peer writes it.
struct Req {
	std::string method = "INVITE";
	std::string ruri = "sip:bob@127.0.0.1";
	// Has to be set by the test; the fixture's via() or invite() gives one that points to the
	// peer.
	std::string via; // whole Via value
	std::string to_tag;
	std::string from_tag = "ft1";
	std::string callid = "call-1";
	uint32_t cseq = 1;
	// Set it to make the CSeq method disagree with the request line.
	std::string cseq_method; // empty: the method
	// Whole header lines, each with its own line end, placed just before Content-Length.
	std::string extra;

	// Writes the headers in a fixed order, which the copied headers in a reply can be compared
	// with. An empty to_tag leaves the parameter out, as in a request outside a dialog.
	std::string text() const
	{
		std::string t = method + " " + ruri + " SIP/2.0\r\n";
		t += "Via: " + via + "\r\n";
		t += "Max-Forwards: 70\r\n";
		t += "To: <sip:bob@127.0.0.1>" +
		     (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n";
		t += "From: \"Alice\" <sip:alice@127.0.0.1>;tag=" + from_tag +
		     "\r\n";
		t += "Call-ID: " + callid + "\r\n";
		t += "CSeq: " + std::to_string(cseq) + " " +
		     (cseq_method.empty() ? method : cseq_method) + "\r\n";
		t += "Contact: <sip:alice@127.0.0.1>\r\n";
		t += extra;
		t += "Content-Length: 0\r\n\r\n";
		return t;
	}
};

// Splits at each CRLF and keeps empty parts. Text that ends in CRLF gives a last empty element, so
// "a\r\n\r\n" becomes "a", "", "".
std::vector<std::string> lines_of(const std::string &s)
{
	std::vector<std::string> out;
	size_t pos = 0;
	for (;;) {
		size_t e = s.find("\r\n", pos);
		if (e == std::string::npos) {
			out.push_back(s.substr(pos));
			break;
		}
		out.push_back(s.substr(pos, e - pos));
		pos = e + 2;
	}
	return out;
}

// Formats a tag as the stack writes it in To: 16 hex digits with leading zeros, so 0x1a becomes
// 000000000000001a.
std::string hex_tag(uint64_t tag)
{
	char buf[32];
	(void)snprintf(buf, sizeof(buf), "%016llx",
		       static_cast<unsigned long long>(tag));
	return buf;
}

// The application side takes each request and answers nothing by itself; the test replies later
// with the stored message. What the stack sends is recorded in stack->sent, so a reply can be
// checked even if no socket listens at its destination.
class SipReplyTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
		// Set before the stack exists and undone after it is gone, so its timers see one clock
		// throughout.
		tmr_test_clock_enable(1000);
		stack = std::make_unique<SipTestStack>("zt-test/1.0");
		ASSERT_TRUE(stack->ok());
		ASSERT_EQ(sip_listen(&lsnr, stack->sip(), true, app_handler,
				     this),
			  0);
	}

	void TearDown() override
	{
		// The references taken in app_handler are dropped while the stack still exists.
		for (auto *m : reqs)
			mem_deref(m);
		reqs.clear();
		stack.reset();
		tmr_test_clock_disable();
	}

	// Keeps a reference, because the message would otherwise be gone when the stack is done with
	// it. Pointers from deliver() therefore stay good until TearDown. Returning true marks the
	// request as taken.
	static bool app_handler(const struct sip_msg *msg, void *arg)
	{
		auto *self = static_cast<SipReplyTest *>(arg);
		self->reqs.push_back(static_cast<struct sip_msg *>(
			mem_ref(const_cast<sip_msg *>(msg))));
		return true;
	}

	// Names the peer's real port, so a reply without rport also finds its way back.
	std::string via(const std::string &branch,
			const std::string &params = "") const
	{
		return "SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) +
		       ";branch=" + branch + params;
	}

	// The default branch suits a test with a single INVITE; a second independent one needs another
	// branch, or it would match the first one's transaction.
	Req invite(const std::string &branch = "z9hG4bKinv1") const
	{
		Req r;
		r.via = via(branch);
		return r;
	}

	// Sends a request that the application listener must see.
	const sip_msg *deliver(const std::string &text)
	{
		// The count is taken before sending, so an earlier request cannot pass for this one.
		// Returns null if nothing came, which callers check before use.
		const size_t n = reqs.size();
		EXPECT_TRUE(peer.send_to(stack->port(), text));
		EXPECT_TRUE(loop.run_until([&] { return reqs.size() > n; }));
		return reqs.size() > n ? reqs.back() : nullptr;
	}

	// Sends a datagram, then a probe that reaches the application; once
	// the probe is in, the datagram before it has been handled.
	// Returns whether the datagram itself reached the application.
	// The wait is for the probe by its Call-ID, not for any new request:
	// the loop stops between two datagrams whenever its watchdog tick
	// comes due, and a datagram that reached the application would pass
	// for the probe, which then arrives after the answer was taken.
	bool send_and_sync(const std::string &text)
	{
		// Static, so each probe has a branch and a Call-ID of its own across all tests in the
		// process.
		static int probe = 0;
		Req p;
		p.method = "OPTIONS";
		p.via = via("z9hG4bKprobe" + std::to_string(++probe));
		p.callid = "probe-" + std::to_string(probe);
		const size_t n = reqs.size();
		const auto probe_in = [&] {
			for (size_t i = n; i < reqs.size(); ++i)
				if (str(reqs[i]->callid) == p.callid)
					return true;
			return false;
		};
		EXPECT_TRUE(peer.send_to(stack->port(), text));
		EXPECT_TRUE(peer.send_to(stack->port(), p.text()));
		EXPECT_TRUE(loop.run_until(probe_in)) << "the probe never came";
		// The probe accounts for one new request. With n = 1, a total of 2 means the datagram was
		// absorbed and 3 that it came through.
		return reqs.size() > n + 1;
	}

	zt::test::ReLoop loop;
	zt::test::UdpPeer peer;
	std::unique_ptr<SipTestStack> stack;
	std::vector<struct sip_msg *> reqs;
	struct sip_lsnr *lsnr = nullptr;
};

TEST_F(SipReplyTest, RportIsAnsweredAndTheReplyGoesToTheSourcePort)
{
	Req r;
	// The sent-by address is deliberately not the peer's, and rport has no value: the stack has to
	// fill it from the packet's source.
	r.via = "SIP/2.0/UDP 10.9.9.9:5999;rport;branch=z9hG4bKr1";
	const sip_msg *msg = deliver(r.text());
	ASSERT_NE(msg, nullptr);

	ASSERT_EQ(sip_reply(stack->sip(), msg, 200, "OK"), 0);
	zt::test::UdpPeer::Datagram dg;
	ASSERT_TRUE(peer.recv(dg, 1000));
	Decoded d(dg.data);
	ASSERT_EQ(d.err, 0);
	EXPECT_EQ(d.msg->scode, 200);
	// The filled rport stands behind the branch and not where the empty one was, and received
	// follows because the sent-by address differs from the source.
	EXPECT_EQ(str(d.msg->via.val),
		  "SIP/2.0/UDP 10.9.9.9:5999;branch=z9hG4bKr1;rport=" +
			  std::to_string(peer.port()) + ";received=127.0.0.1");
	// The source port wins over the 5999 in sent-by.
	EXPECT_EQ(sa_port(&stack->sent.back().dst), peer.port());
}

// Without rport the reply goes to the source address but to the port in sent-by, or to 5060 if
// there is none. The received parameter is added when sent-by is not the source address, which
// includes a host name.
TEST_F(SipReplyTest, ReceivedAndDestinationWithoutRport)
{
	struct Case {
		const char *name;
		std::string via;
		std::string want_via;
		std::string want_dst; // "addr:port"
	};
	const std::string pp = std::to_string(peer.port());
	const std::vector<Case> cases = {
		{"sent-by is the source",
		 "SIP/2.0/UDP 127.0.0.1:" + pp + ";branch=z9hG4bKa",
		 "SIP/2.0/UDP 127.0.0.1:" + pp + ";branch=z9hG4bKa",
		 "127.0.0.1:" + pp},
		{"other sent-by", "SIP/2.0/UDP 10.9.9.9:5999;branch=z9hG4bKb",
		 "SIP/2.0/UDP 10.9.9.9:5999;branch=z9hG4bKb;received=127.0.0.1",
		 "127.0.0.1:5999"},
		{"sent-by without port", "SIP/2.0/UDP 10.9.9.9;branch=z9hG4bKc",
		 "SIP/2.0/UDP 10.9.9.9;branch=z9hG4bKc;received=127.0.0.1",
		 "127.0.0.1:5060"},
		{"host name", "SIP/2.0/UDP client.invalid;branch=z9hG4bKd",
		 "SIP/2.0/UDP client.invalid;branch=z9hG4bKd;received=127.0.0.1",
		 "127.0.0.1:5060"},
		{"maddr",
		 "SIP/2.0/UDP 10.9.9.9:" + pp +
			 ";maddr=127.0.0.1;branch=z9hG4bKe",
		 "SIP/2.0/UDP 10.9.9.9:" + pp +
			 ";maddr=127.0.0.1;branch=z9hG4bKe;received=127.0.0.1",
		 "127.0.0.1:" + pp},
	};
	int i = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Req r;
		r.via = c.via;
		// A Call-ID per case keeps the requests apart.
		r.callid = "recv-" + std::to_string(++i);
		const sip_msg *msg = deliver(r.text());
		ASSERT_NE(msg, nullptr);
		ASSERT_EQ(sip_reply(stack->sip(), msg, 404, "Not Found"), 0);
		// Read from the record and not from the peer, because some of these replies go to port
		// 5999 or 5060, where the peer does not listen.
		Decoded d(stack->sent.back().data);
		ASSERT_EQ(d.err, 0);
		EXPECT_EQ(str(d.msg->via.val), c.want_via);
		char dst[64];
		re_snprintf(dst, sizeof(dst), "%J", &stack->sent.back().dst);
		EXPECT_EQ(std::string(dst), c.want_dst);
	}
}

// A 100 gets no tag, higher codes get the stack's own tag, and a tag that the request already
// carries is kept as it is.
TEST_F(SipReplyTest, ToTagIsAddedAbove100WhenTheRequestHasNone)
{
	struct Case {
		uint16_t scode;
		const char *to_tag;
		const char *want_to; // %s: the message's tag
	};
	const std::vector<Case> cases = {
		{100, "", "<sip:bob@127.0.0.1>"},
		{180, "", "<sip:bob@127.0.0.1>;tag=%s"},
		{486, "", "<sip:bob@127.0.0.1>;tag=%s"},
		{200, "peer", "<sip:bob@127.0.0.1>;tag=peer"},
	};
	int i = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.scode);
		Req r = invite("z9hG4bKtag" + std::to_string(++i));
		r.callid = "tag-" + std::to_string(i);
		r.to_tag = c.to_tag;
		const sip_msg *msg = deliver(r.text());
		ASSERT_NE(msg, nullptr);
		ASSERT_EQ(sip_reply(stack->sip(), msg, c.scode, "X"), 0);
		Decoded d(stack->sent.back().data);
		ASSERT_EQ(d.err, 0);
		// want_to serves as the format; the rows without %s leave the tag argument unused.
		char want[128];
		(void)snprintf(want, sizeof(want), c.want_to,
			       hex_tag(msg->tag).c_str());
		EXPECT_EQ(str(d.msg->to.val), want);
	}
}

TEST_F(SipReplyTest, OnlyTheMatchingHeadersAreCopied)
{
	Req r = invite();
	// Holds a second Via in its short form and two headers that must not come back, so both the
	// choice and the order of copied headers are tested.
	r.extra = "Record-Route: <sip:p1.example;lr>, <sip:p2.example;lr>\r\n"
		  "v: SIP/2.0/UDP 10.1.1.1;branch=z9hG4bK2nd\r\n"
		  "Subject: not copied\r\n"
		  "X-Secret: not copied\r\n";
	const sip_msg *msg = deliver(r.text());
	ASSERT_NE(msg, nullptr);

	struct mbuf *mb = nullptr;
	struct sip_strans *st = nullptr;
	ASSERT_EQ(sip_strans_alloc(&st, stack->sip(), msg, nullptr, nullptr),
		  0);
	// The flag before the status code asks for the Record-Route headers to be copied. The
	// Content-Length of 5 is the body "v=0" and its line end.
	ASSERT_EQ(
		sip_treplyf(
			&st, &mb, stack->sip(), msg, true, 200, "OK",
			"Contact: <sip:bob@127.0.0.1>\r\n"
			"Content-Type: application/sdp\r\nContent-Length: 5\r\n\r\nv=0\r\n"),
		0);
	EXPECT_EQ(st, nullptr); // a final response hands the transaction over
	ASSERT_NE(mb, nullptr);
	// Taken from the start of the buffer to its end, whatever the position is after sending.
	const std::string sent(reinterpret_cast<const char *>(mb->buf),
			       mb->end);
	// The buffer handed out belongs to the caller.
	mem_deref(mb);
	EXPECT_EQ(sent, stack->sent.back().data);

	const std::string tag = hex_tag(msg->tag);
	// The copied headers keep the request's order and spelling, including the short "v". Server
	// follows, then the caller's own lines. The last empty string comes from the line end that
	// closes the body.
	const std::vector<std::string> want = {
		"SIP/2.0 200 OK",
		"Via: " + via("z9hG4bKinv1"),
		"To: <sip:bob@127.0.0.1>;tag=" + tag,
		"From: \"Alice\" <sip:alice@127.0.0.1>;tag=ft1",
		"Call-ID: call-1",
		"CSeq: 1 INVITE",
		"Record-Route: <sip:p1.example;lr>, <sip:p2.example;lr>",
		"v: SIP/2.0/UDP 10.1.1.1;branch=z9hG4bK2nd",
		"Server: zt-test/1.0",
		"Contact: <sip:bob@127.0.0.1>",
		"Content-Type: application/sdp",
		"Content-Length: 5",
		"",
		"v=0",
		"",
	};
	EXPECT_EQ(lines_of(sent), want);

	// Without the Record-Route flag and without a body.
	Req o;
	o.method = "OPTIONS";
	o.via = via("z9hG4bKopt");
	o.callid = "opt-1";
	o.extra = "Record-Route: <sip:p1.example;lr>\r\n";
	const sip_msg *opt = deliver(o.text());
	ASSERT_NE(opt, nullptr);
	ASSERT_EQ(sip_reply(stack->sip(), opt, 200, "OK"), 0);
	const auto lines = lines_of(stack->sent.back().data);
	// rfind with position 0 matches at the start of the line only.
	for (const auto &l : lines)
		EXPECT_EQ(l.rfind("Record-Route", 0), std::string::npos) << l;
	// The text ends in two line ends, which give two empty elements, so the last header is the
	// third from the end.
	EXPECT_EQ(lines[lines.size() - 3], "Content-Length: 0");
}

TEST_F(SipReplyTest, AckIsNeverAnsweredAndMissingArgumentsAreRefused)
{
	Req a = invite("z9hG4bKack");
	a.method = "ACK";
	const sip_msg *ack = deliver(a.text());
	ASSERT_NE(ack, nullptr);
	const size_t n = stack->sent.size();
	// Returns success although nothing is sent, so a caller need not treat ACK as a special case.
	EXPECT_EQ(sip_reply(stack->sip(), ack, 200, "OK"), 0);
	EXPECT_EQ(stack->sent.size(), n);

	const sip_msg *msg = deliver(invite().text());
	ASSERT_NE(msg, nullptr);
	EXPECT_EQ(sip_reply(stack->sip(), msg, 200, nullptr), EINVAL);
	EXPECT_EQ(sip_reply(nullptr, msg, 200, "OK"), EINVAL);
	EXPECT_EQ(sip_reply(stack->sip(), nullptr, 200, "OK"), EINVAL);

	// Stays null through the failed calls, and is used below as a transaction pointer with nothing
	// behind it.
	struct sip_strans *st = nullptr;
	EXPECT_EQ(sip_strans_alloc(nullptr, stack->sip(), msg, nullptr,
				   nullptr),
		  EINVAL);
	EXPECT_EQ(sip_strans_alloc(&st, nullptr, msg, nullptr, nullptr),
		  EINVAL);
	EXPECT_EQ(sip_strans_alloc(&st, stack->sip(), nullptr, nullptr,
				   nullptr),
		  EINVAL);

	struct mbuf *mb = mbuf_alloc(8);
	struct sa dst = msg->src;
	// Without a transaction only a final response may be sent.
	EXPECT_EQ(sip_strans_reply(nullptr, stack->sip(), msg, &dst, 180, mb),
		  EINVAL);
	// A pointer to a null transaction counts the same as no pointer at all.
	EXPECT_EQ(sip_strans_reply(&st, stack->sip(), msg, &dst, 180, mb),
		  EINVAL);
	EXPECT_EQ(sip_strans_reply(nullptr, stack->sip(), msg, nullptr, 200,
				   mb),
		  EINVAL);
	EXPECT_EQ(sip_strans_reply(nullptr, stack->sip(), msg, &dst, 200,
				   nullptr),
		  EINVAL);
	EXPECT_EQ(sip_strans_reply(nullptr, nullptr, msg, &dst, 200, mb),
		  EINVAL);
	mem_deref(mb);
	// Compared with the count from before the ACK: none of the refused calls sent anything.
	EXPECT_EQ(stack->sent.size(), n);
}

TEST_F(SipReplyTest, SendErrorIsReturnedAndReleasesTheTransaction)
{
	// Kept so that the very same text can be sent again at the end.
	const std::string text = invite().text();
	const sip_msg *msg = deliver(text);
	ASSERT_NE(msg, nullptr);
	struct sip_strans *st = nullptr;
	ASSERT_EQ(sip_strans_alloc(&st, stack->sip(), msg, nullptr, nullptr),
		  0);

	stack->send_error = EACCES;
	// A 180 would normally leave the transaction with the caller. When its send fails the
	// transaction is released and the pointer cleared, so the caller must not use it again.
	EXPECT_EQ(sip_treply(&st, stack->sip(), msg, 180, "Ringing"), EACCES);
	EXPECT_EQ(st, nullptr);
	EXPECT_EQ(sip_reply(stack->sip(), msg, 500, "Oops"), EACCES);
	stack->send_error = 0;

	// The transaction is gone: the same request is new again.
	EXPECT_TRUE(send_and_sync(text));
}

// Follows one transaction by its timers: the 486 is stored and repeated until the ACK, then
// requests are absorbed in silence for 5000 ms, and after that the branch is free again.
TEST_F(SipReplyTest,
       RetransmittedInviteGetsTheStored486AndAckEndsTheTransaction)
{
	Req r = invite();
	const sip_msg *msg = deliver(r.text());
	ASSERT_NE(msg, nullptr);
	struct sip_strans *st = nullptr;
	ASSERT_EQ(sip_strans_alloc(&st, stack->sip(), msg, nullptr, nullptr),
		  0);
	ASSERT_EQ(sip_treply(&st, stack->sip(), msg, 486, "Busy Here"), 0);
	// The final response passes the transaction to the stack, which runs the retransmissions from
	// here.
	EXPECT_EQ(st, nullptr);
	ASSERT_EQ(stack->sent.size(), 1u);
	const std::string busy = stack->sent[0].data;

	// A retransmission is absorbed and answered with the stored response.
	EXPECT_FALSE(send_and_sync(r.text()));
	ASSERT_EQ(stack->sent.size(), 2u);
	EXPECT_EQ(stack->sent[1].data, busy);

	// Virtual time has stood still since the 486, so this is 500 ms after it.
	tmr_test_clock_advance(500); // first timer retransmission
	ASSERT_EQ(stack->sent.size(), 3u);
	EXPECT_EQ(stack->sent[2].data, busy);

	// The ACK of the 486 (same branch) is taken by the transaction.
	Decoded d(busy);
	ASSERT_EQ(d.err, 0);
	Req ack = r;
	ack.method = "ACK";
	// The tag comes from the 486 itself, as a real peer would take it.
	ack.to_tag = str(d.msg->to.tag);
	EXPECT_FALSE(send_and_sync(ack.text()));
	const size_t after_ack = stack->sent.size();

	// One millisecond short of the end, to check both sides of the limit.
	tmr_test_clock_advance(4999);
	EXPECT_EQ(stack->sent.size(), after_ack); // retransmissions stopped
	EXPECT_FALSE(send_and_sync(r.text())); // still absorbed, not answered
	EXPECT_EQ(stack->sent.size(), after_ack);

	tmr_test_clock_advance(1); // 5000 ms after the ACK the transaction ends
	// The repeated INVITE reaches the application, so the old transaction no longer matches it.
	EXPECT_TRUE(send_and_sync(r.text()));
}

TEST_F(SipReplyTest, FinalResponseRetransmissionsDoubleUpTo4000ms)
{
	const sip_msg *msg = deliver(invite().text());
	ASSERT_NE(msg, nullptr);
	// With no transaction passed in, the stack makes its own for the final response and still
	// repeats it.
	ASSERT_EQ(sip_treply(nullptr, stack->sip(), msg, 603, "Decline"), 0);
	ASSERT_EQ(stack->sent.size(), 1u);

	// Milliseconds after the response at which it goes out again; the
	// transaction ends at 32000.
	const std::vector<uint64_t> fire = {500,   1500,  3500,	 7500,	11500,
					    15500, 19500, 23500, 27500, 31500};
	uint64_t now = 0;
	size_t count = 1;
	for (uint64_t t : fire) {
		SCOPED_TRACE(t);
		// Stops one millisecond early to show nothing goes out too soon. For t = 1500 after 500
		// that is a step of 999, then 1.
		tmr_test_clock_advance(t - 1 - now);
		EXPECT_EQ(stack->sent.size(), count);
		tmr_test_clock_advance(1);
		now = t;
		EXPECT_EQ(stack->sent.size(), ++count);
	}
	tmr_test_clock_advance(32000 - now);
	// Goes well past the end: a timer left running would send again in this time.
	tmr_test_clock_advance(10000);
	EXPECT_EQ(stack->sent.size(), count);
}

TEST_F(SipReplyTest, NonInviteFinalResponseIsRepeatedUntilTheTimerEnds)
{
	Req o;
	o.method = "OPTIONS";
	o.via = via("z9hG4bKopt1");
	const sip_msg *msg = deliver(o.text());
	ASSERT_NE(msg, nullptr);
	struct sip_strans *st = nullptr;
	ASSERT_EQ(sip_strans_alloc(&st, stack->sip(), msg, nullptr, nullptr),
		  0);
	ASSERT_EQ(sip_treply(&st, stack->sip(), msg, 200, "OK"), 0);
	EXPECT_EQ(st, nullptr);

	// The peer's side repeats a request other than INVITE, so the stack waits for that and sends
	// nothing by the clock.
	tmr_test_clock_advance(10000);
	EXPECT_EQ(stack->sent.size(), 1u); // no timer retransmissions

	// The repeated request is absorbed and gets the stored 200, byte for byte.
	EXPECT_FALSE(send_and_sync(o.text()));
	EXPECT_EQ(stack->sent[1].data, stack->sent[0].data);

	// The 10000 above and these 22000 make the full 32000; then the same request is new to the
	// application.
	tmr_test_clock_advance(22000); // 32000 after the response
	EXPECT_TRUE(send_and_sync(o.text()));
}

// Sends the same INVITE in each state of one transaction: silence before any reply, the stored 180
// after ringing, silence again after the 200, and delivery as a new request once the time is up.
TEST_F(SipReplyTest, ProvisionalStateRepeatsAndAcceptedStateAbsorbs)
{
	Req r = invite();
	const sip_msg *msg = deliver(r.text());
	ASSERT_NE(msg, nullptr);
	struct sip_strans *st = nullptr;
	ASSERT_EQ(sip_strans_alloc(&st, stack->sip(), msg, nullptr, nullptr),
		  0);

	// Trying: absorbed without an answer.
	EXPECT_FALSE(send_and_sync(r.text()));
	EXPECT_EQ(stack->sent.size(), 0u);

	ASSERT_EQ(sip_treply(&st, stack->sip(), msg, 180, "Ringing"), 0);
	EXPECT_NE(st, nullptr); // still the caller's
	const std::string ringing = stack->sent.back().data;
	EXPECT_FALSE(send_and_sync(r.text()));
	// The count is 2 because the 180 went out once by the reply and once for the repeated INVITE.
	ASSERT_EQ(stack->sent.size(), 2u);
	EXPECT_EQ(stack->sent.back().data, ringing);

	ASSERT_EQ(sip_treply(&st, stack->sip(), msg, 200, "OK"), 0);
	EXPECT_EQ(st, nullptr);
	const size_t n = stack->sent.size();
	EXPECT_FALSE(
		send_and_sync(r.text())); // accepted: absorbed, not answered
	EXPECT_EQ(stack->sent.size(), n);

	// The ACK of a 2xx belongs to the dialog, even on the same branch.
	Req ack = r;
	ack.method = "ACK";
	// Any tag serves here, as the ACK is handed to the application and not matched to the
	// transaction.
	ack.to_tag = "x";
	EXPECT_TRUE(send_and_sync(ack.text()));

	tmr_test_clock_advance(32000);
	EXPECT_TRUE(send_and_sync(r.text()));
}

// Shared by the CANCEL tests, each of which sets it to 0 first.
int g_cancels = 0;
void count_cancel(void *arg)
{
	(void)arg;
	++g_cancels;
}

TEST_F(SipReplyTest, CancelWhileProceedingIsAnsweredAndReported)
{
	g_cancels = 0;
	Req r = invite();
	const sip_msg *msg = deliver(r.text());
	ASSERT_NE(msg, nullptr);
	struct sip_strans *st = nullptr;
	ASSERT_EQ(sip_strans_alloc(&st, stack->sip(), msg, count_cancel,
				   nullptr),
		  0);
	ASSERT_EQ(sip_treply(&st, stack->sip(), msg, 180, "Ringing"), 0);
	Decoded ringing(stack->sent.back().data);
	ASSERT_EQ(ringing.err, 0);
	// Null until a CANCEL arrives, so it can be used to ask whether one has.
	EXPECT_EQ(sip_strans_cancel_msg(st), nullptr);

	// A CANCEL matches by the INVITE's branch, and the copy keeps that along with the other
	// fields.
	Req c = r;
	c.method = "CANCEL";
	EXPECT_FALSE(send_and_sync(c.text()));
	// The handler ran although the application's listener did not see the CANCEL.
	EXPECT_EQ(g_cancels, 1);
	ASSERT_NE(sip_strans_cancel_msg(st), nullptr);
	EXPECT_EQ(str(sip_strans_cancel_msg(st)->met), "CANCEL");

	Decoded ok(stack->sent.back().data);
	ASSERT_EQ(ok.err, 0);
	EXPECT_EQ(ok.msg->scode, 200);
	EXPECT_EQ(str(ok.msg->reason), "OK");
	EXPECT_EQ(str(ok.msg->cseq.met), "CANCEL");
	// Same To tag as the transaction's own responses.
	EXPECT_EQ(str(ok.msg->to.tag), str(ringing.msg->to.tag));

	// The stack answers the CANCEL alone; ending the INVITE with 487 is left to the application,
	// which still holds the transaction.
	ASSERT_EQ(sip_treply(&st, stack->sip(), msg, 487, "Request Terminated"),
		  0);
}

// After the 200 the call can no longer be cancelled, so the CANCEL gets its own 200 and the
// application is not told.
TEST_F(SipReplyTest, CancelAfter200IsAnsweredWithoutCallingTheHandler)
{
	g_cancels = 0;
	Req r = invite();
	const sip_msg *msg = deliver(r.text());
	ASSERT_NE(msg, nullptr);
	struct sip_strans *st = nullptr;
	ASSERT_EQ(sip_strans_alloc(&st, stack->sip(), msg, count_cancel,
				   nullptr),
		  0);
	ASSERT_EQ(sip_treply(&st, stack->sip(), msg, 200, "OK"), 0);

	Req c = r;
	c.method = "CANCEL";
	// False means the transaction took the CANCEL although st has already been handed over.
	EXPECT_FALSE(send_and_sync(c.text()));
	EXPECT_EQ(g_cancels, 0);
	Decoded ok(stack->sent.back().data);
	ASSERT_EQ(ok.err, 0);
	EXPECT_EQ(ok.msg->scode, 200);
	EXPECT_EQ(str(ok.msg->cseq.met), "CANCEL");
}

// The branch matches nothing, so the stack does not answer by itself and the request goes to the
// listener.
TEST_F(SipReplyTest, CancelWithoutTransactionIsLeftToTheListeners)
{
	Req c = invite("z9hG4bKnone");
	c.method = "CANCEL";
	EXPECT_TRUE(send_and_sync(c.text()));
}

TEST_F(SipReplyTest, MergedRequestIsAnswered482)
{
	Req r = invite("z9hG4bKm1");
	const sip_msg *msg = deliver(r.text());
	ASSERT_NE(msg, nullptr);
	struct sip_strans *st = nullptr;
	// The transaction has to be alive here: the later copy is recognised by comparison with it.
	ASSERT_EQ(sip_strans_alloc(&st, stack->sip(), msg, nullptr, nullptr),
		  0);

	// Same request over another path: new branch, same keys.
	Req m = r;
	// The new branch keeps it from being taken for a retransmission, while all the other fields
	// are equal.
	m.via = via("z9hG4bKm2");
	EXPECT_FALSE(send_and_sync(m.text()));
	Decoded loop482(stack->sent.back().data);
	ASSERT_EQ(loop482.err, 0);
	EXPECT_EQ(loop482.msg->scode, 482);
	EXPECT_EQ(str(loop482.msg->reason), "Loop Detected");

	// Any key that differs makes it a request of its own.
	struct Variant {
		const char *name;
		// A plain function pointer is enough, as the lambdas capture nothing.
		void (*change)(Req &);
	};
	const std::vector<Variant> variants = {
		{"To tag", [](Req &q) { q.to_tag = "t"; }},
		{"CSeq number", [](Req &q) { q.cseq = 2; }},
		{"From tag", [](Req &q) { q.from_tag = "other"; }},
		{"Call-ID", [](Req &q) { q.callid = "call-2"; }},
		{"request URI", [](Req &q) { q.ruri = "sip:carol@127.0.0.1"; }},
	};
	int i = 0;
	for (const auto &v : variants) {
		SCOPED_TRACE(v.name);
		Req q = r;
		// Each variant has a fresh branch, so the one changed field alone decides whether it
		// counts as merged.
		q.via = via("z9hG4bKv" + std::to_string(++i));
		v.change(q);
		EXPECT_TRUE(send_and_sync(q.text()));
	}
	// Ends the transaction that was held open for the comparisons.
	ASSERT_EQ(sip_treply(&st, stack->sip(), msg, 486, "Busy Here"), 0);
}

TEST_F(SipReplyTest, DebugListsTheTransactions)
{
	const sip_msg *msg = deliver(invite("z9hG4bKdbg").text());
	ASSERT_NE(msg, nullptr);
	struct sip_strans *st = nullptr;
	ASSERT_EQ(sip_strans_alloc(&st, stack->sip(), msg, nullptr, nullptr),
		  0);
	ASSERT_EQ(sip_treply(&st, stack->sip(), msg, 180, "Ringing"), 0);
	char buf[512];
	re_snprintf(buf, sizeof(buf), "%H", sip_strans_debug, stack->sip());
	// 0s: while proceeding no timer runs for the transaction.
	EXPECT_EQ(std::string(buf),
		  "server transactions:\n"
		  "  INVITE     PROCEEDING  0s (z9hG4bKdbg)\n");
	ASSERT_EQ(sip_treply(&st, stack->sip(), msg, 486, "Busy Here"), 0);
	re_snprintf(buf, sizeof(buf), "%H", sip_strans_debug, stack->sip());
	// The 486 started the 32000 ms timer and the virtual clock has not moved, so the whole 32 s
	// remain. The transaction is listed although st no longer points to it.
	EXPECT_EQ(std::string(buf),
		  "server transactions:\n"
		  "  INVITE     COMPLETED  32s (z9hG4bKdbg)\n");
}

} // namespace
