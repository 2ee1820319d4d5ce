// Sampled observations of the wire trace: STUN and ICE stages, RTP sends,
// DTMF on the wire and received, closed calls. Each is bounded and mostly
// once per attachment, and none writes an address, port, tag or id.
#include "sip_core_baresip_api.h"
#include "sip_core_baresip_trace.h"
#include "sip_core_baresip_trace_state.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string_view>

namespace {

// This port alone separates the two STUN observers: z013_ice_note_server_packet takes only this
// port and media_peer_stun_note only others.
constexpr uint16_t kIceServerPort = 19302;
constexpr uint32_t kStunCookie = 0x2112a442;
constexpr uint32_t kPeerStunSamples = 4;
constexpr uint32_t kRtpTxSamples = 32;
constexpr uint64_t kRtpTxIntervalMs = 1000;
constexpr uint8_t kPtTelephoneEvent = 101;

// A replacement clock set through z003_monotonic_clock_set; null selects the system's
// CLOCK_MONOTONIC.
int (*monotonic_read)(struct timespec *) = nullptr;

// Attach-scoped state (cleared at every attach).
uint32_t z013_ice_dns_resolved_seen = 0;
uint32_t z013_ice_stun_sent_seen = 0;
uint32_t z013_ice_stun_response_seen = 0;
uint32_t z013_ice_gathered_seen = 0;
uint32_t z013_ice_answer_180_seen = 0;
uint32_t z013_ice_answer_486_seen = 0;
// Despite its name this counts the MEDIA_SDP lines written, up to kMediaSdpLines, and not
// candidates.
uint32_t z013_ice_candidates_seen = 0;
uint32_t z016_sdp_183_seen = 0;
uint32_t z016_sdp_200_seen = 0;
constexpr uint32_t kMediaSdpLines = 32;
// One counter for each of five scopes, two directions and three STUN classes: 5 * 2 * 3 = 30.
// media_peer_stun_note works out the index.
uint32_t media_peer_stun_seen[30] = {};
bool desktop_dtmf_rx_seen = false;
// Cleared at attach and detach.
uint32_t media_rtp_tx_seen = 0;
uint64_t media_rtp_tx_last_scope = 0;
uint64_t media_rtp_tx_last_ms = 0;
// The followed call, 0 for none. It gates the SDP response line and both lines about sent DTMF.
uint64_t z016_call_instance_id = 0;
uint32_t z017_dtmf_wire_seen = 0;
// Cleared at attach.
uint32_t z016_dtmf_sent_seen = 0;

// Call with the trace lock held; otherwise the descriptor could change between this test and the
// write.
bool attached()
{
	return z003_trace_fd >= 0;
}

// Writes a formatted line (lock held); a line that does not fit or a
// short write marks the trace failed. The buffer is wiped afterwards.
template <size_t N, typename... Args>
void write_line(char (&line)[N], const char *format, Args... args)
{
	const int n = std::snprintf(line, N, format, args...);
	if (n < 0 || static_cast<size_t>(n) >= N)
		z003_trace_failed = 1;
	else
		(void)z003_write_all(z003_trace_fd, line,
				     static_cast<size_t>(n));
	sip_core_secure_clear(line, N);
}

// "%lld.%03ld" of the monotonic clock; false (trace failed) when unread.
bool stamp(long long *seconds, long *millis)
{
	struct timespec now {};
	if (z003_monotonic_read(&now) != 0) {
		z003_trace_failed = 1;
		return false;
	}
	*seconds = static_cast<long long>(now.tv_sec);
	*millis = now.tv_nsec / 1000000L;
	return true;
}

// Writes a stage once per attachment, with seen as its mark. The mark is set only after the clock
// was read, so a failed reading leaves the stage open for the next event, while a failed write is
// not repeated. A code of 0 means the line carries none.
void ice_stage(uint32_t &seen, const char *stage, unsigned code = 0)
{
	if (seen != 0)
		return;
	long long s = 0;
	long ms = 0;
	if (!stamp(&s, &ms))
		return;
	seen = 1;
	char line[128];
	if (code == 0)
		write_line(line, "%lld.%03ld ICE stage=%s\n", s, ms, stage);
	else
		write_line(line, "%lld.%03ld ICE stage=%s code=%u\n", s, ms,
			   stage, code);
}

// Indexed by z013_ice_address_class and with the same numbering as the endpoint scopes, so the
// order must follow those values.
const char *const kClassNames[] = {"unknown", "local", "private", "public",
				   "ipv6"};

bool starts_with(std::string_view s, std::string_view prefix)
{
	return s.substr(0, prefix.size()) == prefix;
}

std::string_view trim_end(std::string_view v)
{
	while (!v.empty() &&
	       (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
		v.remove_suffix(1);
	return v;
}

// The body: everything after the first empty line.
std::string_view body_of(std::string_view wire)
{
	// The CRLF form is tried first; bare line feeds are accepted only when it is not found.
	// Without an empty line the body is empty.
	const size_t crlf = wire.find("\r\n\r\n");
	if (crlf != std::string_view::npos)
		return wire.substr(crlf + 4);
	const size_t lf = wire.find("\n\n");
	return lf != std::string_view::npos ? wire.substr(lf + 2)
					    : std::string_view{};
}

// Calls `each` with every line of `body`, without its line end.
template <typename F>
void for_lines(std::string_view body, F each)
{
	while (!body.empty()) {
		// When no line feed is left, end is npos and substr takes the rest as the last line. A
		// final line end does not produce an extra empty line: "v=0\r\na=sendrecv\r\n" gives
		// exactly two.
		const size_t end = body.find('\n');
		std::string_view line = body.substr(0, end);
		if (!line.empty() && line.back() == '\r')
			line.remove_suffix(1);
		each(line);
		if (end == std::string_view::npos)
			break;
		body.remove_prefix(end + 1);
	}
}

// Class of a "c=" line's address (after "c=IN IP4 " or "c=IN IP6 ").
z013_ice_address_class connection_class(std::string_view line)
{
	// Callers must have matched one of the two prefixes already. Both are nine characters long,
	// which is what makes substr(9) valid below.
	if (starts_with(line, "c=IN IP6 "))
		return Z013_ICE_ADDRESS_IPV6;
	std::string_view address = trim_end(line.substr(9));
	const size_t blank = address.find_first_of(" \t/");
	if (blank != std::string_view::npos)
		address = address.substr(0, blank);
	char text[64] = {};
	// The text must leave room for the NUL that the zeroed array provides, as the classifier
	// expects a C string.
	if (address.empty() || address.size() >= sizeof(text))
		return Z013_ICE_ADDRESS_UNKNOWN;
	std::memcpy(text, address.data(), address.size());
	return z013_ice_address_classify(text);
}

struct Stun {
	uint16_t type;
	bool well_formed;
};

// A STUN header: first byte below 64 and the magic cookie; well formed
// when the length field (a multiple of 4) plus 20 is the datagram size.
bool stun_header(const uint8_t *p, size_t size, Stun &out)
{
	// STUN messages start with two zero bits, so the first byte is below 64. RTP version 2 starts
	// at 128, which tells the two apart on a shared socket. The size test guards the fixed 20-byte
	// header read below.
	if (p == nullptr || size < 20 || p[0] >= 64)
		return false;
	const uint32_t cookie = (uint32_t{p[4]} << 24) |
				(uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) |
				p[7];
	if (cookie != kStunCookie)
		return false;
	out.type = static_cast<uint16_t>((p[0] << 8) | p[1]);
	const size_t length = (size_t{p[2]} << 8) | p[3];
	// The length field leaves out the 20-byte header: a field of 8 belongs to a datagram of 28
	// bytes.
	out.well_formed = length % 4 == 0 && length + 20 == size;
	return true;
}

} // namespace

void z003_samples_reset(bool detach)
{
	z198_dialogs_wipe();
	media_rtp_tx_seen = 0;
	media_rtp_tx_last_scope = 0;
	media_rtp_tx_last_ms = 0;
	z016_call_instance_id = 0;
	z017_dtmf_wire_seen = 0;
	// Detaching clears only the dialogs, the followed call, the RTP samples and the DTMF wire
	// mark. The once-per-attachment marks below are left until the next attach clears them.
	if (detach)
		return;
	z013_ice_answer_180_seen = 0;
	z013_ice_answer_486_seen = 0;
	z013_ice_candidates_seen = 0;
	z016_sdp_183_seen = 0;
	z016_sdp_200_seen = 0;
	z013_ice_dns_resolved_seen = 0;
	z013_ice_stun_sent_seen = 0;
	z013_ice_stun_response_seen = 0;
	z013_ice_gathered_seen = 0;
	std::memset(media_peer_stun_seen, 0, sizeof(media_peer_stun_seen));
	desktop_dtmf_rx_seen = false;
	z016_dtmf_sent_seen = 0;
}

int z003_monotonic_read(struct timespec *now)
{
	return monotonic_read != nullptr ? monotonic_read(now)
					 : clock_gettime(CLOCK_MONOTONIC, now);
}

// Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345. On failure the output is
// left unwritten and the caller decides whether the trace is marked failed.
bool z003_monotonic_ms(uint64_t *ms)
{
	struct timespec now {};
	if (ms == nullptr || z003_monotonic_read(&now) != 0)
		return false;
	*ms = static_cast<uint64_t>(now.tv_sec) * 1000 +
	      static_cast<uint64_t>(now.tv_nsec / 1000000L);
	return true;
}

void z003_monotonic_clock_set(int (*read)(struct timespec *now))
{
	std::lock_guard<std::mutex> lock(z003_trace_lock);
	monotonic_read = read;
}

void z003_trace_unfollow(uint64_t call_instance_id)
{
	std::lock_guard<std::mutex> lock(z003_trace_lock);
	// The id is compared so that the end of some other call does not stop the following of this
	// one.
	if (call_instance_id != 0 && call_instance_id == z016_call_instance_id)
		z016_call_instance_id = 0;
}

void z003_ice_gathered_trace()
{
	std::lock_guard<std::mutex> lock(z003_trace_lock);
	if (attached())
		ice_stage(z013_ice_gathered_seen, "gathered");
}

void z016_dtmf_sent_write(uint64_t call_instance_id, const char *line,
			  size_t size)
{
	if (line == nullptr || size == 0)
		return;
	std::lock_guard<std::mutex> lock(z003_trace_lock);
	// Only the followed call's first line is written. An id of 0 is refused separately because it
	// would equal the "none" value of the followed call.
	if (!attached() || z016_dtmf_sent_seen != 0 || call_instance_id == 0 ||
	    call_instance_id != z016_call_instance_id)
		return;
	z016_dtmf_sent_seen = 1;
	(void)z003_write_all(z003_trace_fd, line, size);
}

// Unlike the two lines about sent DTMF, this one does not depend on the followed call: the first
// decoded event of the attachment is reported.
void z003_dtmf_rx_trace()
{
	std::lock_guard<std::mutex> lock(z003_trace_lock);
	if (!attached() || desktop_dtmf_rx_seen)
		return;
	desktop_dtmf_rx_seen = true;
	char line[64];
	write_line(line, "%s", "DTMF_RX event=1 source=DECODED_EVENT\n");
}

z013_ice_address_class z013_ice_address_classify(const char *text)
{
	if (text == nullptr)
		return Z013_ICE_ADDRESS_UNKNOWN;
	const size_t n = std::strlen(text);
	if (n < 1 || n > 63)
		return Z013_ICE_ADDRESS_UNKNOWN;
	struct in_addr in4 {};
	if (inet_pton(AF_INET, text, &in4) == 1) {
		const uint32_t a = ntohl(in4.s_addr);
		if (a == 0 || (a >> 24) == 127)
			return Z013_ICE_ADDRESS_LOCAL;
		if ((a >> 24) == 10 || (a >> 20) == 0xac1 ||
		    (a >> 16) == 0xa9fe || (a >> 16) == 0xc0a8 ||
		    (a >> 22) == (100u << 2 | 1u))
			return Z013_ICE_ADDRESS_PRIVATE;
		return Z013_ICE_ADDRESS_PUBLIC;
	}
	struct in6_addr in6 {};
	if (inet_pton(AF_INET6, text, &in6) == 1)
		return Z013_ICE_ADDRESS_IPV6;
	return Z013_ICE_ADDRESS_UNKNOWN;
}

void z003_trace_sdp(bool outgoing, std::string_view wire, unsigned status,
		    std::string_view cseq_method)
{
	// This function takes no lock itself, so the caller must hold the trace lock. The method is
	// the one from CSeq, which lets responses to an INVITE through as well.
	if (cseq_method != "INVITE" || !attached())
		return;
	const std::string_view body = body_of(wire);

	if (outgoing && status == 180)
		ice_stage(z013_ice_answer_180_seen, "answer-sent", 180);
	else if (outgoing && status == 486)
		ice_stage(z013_ice_answer_486_seen, "answer-sent", 486);

	uint32_t *sdp_seen = status == 183   ? &z016_sdp_183_seen
			     : status == 200 ? &z016_sdp_200_seen
					     : nullptr;
	// One line each for the first incoming 183 and 200 while a call is followed. The mark is set
	// whether or not the body has a connection line, so a response without one uses it up with
	// "unknown".
	if (!outgoing && sdp_seen != nullptr && *sdp_seen == 0 &&
	    z016_call_instance_id != 0) {
		*sdp_seen = 1;
		const char *connection = "unknown";
		bool found = false;
		for_lines(body, [&](std::string_view line) {
			// for_lines cannot be stopped early, so this flag makes the first connection line
			// count and skips the rest.
			if (found)
				return;
			if (starts_with(line, "c=IN IP4 ") ||
			    starts_with(line, "c=IN IP6 ")) {
				found = true;
				switch (connection_class(line)) {
				case Z013_ICE_ADDRESS_LOCAL:
				// Loopback and unspecified addresses are reported as private here; the MEDIA_SDP
				// line below keeps them apart as local.
				case Z013_ICE_ADDRESS_PRIVATE:
					connection = "private";
					break;
				case Z013_ICE_ADDRESS_PUBLIC:
					connection = "public";
					break;
				case Z013_ICE_ADDRESS_IPV6:
					connection = "ipv6";
					break;
				default:
					break;
				}
			}
		});
		char line[80];
		write_line(line, "SDP response=%u connection=%s\n", status,
			   connection);
	}

	if (z013_ice_candidates_seen >= kMediaSdpLines)
		return;
	bool sdp = false;
	unsigned ufrag = 0, pwd = 0, host = 0, srflx = 0, relay = 0;
	// The bits add up over all media sections: one a=sendrecv and one a=inactive give 1 | 8 = 9.
	unsigned direction_mask = 0, codec_mask = 0;
	z013_ice_address_class connection = Z013_ICE_ADDRESS_UNKNOWN;
	for_lines(body, [&](std::string_view line) {
		if (line == "v=0")
			sdp = true;
		else if (starts_with(line, "a=ice-ufrag:"))
			ufrag = 1;
		else if (starts_with(line, "a=ice-pwd:"))
			pwd = 1;
		else if (starts_with(line, "a=candidate:")) {
			if (line.find(" typ host") != std::string_view::npos)
				host++;
			else if (line.find(" typ srflx") !=
				 std::string_view::npos)
				srflx++;
			else if (line.find(" typ relay") !=
				 std::string_view::npos)
				relay++;
		}
		else if (line == "a=sendrecv")
			direction_mask |= 1;
		else if (line == "a=sendonly")
			direction_mask |= 2;
		else if (line == "a=recvonly")
			direction_mask |= 4;
		else if (line == "a=inactive")
			direction_mask |= 8;
		else if (starts_with(line, "m=audio ")) {
			// Tokens 0 to 2 are the media name, port and protocol, and the formats start at 3.
			// "m=audio 0 RTP/AVP 8 101" therefore sets only bit 2, because the port 0 is not taken
			// for format 0.
			size_t token = 0;
			size_t at = 0;
			while (at < line.size()) {
				const size_t end = line.find(' ', at);
				const std::string_view t =
					line.substr(at, end - at);
				if (token >= 3 && t == "0")
					codec_mask |= 1;
				else if (token >= 3 && t == "8")
					codec_mask |= 2;
				// Empty pieces from doubled blanks are not counted, so they do not shift the place
				// where the formats start.
				if (!t.empty())
					token++;
				if (end == std::string_view::npos)
					break;
				at = end + 1;
			}
		}
		else if (starts_with(line, "c=IN IP4 ") ||
			 starts_with(line, "c=IN IP6 ")) {
			// A later connection line replaces an earlier one here, so the last in the body
			// decides.
			connection = connection_class(line);
		}
	});
	// Without a "v=0" line the body is not treated as SDP and uses up none of the 32 lines.
	if (!sdp)
		return;
	long long sec = 0;
	long ms = 0;
	if (!stamp(&sec, &ms))
		return;
	char line[320];
	const int n = std::snprintf(
		line, sizeof(line),
		"%lld.%03ld MEDIA_SDP direction=%s code=%u ufrag=%u pwd=%u "
		"host=%u srflx=%u relay=%u connection=%s direction_mask=%u "
		"codec_mask=%u\n",
		sec, ms, outgoing ? "TX" : "RX", status, ufrag, pwd, host,
		srflx, relay, kClassNames[connection], direction_mask,
		codec_mask);
	// The counter advances only after a complete write, so a line that was cut or failed does not
	// use up a place.
	if (n < 0 || static_cast<size_t>(n) >= sizeof(line))
		z003_trace_failed = 1;
	else if (z003_write_all(z003_trace_fd, line, static_cast<size_t>(n)))
		z013_ice_candidates_seen++;
	sip_core_secure_clear(line, sizeof(line));
}

extern "C" {

void media_peer_stun_note(bool outgoing, const uint8_t *datagram, size_t size,
			  const struct sockaddr *peer, socklen_t peer_length)
{
	Stun stun{};
	if (!stun_header(datagram, size, stun) || !stun.well_formed)
		return;
	uint32_t klass;
	// Only the Binding method is sampled: class 0 is a request, 1 a success response and 2 an
	// error response.
	switch (stun.type) {
	case 0x0001:
		klass = 0;
		break;
	case 0x0101:
		klass = 1;
		break;
	case 0x0111:
		klass = 2;
		break;
	default:
		return;
	}
	uint32_t scope = 0;
	uint16_t port = 0;
	z006_endpoint_summary(peer, peer_length, &scope, &port);
	if (scope == 0 || port == kIceServerPort)
		return;
	// A success response received from a private address gives 2 + 10 * 1 + 5 = 17. The highest
	// index is 4 + 20 + 5 = 29, the last element of the counter array.
	const uint32_t index = scope + 10 * klass + (outgoing ? 0 : 5);
	std::lock_guard<std::mutex> lock(z003_trace_lock);
	if (!attached() || media_peer_stun_seen[index] >= kPeerStunSamples)
		return;
	const uint32_t sample = ++media_peer_stun_seen[index];
	char line[160];
	write_line(line,
		   "MEDIA_PEER_STUN direction=%s class=%u scope=%u sample=%u\n",
		   outgoing ? "TX" : "RX", klass, scope, sample);
}

void z013_ice_note_server_packet(bool outgoing, const uint8_t *datagram,
				 size_t size, const struct sockaddr *peer,
				 socklen_t peer_length)
{
	Stun stun{};
	if (!stun_header(datagram, size, stun))
		return;
	uint16_t port = 0;
	z006_endpoint_summary(peer, peer_length, nullptr, &port);
	if (port != kIceServerPort)
		return;
	std::lock_guard<std::mutex> lock(z003_trace_lock);
	if (!attached())
		return;
	if (outgoing && stun.type == 0x0001) {
		// The first request sent to the server shows that its address was known by then, so both
		// stages are derived from the same datagram, in this order.
		ice_stage(z013_ice_dns_resolved_seen, "dns-resolved");
		ice_stage(z013_ice_stun_sent_seen, "stun-sent");
	}
	else if (!outgoing && stun.type == 0x0101) {
		ice_stage(z013_ice_stun_response_seen, "stun-response");
	}
}

void media_rtp_tx_note(uint32_t scope)
{
	std::lock_guard<std::mutex> lock(z003_trace_lock);
	if (!attached() || media_rtp_tx_seen >= kRtpTxSamples)
		return;
	uint64_t now = 0;
	if (!z003_monotonic_ms(&now)) {
		z003_trace_failed = 1;
		return;
	}
	// The first sample is written at once. Later ones need a changed scope or a full interval:
	// with one written at 5000 ms, the same scope is skipped at 5400 and written at 6000, while
	// another scope is written at 5400.
	if (media_rtp_tx_seen != 0) {
		if (now < media_rtp_tx_last_ms)
			return; // the clock went back
		if (scope == media_rtp_tx_last_scope &&
		    now - media_rtp_tx_last_ms < kRtpTxIntervalMs)
			return;
	}
	media_rtp_tx_seen++;
	media_rtp_tx_last_scope = scope;
	media_rtp_tx_last_ms = now;
	char line[128];
	write_line(line, "MEDIA_RTP_TX ms=%llu scope=%u sample=%u\n",
		   static_cast<unsigned long long>(now), scope,
		   media_rtp_tx_seen);
}

void z017_dtmf_wire_write(const uint8_t *datagram, size_t size,
			  uint64_t call_instance_id)
{
	// z006_is_rtp_packet must come before the byte tests, because it establishes that the header,
	// extension and padding lie inside the datagram. The mask removes the marker bit from the
	// payload type.
	if (call_instance_id == 0 || !z006_is_rtp_packet(datagram, size) ||
	    (datagram[1] & 0x7f) != kPtTelephoneEvent)
		return;
	// The low four bits count the 4-byte CSRC entries after the fixed 12 bytes. An extension adds
	// its own 4-byte header and its length in 32-bit words: no CSRC and one extension word give 12
	// + 4 + 4 = 20.
	size_t header = 12 + 4 * size_t{datagram[0] & 0x0fu};
	if ((datagram[0] & 0x10) != 0)
		header += 4 + 4 * ((size_t{datagram[header + 2]} << 8) |
				   datagram[header + 3]);
	const size_t padding = (datagram[0] & 0x20) != 0 ? datagram[size - 1]
							 : 0;
	// At least one payload byte must remain once the padding is taken off. The first one is the
	// event code, and only event 1 is reported.
	if (header + padding >= size || datagram[header] != 1)
		return;
	std::lock_guard<std::mutex> lock(z003_trace_lock);
	if (!attached() || z017_dtmf_wire_seen != 0 ||
	    call_instance_id != z016_call_instance_id)
		return;
	long long s = 0;
	long ms = 0;
	if (!stamp(&s, &ms))
		return;
	z017_dtmf_wire_seen = 1;
	char line[128];
	write_line(line,
		   "%lld.%03ld DTMF_WIRE payload_type=101 event=1 packets=1\n",
		   s, ms);
}

void z003_trace_follow(uint64_t call_instance_id)
{
	std::lock_guard<std::mutex> lock(z003_trace_lock);
	if (!attached() || call_instance_id == 0)
		return;
	// Following the same id again changes nothing. Another call can be followed once
	// z003_trace_unfollow has cleared the first.
	if (z016_call_instance_id != 0 &&
	    z016_call_instance_id != call_instance_id)
		z003_trace_failed = 1;
	else
		z016_call_instance_id = call_instance_id;
}

uint64_t z003_trace_followed(void)
{
	std::lock_guard<std::mutex> lock(z003_trace_lock);
	return z016_call_instance_id;
}

void z003_call_closed_write(uint64_t ms, unsigned scode, const char *text)
{
	static const char *const kReasons[] = {
		"rtp stream error",	"Local timeout",
		"Connection timed out", "Rejected by user",
		"Normal call clearing", "Session closed",
	};
	// The text may come from the remote side, so it is copied to the trace only when it equals one
	// of the fixed reasons. Other texts, and a null pointer, read "redacted".
	const char *reason = "redacted";
	if (text != nullptr && text[0] == '\0') {
		reason = "empty";
	}
	else if (text != nullptr) {
		for (const char *r : kReasons)
			if (std::strcmp(text, r) == 0)
				reason = r;
	}
	std::lock_guard<std::mutex> lock(z003_trace_lock);
	if (!attached())
		return;
	char line[192];
	write_line(line, "Z061 CALL_CLOSED ms=%llu scode=%u reason=%s\n",
		   static_cast<unsigned long long>(ms), scode, reason);
}

} // extern "C"
