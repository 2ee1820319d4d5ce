// The outbound allow-list, one row per rule.  This file is built into two
// binaries: one without the feature layer's hooks and one with them
// (ZT_WITH_HOOKS); each row says what both must answer.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <re.h>

#include "sip_msg_text.hpp"

namespace {

using zt::test::replace;

#ifdef ZT_WITH_HOOKS
// Picks the expected column at build time: with_hooks when true, without_hooks when false. The
// inputs are the same in both binaries.
constexpr bool kHooks = true;
#else
constexpr bool kHooks = false;
#endif

// Runs the validator over a fresh buffer that holds exactly the text, and returns its result: 0
// for a message that may go out, an errno value otherwise. The optional pos_after receives the
// buffer position after the call, so a caller can check that validating did not move it.
int validate(const std::string &text, size_t *pos_after = nullptr)
{
	// The extra byte keeps the requested size above zero for an empty text. It is capacity only:
	// end stops after the bytes written, so it does not become part of the message.
	struct mbuf *mb = mbuf_alloc(text.size() + 1);
	(void)mbuf_write_mem(mb, reinterpret_cast<const uint8_t *>(text.data()),
			     text.size());
	// Writing leaves pos at the end of the text, where the validator would find nothing left to
	// read.
	mb->pos = 0;
	const int err = sip_product_tx_message_validate_v1(mb);
	// Must be read before the release below, which frees the buffer.
	if (pos_after)
		*pos_after = mb->pos;
	mem_deref(mb);
	return err;
}

// The base messages that the rows start from. A rejected row is normally one edit away from a base
// that passes, so the edit is what gets refused. An edit that changes a body also adjusts
// Content-Length, unless the length is itself the point of the row.
const std::string kRegister = zt::test::register_text();
const std::string kInvite = zt::test::invite_text();
const std::string kAck = zt::test::request_text("ACK", "ttag");
const std::string kBye = zt::test::request_text("BYE", "ttag");
const std::string kCancel = zt::test::request_text("CANCEL", "");
const std::string kOptions = zt::test::request_text("OPTIONS", "");
// Adds the Refer-To header in front of Content-Length, which leaves the final header, the blank
// line and the empty body as request_text made them.
const std::string kRefer =
	replace(zt::test::request_text("REFER", "ttag"), "Content-Length",
		"Refer-To: <sip:carol@example.com>\r\nContent-Length");

// Builds a reply from its status, the method named in CSeq, and a tail that supplies the last
// headers, the blank line and the body. The status is one free string rather than a number and a
// phrase, so rows can malform it: "0486 Busy Here" has a fourth digit and " 486 Busy Here" a
// second blank. The default tail is a correct empty body.
std::string response(const std::string &status, const std::string &cseq_method,
		     const std::string &tail = "Content-Length: 0\r\n\r\n")
{
	return zt::test::response_text(status, cseq_method, tail);
}

// Content-Length 5 counts "v=0" plus CR and LF. The tail is well formed, so where a row with it is
// refused, the cause is that this reply may not carry a body, not a broken one.
const std::string kSdpTail = "Contact: <sip:bob@127.0.0.1>\r\n"
			     "Content-Type: application/sdp\r\n"
			     "Content-Length: 5\r\n\r\nv=0\r\n";

// One message and the result each binary must give for it, either 0 or EBADMSG. The rule text is
// also the trace label, so it should stay unique enough to find the failing row.
struct Row {
	const char *rule;
	std::string text;
	int without_hooks; // result in the binary without hooks
	int with_hooks;	   // result with the hooks above
};

// A REGISTER padded with one extra header to exactly n bytes.
std::string register_of_size(size_t n)
{
	// Splits in front of Content-Length so the padding becomes a complete header line of its own
	// and the end of the message stays as built.
	const size_t at = kRegister.find("Content-Length");
	const std::string head = kRegister.substr(0, at) + "X-Pad: ";
	const std::string rest = kRegister.substr(at);
	// The 2 is the CR LF that closes the padding line. n must not be below this sum: n - fixed is
	// unsigned and would wrap to a huge length. The two callers ask for 32768 and 32769 bytes.
	const size_t fixed = head.size() + 2 + rest.size();
	std::string pad(n - fixed, 'a');
	std::string text = head + pad + "\r\n" + rest;
	// Guards the size rows. If the sum above were off by one, 32768 and 32769 would no longer sit
	// on the two sides of the limit, and the rows would test something else.
	EXPECT_EQ(text.size(), n);
	return text;
}

// Builds the whole table on each call. Texts are made by editing the base messages, so a change to
// a base's header spelling or values must be matched in the patterns searched for here.
std::vector<Row> rows()
{
	const int B = EBADMSG;
	// Swaps the empty ending for an approval header and a body. The body "SIP/2.0 200 OK" is 14
	// bytes and its CR LF makes 16, the declared Content-Length.
	const std::string notify_sipfrag =
		replace(zt::test::request_text("NOTIFY", "ttag"),
			"Content-Length: 0\r\n\r\n",
			"X-Approve: 1\r\nContent-Type: message/sipfrag\r\n"
			"Content-Length: 16\r\n\r\nSIP/2.0 200 OK\r\n");
	// The same request with a small text body.
	const auto with_body = [](const std::string &text) {
		// Replaces the length, the blank line and the empty body in one step, so that
		// Content-Length 2 agrees with "hi". The row then fails for having a body at all, not for
		// a wrong length.
		return replace(text, "Content-Length: 0\r\n\r\n",
			       "Content-Type: text/plain\r\n"
			       "Content-Length: 2\r\n\r\nhi");
	};
	// The two result columns differ only in rows that carry X-Approve, and approval does not
	// simply widen the list. A 200 OK to INVITE with SDP passes without hooks, but once approved
	// it must be empty, so its results are 0 and EBADMSG; the empty one gives the reverse.
	// Strictness also depends on the message: Content-Length 00 passes in an ACK yet fails in a
	// REGISTER or a 180, and 488 takes any phrase while 486 needs its exact one.
	return {
		// Wire form and size
		{"REGISTER as built", kRegister, 0, 0},
		{"32768 bytes", register_of_size(32768), 0, 0},
		{"32769 bytes", register_of_size(32769), B, B},
		{"bare LF line end",
		 replace(kRegister, "Max-Forwards: 70\r\n",
			 "Max-Forwards: 70\n"),
		 B, B},
		{"CR without LF",
		 replace(kRegister, "Max-Forwards: 70\r\n",
			 "Max-Forwards: 70\r"),
		 B, B},
		{"folded header line",
		 replace(kRegister, "Max-Forwards: 70\r\n",
			 "Max-Forwards:\r\n 70\r\n"),
		 B, B},
		{"control byte",
		 replace(kRegister, "Call-ID: reg-1", "Call-ID: reg\x01-1"), B,
		 B},
		{"DEL byte",
		 replace(kRegister, "Call-ID: reg-1", "Call-ID: reg\x7f-1"), B,
		 B},
		{"bytes above 0x7F",
		 replace(kRegister, "To: <", "To: \"Zo\xc3\xab\" <"), 0, 0},
		{"undecodable", "REGISTER\r\n\r\n", B, B},
		{"no end of headers", kRegister.substr(0, kRegister.size() - 2),
		 B, B},

		// REGISTER
		{"CSeq: two blanks",
		 replace(kRegister, "CSeq: 1 REGISTER", "CSeq: 1  REGISTER"), 0,
		 0},
		{"CSeq: tab",
		 replace(kRegister, "CSeq: 1 REGISTER", "CSeq: 1\tREGISTER"), 0,
		 0},
		{"CSeq: lower-case method",
		 replace(kRegister, "CSeq: 1 REGISTER", "CSeq: 1 register"), B,
		 B},
		{"CSeq: no blank",
		 replace(kRegister, "CSeq: 1 REGISTER", "CSeq: 1REGISTER"), B,
		 B},
		{"CSeq: method first",
		 replace(kRegister, "CSeq: 1 REGISTER", "CSeq: REGISTER 1"), B,
		 B},
		{"CSeq: two headers",
		 replace(kRegister, "CSeq: 1 REGISTER",
			 "CSeq: 1 REGISTER\r\nCSeq: 2 REGISTER"),
		 B, B},
		{"Content-Length 00",
		 replace(kRegister, "Content-Length: 0", "Content-Length: 00"),
		 B, B},
		{"compact Content-Length",
		 replace(kRegister, "Content-Length: 0", "l: 0"), B, B},
		{"REGISTER with a body",
		 replace(kRegister, "Content-Length: 0\r\n\r\n",
			 "Content-Length: 2\r\n\r\nhi"),
		 B, B},
		{"request version SIP/2.1",
		 replace(kRegister, "example.com SIP/2.0",
			 "example.com SIP/2.1"),
		 B, B},

		// INVITE, ACK, BYE, CANCEL
		{"INVITE with SDP", kInvite, 0, 0},
		{"INVITE Content-Type in upper case",
		 replace(kInvite, "application/sdp", "APPLICATION/SDP"), 0, 0},
		{"INVITE with LF-only SDP",
		 replace(replace(kInvite, "v=0\r\n", "v=0\n"),
			 "Content-Length: 5", "Content-Length: 4"),
		 B, B},
		{"INVITE without a body",
		 replace(replace(kInvite, "v=0\r\n", ""), "Content-Length: 5",
			 "Content-Length: 0"),
		 B, B},
		{"INVITE with two Contacts",
		 replace(kInvite, "Contact: <sip:alice@127.0.0.1>",
			 "Contact: <sip:alice@127.0.0.1>\r\nContact: <sip:a2@127.0.0.1>"),
		 B, B},
		{"INVITE with another media type",
		 replace(kInvite, "application/sdp", "text/plain"), B, B},
		{"INVITE with Content-Type parameters",
		 replace(kInvite, "application/sdp", "application/sdp;x=1"), B,
		 B},
		{"INVITE with compact Content-Type",
		 replace(kInvite, "Content-Type:", "c:"), B, B},
		{"INVITE Content-Length too large",
		 replace(kInvite, "Content-Length: 5", "Content-Length: 6"), B,
		 B},
		{"INVITE Content-Length not decimal",
		 replace(kInvite, "Content-Length: 5", "Content-Length: 5x"), B,
		 B},
		{"INVITE with two Vias",
		 replace(kInvite, "Max-Forwards",
			 "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKx\r\nMax-Forwards"),
		 B, B},
		{"INVITE without Max-Forwards",
		 replace(kInvite, "Max-Forwards: 70\r\n", ""), B, B},
		{"INVITE whose CSeq names another method",
		 replace(kInvite, "CSeq: 1 INVITE", "CSeq: 1 ACK"), B, B},
		{"ACK", kAck, 0, 0},
		{"ACK with Content-Length 00",
		 replace(kAck, "Content-Length: 0", "Content-Length: 00"), 0,
		 0},
		{"ACK with a body",
		 replace(kAck, "Content-Length: 0\r\n\r\n",
			 "Content-Length: 2\r\n\r\nhi"),
		 B, B},
		{"ACK with a Content-Type",
		 replace(kAck, "Content-Length",
			 "Content-Type: application/sdp\r\nContent-Length"),
		 B, B},
		{"BYE", kBye, 0, 0},
		{"BYE with a body", with_body(kBye), B, B},
		{"BYE with a Content-Type",
		 replace(kBye, "Content-Length",
			 "Content-Type: text/plain\r\nContent-Length"),
		 B, B},
		{"BYE whose CSeq names INVITE",
		 replace(kBye, "CSeq: 1 BYE", "CSeq: 1 INVITE"), B, B},
		{"CANCEL", kCancel, 0, 0},
		{"CANCEL with a body", with_body(kCancel), B, B},
		{"CANCEL whose CSeq names INVITE",
		 replace(kCancel, "CSeq: 1 CANCEL", "CSeq: 1 INVITE"), B, B},
		{"ACK whose CSeq names INVITE",
		 replace(kAck, "CSeq: 1 ACK", "CSeq: 1 INVITE"), B, B},

		// Other methods: only what the feature layer approves
		{"OPTIONS", kOptions, B, B},
		{"OPTIONS approved",
		 replace(kOptions, "Content-Length",
			 "X-Approve: 1\r\nContent-Length"),
		 B, 0},
		{"OPTIONS approved with a body",
		 replace(kOptions, "Content-Length: 0\r\n\r\n",
			 "X-Approve: 1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi"),
		 B, B},
		{"REFER approved",
		 replace(kRefer, "Content-Length",
			 "X-Approve: 1\r\nContent-Length"),
		 B, 0},
		{"NOTIFY approved with a body", notify_sipfrag, B, 0},
		{"NOTIFY approved without a body",
		 replace(zt::test::request_text("NOTIFY", "ttag"),
			 "Content-Length", "X-Approve: 1\r\nContent-Length"),
		 B, B},
		{"approved, CSeq names another method",
		 replace(replace(kOptions, "Content-Length",
				 "X-Approve: 1\r\nContent-Length"),
			 "CSeq: 1 OPTIONS", "CSeq: 1 REFER"),
		 B, B},

		// Responses
		{"180 Ringing", response("180 Ringing", "INVITE"), 0, 0},
		{"180 ringing", response("180 ringing", "INVITE"), B, B},
		{"180 with Content-Length 00",
		 response("180 Ringing", "INVITE",
			  "Content-Length: 00\r\n\r\n"),
		 B, B},
		{"100 Trying", response("100 Trying", "INVITE"), B, B},
		{"183 Session Progress",
		 response("183 Session Progress", "INVITE", kSdpTail), B, B},
		{"486 Busy Here", response("486 Busy Here", "INVITE"), 0, 0},
		{"486 Max Calls", response("486 Max Calls", "INVITE"), B, B},
		// the status code is exactly three digits on the wire
		{"0486 Busy Here", response("0486 Busy Here", "INVITE"), B, B},
		{"00486 Busy Here", response("00486 Busy Here", "INVITE"), B,
		 B},
		{"two blanks before 486", response(" 486 Busy Here", "INVITE"),
		 B, B},
		{"487 Request Terminated",
		 response("487 Request Terminated", "INVITE"), 0, 0},
		{"488 any phrase", response("488 x", "INVITE"), 0, 0},
		{"488 with a body",
		 response("488 Not Acceptable Here", "INVITE", kSdpTail), B, B},
		{"491 Request Pending",
		 response("491 Request Pending", "INVITE"), 0, 0},
		{"500 Server Internal Error",
		 response("500 Server Internal Error", "INVITE"), 0, 0},
		{"500 other phrase", response("500 Oops", "INVITE"), B, B},
		{"603 Decline", response("603 Decline", "INVITE"), B, B},
		{"302 Moved Temporarily",
		 response("302 Moved Temporarily", "INVITE"), B, B},
		{"200 OK to INVITE with SDP",
		 response("200 OK", "INVITE", kSdpTail), 0, 0},
		{"200 Answering to INVITE with SDP",
		 response("200 Answering", "INVITE", kSdpTail), 0, 0},
		{"200 OK to INVITE without a body",
		 response("200 OK", "INVITE"), B, B},
		{"200 OK to INVITE approved: must be empty",
		 response("200 OK", "INVITE", "X-Approve: 1\r\n" + kSdpTail), 0,
		 B},
		{"200 OK to INVITE approved without a body",
		 response("200 OK", "INVITE",
			  "X-Approve: 1\r\nContent-Length: 0\r\n\r\n"),
		 B, 0},
		{"180 Ringing with a body",
		 response("180 Ringing", "INVITE", kSdpTail), B, B},
		{"181 Call Is Being Forwarded",
		 response("181 Call Is Being Forwarded", "INVITE"), B, B},
		{"480 Temporarily Unavailable",
		 response("480 Temporarily Unavailable", "INVITE"), B, B},
		{"481 to INVITE",
		 response("481 Call/Transaction Does Not Exist", "INVITE"), B,
		 B},
		{"486 Busy Here with a body",
		 response("486 Busy Here", "INVITE", kSdpTail), B, B},
		{"487 other phrase", response("487 Terminated", "INVITE"), B,
		 B},
		{"491 other phrase", response("491 Pending", "INVITE"), B, B},
		{"200 other phrase to INVITE",
		 response("200 Ok", "INVITE", kSdpTail), B, B},
		{"202 to INVITE", response("202 Accepted", "INVITE", kSdpTail),
		 B, B},

		// Replies to BYE and CANCEL: 200 OK without a body, nothing else
		{"200 OK to BYE", response("200 OK", "BYE"), 0, 0},
		{"200 OK to CANCEL", response("200 OK", "CANCEL"), 0, 0},
		{"200 OK to BYE with a body",
		 response("200 OK", "BYE", kSdpTail), B, B},
		{"200 OK to CANCEL with a body",
		 response("200 OK", "CANCEL", kSdpTail), B, B},
		{"200 OK to BYE with a Content-Type",
		 response(
			 "200 OK", "BYE",
			 "Content-Type: text/plain\r\nContent-Length: 0\r\n\r\n"),
		 B, B},
		{"200 Ok to BYE", response("200 Ok", "BYE"), B, B},
		{"200 Okay to CANCEL", response("200 Okay", "CANCEL"), B, B},
		{"100 Trying to BYE", response("100 Trying", "BYE"), B, B},
		{"180 Ringing to CANCEL", response("180 Ringing", "CANCEL"), B,
		 B},
		{"202 Accepted to BYE", response("202 Accepted", "BYE"), B, B},
		// BYE for an unknown dialog: the session's exact 481, empty
		{"481 Call Does Not Exist to BYE",
		 response("481 Call Does Not Exist", "BYE"), 0, 0},
		{"481 Call Does Not Exist to BYE with a body",
		 response("481 Call Does Not Exist", "BYE", kSdpTail), B, B},
		{"481 other phrase to BYE",
		 response("481 Call/Transaction Does Not Exist", "BYE"), B, B},
		{"481 Call Does Not Exist to CANCEL",
		 response("481 Call Does Not Exist", "CANCEL"), B, B},
		{"481 Call Does Not Exist to INVITE",
		 response("481 Call Does Not Exist", "INVITE"), B, B},
		{"481 to CANCEL",
		 response("481 Call/Transaction Does Not Exist", "CANCEL"), B,
		 B},
		{"487 Request Terminated to CANCEL",
		 response("487 Request Terminated", "CANCEL"), B, B},
		{"488 to BYE", response("488 Not Acceptable Here", "BYE"), B,
		 B},
		{"500 Server Internal Error to BYE",
		 response("500 Server Internal Error", "BYE"), B, B},
		{"500 Server Internal Error to CANCEL",
		 response("500 Server Internal Error", "CANCEL"), B, B},
		{"603 Decline to BYE", response("603 Decline", "BYE"), B, B},

		// Nothing is answered to REGISTER or ACK
		{"200 OK to REGISTER", response("200 OK", "REGISTER"), B, B},
		{"401 to REGISTER", response("401 Unauthorized", "REGISTER"), B,
		 B},
		{"200 OK to ACK", response("200 OK", "ACK"), B, B},
		{"200 OK to OPTIONS", response("200 OK", "OPTIONS"), B, B},
		{"202 to REFER approved",
		 response("202 Accepted", "REFER",
			  "X-Approve: 1\r\nContent-Length: 0\r\n\r\n"),
		 B, 0},
		{"response with two To headers",
		 replace(response("180 Ringing", "INVITE"), "Call-ID",
			 "To: <sip:x@example.com>\r\nCall-ID"),
		 B, B},
		{"response without Via",
		 [] {
			 // A lambda, because the row needs a named copy that can be searched and then cut.
			 std::string r = response("180 Ringing", "INVITE");
			 // Cuts from Via up to To, so anything between them goes too. Via must come first: the
			 // count is an unsigned difference, and with the order reversed it would wrap and
			 // erase the rest of the message.
			 return r.erase(r.find("Via:"),
					r.find("To:") - r.find("Via:"));
		 }(),
		 B, B},
		{"response CSeq with another method word",
		 replace(response("180 Ringing", "INVITE"), "CSeq: 1 INVITE",
			 "CSeq: 1 INVITE x"),
		 B, B},
	};
}

// Checks two things for each row: the result in the column for this binary, and that the buffer
// position is where it started. The second holds for refused messages as well as accepted ones.
TEST(TxAllowList, MessagesTable)
{
	for (const auto &row : rows()) {
		// Names the row in a failure, since the checks below are the same lines for the whole
		// table.
		SCOPED_TRACE(row.rule);
		// Starts at a value other than 0, so the position check passes only if validate() really
		// stored a position of 0.
		size_t pos = 99;
		EXPECT_EQ(validate(row.text, &pos),
			  kHooks ? row.with_hooks : row.without_hooks);
		EXPECT_EQ(pos, 0u) << "position moved";
	}
}

// Takes one buffer through the states a caller can leave it in. A null buffer or a position beyond
// the end is a misuse by the caller and gives EINVAL; a valid but empty range is just not a
// message and gives EBADMSG. The order of steps matters, as each one starts from the position the
// previous one left.
TEST(TxAllowList, BufferStates)
{
	EXPECT_EQ(sip_product_tx_message_validate_v1(nullptr), EINVAL);

	struct mbuf *mb = mbuf_alloc(kRegister.size());
	EXPECT_EQ(sip_product_tx_message_validate_v1(mb), EBADMSG); // empty
	(void)mbuf_write_str(mb, kRegister.c_str());
	// The write moved pos to end, so the buffer holds a full REGISTER but the range from pos to
	// end is empty.
	EXPECT_EQ(sip_product_tx_message_validate_v1(mb),
		  EBADMSG); // nothing left at pos
	mb->pos = 0;
	EXPECT_EQ(sip_product_tx_message_validate_v1(mb), 0);
	// One past the end is the smallest invalid position. At pos equal to end the answer was
	// EBADMSG, so this pins the border between the two error codes.
	mb->pos = mb->end + 1;
	EXPECT_EQ(sip_product_tx_message_validate_v1(mb), EINVAL);

	// The datagram starts at the position: bytes before it are not part of it.
	struct mbuf *pre = mbuf_alloc(kRegister.size() + 4);
	(void)mbuf_write_str(pre, "\x01\x02\r\n");
	(void)mbuf_write_str(pre, kRegister.c_str());
	// Skips the four prefix bytes 01, 02, CR and LF. The table refuses a control byte inside a
	// message, so a result of 0 shows that the prefix was not scanned.
	pre->pos = 4;
	EXPECT_EQ(sip_product_tx_message_validate_v1(pre), 0);
	// The position must come back to the 4 it was given, not to 0, which the table above could not
	// tell apart.
	EXPECT_EQ(pre->pos, 4u);
	// Only the reference from mbuf_alloc may remain. A higher count would mean the validator still
	// held the buffer, and the release below would not free it.
	EXPECT_EQ(mem_nrefs(pre), 1u);
	mem_deref(pre);
	mem_deref(mb);
}

// Covers the check that sees only a method name and no message, so the hooks can widen it by name
// alone: OPTIONS and REFER become allowed, while SUBSCRIBE and MESSAGE stay refused in both
// binaries.
TEST(TxAllowList, MethodsTable)
{
	struct Case {
		const char *method;
		// With -1 the name runs to its terminator; otherwise exactly this many bytes count. A
		// negative length other than -1 is refused.
		int length;
		bool without_hooks;
		bool with_hooks;
	};
	// "REGISTERX" with length 8 passes because its first 8 bytes are REGISTER, while "REGISTER"
	// with length 7 leaves "REGISTE" and fails. Names match in full and by case, so "INVITEX" and
	// "bye" fail. The null and empty names must be refused without a crash.
	const Case cases[] = {
		{"REGISTER", -1, true, true},	 {"REGISTERX", 8, true, true},
		{"REGISTER", 7, false, false},	 {"register", -1, false, false},
		{"INVITE", -1, true, true},	 {"CANCEL", -1, true, true},
		{"ACK", -1, true, true},	 {"BYE", -1, true, true},
		{"INVITEX", -1, false, false},	 {"bye", -1, false, false},
		{"OPTIONS", -1, false, true},	 {"REFER", -1, false, true},
		{"SUBSCRIBE", -1, false, false}, {"MESSAGE", -1, false, false},
		{"REGISTER", -2, false, false},	 {nullptr, -1, false, false},
		{"", -1, false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.method ? c.method : "(null)") + "/" +
			     std::to_string(c.length));
		EXPECT_EQ(sip_product_tx_method_allowed_v1(c.method, c.length),
			  kHooks ? c.with_hooks : c.without_hooks);
	}
}

} // namespace
