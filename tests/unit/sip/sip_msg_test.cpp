// SIP message decoding, header ids and lookup, value decoders, Contact.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <re.h>

#include "sip_test_util.hpp"

namespace {

using zt::test::Decoded;
using zt::test::joaat_lower12;
using zt::test::pl_of;
using zt::test::str;

const std::string kHdrs = "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\n"
			  "To: <sip:bob@example.com>\r\n"
			  "From: <sip:alice@example.com>;tag=f1\r\n"
			  "Call-ID: c1@h\r\n"
			  "CSeq: 1 OPTIONS\r\n";

// Each header line in extra must bring its own CRLF, because the empty line that ends the headers
// is added straight after it. Nothing computes a Content-Length for body; a caller that wants one
// passes it in extra.
std::string request(const std::string &extra, const std::string &body = "")
{
	return "OPTIONS sip:bob@example.com SIP/2.0\r\n" + kHdrs + extra +
	       "\r\n" + body;
}

// The fields req and scode are compared only when err is 0. In failing rows they are placeholders,
// so a true there claims nothing about the decoder.
struct StartLineCase {
	const char *name;
	std::string text;
	int err;
	bool req;
	uint16_t scode;
};

TEST(SipMsgDecode, StartLinesAndFraming)
{
	// These two sit on both sides of a size limit. Without a line end, 8192 bytes still count as a
	// message that may be completed (ENODATA), while one byte more is given up as malformed
	// (EBADMSG).
	const std::string big_garbage_8192(8192, 'a');
	const std::string big_garbage_8193(8193, 'a');
	// ENODATA is what cut-off input gives, EBADMSG is for text that can no longer become valid. A
	// doubled blank or a leading empty line also gives ENODATA, although the text is complete.
	// Status 65535 is the largest that fits the 16-bit scode; 65536 would wrap to 0 and must be
	// refused. The "bad To" row calls request("") twice, which works because both calls build the
	// same string, so the offset found in one holds in the other.
	const std::vector<StartLineCase> cases = {
		{"status 180", "SIP/2.0 180 Ringing\r\n\r\n", 0, false, 180},
		{"reason with blanks", "SIP/2.0 486 Busy Here\r\n\r\n", 0,
		 false, 486},
		{"empty reason", "SIP/2.0 200 \r\n\r\n", 0, false, 200},
		{"status 000", "SIP/2.0 000 Nothing\r\n\r\n", EBADMSG, false,
		 0},
		{"status not a number", "SIP/2.0 abc Bad\r\n\r\n", EBADMSG,
		 false, 0},
		{"status mixed", "SIP/2.0 18x Bad\r\n\r\n", EBADMSG, false, 0},
		{"status beyond 16 bits", "SIP/2.0 65536 Wraps\r\n\r\n",
		 EBADMSG, false, 0},
		{"largest status", "SIP/2.0 65535 Odd\r\n\r\n", 0, false,
		 65535},
		{"request", "OPTIONS sip:a@b SIP/2.0\r\n\r\n", 0, true, 0},
		{"bare LF lines", "OPTIONS sip:a@b SIP/2.0\n\n", 0, true, 0},
		{"several CR before LF", "OPTIONS sip:a@b SIP/2.0\r\r\r\n\r\n",
		 0, true, 0},
		{"version not exact", "OPTIONS sip:a@b SIP/2.1\r\n\r\n",
		 EBADMSG, false, 0},
		{"request URI that does not decode",
		 "OPTIONS nothing SIP/2.0\r\n\r\n", EBADMSG, true, 0},
		{"double blank", "OPTIONS  sip:a@b SIP/2.0\r\n\r\n", ENODATA,
		 false, 0},
		{"leading empty line", "\r\nOPTIONS sip:a@b SIP/2.0\r\n\r\n",
		 ENODATA, false, 0},
		{"no line end yet", "OPTIONS sip:a@b SIP/2.0", ENODATA, false,
		 0},
		{"no empty line yet",
		 "OPTIONS sip:a@b SIP/2.0\r\nTo: <sip:a@b>\r\n", ENODATA, false,
		 0},
		{"header line cut", "OPTIONS sip:a@b SIP/2.0\r\nTo: <sip:a",
		 ENODATA, false, 0},
		{"CR only line end", "OPTIONS sip:a@b SIP/2.0\r", ENODATA,
		 false, 0},
		{"garbage of 8192 bytes", big_garbage_8192, ENODATA, false, 0},
		{"garbage of 8193 bytes", big_garbage_8193, EBADMSG, false, 0},
		{"short garbage", "hello", ENODATA, false, 0},
		{"line without colon",
		 "OPTIONS sip:a@b SIP/2.0\r\nNoColon\r\n\r\n", EBADMSG, true,
		 0},
		{"empty header name", "OPTIONS sip:a@b SIP/2.0\r\n: v\r\n\r\n",
		 EBADMSG, true, 0},
		{"blank header name",
		 "OPTIONS sip:a@b SIP/2.0\r\n  \t: v\r\n\r\n", EBADMSG, true,
		 0},
		{"bad To",
		 request("").replace(
			 request("").find("To: <sip:bob@example.com>"), 25,
			 "To: <>"),
		 EBADMSG, true, 0},
		{"bad CSeq",
		 "OPTIONS sip:a@b SIP/2.0\r\nCSeq: x OPTIONS\r\n\r\n", EBADMSG,
		 true, 0},
		{"CSeq beyond 32 bits",
		 "OPTIONS sip:a@b SIP/2.0\r\nCSeq: 4294967296 OPTIONS\r\n\r\n",
		 EBADMSG, true, 0},
		{"bad RAck",
		 "OPTIONS sip:a@b SIP/2.0\r\nRAck: 1 INVITE\r\n\r\n", EBADMSG,
		 true, 0},
		{"bad Via",
		 "OPTIONS sip:a@b SIP/2.0\r\nVia: SIP/3.0/UDP h\r\n\r\n",
		 EBADMSG, true, 0},
		{"Via port beyond 16 bits",
		 "OPTIONS sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h:65536\r\n\r\n",
		 EBADMSG, true, 0},
		{"bad Content-Type",
		 "OPTIONS sip:a@b SIP/2.0\r\nContent-Type: nonsense\r\n\r\n",
		 EBADMSG, true, 0},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Decoded d(c.text);
		// Has to be an ASSERT: if a row expected 0 and decoding failed, the checks below would
		// read through a null msg. It also ends the test, so the rows after a mismatch are not
		// run.
		ASSERT_EQ(d.err, c.err);
		if (c.err) {
			EXPECT_EQ(d.msg, nullptr);
			EXPECT_EQ(d.mb->pos, 0u); // nothing consumed on failure
			continue;
		}
		EXPECT_EQ(d.msg->req, c.req);
		EXPECT_EQ(d.msg->scode, c.scode);
		// The accepted rows have no body, so a decoder that consumed the start line, the headers
		// and the empty line stands exactly at the end of the buffer.
		EXPECT_EQ(d.mb->pos, d.mb->end);
	}
}

TEST(SipMsgDecode, RequestFieldsAndBodyPosition)
{
	// The Content-Length of 4 matches the body "v=0\n". RSeq and RAck carry the same number 9, and
	// RAck adds the CSeq number 1 and the method it acknowledges.
	Decoded d(request(
		"Max-Forwards: 70\r\nExpires: 60\r\nContent-Type: application/sdp\r\n"
		"Content-Length: 4\r\nRSeq: 9\r\nRAck: 9 1 INVITE\r\n",
		"v=0\n"));
	ASSERT_EQ(d.err, 0);
	const sip_msg *m = d.msg;
	EXPECT_TRUE(m->req);
	EXPECT_EQ(str(m->met), "OPTIONS");
	EXPECT_EQ(str(m->ruri), "sip:bob@example.com");
	EXPECT_EQ(str(m->uri.host), "example.com");
	EXPECT_EQ(str(m->ver), "SIP/2.0");
	EXPECT_EQ(str(m->via.branch), "z9hG4bK1");
	EXPECT_EQ(str(m->to.val), "<sip:bob@example.com>");
	// The To header in kHdrs has no tag parameter, so the field must stay unset. A tag appearing
	// here would make a new request look like one inside a dialog.
	EXPECT_FALSE(pl_isset(&m->to.tag));
	EXPECT_EQ(str(m->from.tag), "f1");
	// The value keeps the whole header text with its parameters, while tag is only the part cut
	// out of it.
	EXPECT_EQ(str(m->from.val), "<sip:alice@example.com>;tag=f1");
	EXPECT_EQ(str(m->callid), "c1@h");
	EXPECT_EQ(m->cseq.num, 1u);
	EXPECT_EQ(str(m->cseq.met), "OPTIONS");
	EXPECT_EQ(str(m->maxfwd), "70");
	EXPECT_EQ(str(m->expires), "60");
	// Max-Forwards, Expires and Content-Length stay text in the message, so code that needs the
	// number has to convert it. CSeq, RSeq and RAck are already numbers.
	EXPECT_EQ(str(m->clen), "4");
	EXPECT_EQ(str(m->ctyp.type), "application");
	EXPECT_EQ(str(m->ctyp.subtype), "sdp");
	EXPECT_EQ(m->rel_seq, 9u);
	EXPECT_EQ(m->rack.rel_seq, 9u);
	EXPECT_EQ(m->rack.cseq, 1u);
	EXPECT_EQ(str(m->rack.met), "INVITE");
	// The message refers to the very buffer that was decoded, not to a copy, so moving the
	// position of one moves the other.
	EXPECT_EQ(m->mb, d.mb);
	// The buffer stands at the body.
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(mbuf_buf(d.mb)),
			      mbuf_get_left(d.mb)),
		  "v=0\n");
}

TEST(SipMsgDecode, EveryMessageGetsItsOwnTag)
{
	// Both texts are identical, so the tag cannot be derived from the message contents alone.
	Decoded a(request("")), b(request(""));
	ASSERT_EQ(a.err, 0);
	ASSERT_EQ(b.err, 0);
	EXPECT_NE(a.msg->tag, b.msg->tag);
}

TEST(SipMsgDecode, NamesAndValuesAreTrimmedAndFoldedLinesJoin)
{
	// Three kinds of blanks are covered: around name and value on one line, a value that starts
	// only on the continuation line, and a fold in the middle of a value.
	Decoded d(request("Subject  :   hello, world  \r\n"
			  "Organization:\r\n"
			  "\t folded start\r\n"
			  "Priority: a\r\n"
			  "  b \r\n"));
	ASSERT_EQ(d.err, 0);
	const sip_hdr *subj = sip_msg_hdr(d.msg, SIP_HDR_SUBJECT);
	ASSERT_NE(subj, nullptr);
	EXPECT_EQ(str(subj->name), "Subject");
	EXPECT_EQ(str(subj->val), "hello, world");
	const sip_hdr *org = sip_msg_hdr(d.msg, SIP_HDR_ORGANIZATION);
	ASSERT_NE(org, nullptr);
	EXPECT_EQ(str(org->val), "folded start");
	const sip_hdr *prio = sip_msg_hdr(d.msg, SIP_HDR_PRIORITY);
	ASSERT_NE(prio, nullptr);
	// Trimming touches only the ends. The line break and the blanks of an inner fold remain in the
	// value, so code that compares or prints it must expect a CRLF inside.
	EXPECT_EQ(str(prio->val), "a\r\n  b");
}

TEST(SipMsgDecode, FoldedLineWithoutHeaderIsRefused)
{
	// A line that starts with a blank continues the header before it. Directly after the start
	// line there is none, so the message is malformed rather than incomplete.
	Decoded d("OPTIONS sip:a@b SIP/2.0\r\n continued\r\n\r\n");
	EXPECT_EQ(d.err, EBADMSG);
}

// The id is an int and not the enum type, because the table of decoded headers also holds hashes
// of names that have no enum constant.
struct IdCase {
	const char *name;
	int id;
};

// Decoded headers get their id from the name, so a constant that differs from the hash of its name
// would make lookups by that constant miss the header. A new constant should get a row here.
TEST(SipHdrId, EnumValuesFollowTheHashOfTheName)
{
	const std::vector<IdCase> cases = {
		{"Accept", SIP_HDR_ACCEPT},
		{"Accept-Contact", SIP_HDR_ACCEPT_CONTACT},
		{"Allow-Events", SIP_HDR_ALLOW_EVENTS},
		{"Authorization", SIP_HDR_AUTHORIZATION},
		{"Call-ID", SIP_HDR_CALL_ID},
		{"Contact", SIP_HDR_CONTACT},
		{"Content-Length", SIP_HDR_CONTENT_LENGTH},
		{"Content-Type", SIP_HDR_CONTENT_TYPE},
		{"CSeq", SIP_HDR_CSEQ},
		{"Event", SIP_HDR_EVENT},
		{"Expires", SIP_HDR_EXPIRES},
		{"From", SIP_HDR_FROM},
		{"MIME-Version", SIP_HDR_MIME_VERSION},
		{"Min-SE", SIP_HDR_MIN_SE},
		{"P-Asserted-Identity", SIP_HDR_P_ASSERTED_IDENTITY},
		{"P-Charging-Function-Addresses",
		 SIP_HDR_P_CHARGING_FUNCTION_ADDRESSES},
		{"Proxy-Authenticate", SIP_HDR_PROXY_AUTHENTICATE},
		{"RAck", SIP_HDR_RACK},
		{"Record-Route", SIP_HDR_RECORD_ROUTE},
		{"Refer-To", SIP_HDR_REFER_TO},
		{"Referred-By", SIP_HDR_REFERRED_BY},
		{"Replaces", SIP_HDR_REPLACES},
		{"Route", SIP_HDR_ROUTE},
		{"RSeq", SIP_HDR_RSEQ},
		{"Session-Expires", SIP_HDR_SESSION_EXPIRES},
		{"SIP-ETag", SIP_HDR_SIP_ETAG},
		{"Subscription-State", SIP_HDR_SUBSCRIPTION_STATE},
		{"Supported", SIP_HDR_SUPPORTED},
		{"To", SIP_HDR_TO},
		{"User-Agent", SIP_HDR_USER_AGENT},
		{"Via", SIP_HDR_VIA},
		{"WWW-Authenticate", SIP_HDR_WWW_AUTHENTICATE},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(static_cast<uint32_t>(c.id), joaat_lower12(c.name));
	}
}

TEST(SipHdrId, DecodedHeadersCarryTheirIds)
{
	// Compact letters map to the id of the full name, in upper case too. The prefix that removes
	// the id is "X-" with the dash: "Xfoo" keeps its hash, and a lone "x" is Session-Expires.
	const std::vector<IdCase> cases = {
		// Compact forms registered for SIP.
		{"a", SIP_HDR_ACCEPT_CONTACT},
		{"b", SIP_HDR_REFERRED_BY},
		{"c", SIP_HDR_CONTENT_TYPE},
		{"d", SIP_HDR_REQUEST_DISPOSITION},
		{"e", SIP_HDR_CONTENT_ENCODING},
		{"f", SIP_HDR_FROM},
		{"i", SIP_HDR_CALL_ID},
		{"j", SIP_HDR_REJECT_CONTACT},
		{"k", SIP_HDR_SUPPORTED},
		{"l", SIP_HDR_CONTENT_LENGTH},
		{"m", SIP_HDR_CONTACT},
		{"n", SIP_HDR_IDENTITY_INFO},
		{"o", SIP_HDR_EVENT},
		{"r", SIP_HDR_REFER_TO},
		{"s", SIP_HDR_SUBJECT},
		{"t", SIP_HDR_TO},
		{"u", SIP_HDR_ALLOW_EVENTS},
		{"v", SIP_HDR_VIA},
		{"x", SIP_HDR_SESSION_EXPIRES},
		{"y", SIP_HDR_IDENTITY},
		{"V", SIP_HDR_VIA},
		// Other single letters have no id.
		{"g", SIP_HDR_NONE},
		{"z", SIP_HDR_NONE},
		{"q", SIP_HDR_NONE},
		// "X-" headers have no id, in either case.
		{"X-Quorvanex-Net", SIP_HDR_NONE},
		{"x-lower", SIP_HDR_NONE},
		// Case does not matter for the hash.
		{"call-id", SIP_HDR_CALL_ID},
		{"CONTACT", SIP_HDR_CONTACT},
		// Unknown names keep their hash.
		{"Remote-Party-ID",
		 static_cast<int>(joaat_lower12("remote-party-id"))},
		{"Xfoo", static_cast<int>(joaat_lower12("xfoo"))},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Headers with decoders get values they accept.
		std::string val = "1";
		// The default value "1" would be refused by the decoders of these headers and the whole
		// message with it. The choice goes by id, so that compact and full names are served alike:
		// "f" gets the address because its id is SIP_HDR_FROM.
		if (c.id == SIP_HDR_FROM || c.id == SIP_HDR_TO)
			val = "<sip:a@b>";
		if (c.id == SIP_HDR_CONTENT_TYPE)
			val = "text/plain";
		if (c.id == SIP_HDR_VIA)
			val = "SIP/2.0/UDP h";
		Decoded d("OPTIONS sip:a@b SIP/2.0\r\n" + std::string(c.name) +
			  ": " + val + "\r\n\r\n");
		ASSERT_EQ(d.err, 0);
		// The message has a single header line, so the head of the list is the header under test.
		ASSERT_NE(list_head(&d.msg->hdrl), nullptr);
		const auto *hdr = static_cast<const sip_hdr *>(
			list_head(&d.msg->hdrl)->data);
		EXPECT_EQ(static_cast<int>(hdr->id), c.id);
		// The name stays as it was written; a compact "m" is not expanded to Contact, only its id
		// tells that they are the same.
		EXPECT_EQ(str(hdr->name), c.name);
	}
}

TEST(SipMsgLookup, CompactViaIsFoundAndDecoded)
{
	Decoded d(
		"SIP/2.0 200 OK\r\n"
		"v: SIP/2.0/UDP 192.0.2.1:5070;branch=z9hG4bKc;rport\r\n"
		"t: <sip:b@h>;tag=tt\r\nf: <sip:a@h>;tag=ff\r\ni: cid\r\nl: 0\r\n\r\n");
	ASSERT_EQ(d.err, 0);
	// Looking up by id finds the header whichever form of the name was sent, which is why callers
	// should not compare names themselves.
	const sip_hdr *via = sip_msg_hdr(d.msg, SIP_HDR_VIA);
	ASSERT_NE(via, nullptr);
	EXPECT_EQ(str(via->name), "v");
	EXPECT_EQ(str(d.msg->via.branch), "z9hG4bKc");
	// The port comes from the sent-by part; the rport parameter without a value does not change
	// it.
	EXPECT_EQ(sa_port(&d.msg->via.addr), 5070);
	EXPECT_EQ(str(d.msg->to.tag), "tt");
	EXPECT_EQ(str(d.msg->from.tag), "ff");
	EXPECT_EQ(str(d.msg->callid), "cid");
	EXPECT_EQ(str(d.msg->clen), "0");
}

TEST(SipMsgLookup, CommaListsSplitOutsideQuotes)
{
	// Contact counts 3: two elements on the first line and one from the compact line, whose quoted
	// comma does not split. Allow counts 2, as the empty elements between and after commas are
	// dropped. Subject and X-Thing are not comma lists and stay whole. An empty Supported still
	// counts as one header.
	Decoded d(request("Contact: <sip:a@h1>, <sip:b@h2>;q=0.5\r\n"
			  "m: \"Doe, John\" <sip:c@h3>\r\n"
			  "Subject: one, two\r\n"
			  "Allow: INVITE,, ACK ,\r\n"
			  "Supported:\r\n"
			  "X-Thing: a, b\r\n"));
	ASSERT_EQ(d.err, 0);
	EXPECT_EQ(sip_msg_hdr_count(d.msg, SIP_HDR_CONTACT), 3u);
	EXPECT_EQ(sip_msg_hdr_count(d.msg, SIP_HDR_SUBJECT), 1u);
	EXPECT_EQ(sip_msg_hdr_count(d.msg, SIP_HDR_ALLOW), 2u);
	EXPECT_EQ(sip_msg_hdr_count(d.msg, SIP_HDR_SUPPORTED), 1u);
	EXPECT_EQ(sip_msg_xhdr_count(d.msg, "X-Thing"), 1u);

	std::vector<std::string> contacts;
	// The first flag asks for message order. The callback returns false to keep the walk going,
	// and since it is passed as a plain function pointer it cannot capture, so the vector travels
	// through arg.
	sip_msg_hdr_apply(
		d.msg, true, SIP_HDR_CONTACT,
		[](const sip_hdr *h, const sip_msg *, void *arg) {
			static_cast<std::vector<std::string> *>(arg)->push_back(
				str(h->val));
			return false;
		},
		&contacts);
	EXPECT_EQ(contacts,
		  (std::vector<std::string>{"<sip:a@h1>", "<sip:b@h2>;q=0.5",
					    "\"Doe, John\" <sip:c@h3>"}));
	// Without a callback the walk returns the first header it visits; going backwards, that is the
	// last Contact of the message.
	EXPECT_EQ(str(sip_msg_hdr_apply(d.msg, false, SIP_HDR_CONTACT, nullptr,
					nullptr)
			      ->val),
		  "\"Doe, John\" <sip:c@h3>");

	// The value is compared with each list element and without regard to case, so "ack" matches
	// the ACK in the middle of the list.
	EXPECT_TRUE(sip_msg_hdr_has_value(d.msg, SIP_HDR_ALLOW, "ack"));
	EXPECT_FALSE(sip_msg_hdr_has_value(d.msg, SIP_HDR_ALLOW, "BYE"));
	// A header that is present but empty is found with an empty value, which differs from the null
	// result for a header that is missing.
	EXPECT_EQ(str(sip_msg_hdr(d.msg, SIP_HDR_SUPPORTED)->val), "");
}

TEST(SipMsgLookup, LineListKeepsLinesButSplitsViaAndRoute)
{
	Decoded d(
		"OPTIONS sip:a@b SIP/2.0\r\n"
		"Via: SIP/2.0/UDP h1;branch=z9hG4bK1, SIP/2.0/UDP h2;branch=z9hG4bK2\r\n"
		"Route: <sip:r1;lr>, <sip:r2;lr>\r\n"
		"Contact: <sip:a@h1>, <sip:b@h2>\r\n"
		"Subject: s\r\n\r\n");
	ASSERT_EQ(d.err, 0);
	std::vector<std::string> lines;
	// Walks the message's own list, which is kept in the order of the text. Contact stays one
	// entry here although lookups by id see its elements separately, so the length of this list is
	// not a count of values.
	for (le *le = list_head(&d.msg->hdrl); le; le = le->next) {
		const auto *h = static_cast<const sip_hdr *>(le->data);
		lines.push_back(str(h->name) + "=" + str(h->val));
	}
	EXPECT_EQ(lines, (std::vector<std::string>{
				 "Via=SIP/2.0/UDP h1;branch=z9hG4bK1",
				 "Via=SIP/2.0/UDP h2;branch=z9hG4bK2",
				 "Route=<sip:r1;lr>",
				 "Route=<sip:r2;lr>",
				 "Contact=<sip:a@h1>, <sip:b@h2>",
				 "Subject=s",
			 }));
	// The message's Via is the first element only.
	EXPECT_EQ(str(d.msg->via.branch), "z9hG4bK1");
	EXPECT_EQ(sip_msg_hdr_count(d.msg, SIP_HDR_VIA), 2u);
}

TEST(SipMsgLookup, NamedHeadersIgnoreCaseAndKnownIdsDoNotMatchXNames)
{
	// All three headers have the id SIP_HDR_NONE, so only their names can tell them apart.
	Decoded d(request(
		"X-Quorvanex-Net: 1\r\nx-quorvanex-net: 2\r\nX-Other: 3\r\n"));
	ASSERT_EQ(d.err, 0);
	EXPECT_EQ(sip_msg_xhdr_count(d.msg, "X-QUORVANEX-NET"), 2u);
	EXPECT_EQ(str(sip_msg_xhdr(d.msg, "x-quorvanex-net")->val), "1");
	EXPECT_EQ(str(sip_msg_xhdr_apply(d.msg, false, "X-Quorvanex-Net",
					 nullptr, nullptr)
			      ->val),
		  "2");
	EXPECT_TRUE(sip_msg_xhdr_has_value(d.msg, "X-Other", "3"));
	EXPECT_FALSE(sip_msg_xhdr_has_value(d.msg, "X-Other", "4"));
	EXPECT_EQ(sip_msg_xhdr(d.msg, "X-Missing"), nullptr);
	// Asking for the "no id" value finds nothing, even though this message holds three headers
	// with that id.
	EXPECT_EQ(sip_msg_hdr(d.msg, SIP_HDR_NONE), nullptr);
	// Known headers are found by name too.
	EXPECT_EQ(str(sip_msg_xhdr(d.msg, "call-id")->val), "c1@h");
}

TEST(SipMsgLookup, DumpListsBucketsThenLines)
{
	// One header is enough to get one line from each half of the dump, and it keeps the expected
	// text independent of the order of the buckets.
	Decoded d("OPTIONS sip:a@b SIP/2.0\r\nCall-ID: x\r\n\r\n");
	ASSERT_EQ(d.err, 0);
	testing::internal::CaptureStdout();
	sip_msg_dump(d.msg);
	(void)fflush(stdout);
	const std::string out = testing::internal::GetCapturedStdout();
	// The same header is printed twice with different numbers: first its bucket, the id modulo 32,
	// then the full id from the line list.
	char bucket[64], line[64];
	(void)snprintf(bucket, sizeof(bucket), "%02u 'Call-ID'='x'\n",
		       SIP_HDR_CALL_ID % 32);
	(void)snprintf(line, sizeof(line), "%02u 'Call-ID'='x'\n",
		       SIP_HDR_CALL_ID);
	EXPECT_EQ(out, std::string(bucket) + line);
}

// In failing rows only err counts; the other fields are not compared.
struct AddrCase {
	const char *in;
	int err;
	const char *dname; // nullptr: no display name
	const char *auri;
	const char *params;
};

TEST(SipAddrDecode, Table)
{
	// Display names keep their quotes, and a "<" inside quotes does not open the URI. Parameters
	// inside the brackets belong to the URI, those behind them to the header. Without brackets
	// everything from the first ";" goes to the header, so "sip:e@h;tag=9" gives the URI "sip:e@h"
	// and the parameters ";tag=9".
	const std::vector<AddrCase> cases = {
		{"\"Alice\" <sip:alice@h>;tag=1", 0, "\"Alice\"", "sip:alice@h",
		 ";tag=1"},
		{"Bob <sip:bob@h:5070;transport=udp>", 0, "Bob",
		 "sip:bob@h:5070;transport=udp", ""},
		{"<sip:c@h>", 0, nullptr, "sip:c@h", ""},
		{"   <sip:c@h>", 0, nullptr, "sip:c@h", ""},
		{"\"a <quoted> name\" <sip:d@h>", 0, "\"a <quoted> name\"",
		 "sip:d@h", ""},
		{"sip:e@h;tag=9", 0, nullptr, "sip:e@h", ";tag=9"},
		{"sip:e@h", 0, nullptr, "sip:e@h", ""},
		{"<>", EBADMSG, nullptr, "", ""},
		{"Name <sip:f@h", EBADMSG, nullptr, "", ""},
		{";tag=1", EBADMSG, nullptr, "", ""},
		{"", EBADMSG, nullptr, "", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		// The string has to live as long as the results, since a pl is only a pointer and a length
		// into this text and owns nothing.
		const std::string in = c.in;
		struct pl pl = pl_of(in);
		sip_addr addr;
		ASSERT_EQ(sip_addr_decode(&addr, &pl), c.err);
		if (c.err) {
			// A caller that tests only the URI must not see a half-decoded address after a
			// failure.
			EXPECT_FALSE(pl_isset(&addr.auri));
			continue;
		}
		if (c.dname)
			EXPECT_EQ(str(addr.dname), c.dname);
		else
			EXPECT_EQ(addr.dname.p, nullptr);
		EXPECT_EQ(str(addr.auri), c.auri);
		EXPECT_EQ(str(addr.params), c.params);
	}
	// A URI that does not decode keeps the URI decoder's error and
	// leaves the result empty.
	const std::string bad = "<nocolon>";
	struct pl pl = pl_of(bad);
	sip_addr addr;
	// The brackets match here and only the URI inside is bad. Just a non-zero result is asked for,
	// because the code is the URI decoder's choice.
	EXPECT_NE(sip_addr_decode(&addr, &pl), 0);
	EXPECT_FALSE(pl_isset(&addr.auri));
}

// The port is compared only together with addr, so in rows with a null addr it has no effect. An
// empty branch means that the parameter is missing.
struct ViaCase {
	const char *in;
	int err;
	int tp;
	const char *sentby;
	const char *addr; // nullptr: not an address literal
	uint16_t port;
	const char *branch;
};

TEST(SipViaDecode, Table)
{
	// An unknown transport is not an error but gives SIP_TRANSP_NONE, and the match is
	// case-sensitive, so "udp" is unknown as well. Blanks around the slashes are allowed. A
	// missing port gives 0, while a colon with nothing or a non-number behind it is refused. IPv6
	// brackets stay in sentby but are not part of the address.
	const std::vector<ViaCase> cases = {
		{"SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1", 0, SIP_TRANSP_UDP,
		 "10.0.0.1:5060", "10.0.0.1", 5060, "z9hG4bK1"},
		{"SIP / 2.0 / TCP 10.0.0.2;rport;branch=z9hG4bK2", 0,
		 SIP_TRANSP_TCP, "10.0.0.2", "10.0.0.2", 0, "z9hG4bK2"},
		{"SIP/2.0/TLS [2001:db8::5]:5061;branch=b", 0, SIP_TRANSP_TLS,
		 "[2001:db8::5]:5061", "2001:db8::5", 5061, "b"},
		{"SIP/2.0/WS h.example", 0, SIP_TRANSP_WS, "h.example", nullptr,
		 0, ""},
		{"SIP/2.0/WSS 1.2.3.4:443", 0, SIP_TRANSP_WSS, "1.2.3.4:443",
		 "1.2.3.4", 443, ""},
		{"SIP/2.0/udp 1.2.3.4", 0, SIP_TRANSP_NONE, "1.2.3.4",
		 "1.2.3.4", 0, ""},
		{"SIP/2.0/SCTP 1.2.3.4", 0, SIP_TRANSP_NONE, "1.2.3.4",
		 "1.2.3.4", 0, ""},
		{"SIP/2.0/UDP 1.2.3.4:65535", 0, SIP_TRANSP_UDP,
		 "1.2.3.4:65535", "1.2.3.4", 65535, ""},
		{"SIP/2.0/UDP 1.2.3.4:65536", EBADMSG, 0, "", nullptr, 0, ""},
		{"SIP/2.0/UDP 1.2.3.4:", EBADMSG, 0, "", nullptr, 0, ""},
		{"SIP/2.0/UDP 1.2.3.4:5x", EBADMSG, 0, "", nullptr, 0, ""},
		{"SIP/2.0/UDP [2001:db8::5", EBADMSG, 0, "", nullptr, 0, ""},
		{"SIP/2.0/UDP", EBADMSG, 0, "", nullptr, 0, ""},
		{"SIP/2.0/UDP ;branch=x", EBADMSG, 0, "", nullptr, 0, ""},
		{"SIP/2.0 UDP h", EBADMSG, 0, "", nullptr, 0, ""},
		{"HTTP/1.1/UDP h", EBADMSG, 0, "", nullptr, 0, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		const std::string in = c.in;
		struct pl pl = pl_of(in);
		sip_via via;
		ASSERT_EQ(sip_via_decode(&via, &pl), c.err);
		if (c.err)
			continue;
		EXPECT_EQ(static_cast<int>(via.tp), c.tp);
		EXPECT_EQ(str(via.sentby), c.sentby);
		EXPECT_EQ(str(via.branch), c.branch);
		EXPECT_EQ(str(via.val), c.in);
		if (c.addr) {
			struct sa want;
			ASSERT_EQ(sa_set_str(&want, c.addr, c.port), 0);
			// SA_ALL includes the port, so this also checks that a Via without one leaves port 0
			// and not a default.
			EXPECT_TRUE(sa_cmp(&via.addr, &want, SA_ALL));
		}
		else {
			// A host name is not resolved while decoding. Code that wants to send to it must look
			// at sentby, since the address is unset.
			EXPECT_FALSE(sa_isset(&via.addr, SA_ADDR));
		}
	}
}

struct CseqCase {
	const char *in;
	int err;
	uint32_t num;
	const char *met;
};

TEST(SipCseqDecode, Table)
{
	// 4294967295 is the largest 32-bit number; one more is refused instead of wrapping to 0.
	// Blanks around the two parts are ignored, but at least one must separate them, and a third
	// word is an error.
	const std::vector<CseqCase> cases = {
		{"1 INVITE", 0, 1, "INVITE"},
		{"4294967295 BYE", 0, 4294967295u, "BYE"},
		{"  42 \t REGISTER  ", 0, 42, "REGISTER"},
		{"4294967296 BYE", EBADMSG, 0, ""},
		{"INVITE", EBADMSG, 0, ""},
		{"1INVITE", EBADMSG, 0, ""},
		{"1 ", EBADMSG, 0, ""},
		{"1 INVITE extra", EBADMSG, 0, ""},
		{"-1 INVITE", EBADMSG, 0, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		const std::string in = c.in;
		struct pl pl = pl_of(in);
		sip_cseq cseq;
		ASSERT_EQ(sip_cseq_decode(&cseq, &pl), c.err);
		// Failing rows are compared too: number and method must be cleared, so that "1 INVITE
		// extra" leaves 0 and an empty method instead of the parts that did match.
		EXPECT_EQ(cseq.num, c.num);
		EXPECT_EQ(str(cseq.met), c.met);
	}
}

struct RackCase {
	const char *in;
	int err;
	uint32_t rseq, cseq;
	const char *met;
};

TEST(SipRackDecode, Table)
{
	// The order is response number, CSeq number, method. "1 INVITE" lacks one of the numbers and
	// is refused, not read as a CSeq.
	const std::vector<RackCase> cases = {
		{"776656 1 INVITE", 0, 776656, 1, "INVITE"},
		{"1  2\tPRACK", 0, 1, 2, "PRACK"},
		{"1 2", EBADMSG, 0, 0, ""},
		{"1 INVITE", EBADMSG, 0, 0, ""},
		{"x 2 INVITE", EBADMSG, 0, 0, ""},
		{"1 4294967296 INVITE", EBADMSG, 0, 0, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		const std::string in = c.in;
		struct pl pl = pl_of(in);
		sip_rack rack;
		ASSERT_EQ(sip_rack_decode(&rack, &pl), c.err);
		// As with CSeq, a failure clears everything: "1 4294967296 INVITE" leaves 0 here although
		// its first number is valid.
		EXPECT_EQ(rack.rel_seq, c.rseq);
		EXPECT_EQ(rack.cseq, c.cseq);
		EXPECT_EQ(str(rack.met), c.met);
	}
}

TEST(SipContact, PrintsUriOrUserAtAddress)
{
	struct sa addr;
	ASSERT_EQ(sa_set_str(&addr, "192.0.2.7", 5062), 0);
	struct Case {
		const char *uri;
		enum sip_transp tp;
		const char *want;
	};
	// A full URI is printed unchanged, without the local address. A bare user name is joined with
	// address and port, and the transport is named for every listed type but UDP.
	const std::vector<Case> cases = {
		{"sip:me@example.com", SIP_TRANSP_UDP,
		 "Contact: <sip:me@example.com>\r\n"},
		{"alice", SIP_TRANSP_UDP,
		 "Contact: <sip:alice@192.0.2.7:5062>\r\n"},
		{"alice", SIP_TRANSP_TCP,
		 "Contact: <sip:alice@192.0.2.7:5062;transport=tcp>\r\n"},
		{"alice", SIP_TRANSP_TLS,
		 "Contact: <sip:alice@192.0.2.7:5062;transport=tls>\r\n"},
		{"alice", SIP_TRANSP_WS,
		 "Contact: <sip:alice@192.0.2.7:5062;transport=ws>\r\n"},
		{"alice", SIP_TRANSP_WSS,
		 "Contact: <sip:alice@192.0.2.7:5062;transport=wss>\r\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.want);
		sip_contact contact;
		sip_contact_set(&contact, c.uri, &addr, c.tp);
		char buf[128] = {0};
		// The %H conversion belongs to re's own printf and takes a print function with its
		// argument, so the standard snprintf cannot be used. The longest expected line has 51
		// characters and fits the buffer.
		re_snprintf(buf, sizeof(buf), "%H", sip_contact_print,
			    &contact);
		EXPECT_STREQ(buf, c.want);
	}
}

} // namespace
