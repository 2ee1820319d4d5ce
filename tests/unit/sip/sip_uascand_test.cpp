// Plain-initial-INVITE classification and the request-blocked helper.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <re.h>

#include "sip_msg_text.hpp"
#include "sip_test_util.hpp"

namespace {

using zt::test::Decoded;
using zt::test::replace;

const int kPlain = SIP_PRODUCT_UAS_CANDIDATE_PLAIN_INITIAL_INVITE;
const int kReject = SIP_PRODUCT_UAS_CANDIDATE_REJECT;

// Decodes the text and classifies the result against the buffer it was decoded from. A text that
// does not decode also gives kReject, so a rejecting row does not say whether the decoder or the
// classifier refused it.
int classify(const std::string &text)
{
	Decoded d(text);
	if (d.err)
		return kReject; // what does not decode is no candidate
	// Passes buf and end rather than the current position, so the classifier gets the whole
	// datagram wherever decoding left pos.
	return sip_product_uas_candidate_classify_v1(d.msg, d.mb->buf,
						     d.mb->end);
}

TEST(UasCandidate, Table)
{
	const std::string inv = zt::test::invite_text();
	// Inserts one whole header line in front of Content-Type and leaves the body and its length
	// untouched. It captures inv by reference, which is fine as it is used only within this test.
	auto hdr = [&](const std::string &line) {
		return replace(inv, "Content-Type", line + "\r\nContent-Type");
	};
	struct Row {
		const char *rule;
		std::string text;
		int want;
	};
	// The first five rows are the accepted variations; each later row breaks one condition. Some
	// need two edits to isolate it: the ACK row changes the request line and CSeq together so the
	// methods still agree, and the bare LF row lowers Content-Length from 5 to 4 because the body
	// lost its CR. Limits are probed one step outside: 4294967296 is the first CSeq that needs
	// more than 32 bits, and 256 is one above 255. The doubled transport is udp both times, so the
	// repetition alone is refused.
	const std::vector<Row> rows = {
		{"plain INVITE", inv, kPlain},
		{"compact Contact", replace(inv, "Contact:", "m:"), kPlain},
		{"Contact transport=udp",
		 replace(inv, "Contact: <sip:alice@127.0.0.1>",
			 "Contact: <sip:alice@127.0.0.1;transport=udp>"),
		 kPlain},
		{"Content-Type in upper case",
		 replace(inv, "application/sdp", "APPLICATION/SDP"), kPlain},
		{"blanks around values",
		 replace(inv, "Call-ID: call-1", "Call-ID:\t call-1  "),
		 kPlain},
		{"To tag", zt::test::invite_text("tt"), kReject},
		{"ACK",
		 replace(replace(inv, "INVITE sip", "ACK sip"), "1 INVITE",
			 "1 ACK"),
		 kReject},
		{"CSeq method other", replace(inv, "1 INVITE", "1 INVITEX"),
		 kReject},
		{"sips Request-URI",
		 replace(inv, "INVITE sip:", "INVITE sips:"), kReject},
		{"Request-URI without user",
		 replace(inv, "INVITE sip:bob@", "INVITE sip:"), kReject},
		{"Request-URI with headers",
		 replace(inv, "sip:bob@127.0.0.1 SIP",
			 "sip:bob@127.0.0.1?x=1 SIP"),
		 kReject},
		{"two Vias in one line",
		 replace(inv, ";branch=z9hG4bKb1",
			 ";branch=z9hG4bKb1, SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKb2"),
		 kReject},
		{"Via over TCP", replace(inv, "SIP/2.0/UDP", "SIP/2.0/TCP"),
		 kReject},
		{"short branch", replace(inv, "z9hG4bKb1", "z9hG4bK"), kReject},
		{"branch without magic",
		 replace(inv, "z9hG4bKb1", "abcdefghij"), kReject},
		{"two branch parameters",
		 replace(inv, ";branch=z9hG4bKb1",
			 ";branch=z9hG4bKb1;branch=z9hG4bKb2"),
		 kReject},
		{"Replaces", hdr("Replaces: a;to-tag=b;from-tag=c"), kReject},
		{"compact Refer-To", hdr("r: <sip:x@y>"), kReject},
		{"compact Referred-By", hdr("b: <sip:x@y>"), kReject},
		{"Route", hdr("Route: <sip:p@q;lr>"), kReject},
		{"Record-Route", hdr("Record-Route: <sip:p@q;lr>"), kReject},
		{"Require", hdr("Require: 100rel"), kReject},
		{"Join", hdr("Join: a;to-tag=b;from-tag=c"), kReject},
		{"header name with underscore", hdr("X_Odd: 1"), kReject},
		{"blank before the colon",
		 replace(inv, "Call-ID:", "Call-ID :"), kReject},
		{"two Call-IDs, full and compact", hdr("i: other"), kReject},
		{"no Max-Forwards", replace(inv, "Max-Forwards: 70\r\n", ""),
		 kReject},
		{"Max-Forwards 0",
		 replace(inv, "Max-Forwards: 70", "Max-Forwards: 0"), kReject},
		{"Max-Forwards 256",
		 replace(inv, "Max-Forwards: 70", "Max-Forwards: 256"),
		 kReject},
		{"Max-Forwards leading zero",
		 replace(inv, "Max-Forwards: 70", "Max-Forwards: 070"),
		 kReject},
		{"CSeq leading zero", replace(inv, "CSeq: 1 ", "CSeq: 01 "),
		 kReject},
		{"CSeq over 32 bits",
		 replace(inv, "CSeq: 1 ", "CSeq: 4294967296 "), kReject},
		{"From without tag", replace(inv, ";tag=ftag", ""), kReject},
		{"From with two tags",
		 replace(inv, ";tag=ftag", ";tag=ftag;tag=g"), kReject},
		{"Contact with maddr",
		 replace(inv, "Contact: <sip:alice@127.0.0.1>",
			 "Contact: <sip:alice@127.0.0.1;maddr=10.0.0.1>"),
		 kReject},
		{"Contact with method",
		 replace(inv, "Contact: <sip:alice@127.0.0.1>",
			 "Contact: <sip:alice@127.0.0.1;method=INVITE>"),
		 kReject},
		{"Contact over TCP",
		 replace(inv, "Contact: <sip:alice@127.0.0.1>",
			 "Contact: <sip:alice@127.0.0.1;transport=tcp>"),
		 kReject},
		{"Contact with two transports",
		 replace(inv, "Contact: <sip:alice@127.0.0.1>",
			 "Contact: <sip:alice@127.0.0.1;transport=udp;transport=udp>"),
		 kReject},
		{"Contact without user",
		 replace(inv, "Contact: <sip:alice@127.0.0.1>",
			 "Contact: <sip:127.0.0.1>"),
		 kReject},
		{"Contact with headers",
		 replace(inv, "Contact: <sip:alice@127.0.0.1>",
			 "Contact: <sip:alice@127.0.0.1?x=1>"),
		 kReject},
		{"two Contacts",
		 replace(inv, "Contact: <sip:alice@127.0.0.1>",
			 "Contact: <sip:alice@127.0.0.1>, <sip:b@127.0.0.1>"),
		 kReject},
		{"other media type",
		 replace(inv, "application/sdp", "text/plain"), kReject},
		{"Content-Length mismatch",
		 replace(inv, "Content-Length: 5", "Content-Length: 4"),
		 kReject},
		{"no body",
		 replace(replace(inv, "v=0\r\n", ""), "Content-Length: 5",
			 "Content-Length: 0"),
		 kReject},
		{"bare LF in the body",
		 replace(replace(inv, "v=0\r\n", "v=0\n"), "Content-Length: 5",
			 "Content-Length: 4"),
		 kReject},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.rule);
		EXPECT_EQ(classify(row.text), row.want);
	}
}

// Starts from a combination that is accepted and then changes one argument at a time, so each
// rejection can be traced to the message, the start address or the length.
TEST(UasCandidate, MessageMustComeFromThisDatagram)
{
	const std::string inv = zt::test::invite_text();
	Decoded d(inv);
	// Stops here if decoding failed, as the last step writes through d.msg.
	ASSERT_EQ(d.err, 0);
	EXPECT_EQ(sip_product_uas_candidate_classify_v1(d.msg, d.mb->buf,
							d.mb->end),
		  kPlain);

	// The same bytes elsewhere are not the datagram it was decoded from.
	// NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
	const std::string copy = inv;
	// The copy has the same content and length and differs only in its address, so comparing bytes
	// would not be enough to pass this check.
	EXPECT_EQ(sip_product_uas_candidate_classify_v1(
			  d.msg, reinterpret_cast<const uint8_t *>(copy.data()),
			  copy.size()),
		  kReject);
	// Dropping the last byte leaves 4 of the 5 body bytes that Content-Length declares, while the
	// start address is still right.
	EXPECT_EQ(sip_product_uas_candidate_classify_v1(d.msg, d.mb->buf,
							d.mb->end - 1),
		  kReject);
	// A zero length with a valid start, then a null start with a valid length, then no message at
	// all: each must give kReject rather than be read.
	EXPECT_EQ(sip_product_uas_candidate_classify_v1(d.msg, d.mb->buf, 0),
		  kReject);
	EXPECT_EQ(sip_product_uas_candidate_classify_v1(d.msg, nullptr,
							d.mb->end),
		  kReject);
	EXPECT_EQ(sip_product_uas_candidate_classify_v1(nullptr, d.mb->buf,
							d.mb->end),
		  kReject);

	// Not received over UDP.
	d.msg->tp = SIP_TRANSP_TCP;
	// Kept last because the line above alters the decoded message itself, so no later check on it
	// could expect kPlain.
	EXPECT_EQ(sip_product_uas_candidate_classify_v1(d.msg, d.mb->buf,
							d.mb->end),
		  kReject);
}

// Blocking applies to requests: the INVITE is blocked and the 180 response is not. Null counts as
// blocked, so a caller without a message gets the restrictive answer.
TEST(UasRequestBlocked, RequestsAndResponses)
{
	Decoded req(zt::test::invite_text());
	Decoded resp(zt::test::response_text("180 Ringing", "INVITE",
					     "Content-Length: 0\r\n\r\n"));
	// Needed for the result to mean something: a null message also answers true, so a failed
	// decode could otherwise pass for a blocked request.
	ASSERT_EQ(req.err, 0);
	ASSERT_EQ(resp.err, 0);
	EXPECT_TRUE(sip_product_uas_request_blocked_v1(req.msg));
	EXPECT_FALSE(sip_product_uas_request_blocked_v1(resp.msg));
	EXPECT_TRUE(sip_product_uas_request_blocked_v1(nullptr));
}

} // namespace
