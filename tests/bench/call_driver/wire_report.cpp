// Wire figures of the call benchmark from a loopback capture (pcap, as
// tcpdump writes it): for each call through the proxy, the time from the
// caller's first INVITE and from its authenticated INVITE to the 200 that
// answers it, and from the proxy's INVITE to the called agent to that
// agent's 200 and to its first RTP packet (an agent may answer before or
// after it opens its audio); for each G.711 RTP stream, its packets, rate, loss from the
// sequence numbers and the interarrival jitter of RFC 3550. The capture's
// microsecond timestamps are finer than the trace lines' milliseconds.
//
// usage: zt_wire_report CAPTURE.pcap PROXY_PORT
// One JSON line per call ("sip") and per stream ("rtp") on stdout.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "capture.hpp"

namespace {

using zt::capture::be16;
using zt::capture::be32;
using zt::capture::header;
using zt::capture::Packet;

struct SipCall {
	double first_invite = -1, auth_invite = -1, ok = -1;
	// The proxy's INVITE to the called agent and that agent's 200.
	double relayed_invite = -1, callee_ok = -1;
	uint16_t caller_port = 0;
	// The audio ports of the caller's offer and of the callee's answer:
	// the streams that belong to this call when several run at once.
	uint16_t offer_rtp_port = 0, answer_rtp_port = 0;
};

// The port of the first "m=audio" line of a message's SDP body, or 0.
uint16_t audio_port(std::string_view msg)
{
	const size_t at = msg.find("\r\nm=audio ");
	if (at == std::string_view::npos)
		return 0;
	unsigned port = 0;
	for (size_t i = at + 10;
	     i < msg.size() && std::isdigit(static_cast<unsigned char>(msg[i]));
	     ++i)
		port = port * 10 + static_cast<unsigned>(msg[i] - '0');
	return port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

struct Stream {
	uint32_t packets = 0;
	double first = 0, last = 0;
	uint32_t cycles = 0;
	uint16_t base_seq = 0, max_seq = 0;
	double jitter = 0; // timestamp units
	bool have_transit = false;
	double transit = 0;
	uint32_t duplicates_or_late = 0;
};

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fprintf(stderr,
			     "usage: zt_wire_report CAPTURE.pcap PROXY_PORT\n");
		return 2;
	}
	const int proxy = std::atoi(argv[2]);
	std::string data;
	std::vector<Packet> packets;
	if (!zt::capture::read(argv[1], data, packets)) {
		std::fprintf(stderr, "zt_wire_report: %s is no capture\n",
			     argv[1]);
		return 1;
	}
	std::map<std::string, SipCall> calls;
	std::vector<std::string> order;
	std::map<std::pair<uint16_t, uint16_t>, Stream> streams;
	for (const Packet &k : packets) {
		const std::string_view m = k.payload;
		// This capture keeps whole datagrams.
		if (!k.whole())
			continue;
		if (k.sport == proxy || k.dport == proxy) {
			const std::string call_id(header(m, "Call-ID", "i"));
			const std::string_view cseq = header(m, "CSeq", "");
			if (call_id.empty() ||
			    cseq.find("INVITE") == std::string_view::npos)
				continue;
			if (!calls.contains(call_id))
				order.push_back(call_id);
			SipCall &c = calls[call_id];
			if (k.dport == proxy && m.starts_with("INVITE ")) {
				const bool auth =
					!header(m, "Proxy-Authorization", "")
						 .empty();
				if (!auth && c.first_invite < 0) {
					c.first_invite = k.t;
					c.caller_port = k.sport;
				}
				if (auth && c.auth_invite < 0)
					c.auth_invite = k.t;
				if (c.offer_rtp_port == 0)
					c.offer_rtp_port = audio_port(m);
			}
			else if (k.sport == proxy && m.starts_with("INVITE ") &&
				 c.relayed_invite < 0)
				c.relayed_invite = k.t;
			else if (k.sport == proxy && k.dport == c.caller_port &&
				 m.starts_with("SIP/2.0 200") && c.ok < 0)
				c.ok = k.t;
			else if (k.dport == proxy && k.sport != c.caller_port &&
				 m.starts_with("SIP/2.0 200") &&
				 c.callee_ok < 0) {
				c.callee_ok = k.t;
				c.answer_rtp_port = audio_port(m);
			}
			continue;
		}
		// G.711 RTP: version 2, payload type 0 or 8.
		if (m.size() < 12 || (static_cast<uint8_t>(m[0]) >> 6) != 2)
			continue;
		const uint8_t pt = static_cast<uint8_t>(m[1]) & 0x7f;
		if (pt != 0 && pt != 8)
			continue;
		const auto *r = reinterpret_cast<const uint8_t *>(m.data());
		const uint16_t seq = be16(r + 2);
		const uint32_t ts = be32(r + 4);
		Stream &s = streams[{k.sport, k.dport}];
		if (s.packets == 0) {
			s.first = k.t;
			s.base_seq = s.max_seq = seq;
		}
		else {
			const uint16_t delta =
				static_cast<uint16_t>(seq - s.max_seq);
			if (delta != 0 && delta < 0x8000) {
				if (seq < s.max_seq)
					++s.cycles;
				s.max_seq = seq;
			}
			else
				++s.duplicates_or_late;
		}
		++s.packets;
		s.last = k.t;
		// RFC 3550 A.8, at the 8 kHz clock of G.711.
		const double transit = k.t * 8000.0 - ts;
		if (s.have_transit) {
			double d = transit - s.transit;
			// The difference of two 32-bit timestamps.
			if (d > 2147483648.0)
				d -= 4294967296.0;
			else if (d < -2147483648.0)
				d += 4294967296.0;
			s.jitter += (std::fabs(d) - s.jitter) / 16.0;
		}
		s.transit = transit;
		s.have_transit = true;
	}
	for (const std::string &id : order) {
		const SipCall &c = calls[id];
		if (c.first_invite < 0)
			continue;
		auto ms = [&](double from) {
			return from >= 0 && c.ok >= 0 ? (c.ok - from) * 1000.0
						      : -1.0;
		};
		const double callee =
			c.relayed_invite >= 0 && c.callee_ok >= 0
				? (c.callee_ok - c.relayed_invite) * 1000.0
				: -1.0;
		// The called agent's audio goes to the port of the caller's
		// offer; its earliest packet there, from whichever source port.
		double callee_rtp = -1.0;
		for (const auto &[ports, s] : streams) {
			if (ports.second != c.offer_rtp_port ||
			    c.offer_rtp_port == 0 || c.relayed_invite < 0 ||
			    s.first < c.relayed_invite)
				continue;
			const double ms = (s.first - c.relayed_invite) * 1000.0;
			if (callee_rtp < 0 || ms < callee_rtp)
				callee_rtp = ms;
		}
		std::printf("{\"sip\":%zu,\"caller_port\":%u,"
			    "\"first_invite_to_200_ms\":%.3f,"
			    "\"auth_invite_to_200_ms\":%.3f,"
			    "\"callee_invite_to_200_ms\":%.3f,"
			    "\"callee_invite_to_rtp_ms\":%.3f,"
			    "\"offer_rtp_port\":%u,\"answer_rtp_port\":%u}\n",
			    static_cast<size_t>(&id - order.data()),
			    c.caller_port, ms(c.first_invite),
			    ms(c.auth_invite), callee, callee_rtp,
			    c.offer_rtp_port, c.answer_rtp_port);
	}
	for (const auto &[ports, s] : streams) {
		const uint64_t expected = static_cast<uint64_t>(s.cycles) *
						  65536u +
					  s.max_seq - s.base_seq + 1;
		const uint64_t received = s.packets - s.duplicates_or_late;
		const double span = s.last - s.first;
		std::printf("{\"rtp\":\"%u>%u\",\"src_port\":%u,"
			    "\"dst_port\":%u,\"packets\":%u,"
			    "\"seconds\":%.3f,\"pps\":%.2f,\"lost\":%lld,"
			    "\"late_or_duplicate\":%u,\"jitter_ms\":%.3f}\n",
			    ports.first, ports.second, ports.first,
			    ports.second, s.packets, span,
			    span > 0 ? (s.packets - 1) / span : 0.0,
			    static_cast<long long>(expected) -
				    static_cast<long long>(received),
			    s.duplicates_or_late, s.jitter / 8.0);
	}
	return 0;
}
