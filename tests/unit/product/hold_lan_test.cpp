// End to end on loopback addresses with the real hold-music source: the
// peer announces 127.0.0.3:P and an SSRC in its SDP but sends its RTP from
// 127.0.0.2:P (its LAN address).
#include "hold_fixture.hpp"

#include <chrono>
#include <cmath>
#include <numbers>

namespace zt::test {
namespace {

constexpr uint32_t kLanSsrc = 4000000001u;

class HoldLan : public HoldCalls {
      protected:
	// Answers the library's re-INVITE with our SDP in this direction.
	void answer_reinvite(uint16_t port, const char *extra, const char *dir,
			     unsigned version)
	{
		std::string req;
		ASSERT_TRUE(recv_request("INVITE", &req));
		const std::string sdp =
			"v=0\r\no=- 1 " + std::to_string(version) +
			" IN IP4 127.0.0.3\r\ns=-\r\nc=IN IP4 127.0.0.3\r\n"
			"t=0 0\r\nm=audio " +
			std::to_string(port) +
			" RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n" + extra +
			"a=" + dir + "\r\n";
		const std::string ok =
			"SIP/2.0 200 OK\r\nVia: " + header(req, "Via") +
			"\r\nFrom: " + header(req, "From") +
			"\r\nTo: " + header(req, "To") +
			"\r\nCall-ID: " + header(req, "Call-ID") +
			"\r\nCSeq: " + header(req, "CSeq") +
			"\r\nContact: <sip:alice@127.0.0.1:" +
			std::to_string(peer.port()) +
			">\r\nContent-Type: application/sdp\r\n"
			"Content-Length: " +
			std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
		ASSERT_TRUE(peer.send_to(ua_port(), ok));
		loop.run_for(100);
	}
	// PCMU from the LAN socket to the call's RTP port.
	void send_rtp(UdpPeer &from, uint16_t to, uint16_t first, unsigned n)
	{
		for (unsigned i = 0; i < n; i++) {
			const auto d = rtp(0, static_cast<uint16_t>(first + i),
					   kLanSsrc);
			from.send_to(to, std::string(d.begin(), d.end()));
			loop.run_for(20);
		}
	}
	// Decoded samples of the PCMU packets that arrived within ms.
	std::vector<int16_t> heard(UdpPeer &at, unsigned ms)
	{
		loop.run_for(ms);
		std::vector<int16_t> out;
		for (const auto &d : at.drain(20)) {
			const auto *b = reinterpret_cast<const uint8_t *>(
				d.data.data());
			if (d.data.size() <= 12 || (b[1] & 0x7f) != 0)
				continue;
			for (size_t i = 12; i < d.data.size(); i++) {
				// G.711 mu-law expansion.
				const uint8_t u = static_cast<uint8_t>(~b[i]);
				int t = ((u & 0x0f) << 3) + 0x84;
				t <<= (u & 0x70) >> 4;
				out.push_back(static_cast<int16_t>(
					(u & 0x80) ? 0x84 - t : t - 0x84));
			}
		}
		return out;
	}
	// Decoded samples that arrived until at least `want` came, within
	// ms of real time: the audio transmit thread sends in real time, and
	// on a loaded machine fewer packets fill a fixed span.
	std::vector<int16_t> heard_until(UdpPeer &at, size_t want,
					 unsigned ms = 10000)
	{
		std::vector<int16_t> out;
		const auto until = std::chrono::steady_clock::now() +
				   std::chrono::milliseconds(ms);
		while (out.size() < want &&
		       std::chrono::steady_clock::now() < until) {
			const std::vector<int16_t> more = heard(at, 20);
			out.insert(out.end(), more.begin(), more.end());
		}
		return out;
	}
	static double tone(const std::vector<int16_t> &x, double f)
	{
		if (x.empty())
			return 0;
		double s1 = 0, s2 = 0;
		const double c = 2 * std::cos(2 * std::numbers::pi * f / 8000);
		for (int16_t v : x) {
			const double s0 = v + c * s1 - s2;
			s2 = s1;
			s1 = s0;
		}
		const double p = s1 * s1 + s2 * s2 - c * s1 * s2;
		double e = 0;
		for (int16_t v : x)
			e += double(v) * v;
		return e > 0 ? p / (e * x.size() / 2) : 0;
	}
};

TEST_F(HoldLan, MelodyGoesToTheLearnedLanPeerOnly)
{
	UdpPeer lan("127.0.0.2", 0);
	ASSERT_GE(lan.fd(), 0);
	const uint16_t port = lan.port();
	UdpPeer sdp_addr("127.0.0.3", port);
	ASSERT_GE(sdp_addr.fd(), 0) << "port " << port << " taken";

	struct call *c = invite(port, "a=ssrc:4000000001 cname:p\r\n");
	ASSERT_NE(c, nullptr);
	answer(c);
	hold_music_path *p = path_of(c);
	ASSERT_NE(p, nullptr);
	ASSERT_NE(p->helper, nullptr);
	EXPECT_TRUE(p->learning);
	EXPECT_FALSE(heard(sdp_addr, 200).empty())
		<< "talking: the microphone goes to the SDP address";

	send_rtp(lan, sa_port(&p->local), 100, 5);
	EXPECT_TRUE(hold_music_direct(c));

	ASSERT_EQ(call_hold(c, true), 0);
	answer_reinvite(port, "a=ssrc:4000000001 cname:p\r\n", "recvonly", 2);
	hold_music_tick();
	EXPECT_EQ(p->mode, 2u);
	ASSERT_FALSE(notes.empty());
	EXPECT_EQ(notes.back(),
		  "HOLD_MUSIC source=MELODY direct=T reason=DIRECT");
	(void)heard(lan, 100);
	(void)heard(sdp_addr, 0);
	const std::vector<int16_t> melody = heard_until(lan, 8000u * 4 / 10);
	EXPECT_GE(melody.size(), 8000u * 4 / 10);
	EXPECT_TRUE(heard(sdp_addr, 0).empty())
		<< "nothing to the SDP address while held";
	// The first note of the loop is D4 (the microphone is 1000 Hz).
	EXPECT_GT(tone(melody, 293.664768), 10 * tone(melody, 1000));

	ASSERT_EQ(call_hold(c, false), 0);
	answer_reinvite(port, "a=ssrc:4000000001 cname:p\r\n", "sendrecv", 3);
	hold_music_tick();
	EXPECT_EQ(p->mode, 0u);
	// The resume offer went out while the peer's answer still said
	// recvonly, so learning starts over for the next hold.
	EXPECT_EQ(notes.back(),
		  "HOLD_MUSIC source=CAPTURE direct=N reason=NO_RTP");
	(void)heard(sdp_addr, 100);
	const std::vector<int16_t> mic = heard(sdp_addr, 300);
	ASSERT_FALSE(mic.empty()) << "resumed: the microphone is back";
	EXPECT_GT(tone(mic, 1000), 10 * tone(mic, 293.664768));
}

TEST_F(HoldLan, SilenceWithoutALearnedPeer)
{
	struct Row {
		const char *name;
		int port_offset; // of the LAN sender
		unsigned packets;
		const char *reason;
	};
	const Row rows[] = {
		{"RTP from another port", 2, 5, "UNCONFIRMED"},
		{"no RTP", 0, 0, "NO_RTP"},
		{"four packets", 0, 4, "UNCONFIRMED"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		UdpPeer at_port("127.0.0.2", 0);
		const uint16_t port = at_port.port();
		UdpPeer other("127.0.0.2",
			      static_cast<uint16_t>(port + r.port_offset));
		UdpPeer &lan = r.port_offset != 0 ? other : at_port;
		UdpPeer sdp_addr("127.0.0.3", port);
		ASSERT_GE(lan.fd(), 0);
		ASSERT_GE(sdp_addr.fd(), 0);
		notes.clear();

		struct call *c = invite(port, "a=ssrc:4000000001\r\n");
		ASSERT_NE(c, nullptr);
		answer(c);
		hold_music_path *p = path_of(c);
		ASSERT_NE(p, nullptr);
		send_rtp(lan, sa_port(&p->local), 7, r.packets);
		EXPECT_FALSE(hold_music_direct(c));

		ASSERT_EQ(call_hold(c, true), 0);
		answer_reinvite(port, "a=ssrc:4000000001\r\n", "recvonly", 2);
		hold_music_tick();
		EXPECT_EQ(p->mode, 1u);
		ASSERT_EQ(notes.size(), 1u);
		EXPECT_EQ(notes[0], std::string("HOLD_MUSIC source=SILENCE "
						"direct=N reason=") +
					    r.reason);
		(void)heard(lan, 100);
		(void)heard(sdp_addr, 0);
		EXPECT_TRUE(heard(lan, 300).empty());
		EXPECT_TRUE(heard(sdp_addr, 0).empty());

		ASSERT_EQ(real_call_api.call_hangup(cctx(), ua, c), 0);
		loop.run_until([&] { return path_of(c) == nullptr; });
	}
}

// A call made by a transfer sends all of its RTP to the peer's LAN address
// once learned; a peer sending from its SDP address itself is never
// redirected.
TEST_F(HoldLan, MediaReturnRedirectsToTheLearnedLanPeer)
{
	struct Row {
		const char *name;
		const char *from;
		bool redirected;
	};
	const Row rows[] = {
		{"LAN address", "127.0.0.2", true},
		{"the SDP address", "127.0.0.3", false},
	};
	features::script().replacing = true;
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		UdpPeer lan("127.0.0.2", 0);
		const uint16_t port = lan.port();
		UdpPeer sdp_addr("127.0.0.3", port);
		ASSERT_GE(sdp_addr.fd(), 0);
		UdpPeer &sender = r.redirected ? lan : sdp_addr;

		struct call *c = invite(port, "a=ssrc:4000000001 cname:p\r\n");
		ASSERT_NE(c, nullptr);
		answer(c);
		media_return_path *p = nullptr;
		for (auto &m : media_return)
			if (m.call == c)
				p = &m;
		ASSERT_NE(p, nullptr);
		EXPECT_TRUE(p->ready);
		(void)heard(lan, 100);
		send_rtp(sender, sa_port(&p->local), 500, 5);
		EXPECT_EQ(p->learned, r.redirected);
		(void)heard(lan, 60);
		(void)heard(sdp_addr, 0);

		const std::vector<int16_t> at_lan = heard(lan, 300);
		const std::vector<int16_t> at_sdp = heard(sdp_addr, 0);
		const std::vector<int16_t> &mic = r.redirected ? at_lan
							       : at_sdp;
		EXPECT_GE(mic.size(), 8000u * 2 / 10);
		EXPECT_GT(tone(mic, 1000), 0.5);
		EXPECT_TRUE((r.redirected ? at_sdp : at_lan).empty());

		ASSERT_EQ(real_call_api.call_hangup(cctx(), ua, c), 0);
		loop.run_until([&] { return p->call == nullptr; });
	}
}

} // namespace
} // namespace zt::test
