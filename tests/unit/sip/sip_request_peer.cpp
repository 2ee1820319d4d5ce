/*
 * Plays the far end of a SIP exchange for the tests. Datagrams taken from the peer's socket are
 * decoded into PeerRequest values, whose fields are then echoed into response text. Both receiving
 * methods run the shared event loop so the stack under test can send, and both read the same
 * socket, so a request taken by one is gone for the other.
 */
#include "sip_request_peer.hpp"

#include <arpa/inet.h>

namespace zt::test {

namespace {

struct HdrCtx {
	std::string name;
	std::vector<std::string> values;
};

bool collect(const struct sip_hdr *hdr, const struct sip_msg *, void *arg)
{
	auto *c = static_cast<HdrCtx *>(arg);
	// The whole name must match, ignoring case: "call-id" finds "Call-ID", but "Via" does not find
	// "v".
	if (str(hdr->name).size() == c->name.size() &&
	    0 == pl_strcasecmp(&hdr->name, c->name.c_str()))
		c->values.push_back(str(hdr->val));
	return false;
}

std::vector<std::string> values(const std::string &text,
				const std::string &name)
{
	Decoded d(text);
	HdrCtx c{name, {}};
	if (d.err)
		return {};
	// Walks the list in message order, so repeated headers keep their sequence and header()
	// returns the first.
	for (struct le *le = list_head(&d.msg->hdrl); le; le = le->next)
		collect(static_cast<const struct sip_hdr *>(le->data), d.msg,
			&c);
	return c.values;
}

} // namespace

std::optional<std::string> PeerRequest::header(const std::string &name) const
{
	auto v = values(text, name);
	if (v.empty())
		return std::nullopt;
	return v.front();
}

size_t PeerRequest::count(const std::string &name) const
{
	return values(text, name).size();
}

std::optional<PeerRequest> parse_request(const std::string &text,
					 uint16_t src_port)
{
	Decoded d(text);
	// Undecodable text and responses both yield nullopt.
	if (d.err || !d.msg->req)
		return std::nullopt;
	PeerRequest r;
	r.text = text;
	r.method = str(d.msg->met);
	r.ruri = str(d.msg->ruri);
	r.via = str(d.msg->via.val);
	r.branch = str(d.msg->via.branch);
	r.to = str(d.msg->to.val);
	r.from = str(d.msg->from.val);
	r.callid = str(d.msg->callid);
	r.cseq = d.msg->cseq.num;
	r.cseq_method = str(d.msg->cseq.met);
	r.src_port = src_port;
	return r;
}

std::string response_to(const PeerRequest &req, uint16_t scode,
			const std::string &reason, const std::string &to_tag,
			const std::string &extra)
{
	std::string t = "SIP/2.0 " + std::to_string(scode) + " " + reason +
			"\r\n";
	t += "Via: " + req.via + "\r\n";
	// The tag is appended unconditionally, so to_tag must be empty when the request's To already
	// carries one.
	t += "To: " + req.to + (to_tag.empty() ? "" : ";tag=" + to_tag) +
	     "\r\n";
	t += "From: " + req.from + "\r\n";
	t += "Call-ID: " + req.callid + "\r\n";
	t += "CSeq: " + std::to_string(req.cseq) + " " + req.cseq_method +
	     "\r\n";
	// Each line in extra must end with its own CRLF.
	t += extra;
	t += "Content-Length: 0\r\n\r\n";
	return t;
}

std::string response_with_body(const PeerRequest &req, uint16_t scode,
			       const std::string &reason,
			       const std::string &to_tag,
			       const std::string &extra,
			       const std::string &body)
{
	std::string t = response_to(req, scode, reason, to_tag, extra);
	// Cuts the fixed tail response_to() wrote, so both texts must stay identical.
	t.resize(t.size() - std::string("Content-Length: 0\r\n\r\n").size());
	return t + "Content-Length: " + std::to_string(body.size()) +
	       "\r\n\r\n" + body;
}

std::optional<PeerRequest> SipPeer::next(unsigned max_ms)
{
	std::optional<PeerRequest> got;
	loop_.run_until(
		[&] {
			UdpPeer::Datagram d;
			// A datagram that is no request is consumed and the wait goes on.
			if (udp_.recv(d, 0))
				got = parse_request(d.data,
						    ntohs(d.from.sin_port));
			return got.has_value();
		},
		max_ms);
	return got;
}

std::vector<PeerRequest> SipPeer::drain(unsigned ms)
{
	loop_.run_for(ms);
	std::vector<PeerRequest> out;
	for (auto &d : udp_.drain(0)) {
		auto r = parse_request(d.data, ntohs(d.from.sin_port));
		if (r)
			out.push_back(*r);
	}
	return out;
}

} // namespace zt::test
