// The soak's judge of missed calls on small captures written here: which
// misses it lays on a peer (a live binding answered 404, RTP from a
// foreign source) or on the machine (the kernel dropped packets at a full
// socket) and which it leaves with us.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kProxy = 5060;
constexpr uint16_t kCallerSip = 5001, kCalleeSip = 5002;
constexpr uint16_t kCallerMedia = 40000, kCalleeMedia = 40002;
constexpr double kStart = 1700000000.0; // the call's INVITE, epoch seconds

struct Datagram {
	double t;
	uint16_t sport, dport;
	std::string payload;
};

void put(std::string &out, uint64_t v, int bytes, bool big)
{
	for (int i = 0; i < bytes; ++i) {
		const int shift = 8 * (big ? bytes - 1 - i : i);
		out.push_back(static_cast<char>((v >> shift) & 0xff));
	}
}

// A pcap file of Ethernet frames on 127.0.0.1, snap length `snap`.
void write_pcap(const std::filesystem::path &path,
		const std::vector<Datagram> &ds, size_t snap = 65535)
{
	std::string f;
	put(f, 0xa1b2c3d4u, 4, false);
	put(f, 2, 2, false);
	put(f, 4, 2, false);
	put(f, 0, 8, false);
	put(f, snap, 4, false);
	put(f, 1, 4, false);
	for (const Datagram &d : ds) {
		std::string frame(12, '\0');
		put(frame, 0x0800, 2, true);
		put(frame, 0x45, 1, true);
		put(frame, 0, 1, true);
		put(frame, 28 + d.payload.size(), 2, true);
		put(frame, 0, 4, true);
		put(frame, 64, 1, true);
		put(frame, 17, 1, true);
		put(frame, 0, 2, true);
		put(frame, 0x7f000001u, 4, true);
		put(frame, 0x7f000001u, 4, true);
		put(frame, d.sport, 2, true);
		put(frame, d.dport, 2, true);
		put(frame, 8 + d.payload.size(), 2, true);
		put(frame, 0, 2, true);
		frame += d.payload;
		const size_t kept = std::min(frame.size(), snap);
		const auto sec = static_cast<uint64_t>(d.t);
		put(f, sec, 4, false);
		put(f, static_cast<uint64_t>((d.t - sec) * 1e6), 4, false);
		put(f, kept, 4, false);
		put(f, frame.size(), 4, false);
		f += frame.substr(0, kept);
	}
	std::ofstream(path, std::ios::binary) << f;
}

std::string sip(const std::string &first, const std::string &headers,
		const std::string &body = "")
{
	return first + "\r\n" + headers + "\r\n" + body;
}

std::string sdp(uint16_t port)
{
	return "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio " + std::to_string(port) +
	       " RTP/AVP 0\r\n";
}

// The call's INVITE through the proxy, answered `code` (200 with the
// callee's SDP), and the caller's BYE after two seconds.
std::vector<Datagram> call(unsigned code)
{
	const std::string dialog = "From: <sip:1001@127.0.0.1>;tag=a\r\n"
				   "To: <sip:1002@127.0.0.1>\r\n"
				   "Call-ID: soak-call\r\n";
	std::vector<Datagram> out = {
		{kStart, kCallerSip, kProxy,
		 sip("INVITE sip:1002@127.0.0.1 SIP/2.0",
		     dialog + "CSeq: 1 INVITE\r\n", sdp(kCallerMedia))}};
	const std::string reason = code == 200 ? " OK" : " Not Found";
	out.push_back({kStart + 0.1, kProxy, kCallerSip,
		       sip("SIP/2.0 " + std::to_string(code) + reason,
			   dialog + "CSeq: 1 INVITE\r\n",
			   code == 200 ? sdp(kCalleeMedia) : "")});
	if (code == 200) {
		const std::string bye = sip("BYE sip:1002@127.0.0.1 SIP/2.0",
					    dialog + "CSeq: 2 BYE\r\n");
		out.push_back({kStart + 2.2, kCallerSip, kProxy, bye});
		out.push_back({kStart + 2.21, kProxy, kCalleeSip, bye});
	}
	return out;
}

// The callee's REGISTER at `t` and, when `granted` >= 0, its 200.
void registration(std::vector<Datagram> &out, double t, long granted)
{
	const std::string h = "To: <sip:1002@127.0.0.1>\r\n"
			      "Call-ID: soak-reg\r\nCSeq: 7 REGISTER\r\n";
	out.push_back({t, kCalleeSip, kProxy,
		       sip("REGISTER sip:127.0.0.1 SIP/2.0", h)});
	if (granted >= 0)
		out.push_back({t + 0.01, kProxy, kCalleeSip,
			       sip("SIP/2.0 200 OK",
				   h +
					   "Contact: <sip:1002@127.0.0.1:5002>"
					   ";expires=" +
					   std::to_string(granted) + "\r\n")});
}

// SIP of other calls through the proxy every two seconds in [from, to).
void other_calls(std::vector<Datagram> &out, double from, double to)
{
	for (int i = 0; from + 2 * i < to; ++i)
		out.push_back({from + 2 * i, kCallerSip, kProxy,
			       sip("OPTIONS sip:127.0.0.1 SIP/2.0",
				   "Call-ID: other\r\nCSeq: 1 OPTIONS\r\n")});
}

// `n` G.711 packets of one source, 20 ms apart from `from`.
void rtp(std::vector<Datagram> &out, uint16_t sport, uint16_t dport,
	 uint32_t ssrc, unsigned n, double from)
{
	for (unsigned i = 0; i < n; ++i) {
		std::string p;
		put(p, 0x80, 1, true);
		put(p, 0, 1, true);
		put(p, i, 2, true);
		put(p, static_cast<uint64_t>(i) * 160u, 4, true);
		put(p, ssrc, 4, true);
		p += std::string(160, '\x7f');
		out.push_back({from + 0.02 * i, sport, dport, p});
	}
}

// One driver's line of the call; `sockets` and `rcvbuf_errors` are what it
// read of the kernel's drops (its call's sockets, the machine's count).
std::string line(const char *login, const char *role, const char *kind,
		 const char *outcome, unsigned tx, unsigned rx, bool frozen,
		 const char *sockets, long long rcvbuf_errors)
{
	char b[768];
	std::snprintf(b, sizeof(b),
		      "{\"call\":0,\"login\":\"%s\",\"role\":\"%s\","
		      "\"kind\":\"%s\",\"outcome\":\"%s\",\"rtp_tx\":%u,"
		      "\"rtp_rx\":%u,\"dropped_events\":0,\"wall_ms\":%lld,"
		      "\"rtp_final\":%d,\"call_sockets\":\"%s\","
		      "\"sockets_read_wall_ms\":%lld,\"rcvbuf_errors\":%lld}",
		      login, role, kind, outcome, tx, rx,
		      static_cast<long long>(kStart * 1000) - 20,
		      frozen ? 1 : 0, sockets,
		      static_cast<long long>(kStart * 1000) + 2150,
		      rcvbuf_errors);
	return b;
}

struct Case {
	const char *name;
	const char *verdict;
	// What the capture holds and what the drivers reported.
	std::vector<Datagram> (*wire)();
	unsigned caller_tx, caller_rx, callee_tx, callee_rx;
	const char *caller_outcome = "ok", *callee_outcome = "ok";
	const char *kind = "talk";
	// What the soak says the machine dropped for full buffers (unset:
	// not known).
	const char *udp_drops = nullptr;
	// Whether the caller's driver got the call's frozen figures.
	bool caller_frozen = true;
	// What each driver read of the kernel's drops at its call's sockets
	// ("PORT:DROPS:QUEUED ...") and machine-wide over its call (-1: not
	// read).
	const char *caller_sockets = "", *callee_sockets = "";
	long long caller_rcvbuf_errors = -1, callee_rcvbuf_errors = -1;
};

void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

std::vector<Datagram> both_ways()
{
	std::vector<Datagram> w = call(200);
	rtp(w, kCallerMedia, kCalleeMedia, 11, 99, kStart + 0.15);
	rtp(w, kCalleeMedia, kCallerMedia, 22, 99, kStart + 0.15);
	return w;
}

class SoakInspect : public ::testing::TestWithParam<Case> {
      protected:
	void SetUp() override
	{
		dir = std::filesystem::temp_directory_path() /
		      ("zt_soak_inspect_" + std::to_string(::getpid()));
		std::filesystem::create_directories(dir);
	}
	void TearDown() override
	{
		std::filesystem::remove_all(dir);
	}
	// Runs the judge; its last line.
	std::string judge(const std::vector<Datagram> &wire, const Case &k)
	{
		std::vector<Datagram> sip_part, rtp_part;
		for (const Datagram &d : wire)
			(d.sport == kProxy || d.dport == kProxy ? sip_part
								: rtp_part)
				.push_back(d);
		write_pcap(dir / "sip.pcap", sip_part);
		// The soak keeps only the headers of the other traffic.
		write_pcap(dir / "rtp.pcap0", rtp_part, 64);
		const std::string out = (dir / "out").string();
		const std::string cmd =
			std::string(ZT_SOAK_INSPECT) + " " +
			std::to_string(kProxy) + " " +
			(dir / "sip.pcap").string() + " '" +
			line("1001", "caller", k.kind, k.caller_outcome,
			     k.caller_tx, k.caller_rx, k.caller_frozen,
			     k.caller_sockets, k.caller_rcvbuf_errors) +
			"' '" +
			line("1002", "callee", k.kind, k.callee_outcome,
			     k.callee_tx, k.callee_rx, true, k.callee_sockets,
			     k.callee_rcvbuf_errors) +
			"' " + (dir / "rtp.pcap0").string() + " >" + out;
		if (k.udp_drops != nullptr)
			::setenv("ZT_SOAK_UDP_DROPS", k.udp_drops, 1);
		else
			::unsetenv("ZT_SOAK_UDP_DROPS");
		const int rc = std::system(cmd.c_str());
		::unsetenv("ZT_SOAK_UDP_DROPS");
		std::ifstream in(out);
		std::string l, last;
		while (std::getline(in, l)) {
			all += l + "\n";
			last = l;
		}
		exit_code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
		return last;
	}
	std::filesystem::path dir;
	std::string all;
	int exit_code = -1;
};

TEST_P(SoakInspect, Verdict)
{
	const Case &k = GetParam();
	const std::string last = judge(k.wire(), k);
	EXPECT_EQ("{\"verdict\":\"" + std::string(k.verdict) + "\"}", last)
		<< all;
	// The soak fails only on misses the capture does not clear us of.
	const std::string v = k.verdict;
	EXPECT_EQ(v == "peer" || v == "machine" || v == "teardown" ? 0 : 1,
		  exit_code)
		<< all;
}

INSTANTIATE_TEST_SUITE_P(
	Calls, SoakInspect,
	::testing::Values(
		// Three packets of a stream that is not the caller's reach
		// the callee's port: counted, but not ours.
		Case{"foreign_rtp_at_the_callee", "peer",
		     [] {
			     std::vector<Datagram> w = both_ways();
			     rtp(w, 33333, kCalleeMedia, 77, 3, kStart + 1);
			     return w;
		     },
		     99, 99, 99, 102},
		// A foreign sender's RTCP (its peer once had this port)
		// decodes as RTP and is counted: not ours either.
		Case{"foreign_rtcp_at_the_callee", "peer",
		     [] {
			     std::vector<Datagram> w = both_ways();
			     std::string bye;
			     put(bye, 0x81, 1, true);
			     put(bye, 203, 1, true);
			     put(bye, 1, 2, true);
			     put(bye, 77, 4, true);
			     bye += std::string(8, '\0');
			     w.push_back(
				     {kStart + 1, 45467, kCalleeMedia, bye});
			     return w;
		     },
		     99, 99, 99, 100},
		// The same surplus from the caller's own port: our count.
		Case{"surplus_from_the_far_end", "ours",
		     [] {
			     std::vector<Datagram> w = both_ways();
			     rtp(w, kCallerMedia, kCalleeMedia, 11, 3,
				 kStart + 1);
			     return w;
		     },
		     99, 99, 99, 102},
		// The callee counted two of the caller's packets fewer: both
		// reached its port just before the BYE did. Nothing lost.
		Case{"last_packets_with_the_bye", "teardown",
		     [] {
			     std::vector<Datagram> w = call(200);
			     rtp(w, kCallerMedia, kCalleeMedia, 11, 102,
				 kStart + 0.15);
			     rtp(w, kCalleeMedia, kCallerMedia, 22, 99,
				 kStart + 0.15);
			     return w;
		     },
		     102, 99, 99, 100},
		// The same count, with the two missing packets gone from the
		// wire: lost.
		Case{"lost_before_the_bye", "ours",
		     [] {
			     std::vector<Datagram> w = call(200);
			     rtp(w, kCallerMedia, kCalleeMedia, 11, 100,
				 kStart + 0.15);
			     rtp(w, kCalleeMedia, kCallerMedia, 22, 99,
				 kStart + 0.15);
			     return w;
		     },
		     102, 99, 99, 100},
		// The caller's worker did not read its socket for the last
		// half second: with no datagram dropped on the machine, the
		// 25 were still queued when its stream closed.
		Case{"unread_at_close_none_dropped", "teardown", both_ways, 99,
		     74, 99, 99, "ok", "ok", "talk", "0"},
		// The same count when the machine dropped datagrams: a loss.
		Case{"unread_at_close_some_dropped", "ours", both_ways, 99, 74,
		     99, 99, "ok", "ok", "talk", "3"},
		// The soak saw drops on the machine, none while this call
		// ran: the 25 were still queued when the caller's stream
		// closed.
		Case{.name = "unread_at_close_none_dropped_in_the_call",
		     .verdict = "teardown",
		     .wire = both_ways,
		     .caller_tx = 99,
		     .caller_rx = 74,
		     .callee_tx = 99,
		     .callee_rx = 99,
		     .udp_drops = "3",
		     .caller_sockets = "40000:0:832 40001:0:0",
		     .caller_rcvbuf_errors = 0},
		// All 99 reached the callee's port and it counted 90, the
		// last nine missing from well before the BYE: the kernel
		// dropped eight there, its buffer full, and the plan allows
		// one. The machine's doing.
		Case{.name = "kernel_dropped_at_the_callee",
		     .verdict = "machine",
		     .wire = both_ways,
		     .caller_tx = 99,
		     .caller_rx = 99,
		     .callee_tx = 99,
		     .callee_rx = 90,
		     .callee_sockets = "40002:8:131072 40003:0:0",
		     .callee_rcvbuf_errors = 8},
		// The caller's port, beyond the ten the plan allows there.
		Case{.name = "kernel_dropped_at_the_caller",
		     .verdict = "machine",
		     .wire = both_ways,
		     .caller_tx = 99,
		     .caller_rx = 70,
		     .callee_tx = 99,
		     .callee_rx = 99,
		     .caller_sockets = "40000:19:131072 40001:0:0",
		     .caller_rcvbuf_errors = 40},
		// More missing than the kernel dropped: the rest is ours.
		Case{.name = "shortfall_beyond_the_drops",
		     .verdict = "ours",
		     .wire = both_ways,
		     .caller_tx = 99,
		     .caller_rx = 99,
		     .callee_tx = 99,
		     .callee_rx = 88,
		     .callee_sockets = "40002:8:131072 40003:0:0",
		     .callee_rcvbuf_errors = 8},
		// Drops at the RTCP socket, or at the other side's, cover
		// nothing of the RTP the callee missed.
		Case{.name = "drops_at_another_socket",
		     .verdict = "ours",
		     .wire = both_ways,
		     .caller_tx = 99,
		     .caller_rx = 99,
		     .callee_tx = 99,
		     .callee_rx = 90,
		     .caller_sockets = "40000:8:131072 40001:0:0",
		     .callee_sockets = "40002:0:832 40003:8:4096",
		     .callee_rcvbuf_errors = 16},
		// Drops do not excuse a surplus.
		Case{.name = "surplus_despite_drops",
		     .verdict = "ours",
		     .wire =
			     [] {
				     std::vector<Datagram> w = both_ways();
				     rtp(w, kCallerMedia, kCalleeMedia, 11, 3,
					 kStart + 1);
				     return w;
			     },
		     .caller_tx = 99,
		     .caller_rx = 99,
		     .callee_tx = 99,
		     .callee_rx = 102,
		     .callee_sockets = "40002:5:131072"},
		// The caller's driver did not get the call's frozen figures
		// (all zero): the wire cannot stand in for them.
		Case{"figures_never_frozen", "unknown", both_ways, 0, 0, 99, 99,
		     "ok", "ok", "talk", "0", false},
		// Foreign packets do not excuse a loss beyond them.
		Case{"foreign_rtp_and_a_loss", "ours",
		     [] {
			     std::vector<Datagram> w = both_ways();
			     rtp(w, 33333, kCallerMedia, 77, 3, kStart + 1);
			     return w;
		     },
		     99, 80, 99, 99},
		// The binding was granted for 60 s 30 s before the 404.
		Case{"live_binding_refused", "peer",
		     [] {
			     std::vector<Datagram> w;
			     registration(w, kStart - 30, 60);
			     for (const Datagram &d : call(404))
				     w.push_back(d);
			     return w;
		     },
		     0, 0, 0, 0, "unexpected end reason", "no incoming call"},
		// The refresh left in time and went unanswered.
		Case{"refresh_unanswered", "peer",
		     [] {
			     std::vector<Datagram> w;
			     registration(w, kStart - 70, 60);
			     registration(w, kStart - 16, -1);
			     for (const Datagram &d : call(404))
				     w.push_back(d);
			     return w;
		     },
		     0, 0, 0, 0, "unexpected end reason", "no incoming call"},
		// No refresh before the grant ran out while the other calls
		// went on: ours.
		Case{"binding_lapsed", "ours",
		     [] {
			     std::vector<Datagram> w;
			     registration(w, kStart - 70, 60);
			     other_calls(w, kStart - 69, kStart);
			     for (const Datagram &d : call(404))
				     w.push_back(d);
			     return w;
		     },
		     0, 0, 0, 0, "unexpected end reason", "no incoming call"},
		// Nothing at all crossed the loopback for 20 s before the
		// grant ran out: the machine stood still, the registrar's
		// clock did not.
		Case{"machine_stood_still", "peer",
		     [] {
			     std::vector<Datagram> w;
			     registration(w, kStart - 70, 60);
			     other_calls(w, kStart - 69, kStart - 45);
			     for (const Datagram &d : call(404))
				     w.push_back(d);
			     return w;
		     },
		     0, 0, 0, 0, "unexpected end reason", "no incoming call"},
		// The capture starts after the last registration.
		Case{"registration_not_captured", "unknown",
		     [] { return call(404); }, 0, 0, 0, 0,
		     "unexpected end reason", "no incoming call"},
		// Answered as planned on the wire, off plan in a driver.
		Case{"drivers_off_the_wire", "ours", both_ways, 99, 99, 99, 99,
		     "ended early"}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
