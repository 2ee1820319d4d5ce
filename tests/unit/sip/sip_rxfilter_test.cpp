// The inbound request filter: crafted datagrams from a loopback peer and
// which listener saw them.  Built into the binary without hooks and into
// the one with them (ZT_WITH_HOOKS, see sip_stack_hooks.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <re.h>

extern "C" {
#include "sip/sip.h"
}

#include "re_loop.hpp"
#include "sip_msg_text.hpp"
#include "sip_test_stack.hpp"
#ifdef ZT_WITH_HOOKS
#include "sip_stack_hooks.hpp"
#endif

namespace {

using zt::test::replace;

#ifdef ZT_WITH_HOOKS
// Chooses at compile time which expectation of a Row the table test compares against, so one table
// serves both binaries.
constexpr bool kHooks = true;
#else
constexpr bool kHooks = false;
#endif

// Fixture with one stack and two listeners that write down the Call-ID of whatever reaches them.
// The Call-ID is the only link between a datagram and its sighting, so messages sent within one
// test need distinct ones.
class RxFilterTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
		// The clock is switched before the stack exists, so no stack timer starts on real time.
		tmr_test_clock_enable(1000);
#ifdef ZT_WITH_HOOKS
		// The hook records are shared by the whole binary; without this reset, calls from an
		// earlier test would spoil the exact counts below.
		zt::test::hooks::reset();
#endif
		stack = std::make_unique<zt::test::SipTestStack>();
		ASSERT_TRUE(stack->ok());
		// The flag selects requests (true) or responses (false). The callbacks are static, so the
		// fixture travels as their argument.
		ASSERT_EQ(sip_listen(&req_lsnr, stack->sip(), true, on_request,
				     this),
			  0);
		ASSERT_EQ(sip_listen(&resp_lsnr, stack->sip(), false,
				     on_response, this),
			  0);
	}

	void TearDown() override
	{
		// GoogleTest runs TearDown even after a failed assertion in SetUp, so these pointers may
		// still be null, which mem_deref accepts. The listeners go before the stack they are
		// registered on.
		mem_deref(req_lsnr);
		mem_deref(resp_lsnr);
		stack.reset();
		tmr_test_clock_disable();
	}

	static bool on_request(const struct sip_msg *msg, void *arg)
	{
		auto *self = static_cast<RxFilterTest *>(arg);
		// The Call-ID is a pointer and length into the message, not a terminated string, and is
		// copied because the message does not outlive its handling.
		const std::string id(msg->callid.p, msg->callid.l);
		self->requests.push_back(id);
		// False tells the stack that nobody took the request. The search is pinned to position 0,
		// so only a prefix counts: "unhandled-inv" gives false, "inv" gives true. The request has
		// already been recorded either way.
		return id.rfind("unhandled", 0) != 0;
	}

	static bool on_response(const struct sip_msg *msg, void *arg)
	{
		static_cast<RxFilterTest *>(arg)->responses.emplace_back(
			msg->callid.p, msg->callid.l);
		return true;
	}

	// Compares whole strings: "inv" is not found merely because "inv-uc" was seen.
	bool saw(const std::vector<std::string> &v, const std::string &id) const
	{
		return std::find(v.begin(), v.end(), id) != v.end();
	}

	// Sends the datagram, then an initial INVITE that every build admits;
	// once that one is in, the datagram before it has been handled.
	void send_and_sync(const std::string &text)
	{
		// A fresh number per call keeps an earlier probe, still in the list, from ending the wait
		// too soon. Both datagrams go from one socket to one socket, so the stack reads them in
		// sending order. A failed assertion leaves only this helper; the calling test carries on.
		const std::string probe = "probe-" + std::to_string(++probes);
		ASSERT_TRUE(peer.send_to(stack->port(), text));
		ASSERT_TRUE(peer.send_to(
			stack->port(),
			zt::test::invite_text("", probe, "z9hG4bK" + probe)));
		ASSERT_TRUE(
			loop.run_until([&] { return saw(requests, probe); }));
	}

	zt::test::ReLoop loop;
	zt::test::UdpPeer peer;
	std::unique_ptr<zt::test::SipTestStack> stack;
	struct sip_lsnr *req_lsnr = nullptr;
	struct sip_lsnr *resp_lsnr = nullptr;
	std::vector<std::string> requests;
	std::vector<std::string> responses;
	int probes = 0;
};

std::string claimed(const std::string &text)
{
	// Inserting in front of Content-Length keeps that header last, directly before the blank line.
	return replace(text, "Content-Length", "X-Claim: 1\r\nContent-Length");
}

std::string with_body(const std::string &text)
{
	// The search text includes the blank line, so Content-Length must be the last header. The new
	// length, 2, matches the body "hi".
	return replace(
		text, "Content-Length: 0\r\n\r\n",
		"Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi");
}

// One datagram and whether a listener should see it in each build. call_id must equal the Call-ID
// inside text, or the row would check for a message never sent.
struct Row {
	const char *rule;
	std::string call_id;
	std::string text;
	bool seen_without_hooks;
	bool seen_with_hooks;
};

// Pairs of plain and claimed rows separate the rules a claim can lift from those it cannot. A
// claimed BYE with a body is expected as false, true; a claimed request with no From tag stays
// false, false.
std::vector<Row> rows()
{
	using zt::test::invite_text;
	using zt::test::request_text;
	std::vector<Row> r;
	auto add = [&](const char *rule, const std::string &id,
		       std::string text, bool without, bool with) {
		r.push_back({rule, id, std::move(text), without, with});
	};

	add("initial INVITE with SDP", "inv", invite_text("", "inv"), true,
	    true);
	add("INVITE with APPLICATION/SDP", "inv-uc",
	    replace(invite_text("", "inv-uc"), "application/sdp",
		    "application/SDP"),
	    true, true);
	add("INVITE without a user in the Request-URI", "inv-nouser",
	    replace(invite_text("", "inv-nouser"), "INVITE sip:bob@",
		    "INVITE sip:"),
	    false, false);
	add("the same, claimed", "inv-nouser-c",
	    claimed(replace(invite_text("", "inv-nouser-c"), "INVITE sip:bob@",
			    "INVITE sip:")),
	    false, false);
	add("INVITE with two Contacts", "inv-2c",
	    replace(invite_text("", "inv-2c"), "Contact: <sip:alice@127.0.0.1>",
		    "Contact: <sip:alice@127.0.0.1>\r\nContact: <sip:a2@127.0.0.1>"),
	    false, false);
	// Unlike the missing user above, a second Contact is forgiven once the request is claimed,
	// though only in the hooked build.
	add("the same, claimed", "inv-2c-c",
	    claimed(replace(
		    invite_text("", "inv-2c-c"),
		    "Contact: <sip:alice@127.0.0.1>",
		    "Contact: <sip:alice@127.0.0.1>\r\nContact: <sip:a2@127.0.0.1>")),
	    false, true);
	add("re-INVITE no session owns", "reinv", invite_text("gone", "reinv"),
	    false, false);
	// Differs from the row before only in tag and Call-ID and carries no X-Claim, so its admission
	// rests on the session being known as live.
	add("re-INVITE of a live session", "reinv-live",
	    invite_text("live", "reinv-live"), false, true);
	add("re-INVITE no session owns, claimed", "reinv-c",
	    claimed(invite_text("gone", "reinv-c")), false, true);
	add("ACK", "ack", request_text("ACK", "tt", "ack"), true, true);
	add("ACK without a To tag", "ack-notag",
	    request_text("ACK", "", "ack-notag"), false, false);
	// "l" is SIP's compact name for Content-Length; the filter does not accept it in place of the
	// full name.
	add("ACK with a compact Content-Length only", "ack-l",
	    replace(request_text("ACK", "tt", "ack-l"), "Content-Length: 0",
		    "l: 0"),
	    false, false);
	add("CANCEL", "cancel", request_text("CANCEL", "", "cancel"), true,
	    true);
	// The tag rule for CANCEL is the reverse of the one for ACK: a tag is refused here, while its
	// absence is refused there.
	add("CANCEL with a To tag", "cancel-tag",
	    request_text("CANCEL", "tt", "cancel-tag"), false, false);
	add("BYE", "bye", request_text("BYE", "tt", "bye"), true, true);
	add("BYE with a body", "bye-body",
	    with_body(request_text("BYE", "tt", "bye-body")), false, false);
	add("BYE with a body, claimed", "bye-body-c",
	    claimed(with_body(request_text("BYE", "tt", "bye-body-c"))), false,
	    true);
	for (const char *m :
	     {"REFER", "NOTIFY", "OPTIONS", "INFO", "MESSAGE"}) {
		// Each method gives two Call-IDs, for example "m-REFER" and "m-REFER-c", so the claimed
		// sighting cannot be mistaken for the plain one.
		const std::string id = std::string("m-") + m;
		add(m, id, request_text(m, "tt", id), false, false);
		add(m, id + "-c", claimed(request_text(m, "tt", id + "-c")),
		    false, true);
	}
	// Only the Via text says TCP; the datagram still travels over UDP.
	add("Via over TCP, claimed", "via-tcp",
	    claimed(replace(request_text("OPTIONS", "", "via-tcp"),
			    "SIP/2.0/UDP", "SIP/2.0/TCP")),
	    false, false);
	add("no From tag, claimed", "no-ftag",
	    claimed(replace(request_text("OPTIONS", "", "no-ftag"), ";tag=ftag",
			    "")),
	    false, false);
	add("no Via branch, claimed", "no-branch",
	    claimed(replace(request_text("OPTIONS", "", "no-branch"),
			    ";branch=z9hG4bKb1", "")),
	    false, false);
	add("two To headers, claimed", "two-to",
	    claimed(replace(request_text("OPTIONS", "", "two-to"),
			    "From:", "To: <sip:x@127.0.0.1>\r\nFrom:")),
	    false, false);
	add("two Content-Length headers, claimed", "two-clen",
	    claimed(replace(request_text("OPTIONS", "", "two-clen"),
			    "Content-Length: 0",
			    "Content-Length: 0\r\nContent-Length: 0")),
	    false, false);
	add("compact Content-Length, claimed", "clen-l",
	    claimed(replace(request_text("OPTIONS", "", "clen-l"),
			    "Content-Length: 0", "l: 0")),
	    false, false);
	// Together with the next row this shows that the methods are compared without regard to case:
	// "options" passes for OPTIONS, "INFO" does not.
	add("CSeq method differs in case, claimed", "cseq-case",
	    claimed(replace(request_text("OPTIONS", "", "cseq-case"),
			    "CSeq: 1 OPTIONS", "CSeq: 1 options")),
	    false, true);
	add("CSeq method another word, claimed", "cseq-word",
	    claimed(replace(request_text("OPTIONS", "", "cseq-word"),
			    "CSeq: 1 OPTIONS", "CSeq: 1 INFO")),
	    false, false);
	return r;
}

TEST_F(RxFilterTest, WhichRequestsReachTheListeners)
{
	for (const auto &row : rows()) {
		SCOPED_TRACE(row.rule);
		send_and_sync(row.text);
		EXPECT_EQ(saw(requests, row.call_id),
			  kHooks ? row.seen_with_hooks
				 : row.seen_without_hooks);
	}
	EXPECT_TRUE(responses.empty());

	// Nothing was answered: dropped requests get no reply, and the one
	// reply made (400 to a CSeq of another method) is refused on its way.
	EXPECT_EQ(stack->sent.size(), 0u);
	// Looks at the peer's end too, independently of the stack's own record of its sends.
	EXPECT_TRUE(peer.drain(50).empty());

#ifdef ZT_WITH_HOOKS
	// Every admitted standard request was shown to the hook, whose answer
	// (false: none of them carries X-Claim) did not matter.
	const auto &shown = zt::test::hooks::calls().receive;
	for (const char *id : {"inv", "ack", "cancel", "bye", "reinv-live"})
		EXPECT_EQ(std::count(shown.begin(), shown.end(), id), 1) << id;
	EXPECT_GT(zt::test::hooks::calls().reinvite, 0);
#endif
}

TEST_F(RxFilterTest, ResponsesAreNotFiltered)
{
	std::string two_to = zt::test::response_text(
		"180 Ringing", "INVITE", "Content-Length: 0\r\n\r\n");
	// Adds a second To, a defect that gets even a claimed request dropped in the table above, and
	// gives the response a Call-ID of its own to look for.
	two_to = replace(two_to, "Call-ID: call-1",
			 "To: <sip:x@127.0.0.1>\r\nCall-ID: resp-1");
	send_and_sync(two_to);
	EXPECT_TRUE(saw(responses, "resp-1"));
}

TEST_F(RxFilterTest, UnhandledRequestsGetARefusedReply)
{
	for (const auto &text :
	     {zt::test::invite_text("", "unhandled-inv"),
	      zt::test::request_text("CANCEL", "", "unhandled-cancel")}) {
		// Capture must begin before the loop runs, since the line is written while the request is
		// handled. GoogleTest allows one capture at a time, so each pass ends its own.
		testing::internal::CaptureStderr();
		send_and_sync(text);
		const std::string err = testing::internal::GetCapturedStderr();
		EXPECT_NE(err.find("unhandled request from 127.0.0.1:"),
			  std::string::npos)
			<< err;
	}
	EXPECT_TRUE(saw(requests, "unhandled-inv"));
	EXPECT_TRUE(saw(requests, "unhandled-cancel"));
	// 501 and 481 are not forms the stack may send.
	EXPECT_EQ(stack->sent.size(), 0u);
	EXPECT_TRUE(peer.drain(50).empty());
}

// An admitted request whose To or From address is empty is answered 400
// and reaches no listener (an empty CSeq method already fails the
// request's form and is dropped without a reply). libre's decoder already
// refuses such datagrams, so the message is decoded whole and a field
// emptied before it is handed to the receive dispatch. The answer is not a
// form the stack may send: only the hooked build sees it asked for (its
// validate hook is consulted once per reply).
TEST_F(RxFilterTest, EmptyEssentialFieldsGetABadRequest)
{
	// The "intact" case is the control: it shows that a message handed over this way does reach
	// the listener, so a miss in the others comes from the emptied field.
	struct Case {
		const char *name;
		void (*empty)(struct sip_msg *msg);
		bool dispatched;
		bool replied;
	};
	const Case cases[] = {
		{"intact", [](struct sip_msg *) {}, true, false},
		{"To address", [](struct sip_msg *m) { m->to.auri.l = 0; },
		 false, true},
		{"From address", [](struct sip_msg *m) { m->from.auri.l = 0; },
		 false, true},
		{"CSeq method", [](struct sip_msg *m) { m->cseq.met.l = 0; },
		 false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string id = std::string("e-") + c.name;
		// A BYE with a To tag passes the filter in both builds.
		const std::string text =
			zt::test::request_text("BYE", "tt", id);
		struct sip_msg *msg = zt::test::decode_sip_msg(text);
		ASSERT_NE(msg, nullptr);
		// Decoding text alone yields no transport or addresses, so they are filled in here by
		// hand.
		msg->tp = SIP_TRANSP_UDP;
		ASSERT_EQ(sa_set_str(&msg->src, "127.0.0.1", peer.port()), 0);
		ASSERT_EQ(sa_set_str(&msg->dst, "127.0.0.1", stack->port()), 0);
		c.empty(msg);
#ifdef ZT_WITH_HOOKS
		// The counter keeps growing across cases, so each case compares the difference.
		const int before = zt::test::hooks::calls().validate;
#endif
		// Called directly, without the loop, so the outcome can be checked as soon as it returns.
		sip_recv(stack->sip(), msg, 0);
		mem_deref(msg);
		EXPECT_EQ(saw(requests, id), c.dispatched);
#ifdef ZT_WITH_HOOKS
		EXPECT_EQ(zt::test::hooks::calls().validate - before,
			  c.replied ? 1 : 0);
#endif
	}
	EXPECT_EQ(stack->sent.size(), 0u);
	EXPECT_TRUE(peer.drain(50).empty());
}

} // namespace
