// A scripted SIP peer on loopback for the request and REGISTER tests:
// it reads what the stack sends and answers with responses built from
// the request it answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <re.h>

#include "re_loop.hpp"
#include "sip_test_util.hpp"

namespace zt::test {

// What the tests need to know of one received request.
struct PeerRequest {
	std::string text;
	std::string method;
	std::string ruri;
	std::string via; // the top Via value, as sent
	std::string branch;
	std::string to; // To value
	std::string from;
	std::string callid;
	uint32_t cseq = 0;
	std::string cseq_method;
	uint16_t src_port = 0;

	// The value of the first header with this name, or nullopt.
	std::optional<std::string> header(const std::string &name) const;
	size_t count(const std::string &name) const;
};

std::optional<PeerRequest> parse_request(const std::string &text,
					 uint16_t src_port);

// A response to req with the given status; extra header lines end with
// CRLF.  A To tag is added when to_tag is not empty.
std::string response_to(const PeerRequest &req, uint16_t scode,
			const std::string &reason,
			const std::string &to_tag = "",
			const std::string &extra = "");

// The same with a body; extra carries its Content-Type.
std::string response_with_body(const PeerRequest &req, uint16_t scode,
			       const std::string &reason,
			       const std::string &to_tag,
			       const std::string &extra,
			       const std::string &body);

class SipPeer {
      public:
	explicit SipPeer(ReLoop &loop) : loop_(loop)
	{}
	SipPeer(ReLoop &loop, const char *addr, uint16_t port)
	    : loop_(loop), udp_(addr, port)
	{}

	bool ok() const
	{
		return udp_.fd() >= 0;
	}
	uint16_t port() const
	{
		return udp_.port();
	}

	// Runs the loop until a request arrives (real time bound).
	std::optional<PeerRequest> next(unsigned max_ms = 2000);
	// Whatever arrives within ms (loop running), parsed.
	std::vector<PeerRequest> drain(unsigned ms = 50);

	void send(uint16_t to_port, const std::string &text)
	{
		udp_.send_to(to_port, text);
	}
	void reply(const PeerRequest &req, uint16_t scode,
		   const std::string &reason, const std::string &to_tag = "",
		   const std::string &extra = "")
	{
		send(req.src_port,
		     response_to(req, scode, reason, to_tag, extra));
	}

      private:
	ReLoop &loop_;
	UdpPeer udp_;
};

} // namespace zt::test
