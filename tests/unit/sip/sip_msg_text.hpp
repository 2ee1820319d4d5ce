// SIP messages as text, for the stack's table tests.
#pragma once

#include <string>

namespace zt::test {

// Replaces the first occurrence of what; the text must contain it.
inline std::string replace(std::string text, const std::string &what,
			   const std::string &with)
{
	const auto at = text.find(what);
	if (at == std::string::npos)
		return text + "<<missing: " + what + ">>";
	return text.replace(at, what.size(), with);
}

inline std::string register_text()
{
	return "REGISTER sip:example.com SIP/2.0\r\n"
	       "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKreg1\r\n"
	       "Max-Forwards: 70\r\n"
	       "To: <sip:alice@example.com>\r\n"
	       "From: <sip:alice@example.com>;tag=ftag\r\n"
	       "Call-ID: reg-1\r\n"
	       "CSeq: 1 REGISTER\r\n"
	       "Contact: <sip:alice@127.0.0.1:5060>\r\n"
	       "Expires: 3600\r\n"
	       "Content-Length: 0\r\n\r\n";
}

// A request of the INVITE dialog without a body; to_tag may be empty.
inline std::string request_text(const std::string &method,
				const std::string &to_tag,
				const std::string &call_id = "call-1",
				const std::string &branch = "z9hG4bKb1")
{
	return method + " sip:bob@127.0.0.1 SIP/2.0\r\n" +
	       "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=" + branch + "\r\n" +
	       "Max-Forwards: 70\r\n" + "To: <sip:bob@127.0.0.1>" +
	       (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n" +
	       "From: <sip:alice@127.0.0.1>;tag=ftag\r\n" +
	       "Call-ID: " + call_id + "\r\n" + "CSeq: 1 " + method + "\r\n" +
	       "Contact: <sip:alice@127.0.0.1>\r\n" +
	       "Content-Length: 0\r\n\r\n";
}

inline std::string invite_text(const std::string &to_tag = "",
			       const std::string &call_id = "call-1",
			       const std::string &branch = "z9hG4bKb1")
{
	std::string t = request_text("INVITE", to_tag, call_id, branch);
	return replace(
		t, "Content-Length: 0\r\n\r\n",
		"Content-Type: application/sdp\r\nContent-Length: 5\r\n\r\nv=0\r\n");
}

// A response; tail holds the last headers, the empty line and the body.
inline std::string response_text(const std::string &status,
				 const std::string &cseq_method,
				 const std::string &tail)
{
	return "SIP/2.0 " + status + "\r\n" +
	       "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKb1\r\n" +
	       "To: <sip:bob@127.0.0.1>;tag=ttag\r\n" +
	       "From: <sip:alice@127.0.0.1>;tag=ftag\r\n" +
	       "Call-ID: call-1\r\n" + "CSeq: 1 " + cseq_method + "\r\n" + tail;
}

} // namespace zt::test
