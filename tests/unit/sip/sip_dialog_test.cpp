// Dialogs: create, accept, fork, update, encode, compare.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <re.h>

#include "sip_test_util.hpp"

namespace {

using zt::test::Decoded;
using zt::test::str;

// Checks SIP dialogs from the outside: messages are built as text, decoded, and handed to the
// dialog functions, and the result is read back through accessors and the encoded header block. A
// dialog starts either with outgoing(), which knows our side and gains the peer's from the first
// answer, or by accepting a request, which supplies both. Later messages may fork it, move its
// target or be compared with it. DlgPtr drops the reference when a test ends, also after a failed
// assertion. Encoding is not a pure read: it advances the local sequence number except for ACK.
struct DlgDeleter {
	void operator()(sip_dialog *d) const
	{
		mem_deref(d);
	}
};
using DlgPtr = std::unique_ptr<sip_dialog, DlgDeleter>;

// The cseq argument ends up in the text only for ACK. Other methods take the dialog's own number
// and move it on, so two calls with the same arguments give different text.
std::string encode(sip_dialog *dlg, uint32_t cseq, const char *met)
{
	struct mbuf *mb = mbuf_alloc(512);
	EXPECT_EQ(sip_dialog_encode(mb, dlg, cseq, met), 0);
	// The buffer holds no terminating zero, so the length is taken from its end mark.
	std::string s(reinterpret_cast<const char *>(mb->buf), mb->end);
	mem_deref(mb);
	return s;
}

std::string uri_host(const struct uri *u)
{
	return str(u->host);
}

// A null pointer counts as a mismatch rather than a crash. The digits must be lower case, which
// isxdigit alone would not enforce, and the casts keep negative char values out of the character
// functions.
bool is_hex16(const char *s)
{
	if (!s || strlen(s) != 16)
		return false;
	for (const char *p = s; *p; ++p)
		if (!isxdigit(static_cast<unsigned char>(*p)) ||
		    isupper(static_cast<unsigned char>(*p)))
			return false;
	return true;
}

// The peer's answer to our INVITE.
std::string answer(const std::string &to_tag, const std::string &contact,
		   const std::string &extra = "", int scode = 200,
		   const std::string &cseq = "101 INVITE")
{
	// An empty contact leaves the whole header out, and extra has to bring its own line ends. The
	// From tag is fixed and does not match the dialog's real local tag; sip_dialog_create accepts
	// the answer all the same.
	return "SIP/2.0 " + std::to_string(scode) +
	       " X\r\n"
	       "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1\r\n"
	       "To: \"Bob\" <sip:bob@example.com>;tag=" +
	       to_tag +
	       "\r\n"
	       "From: <sip:alice@example.com>;tag=ours\r\n"
	       "Call-ID: cid\r\n"
	       "CSeq: " +
	       cseq + "\r\n" +
	       (contact.empty() ? "" : "Contact: " + contact + "\r\n") + extra +
	       "\r\n";
}

// A request from the peer.
std::string peer_request(const std::string &method, uint32_t cseq,
			 const std::string &contact,
			 const std::string &extra = "",
			 const std::string &to_tag = "",
			 const std::string &callid = "pcid")
{
	// An empty to_tag, callid or contact leaves that part out, which is how the tests make
	// incomplete requests that still decode. The From tag is fixed as "theirs" and becomes the
	// remote tag.
	return method +
	       " sip:alice@10.0.0.1 SIP/2.0\r\n"
	       "Via: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bKp\r\n"
	       "To: <sip:alice@example.com>" +
	       (to_tag.empty() ? "" : ";tag=" + to_tag) +
	       "\r\n"
	       "From: \"Bob\" <sip:bob@example.com>;tag=theirs\r\n" +
	       (callid.empty() ? "" : "Call-ID: " + callid + "\r\n") +
	       "CSeq: " + std::to_string(cseq) + " " + method + "\r\n" +
	       (contact.empty() ? "" : "Contact: " + contact + "\r\n") + extra +
	       "\r\n";
}

DlgPtr outgoing(std::vector<const char *> routes = {},
		const char *name = "Alice")
{
	sip_dialog *dlg = nullptr;
	EXPECT_EQ(sip_dialog_alloc(&dlg, "sip:bob@10.0.0.9",
				   "sip:bob@example.com", name,
				   "sip:alice@example.com",
				   routes.empty() ? nullptr : routes.data(),
				   static_cast<uint32_t>(routes.size())),
		  0);
	return DlgPtr(dlg);
}

TEST(SipDialogAlloc, HeaderBlockIdentityAndFirstHop)
{
	DlgPtr dlg = outgoing({"sip:proxy1.example", "sip:proxy2.example"});
	ASSERT_TRUE(dlg);
	EXPECT_TRUE(is_hex16(sip_dialog_callid(dlg.get())));
	EXPECT_TRUE(is_hex16(sip_dialog_ltag(dlg.get())));
	EXPECT_EQ(sip_dialog_rtag(dlg.get()), nullptr);
	EXPECT_FALSE(sip_dialog_established(dlg.get()));
	EXPECT_EQ(sip_dialog_tp(dlg.get()), SIP_TRANSP_NONE);
	EXPECT_EQ(sip_dialog_tp(nullptr), SIP_TRANSP_NONE);
	EXPECT_STREQ(sip_dialog_uri(dlg.get()), "sip:bob@10.0.0.9");
	EXPECT_EQ(sip_dialog_hash(dlg.get()),
		  hash_fast_str("sip:alice@example.com"));
	// The starting number fits in 16 bits, which leaves plenty of room to count up.
	EXPECT_LE(sip_dialog_lseq(dlg.get()), 0xffffu);
	EXPECT_EQ(uri_host(sip_dialog_route(dlg.get())), "proxy1.example");

	// Read before encoding: the INVITE uses this value and the dialog then moves on to the next.
	const uint32_t lseq = sip_dialog_lseq(dlg.get());
	// The routes were given without a parameter; the dialog writes them in order, in angle
	// brackets and with ";lr" added.
	const std::string want =
		std::string("Route: <sip:proxy1.example;lr>\r\n") +
		"Route: <sip:proxy2.example;lr>\r\n" +
		"To: <sip:bob@example.com>\r\n" +
		"From: \"Alice\" <sip:alice@example.com>;tag=" +
		sip_dialog_ltag(dlg.get()) + "\r\n" +
		"Call-ID: " + sip_dialog_callid(dlg.get()) + "\r\n" +
		"CSeq: " + std::to_string(lseq) + " INVITE\r\n";
	EXPECT_EQ(encode(dlg.get(), 0, "INVITE"), want);

	// Without routes the remote target is the first hop; no display name.
	DlgPtr plain = outgoing({}, nullptr);
	ASSERT_TRUE(plain);
	EXPECT_EQ(uri_host(sip_dialog_route(plain.get())), "10.0.0.9");
	EXPECT_NE(encode(plain.get(), 0, "BYE")
			  .find("From: <sip:alice@example.com>;tag="),
		  std::string::npos);
	// Both dialogs have the same From URI, yet each gets a Call-ID of its own.
	EXPECT_STRNE(sip_dialog_callid(plain.get()),
		     sip_dialog_callid(dlg.get()));
}

TEST(SipDialogAlloc, RefusesMissingArgumentsAndTextThatBreaksHeaders)
{
	sip_dialog *dlg = nullptr;
	const char *bad_route[] = {"sip:p\r\nX-Injected: 1"};
	struct Case {
		const char *name;
		// A pointer to the out pointer, so that one case can leave it out altogether.
		sip_dialog **dlgp;
		const char *uri, *to, *from_name, *from;
		const char **routev;
		uint32_t routec;
	};
	const std::vector<Case> cases = {
		{"no out pointer", nullptr, "sip:a@b", "sip:a@b", nullptr,
		 "sip:c@d", nullptr, 0},
		{"no target", &dlg, nullptr, "sip:a@b", nullptr, "sip:c@d",
		 nullptr, 0},
		{"no To URI", &dlg, "sip:a@b", nullptr, nullptr, "sip:c@d",
		 nullptr, 0},
		{"no From URI", &dlg, "sip:a@b", "sip:a@b", nullptr, nullptr,
		 nullptr, 0},
		{"route count without routes", &dlg, "sip:a@b", "sip:a@b",
		 nullptr, "sip:c@d", nullptr, 1},
		{"line break in display name", &dlg, "sip:a@b", "sip:a@b",
		 "A\r\nX: 1", "sip:c@d", nullptr, 0},
		{"line break in To URI", &dlg, "sip:a@b", "sip:a@b>\r\nX: 1",
		 nullptr, "sip:c@d", nullptr, 0},
		{"line break in route", &dlg, "sip:a@b", "sip:a@b", nullptr,
		 "sip:c@d", bad_route, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(sip_dialog_alloc(c.dlgp, c.uri, c.to, c.from_name,
					   c.from, c.routev, c.routec),
			  EINVAL);
		// The cases share this variable, so it must still be null after each refusal.
		EXPECT_EQ(dlg, nullptr);
	}

	// Quotes inside a display name are escaped, not ending the string.
	DlgPtr q = outgoing({}, "Al \"the\" \\ce");
	ASSERT_TRUE(q);
	// Backslashes are escaped as well as quotes: the single one before "ce" comes out doubled.
	EXPECT_NE(
		encode(q.get(), 0, "BYE")
			.find("From: \"Al \\\"the\\\" \\\\ce\" <sip:alice@example.com>"),
		std::string::npos);
}

TEST(SipDialogCreate, FirstAnswerEstablishesTheDialog)
{
	// This first route serves only until the answer arrives; the Record-Route list then takes its
	// place.
	DlgPtr dlg = outgoing({"sip:outbound.example"});
	ASSERT_TRUE(dlg);
	const std::string ltag = sip_dialog_ltag(dlg.get());
	// Three hops spread over two headers, one of them a comma list. They are read as p1, p2, p3
	// across both and come out as p3, p2, p1.
	Decoded ok(answer(
		"bobtag", "<sip:bob@10.0.0.5:5070>",
		"Record-Route: <sip:p1.example;lr>, <sip:p2.example;lr>\r\n"
		"Record-Route: <sip:p3.example;lr>\r\n"));
	ASSERT_EQ(ok.err, 0);
	ASSERT_EQ(sip_dialog_create(dlg.get(), ok.msg), 0);

	EXPECT_TRUE(sip_dialog_established(dlg.get()));
	EXPECT_STREQ(sip_dialog_rtag(dlg.get()), "bobtag");
	EXPECT_STREQ(sip_dialog_uri(dlg.get()), "sip:bob@10.0.0.5:5070");
	EXPECT_EQ(sip_dialog_tp(dlg.get()), SIP_TRANSP_UDP);
	// Route set of a response is the reverse of its Record-Route list.
	EXPECT_EQ(uri_host(sip_dialog_route(dlg.get())), "p3.example");
	const std::string block = encode(dlg.get(), 0, "BYE");
	// Cut off before Call-ID, so that the random id and the sequence number stay out of the
	// comparison.
	EXPECT_EQ(block.substr(0, block.find("Call-ID")),
		  "Route: <sip:p3.example;lr>\r\n"
		  "Route: <sip:p2.example;lr>\r\n"
		  "Route: <sip:p1.example;lr>\r\n"
		  "To: \"Bob\" <sip:bob@example.com>;tag=bobtag\r\n"
		  "From: \"Alice\" <sip:alice@example.com>;tag=" +
			  ltag + "\r\n");

	// A second answer cannot create it again.
	EXPECT_EQ(sip_dialog_create(dlg.get(), ok.msg), EINVAL);
}

TEST(SipDialogCreate, WithoutUsableContactTheDialogStaysAsItWas)
{
	for (const char *contact : {"", "<>", "nonsense"}) {
		SCOPED_TRACE(contact);
		DlgPtr dlg = outgoing({"sip:outbound.example"});
		ASSERT_TRUE(dlg);
		// ACK is used because it leaves the sequence number alone; with another method the second
		// text would differ even if the dialog had not changed.
		const std::string before = encode(dlg.get(), 7, "ACK");
		Decoded ok(answer("bobtag", contact));
		ASSERT_EQ(ok.err, 0);
		// The message itself decoded without error, so it is the dialog that turns the contact
		// down, and it must do so before changing any of its own state.
		EXPECT_EQ(sip_dialog_create(dlg.get(), ok.msg), EBADMSG);
		EXPECT_FALSE(sip_dialog_established(dlg.get()));
		EXPECT_EQ(encode(dlg.get(), 7, "ACK"), before);
		EXPECT_EQ(uri_host(sip_dialog_route(dlg.get())),
			  "outbound.example");
	}
}

TEST(SipDialogCreate, RequestKeepsRecordRouteOrderAndRemoteCSeq)
{
	DlgPtr dlg = outgoing();
	ASSERT_TRUE(dlg);
	// The message is a request here, so the list keeps its order and p1 is the first hop, whereas
	// an answer would reverse it.
	Decoded req(peer_request(
		"NOTIFY", 55, "<sip:bob@10.0.0.6>",
		"Record-Route: <sip:p1.example;lr>, <sip:p2.example;lr>\r\n"));
	ASSERT_EQ(req.err, 0);
	ASSERT_EQ(sip_dialog_create(dlg.get(), req.msg), 0);
	EXPECT_STREQ(sip_dialog_rtag(dlg.get()), "theirs");
	EXPECT_EQ(uri_host(sip_dialog_route(dlg.get())), "p1.example");
	const std::string block = encode(dlg.get(), 0, "BYE");
	EXPECT_NE(
		block.find(
			"Route: <sip:p1.example;lr>\r\nRoute: <sip:p2.example;lr>\r\n"
			"To: \"Bob\" <sip:bob@example.com>;tag=theirs\r\n"),
		std::string::npos);
	// The remote CSeq came from the request.
	Decoded older(peer_request("NOTIFY", 54, "<sip:bob@10.0.0.6>"));
	// 54 lies below the 55 of the request that created the dialog, so it counts as out of date.
	EXPECT_FALSE(sip_dialog_rseq_valid(dlg.get(), older.msg));
}

TEST(SipDialogAccept, IncomingRequestBuildsTheMirroredDialog)
{
	Decoded inv(peer_request("INVITE", 314, "<sip:bob@10.0.0.6:5080>",
				 "Record-Route: <sip:p1.example;lr>\r\n"
				 "Record-Route: <sip:p2.example;lr>\r\n"));
	ASSERT_EQ(inv.err, 0);
	sip_dialog *raw = nullptr;
	ASSERT_EQ(sip_dialog_accept(&raw, inv.msg), 0);
	DlgPtr dlg(raw);

	// Sixteen hexadecimal digits and the terminating zero. The local tag is the message's numeric
	// tag, padded with zeros to full width.
	char ltag[17];
	(void)snprintf(ltag, sizeof(ltag), "%016llx",
		       static_cast<unsigned long long>(inv.msg->tag));
	EXPECT_STREQ(sip_dialog_ltag(dlg.get()), ltag);
	EXPECT_STREQ(sip_dialog_rtag(dlg.get()), "theirs");
	EXPECT_STREQ(sip_dialog_callid(dlg.get()), "pcid");
	EXPECT_STREQ(sip_dialog_uri(dlg.get()), "sip:bob@10.0.0.6:5080");
	EXPECT_TRUE(sip_dialog_established(dlg.get()));
	EXPECT_EQ(uri_host(sip_dialog_route(dlg.get())), "p1.example");

	const uint32_t lseq = sip_dialog_lseq(dlg.get());
	// The sides are swapped: the request's From, with its tag, becomes our To, and its To becomes
	// our From with the local tag added.
	EXPECT_EQ(encode(dlg.get(), 0, "BYE"),
		  std::string("Route: <sip:p1.example;lr>\r\n"
			      "Route: <sip:p2.example;lr>\r\n"
			      "To: \"Bob\" <sip:bob@example.com>;tag=theirs\r\n"
			      "From: <sip:alice@example.com>;tag=") +
			  ltag + "\r\nCall-ID: pcid\r\nCSeq: " +
			  std::to_string(lseq) + " BYE\r\n");

	// The request's CSeq is the remote CSeq.
	Decoded same(peer_request("INFO", 314, "", "", ltag));
	Decoded lower(peer_request("INFO", 313, "", "", ltag));
	// With 314 remembered, 313 is refused and 314 itself is still valid, so an equal number is not
	// treated as old.
	EXPECT_FALSE(sip_dialog_rseq_valid(dlg.get(), lower.msg));
	EXPECT_TRUE(sip_dialog_rseq_valid(dlg.get(), same.msg));

	// Requests of the dialog match; its responses do not match as requests.
	EXPECT_TRUE(sip_dialog_cmp(dlg.get(), same.msg));
	EXPECT_TRUE(sip_dialog_cmp_half(dlg.get(), same.msg));
}

TEST(SipDialogAccept, NeedsContactAndCallId)
{
	struct Case {
		const char *name;
		std::string text;
		int err;
	};
	const std::vector<Case> cases = {
		{"no Contact", peer_request("INVITE", 1, ""), EBADMSG},
		{"Contact that does not decode",
		 peer_request("INVITE", 1, "<>"), EBADMSG},
		{"no Call-ID",
		 peer_request("INVITE", 1, "<sip:b@h>", "", "", ""), EBADMSG},
		{"a response", answer("t", "<sip:b@h>"), EBADMSG},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Decoded d(c.text);
		// Each text decodes, so the errors below come from accepting it, not from parsing.
		ASSERT_EQ(d.err, 0);
		sip_dialog *dlg = nullptr;
		EXPECT_EQ(sip_dialog_accept(&dlg, d.msg), c.err);
		EXPECT_EQ(dlg, nullptr);
	}
}

TEST(SipDialogFork, SharesOurSideAndTakesThePeersSide)
{
	DlgPtr dlg = outgoing();
	ASSERT_TRUE(dlg);
	(void)encode(dlg.get(), 0, "INVITE");
	// The INVITE encoded just before has moved the local numbers, so the fork has real values to
	// copy. A provisional 180 is enough to create the dialog.
	Decoded first(answer("tagA", "<sip:bob@10.0.0.5>", "", 180));
	ASSERT_EQ(sip_dialog_create(dlg.get(), first.msg), 0);

	Decoded second(answer("tagB", "<sip:bob@10.0.0.7>",
			      "Record-Route: <sip:px.example;lr>\r\n"));
	ASSERT_EQ(second.err, 0);
	sip_dialog *raw = nullptr;
	ASSERT_EQ(sip_dialog_fork(&raw, dlg.get(), second.msg), 0);
	DlgPtr fork(raw);

	EXPECT_STREQ(sip_dialog_callid(fork.get()),
		     sip_dialog_callid(dlg.get()));
	EXPECT_STREQ(sip_dialog_ltag(fork.get()), sip_dialog_ltag(dlg.get()));
	EXPECT_EQ(sip_dialog_hash(fork.get()), sip_dialog_hash(dlg.get()));
	// Both numbers are carried over: the next one to use and that of the last INVITE, which differ
	// by one here.
	EXPECT_EQ(sip_dialog_lseq(fork.get()), sip_dialog_lseq(dlg.get()));
	EXPECT_EQ(sip_dialog_lseqinv(fork.get()),
		  sip_dialog_lseqinv(dlg.get()));
	EXPECT_STREQ(sip_dialog_rtag(fork.get()), "tagB");
	EXPECT_STREQ(sip_dialog_rtag(dlg.get()), "tagA");
	EXPECT_STREQ(sip_dialog_uri(fork.get()), "sip:bob@10.0.0.7");
	EXPECT_EQ(uri_host(sip_dialog_route(fork.get())), "px.example");
	// The first dialog keeps its own target as first hop; the fork's route set does not leak back
	// into it.
	EXPECT_EQ(uri_host(sip_dialog_route(dlg.get())), "10.0.0.5");

	const std::string block = encode(fork.get(), 0, "BYE");
	EXPECT_NE(
		block.find(
			"To: \"Bob\" <sip:bob@example.com>;tag=tagB\r\nFrom: \"Alice\" "),
		std::string::npos);

	Decoded none(answer("tagC", ""));
	// Cleared because it still points to the first fork, which would make the null check below
	// fail.
	raw = nullptr;
	EXPECT_EQ(sip_dialog_fork(&raw, dlg.get(), none.msg), EBADMSG);
	EXPECT_EQ(raw, nullptr);
}

TEST(SipDialogUpdate, InviteUsageTakesOnlyInviteAndUpdate)
{
	DlgPtr dlg = outgoing();
	Decoded ok(answer("t1", "<sip:bob@10.0.0.5>"));
	ASSERT_EQ(sip_dialog_create(dlg.get(), ok.msg), 0);

	struct Case {
		const char *name;
		std::string text;
		const char *want_uri;
	};
	const std::vector<Case> cases = {
		{"BYE request is ignored",
		 peer_request("BYE", 2, "<sip:bob@10.0.0.50>"),
		 "sip:bob@10.0.0.5"},
		{"180 to INVITE is ignored",
		 answer("t1", "<sip:bob@10.0.0.51>", "", 180),
		 "sip:bob@10.0.0.5"},
		{"200 to INFO is ignored",
		 answer("t1", "<sip:bob@10.0.0.52>", "", 200, "3 INFO"),
		 "sip:bob@10.0.0.5"},
		{"re-INVITE updates",
		 peer_request("INVITE", 3, "<sip:bob@10.0.0.53>"),
		 "sip:bob@10.0.0.53"},
		{"200 to UPDATE updates",
		 answer("t1", "<sip:bob@10.0.0.54>", "", 200, "4 UPDATE"),
		 "sip:bob@10.0.0.54"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Decoded d(c.text);
		ASSERT_EQ(d.err, 0);
		// A message that is ignored also returns 0, so only the target shows whether it was used.
		EXPECT_EQ(sip_dialog_update(dlg.get(), d.msg), 0);
		EXPECT_STREQ(sip_dialog_uri(dlg.get()), c.want_uri);
		// Without a route set the first hop follows the target.
		EXPECT_EQ("sip:" + str(sip_dialog_route(dlg.get())->user) +
				  "@" + uri_host(sip_dialog_route(dlg.get())),
			  c.want_uri);
	}

	Decoded bad(peer_request("INVITE", 5, "<>"));
	// A request of the right kind with an unusable contact is an error, and the target from the
	// last good update stays.
	EXPECT_EQ(sip_dialog_update(dlg.get(), bad.msg), EBADMSG);
	EXPECT_STREQ(sip_dialog_uri(dlg.get()), "sip:bob@10.0.0.54");
}

TEST(SipDialogUpdate, RouteSetStaysAndOtherUsageTakesEveryMessage)
{
	Decoded notify(peer_request("NOTIFY", 1, "<sip:bob@10.0.0.6>",
				    "Record-Route: <sip:p1.example;lr>\r\n"));
	sip_dialog *raw = nullptr;
	ASSERT_EQ(sip_dialog_accept(&raw, notify.msg), 0);
	DlgPtr dlg(raw);

	Decoded next(peer_request("NOTIFY", 2, "<sip:bob@10.0.0.60>"));
	ASSERT_EQ(sip_dialog_update(dlg.get(), next.msg), 0);
	EXPECT_STREQ(sip_dialog_uri(dlg.get()), "sip:bob@10.0.0.60");
	EXPECT_EQ(uri_host(sip_dialog_route(dlg.get())), "p1.example");
	const std::string block = encode(dlg.get(), 0, "SUBSCRIBE");
	// Position 0 with To directly after it means that the block holds exactly this one route.
	EXPECT_EQ(block.find("Route: <sip:p1.example;lr>\r\nTo: "), 0u);
}

TEST(SipDialogEncode, CSeqRules)
{
	DlgPtr dlg = outgoing();
	const uint32_t start = sip_dialog_lseq(dlg.get());

	struct Step {
		const char *met;
		uint32_t arg;
		uint32_t want_cseq; // offset from start, or the argument for ACK
		uint32_t want_lseq;    // offset from start afterwards
		uint32_t want_lseqinv; // offset from start
		bool ack;
	};
	// With a start of 500, INVITE is sent as 500, ACK as 4242 without moving anything, BYE as 501
	// and the second INVITE as 502. The INVITE number stays at 500 through the BYE and becomes 502
	// at the end.
	const std::vector<Step> steps = {
		{"INVITE", 0, 0, 1, 0, false}, {"ACK", 4242, 4242, 1, 0, true},
		{"BYE", 0, 1, 2, 0, false},    {"INVITE", 0, 2, 3, 2, false},
		{"ACK", 7, 7, 3, 2, true},
	};
	for (const auto &s : steps) {
		SCOPED_TRACE(s.met);
		const std::string block = encode(dlg.get(), s.arg, s.met);
		const uint32_t cseq = s.ack ? s.want_cseq : start + s.want_cseq;
		EXPECT_NE(block.find("CSeq: " + std::to_string(cseq) + " " +
				     s.met + "\r\n"),
			  std::string::npos);
		EXPECT_EQ(sip_dialog_lseq(dlg.get()), start + s.want_lseq);
		EXPECT_EQ(sip_dialog_lseqinv(dlg.get()),
			  start + s.want_lseqinv);
	}
	struct mbuf *mb = mbuf_alloc(16);
	// A missing dialog, method or buffer is refused, each tried with the other arguments valid.
	EXPECT_EQ(sip_dialog_encode(mb, nullptr, 0, "BYE"), EINVAL);
	EXPECT_EQ(sip_dialog_encode(mb, dlg.get(), 0, nullptr), EINVAL);
	EXPECT_EQ(sip_dialog_encode(nullptr, dlg.get(), 0, "BYE"), EINVAL);
	mem_deref(mb);
}

TEST(SipDialogCompare, TagsAndCallIdBySide)
{
	DlgPtr dlg = outgoing();
	Decoded ok(answer("rt", "<sip:bob@10.0.0.5>"));
	ASSERT_EQ(sip_dialog_create(dlg.get(), ok.msg), 0);
	// Replaces the random Call-ID with a fixed one that the case table can name.
	ASSERT_EQ(sip_dialog_set_callid(dlg.get(), "pcid"), 0);
	const std::string lt = sip_dialog_ltag(dlg.get());

	// Requests from the peer: To tag is ours, From tag theirs.
	auto request_with = [&](const std::string &to_tag,
				const std::string &from_tag,
				const std::string &callid) {
		return "BYE sip:a@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKz\r\n"
		       "To: <sip:a@h>" +
		       (to_tag.empty() ? "" : ";tag=" + to_tag) +
		       "\r\n"
		       "From: <sip:b@h>;tag=" +
		       from_tag + "\r\nCall-ID: " + callid +
		       "\r\nCSeq: 1 BYE\r\n\r\n";
	};
	// Responses to us: From tag is ours, To tag theirs.
	auto response_with = [&](const std::string &from_tag,
				 const std::string &to_tag,
				 const std::string &callid) {
		return "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKz\r\n"
		       "To: <sip:b@h>;tag=" +
		       to_tag + "\r\nFrom: <sip:a@h>;tag=" + from_tag +
		       "\r\nCall-ID: " + callid + "\r\nCSeq: 1 BYE\r\n\r\n";
	};
	struct Case {
		const char *name;
		std::string text;
		// The full comparison needs the Call-ID and both tags, the half one only the Call-ID and
		// our tag. A foreign remote tag such as "zz" therefore fails the first and passes the
		// second, as happens when another branch answers.
		bool full, half;
	};
	const std::vector<Case> cases = {
		{"request in dialog", request_with(lt, "rt", "pcid"), true,
		 true},
		{"request, other remote tag", request_with(lt, "zz", "pcid"),
		 false, true},
		{"request, other local tag", request_with("zz", "rt", "pcid"),
		 false, false},
		{"request, no To tag", request_with("", "rt", "pcid"), false,
		 false},
		{"request, other Call-ID", request_with(lt, "rt", "other"),
		 false, false},
		{"response in dialog", response_with(lt, "rt", "pcid"), true,
		 true},
		{"response, other remote tag", response_with(lt, "zz", "pcid"),
		 false, true},
		{"response, tags swapped", response_with("rt", lt, "pcid"),
		 false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Decoded d(c.text);
		ASSERT_EQ(d.err, 0);
		EXPECT_EQ(sip_dialog_cmp(dlg.get(), d.msg), c.full);
		EXPECT_EQ(sip_dialog_cmp_half(dlg.get(), d.msg), c.half);
	}

	// Before the first answer nothing matches in full.
	DlgPtr early = outgoing();
	// The message carries the right Call-ID and local tag, but the dialog has no remote tag yet to
	// compare "rt" with, so only the half comparison holds.
	Decoded d(request_with(sip_dialog_ltag(early.get()), "rt",
			       sip_dialog_callid(early.get())));
	EXPECT_FALSE(sip_dialog_cmp(early.get(), d.msg));
	EXPECT_TRUE(sip_dialog_cmp_half(early.get(), d.msg));

	sip_dialog_set_srcport(dlg.get(), 5070);
	EXPECT_EQ(sip_dialog_srcport(dlg.get()), 5070);
}

} // namespace
