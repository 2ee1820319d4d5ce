// The datagrams of one capability-bound call as text, field by field, so
// that a test can change exactly one byte of one of them.
#pragma once

#include <cstdint>
#include <string>

namespace zt::test {

// Builds the requests of one call from shared fields, so that changing a field before calling a
// method changes each message that uses it. The methods differ in the URI, branch, sequence number
// and To tag they hand to request(), which writes the headers and computes Content-Length from the
// body. Nothing is cached, so each call reflects the fields as they are then.
struct CallText {
	std::string uri = "sip:bob@127.0.0.1:5080";
	std::string dialog_uri = "sip:bob@127.0.0.1:5080;ob";
	std::string call_id = "c0ffee-call@127.0.0.1";
	std::string from_tag = "f1a2b3";
	std::string to_tag = "t9e8d7";
	std::string invite_branch = "z9hG4bK0000000000000001";
	std::string ack_branch = "z9hG4bK0000000000000002";
	std::string bye_branch = "z9hG4bK0000000000000003";
	std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n"
			  "c=IN IP4 127.0.0.1\r\nt=0 0\r\n"
			  "m=audio 4000 RTP/AVP 0\r\n";
	uint32_t cseq = 101;

	// One request; to_tag empty leaves the To without a tag.
	std::string request(const std::string &method, const std::string &ruri,
			    const std::string &branch, uint32_t num,
			    const std::string &totag,
			    const std::string &body) const
	{
		std::string t = method + " " + ruri + " SIP/2.0\r\n";
		t += "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=" + branch +
		     ";rport\r\n";
		t += "Max-Forwards: 70\r\n";
		t += "To: <sip:bob@127.0.0.1>";
		if (!totag.empty())
			t += ";tag=" + totag;
		t += "\r\n";
		t += "From: \"Alice\" <sip:alice@127.0.0.1>;tag=" + from_tag +
		     "\r\n";
		t += "Call-ID: " + call_id + "\r\n";
		t += "CSeq: " + std::to_string(num) + " " + method + "\r\n";
		if (method == "INVITE")
			t += "Contact: <sip:alice@127.0.0.1:5070>\r\n";
		if (!body.empty())
			t += "Content-Type: application/sdp\r\n";
		t += "Content-Length: " + std::to_string(body.size()) +
		     "\r\n\r\n" + body;
		return t;
	}

	std::string invite() const
	{
		return request("INVITE", uri, invite_branch, cseq, "", sdp);
	}
	std::string cancel() const
	{
		// A CANCEL has to match the INVITE it cancels, hence the same URI, branch and number, and
		// no To tag.
		return request("CANCEL", uri, invite_branch, cseq, "", "");
	}
	std::string ack_failure() const
	{
		// The ACK for a failure belongs to the INVITE transaction and keeps its branch; the ACK
		// for a 2xx below takes a new one.
		return request("ACK", uri, invite_branch, cseq, to_tag, "");
	}
	std::string ack_2xx() const
	{
		return request("ACK", dialog_uri, ack_branch, cseq, to_tag, "");
	}
	std::string bye() const
	{
		// A new request in the dialog takes the next number, 102 with the default 101.
		return request("BYE", dialog_uri, bye_branch, cseq + 1, to_tag,
			       "");
	}
};

} // namespace zt::test
