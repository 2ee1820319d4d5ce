// Tells, from the soak's loopback captures, whether a call that missed its
// plan was spoilt by a peer or by us.
//
// A call of the soak can miss its plan for reasons outside the library:
// kamailio answers the INVITE with 404 because it no longer holds the
// called driver's binding although the driver refreshed it in time, or RTP
// of some other process (a test that ran on the same machine and whose
// peer still sends to a port the kernel has since handed to one of our
// streams) reaches a stream and is counted with the call's own packets.
// And on a loaded machine the callee may count a few of the caller's
// packets fewer than were sent without any being lost: they reached its
// port as the BYE did, and its stream closed before its loop read them.
// Or the kernel drops packets that reached a stream's port because the
// socket's receive buffer was full (a loop that did not read for seconds).
// The capture shows each: the REGISTER exchanges of the called driver
// before the 404, and each RTP source that reached the call's media ports
// and when; the drivers' lines add what the kernel dropped at each of the
// call's sockets.
//
// usage: zt_soak_inspect PROXY_PORT SIP.pcap CALLER_JSON CALLEE_JSON
//                        [RTP.pcap...]
// SIP.pcap holds the SIP through the proxy (whole datagrams), the RTP
// captures the rest of the loopback traffic (headers are enough); the
// JSON arguments are the two drivers' lines of the call. Prints one JSON
// line per finding and a last line with the verdict: "peer" (the capture
// shows a peer or a foreign source made the misses), "machine" (the
// missing packets reached the port and the kernel dropped them there for
// a full receive buffer), "teardown" (nothing was lost; packets arrived
// as the call ended), "ours" or "unknown" (the capture does not reach far
// enough to tell). Exit status 0 for "peer", "machine" and "teardown", 1
// otherwise, 2 on a usage error. ZT_SOAK_UDP_DROPS, when set, is how many
// datagrams the machine dropped for a full receive buffer while the soak
// ran (used when a driver's line does not give the figure for its call).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "capture.hpp"

namespace {

using zt::capture::be16;
using zt::capture::be32;
using zt::capture::header;
using zt::capture::Packet;

// --- the drivers' JSON lines ------------------------------------------------

std::string json_text(std::string_view line, std::string_view name)
{
	const std::string key = "\"" + std::string(name) + "\":";
	const size_t at = line.find(key);
	if (at == std::string_view::npos)
		return {};
	size_t v = at + key.size();
	if (v < line.size() && line[v] == '"') {
		const size_t end = line.find('"', v + 1);
		return std::string(line.substr(v + 1, end - v - 1));
	}
	const size_t end = line.find_first_of(",}", v);
	return std::string(line.substr(v, end - v));
}

long long json_number(std::string_view line, std::string_view name,
		      long long fallback = -1)
{
	const std::string t = json_text(line, name);
	return t.empty() ? fallback : std::atoll(t.c_str());
}

struct Side {
	std::string login, kind, outcome;
	long long call = -1, tx = -1, rx = -1;
	// Whether the figures are the closed call's own (-1: not said).
	long long final = -1;
	double wall = -1; // seconds since the epoch, or -1
	// The call's own UDP sockets as the driver last read them before
	// they closed: local port, datagrams the kernel dropped there for a
	// full receive buffer, and the most bytes seen queued.
	struct Socket {
		unsigned port = 0;
		long long drops = 0, peak_queued = 0;
	};
	std::vector<Socket> sockets;
	double sockets_read = -1; // when, seconds since the epoch, or -1
	// Datagrams the machine dropped for full receive buffers over the
	// call (-1: not known).
	long long rcvbuf_errors = -1;

	explicit Side(std::string_view line)
	    : login(json_text(line, "login")), kind(json_text(line, "kind")),
	      outcome(json_text(line, "outcome")),
	      call(json_number(line, "call")), tx(json_number(line, "rtp_tx")),
	      rx(json_number(line, "rtp_rx")),
	      final(json_number(line, "rtp_final")),
	      rcvbuf_errors(json_number(line, "rcvbuf_errors"))
	{
		const long long ms = json_number(line, "wall_ms");
		if (ms > 0)
			wall = static_cast<double>(ms) / 1000.0;
		const long long read =
			json_number(line, "sockets_read_wall_ms");
		if (read > 0)
			sockets_read = static_cast<double>(read) / 1000.0;
		// "PORT:DROPS:QUEUED" for each socket, space-separated.
		const std::string all = json_text(line, "call_sockets");
		size_t at = 0;
		while (at < all.size()) {
			size_t end = all.find(' ', at);
			if (end == std::string::npos)
				end = all.size();
			Socket k;
			unsigned long long drops = 0, queued = 0;
			if (std::sscanf(all.substr(at, end - at).c_str(),
					"%u:%llu:%llu", &k.port, &drops,
					&queued) == 3 &&
			    k.port <= 65535) {
				k.drops = static_cast<long long>(drops);
				k.peak_queued = static_cast<long long>(queued);
				sockets.push_back(k);
			}
			at = end + 1;
		}
	}

	// The socket of this side's bound to `port`, if the driver read it.
	const Socket *socket_at(unsigned port) const
	{
		for (const Socket &k : sockets)
			if (k.port == port)
				return &k;
		return nullptr;
	}
};

// --- SIP --------------------------------------------------------------------

// The user part of the URI in a From, To or request line.
std::string uri_user(std::string_view v)
{
	const size_t sip = v.find("sip:");
	if (sip == std::string_view::npos)
		return {};
	v.remove_prefix(sip + 4);
	const size_t at = v.find('@');
	const size_t stop = v.find_first_of(">;");
	if (at == std::string_view::npos || at > stop)
		return {};
	return std::string(v.substr(0, at));
}

// The audio port of an SDP body, or 0.
uint16_t sdp_audio_port(std::string_view msg)
{
	const size_t at = msg.find("\nm=audio ");
	if (at == std::string_view::npos)
		return 0;
	return static_cast<uint16_t>(std::atoi(msg.data() + at + 9));
}

unsigned status_code(std::string_view msg)
{
	if (!msg.starts_with("SIP/2.0 ") || msg.size() < 11)
		return 0;
	return static_cast<unsigned>(std::atoi(msg.data() + 8));
}

// The expiry a 2xx to REGISTER grants: the Contact's parameter, else the
// Expires header.
long granted_expiry(std::string_view msg)
{
	const std::string_view contact = header(msg, "Contact", "m");
	const size_t p = contact.find(";expires=");
	if (p != std::string_view::npos)
		return std::atol(contact.data() + p + 9);
	const std::string_view e = header(msg, "Expires", "");
	return e.empty() ? -1 : std::atol(e.data());
}

struct Dialog {
	std::string call_id, from, to;
	double first = -1, bye = -1, bye_relayed = -1;
	uint16_t caller_sip = 0;
	uint16_t caller_media = 0, callee_media = 0;
	unsigned final_code = 0;
	double final_at = -1;
};

struct Findings {
	bool ours = false, unknown = false, peer = false, teardown = false,
	     machine = false;
	void finding(const char *verdict, const std::string &what)
	{
		std::printf("{\"finding\":\"%s\",\"what\":\"%s\"}\n", verdict,
			    what.c_str());
		if (std::string_view(verdict) == "ours")
			ours = true;
		else if (std::string_view(verdict) == "unknown")
			unknown = true;
		else if (std::string_view(verdict) == "teardown")
			teardown = true;
		else if (std::string_view(verdict) == "machine")
			machine = true;
		else
			peer = true;
	}
};

std::string seconds(double s)
{
	char b[32];
	std::snprintf(b, sizeof(b), "%.3f", s);
	return b;
}

// The call's dialogs through the proxy, in the order of their first
// INVITE.
std::vector<Dialog> dialogs(const std::vector<Packet> &sip, uint16_t proxy)
{
	std::vector<Dialog> out;
	std::map<std::string, size_t> index;
	for (const Packet &k : sip) {
		if (!k.whole() || (k.sport != proxy && k.dport != proxy))
			continue;
		const std::string_view m = k.payload;
		const std::string_view cseq = header(m, "CSeq", "");
		const std::string id(header(m, "Call-ID", "i"));
		if (id.empty())
			continue;
		if (m.starts_with("INVITE ") && k.dport == proxy &&
		    !index.contains(id)) {
			index[id] = out.size();
			Dialog d;
			d.call_id = id;
			d.from = uri_user(header(m, "From", "f"));
			d.to = uri_user(header(m, "To", "t"));
			d.first = k.t;
			d.caller_sip = k.sport;
			d.caller_media = sdp_audio_port(m);
			out.push_back(d);
			continue;
		}
		auto it = index.find(id);
		if (it == index.end())
			continue;
		Dialog &d = out[it->second];
		const unsigned code = status_code(m);
		if (code != 0 &&
		    cseq.find("INVITE") != std::string_view::npos &&
		    k.sport == proxy && k.dport == d.caller_sip) {
			if (code == 200 && d.callee_media == 0)
				d.callee_media = sdp_audio_port(m);
			// A challenge is answered by a new INVITE of the
			// same call.
			if (code >= 200 &&
			    (d.final_code == 0 || d.final_code == 401 ||
			     d.final_code == 407)) {
				d.final_code = code;
				d.final_at = k.t;
			}
		}
		if (m.starts_with("BYE ") && k.dport == proxy && d.bye < 0)
			d.bye = k.t;
		if (m.starts_with("BYE ") && k.sport == proxy &&
		    d.bye_relayed < 0)
			d.bye_relayed = k.t;
	}
	return out;
}

// Seconds without any SIP through the proxy that no call of the soak
// leaves (its longest talk is 2 s).
constexpr double kStandstillS = 10.0;

// Why kamailio answered 404: the called driver's registrations before it.
void registration_before(const std::vector<Packet> &sip, uint16_t proxy,
			 const std::string &callee, double refused, Findings &f)
{
	double ok_at = -1, refresh_at = -1;
	long granted = -1;
	std::string cseq_ok;
	for (const Packet &k : sip) {
		if (k.t > refused)
			break;
		if (!k.whole())
			continue;
		const std::string_view m = k.payload;
		if (header(m, "CSeq", "").find("REGISTER") ==
			    std::string_view::npos ||
		    uri_user(header(m, "To", "t")) != callee)
			continue;
		if (k.dport == proxy && m.starts_with("REGISTER ")) {
			if (ok_at >= 0 && refresh_at < 0)
				refresh_at = k.t;
		}
		else if (k.sport == proxy && status_code(m) / 100 == 2) {
			ok_at = k.t;
			granted = granted_expiry(m);
			refresh_at = -1;
		}
	}
	if (ok_at < 0 || granted < 0) {
		f.finding("unknown", "404 from the registrar; the capture "
				     "holds no registration of " +
					     callee + " before it");
		return;
	}
	const double lapse = ok_at + static_cast<double>(granted);
	const std::string grant = callee + " was granted " +
				  std::to_string(granted) + " s at " +
				  seconds(ok_at);
	// kamailio counts expiry in whole seconds.
	if (refused < lapse - 1.0) {
		f.finding("peer", "404 from the registrar at " +
					  seconds(refused) + " while " + grant +
					  ", " + seconds(lapse - refused) +
					  " s before it lapsed");
		return;
	}
	// Our refresh is due well before the grant runs out; one that left
	// in time and was not confirmed by then is the registrar's delay.
	if (refresh_at >= 0 && refresh_at < lapse - 1.0) {
		f.finding("peer", "404 from the registrar at " +
					  seconds(refused) + " after " + grant +
					  "; the refresh left at " +
					  seconds(refresh_at) +
					  " and was not confirmed in time");
		return;
	}
	// The calls keep SIP going through the proxy every few seconds. A
	// longer silence in the capture is the machine standing still (a
	// stopped virtual machine, a stepped clock): kamailio's expiry counts
	// wall-clock seconds, which ran on, our refresh timer the monotonic
	// clock, which did not.
	double gap = 0, gap_at = 0, last = ok_at;
	for (const Packet &k : sip) {
		if (k.t < ok_at || (k.sport != proxy && k.dport != proxy))
			continue;
		if (k.t > refused)
			break;
		if (k.t - last > gap) {
			gap = k.t - last;
			gap_at = last;
		}
		last = k.t;
	}
	if (gap > kStandstillS && gap_at < lapse && gap_at + gap > lapse)
		f.finding("peer",
			  "404 from the registrar at " + seconds(refused) +
				  " after " + grant + "; no SIP at all for " +
				  seconds(gap) + " s from " + seconds(gap_at) +
				  ": the machine stood still while "
				  "the registrar's clock ran on");
	else
		f.finding("ours", "404 from the registrar at " +
					  seconds(refused) + " after " + grant +
					  "; no refresh left before it lapsed");
}

// --- RTP --------------------------------------------------------------------

struct Source {
	uint32_t addr = 0;
	uint16_t port = 0;
	uint32_t ssrc = 0;
	uint32_t packets = 0;
	double first = 0, last = 0;
};

std::string address(uint32_t a, uint16_t port)
{
	char b[32];
	std::snprintf(b, sizeof(b), "%u.%u.%u.%u:%u", a >> 24, a >> 16 & 255,
		      a >> 8 & 255, a & 255, port);
	return b;
}

// Every source of RTP-like datagrams (version 2) that reached the media
// port within the window. The stream counts whatever decodes as RTP,
// RTCP of a foreign sender included (a peer that multiplexed RTCP on what
// is now our RTP port); only the far end's own multiplexed RTCP is taken
// apart from its RTP, and is left out here.
std::vector<Source> sources_at(const std::vector<Packet> &rtp, uint16_t port,
			       uint16_t far_port, double from, double to)
{
	std::map<std::tuple<uint32_t, uint16_t, uint32_t>, Source> by;
	for (const Packet &k : rtp) {
		if (k.dport != port || k.t < from || k.t > to ||
		    k.payload.size() < 12 ||
		    (static_cast<uint8_t>(k.payload[0]) >> 6) != 2)
			continue;
		const auto *p =
			reinterpret_cast<const uint8_t *>(k.payload.data());
		const bool rtcp = p[1] >= 200 && p[1] <= 204;
		if (rtcp && k.sport == far_port)
			continue;
		// RTCP names its sender in the second word.
		const uint32_t ssrc = be32(p + (rtcp ? 4 : 8));
		Source &s = by[{k.saddr, k.sport, ssrc}];
		if (s.packets == 0) {
			s.addr = k.saddr;
			s.port = k.sport;
			s.ssrc = ssrc;
			s.first = k.t;
		}
		++s.packets;
		s.last = k.t;
	}
	std::vector<Source> out;
	out.reserve(by.size());
	for (const auto &[key, s] : by)
		out.push_back(s);
	return out;
}

// How close to the BYE the packets a side never counted may have reached
// its port: the callee's stream closes when the BYE reaches it, the
// caller's when its BYE leaves, and what the side's loop had not read by
// then (a loaded machine reads late) goes unread; what the far end sends
// after that is not counted at all.
constexpr double kTeardownS = 0.2;

// The packets one side counted as received, against what its far end sent
// and what reached its port from elsewhere. `short_by` is how many of the
// far end's packets may be missing by plan; `closed` is when this side's
// stream closed on the BYE (or -1); `receiver` holds what the kernel
// dropped at this side's sockets.
void stream_check(const std::vector<Packet> &rtp, const char *name,
		  uint16_t port, uint16_t far_port, double from, double to,
		  double closed, long long far_sent, const Side &receiver,
		  long long short_by, Findings &f)
{
	const long long received = receiver.rx;
	long long foreign = 0, on_wire = 0;
	for (const Source &s : sources_at(rtp, port, far_port, from, to)) {
		const bool own = s.port == far_port;
		(own ? on_wire : foreign) += s.packets;
		std::printf("{\"stream\":\"%s\",\"to_port\":%u,\"from\":\"%s\","
			    "\"ssrc\":%u,\"packets\":%u,\"first\":%.3f,"
			    "\"last\":%.3f,\"far_end\":%s}\n",
			    name, port, address(s.addr, s.port).c_str(), s.ssrc,
			    s.packets, s.first, s.last, own ? "true" : "false");
	}
	const Side::Socket *socket = receiver.socket_at(port);
	if (socket != nullptr)
		std::printf("{\"stream\":\"%s\",\"socket\":%u,\"drops\":%lld,"
			    "\"peak_queued\":%lld,\"read\":%.3f,"
			    "\"rcvbuf_errors\":%lld}\n",
			    name, port, socket->drops, socket->peak_queued,
			    receiver.sockets_read, receiver.rcvbuf_errors);
	const long long own_received = received - foreign;
	const long long missing = far_sent - own_received;
	const std::string figures = std::string(name) + " got " +
				    std::to_string(received) + " of the " +
				    std::to_string(far_sent) + " sent";
	if (missing >= 0 && missing <= short_by) {
		if (foreign > 0)
			f.finding("peer", figures + "; " +
						  std::to_string(foreign) +
						  " came from sources other "
						  "than its far end");
		return;
	}
	const long long drops = socket != nullptr ? socket->drops : 0;
	// Every packet reached the port, and those not counted were the
	// last, arriving as the BYE closed the stream: none was lost.
	if (missing > 0 && on_wire >= far_sent) {
		std::vector<double> times;
		for (const Packet &k : rtp)
			if (k.dport == port && k.sport == far_port &&
			    k.t >= from && k.t <= to)
				times.push_back(k.t);
		const double first_uncounted =
			times[times.size() - static_cast<size_t>(missing)];
		// With no datagram dropped for a full receive buffer on the
		// machine while the call ran (or, not known per call, while
		// the soak ran), what reached the port and was not counted
		// was still queued when the stream closed: its loop had not
		// read for that long (a starved worker), nothing was lost.
		const char *run_drops = std::getenv("ZT_SOAK_UDP_DROPS");
		const bool none_dropped =
			drops == 0 &&
			(receiver.rcvbuf_errors >= 0
				 ? receiver.rcvbuf_errors == 0
				 : run_drops != nullptr &&
					   std::string_view(run_drops) == "0");
		if (closed >= 0 && none_dropped &&
		    first_uncounted < closed - kTeardownS) {
			f.finding("teardown",
				  figures +
					  "; all reached its port and the "
					  "machine dropped no datagram, the "
					  "last " +
					  std::to_string(missing) +
					  " unread from " +
					  seconds(closed - first_uncounted) +
					  " s before its stream closed on the "
					  "BYE");
			return;
		}
		if (closed >= 0 && first_uncounted >= closed - kTeardownS) {
			f.finding("teardown",
				  figures +
					  "; all reached its port, the last " +
					  std::to_string(missing) + " from " +
					  seconds(closed - first_uncounted) +
					  " s before its stream closed on the "
					  "BYE");
			return;
		}
	}
	// The kernel drops a datagram that finds the socket's receive buffer
	// full (its loop did not read for seconds on a loaded machine): a
	// shortfall beyond the plan that the drops there cover was not the
	// stream's doing.
	if (drops > 0 && missing > short_by && missing - short_by <= drops) {
		f.finding("machine",
			  figures + "; " + std::to_string(on_wire) +
				  " reached its port from the far end and the "
				  "kernel dropped " +
				  std::to_string(drops) +
				  " there for a full receive buffer (up to " +
				  std::to_string(socket->peak_queued) +
				  " bytes seen queued)");
		return;
	}
	f.finding("ours", figures + " (" + std::to_string(on_wire) +
				  " reached its port from the far end, " +
				  std::to_string(foreign) +
				  " from other sources, the kernel dropped " +
				  (socket != nullptr ? std::to_string(drops)
						     : std::string("unknown")) +
				  " there)");
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 5) {
		std::fprintf(stderr,
			     "usage: zt_soak_inspect PROXY_PORT SIP.pcap "
			     "CALLER_JSON CALLEE_JSON [RTP.pcap...]\n");
		return 2;
	}
	const auto proxy = static_cast<uint16_t>(std::atoi(argv[1]));
	const Side caller(argv[3]), callee(argv[4]);

	std::vector<std::unique_ptr<std::string>> files;
	std::vector<Packet> sip, rtp;
	files.push_back(std::make_unique<std::string>());
	if (!zt::capture::read(argv[2], *files.back(), sip)) {
		std::fprintf(stderr, "zt_soak_inspect: %s is no capture\n",
			     argv[2]);
		return 2;
	}
	for (int i = 5; i < argc; ++i) {
		files.push_back(std::make_unique<std::string>());
		// A ring file tcpdump had just opened may be empty.
		(void)zt::capture::read(argv[i], *files.back(), rtp);
	}
	auto by_time = [](const Packet &a, const Packet &b) {
		return a.t < b.t;
	};
	std::stable_sort(sip.begin(), sip.end(), by_time);
	std::stable_sort(rtp.begin(), rtp.end(), by_time);

	Findings f;
	// The call's dialog: the first INVITE of the caller after the call
	// started, else the call's place in the order of dialogs.
	const std::vector<Dialog> all = dialogs(sip, proxy);
	const Dialog *d = nullptr;
	for (const Dialog &x : all)
		if (caller.wall >= 0 && x.first >= caller.wall - 0.5 &&
		    x.from == caller.login && x.to == callee.login) {
			d = &x;
			break;
		}
	if (d == nullptr && caller.wall < 0 && caller.call >= 0 &&
	    static_cast<size_t>(caller.call) < all.size() &&
	    all[caller.call].from == caller.login)
		d = &all[caller.call];
	if (d == nullptr) {
		f.finding("unknown", "the call's INVITE is not in the capture");
		std::printf("{\"verdict\":\"unknown\"}\n");
		return 1;
	}
	std::printf("{\"call\":%lld,\"call_id\":\"%s\",\"invite\":%.3f,"
		    "\"final\":%u,\"caller_media\":%u,\"callee_media\":%u}\n",
		    caller.call, d->call_id.c_str(), d->first, d->final_code,
		    d->caller_media, d->callee_media);

	const unsigned planned = caller.kind == "reject"   ? 486
				 : caller.kind == "cancel" ? 487
							   : 200;
	if (d->final_code == 404)
		registration_before(sip, proxy, callee.login, d->final_at, f);
	else if (d->final_code != planned)
		f.finding("ours", "the INVITE was answered " +
					  std::to_string(d->final_code) +
					  ", not " + std::to_string(planned));
	else if (caller.outcome != "ok" || callee.outcome != "ok")
		f.finding("ours", "the INVITE went as planned, the drivers "
				  "did not (" +
					  caller.outcome + ", " +
					  callee.outcome + ")");

	// The library keeps the figures of the last measured call only: a
	// driver that read them late (a starved thread) may find the next
	// call's measurement begun. Nothing on the wire tells those figures.
	if (caller.final == 0 || callee.final == 0)
		f.finding("unknown",
			  "the RTP figures of " +
				  (caller.final == 0 ? caller.login
						     : callee.login) +
				  " were not the closed call's when its driver "
				  "read them");
	else if (caller.kind == "talk" && d->final_code == 200) {
		if (rtp.empty() || d->caller_media == 0 || d->callee_media == 0)
			f.finding("unknown", "no RTP capture of the call");
		else {
			// From the INVITE to a second after the BYE (or
			// long after the answer, when no BYE was seen).
			const double to = d->bye >= 0 ? d->bye + 1.0
						      : d->final_at + 60.0;
			stream_check(rtp, "callee", d->callee_media,
				     d->caller_media, d->first, to,
				     d->bye_relayed, caller.tx, callee, 1, f);
			// The caller's stream closes as its BYE leaves.
			stream_check(rtp, "caller", d->caller_media,
				     d->callee_media, d->first, to, d->bye,
				     callee.tx, caller, 10, f);
		}
	}
	// Nothing found to blame on a peer or the teardown leaves the miss
	// unexplained.
	const char *verdict = "unknown";
	if (f.ours)
		verdict = "ours";
	else if (!f.unknown && f.peer)
		verdict = "peer";
	else if (!f.unknown && f.machine)
		verdict = "machine";
	else if (!f.unknown && f.teardown)
		verdict = "teardown";
	std::printf("{\"verdict\":\"%s\"}\n", verdict);
	const std::string_view v = verdict;
	return v == "peer" || v == "machine" || v == "teardown" ? 0 : 1;
}
