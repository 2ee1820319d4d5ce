// Reading loopback captures (pcap, as tcpdump writes them) for the call
// benchmark's wire figures and the soak's inspection of failed calls: the
// UDP datagrams over IPv4, with the part of each that was captured (a
// short snap length keeps only the headers) and its length on the wire.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace zt::capture {

struct Packet {
	double t = 0; // seconds since the epoch
	uint32_t saddr = 0, daddr = 0;
	uint16_t sport = 0, dport = 0;
	std::string_view payload; // what the capture kept of the datagram
	size_t length = 0;	  // the datagram's payload on the wire

	bool whole() const
	{
		return payload.size() == length;
	}
};

inline uint32_t le32(const uint8_t *p, bool swap)
{
	uint32_t v;
	std::memcpy(&v, p, 4);
	return swap ? __builtin_bswap32(v) : v;
}

inline uint16_t be16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t be32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 |
	       p[3];
}

// Appends the UDP datagrams of one capture file (Ethernet or cooked links)
// to out; their payloads point into data, which must outlive them. A file
// cut short (a capture still being written) gives the packets before the
// cut. False when the file is no capture.
inline bool read(const char *path, std::string &data, std::vector<Packet> &out)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return false;
	data.assign(std::istreambuf_iterator<char>(in), {});
	const auto *b = reinterpret_cast<const uint8_t *>(data.data());
	if (data.size() < 24)
		return false;
	const uint32_t magic = le32(b, false);
	bool swap = false, nano = false;
	if (magic == 0xa1b2c3d4u || magic == 0xa1b23c4du)
		nano = magic == 0xa1b23c4du;
	else if (magic == 0xd4c3b2a1u || magic == 0x4d3cb2a1u) {
		swap = true;
		nano = magic == 0x4d3cb2a1u;
	}
	else
		return false;
	const uint32_t link = le32(b + 20, swap);
	size_t link_header = 0;
	if (link == 1)
		link_header = 14; // Ethernet
	else if (link == 113)
		link_header = 16; // Linux cooked
	else if (link == 276)
		link_header = 20; // Linux cooked v2
	else
		return false;
	size_t at = 24;
	while (at + 16 <= data.size()) {
		const double t = le32(b + at, swap) +
				 le32(b + at + 4, swap) / (nano ? 1e9 : 1e6);
		const uint32_t caplen = le32(b + at + 8, swap);
		at += 16;
		if (at + caplen > data.size())
			break;
		const uint8_t *p = b + at;
		at += caplen;
		if (caplen < link_header + 28)
			continue;
		const uint8_t *ip = p + link_header;
		const size_t ihl = static_cast<size_t>(ip[0] & 0x0f) * 4u;
		if ((ip[0] >> 4) != 4 || ip[9] != 17 ||
		    caplen < link_header + ihl + 8)
			continue;
		const uint8_t *udp = ip + ihl;
		const size_t total = be16(ip + 2);
		if (total < ihl + 8)
			continue;
		const size_t kept = caplen - link_header - ihl - 8;
		Packet k;
		k.t = t;
		k.saddr = be32(ip + 12);
		k.daddr = be32(ip + 16);
		k.sport = be16(udp);
		k.dport = be16(udp + 2);
		k.length = total - ihl - 8;
		k.payload = std::string_view(
			reinterpret_cast<const char *>(udp + 8),
			kept < k.length ? kept : k.length);
		out.push_back(k);
	}
	return true;
}

// The value of a SIP header line (full or compact name), or "".
inline std::string_view header(std::string_view msg, std::string_view name,
			       std::string_view compact)
{
	auto same = [](std::string_view a, std::string_view b) {
		if (a.size() != b.size() || b.empty())
			return false;
		for (size_t i = 0; i < a.size(); ++i)
			if (std::tolower(static_cast<unsigned char>(a[i])) !=
			    std::tolower(static_cast<unsigned char>(b[i])))
				return false;
		return true;
	};
	size_t at = msg.find("\r\n");
	while (at != std::string_view::npos && at + 2 < msg.size()) {
		const size_t start = at + 2;
		const size_t end = msg.find("\r\n", start);
		const std::string_view line = msg.substr(
			start,
			end == std::string_view::npos ? end : end - start);
		if (line.empty())
			break;
		const size_t colon = line.find(':');
		if (colon != std::string_view::npos) {
			std::string_view n = line.substr(0, colon);
			while (!n.empty() && n.back() == ' ')
				n.remove_suffix(1);
			if (same(n, name) || same(n, compact)) {
				std::string_view v = line.substr(colon + 1);
				while (!v.empty() && v.front() == ' ')
					v.remove_prefix(1);
				return v;
			}
		}
		at = end;
	}
	return {};
}

} // namespace zt::capture
