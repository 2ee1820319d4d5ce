// Sampled observations fed as the socket wrappers and the event hub feed
// them: STUN samples and ICE stages, RTP send samples on a stepped clock,
// DTMF on the wire and received, the remembered call and closed calls.
#include "trace_fixture.hpp"
#include "sip_core_baresip_trace_state.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

using Bytes = std::vector<uint8_t>;

sockaddr_in v4(const char *address, uint16_t port)
{
	sockaddr_in in{};
	in.sin_family = AF_INET;
	in.sin_port = htons(port);
	inet_pton(AF_INET, address, &in.sin_addr);
	return in;
}

Bytes stun(uint16_t type, uint16_t length = 8)
{
	Bytes b(20 + length, 0);
	b[0] = static_cast<uint8_t>(type >> 8);
	b[1] = static_cast<uint8_t>(type);
	b[2] = static_cast<uint8_t>(length >> 8);
	b[3] = static_cast<uint8_t>(length);
	b[4] = 0x21;
	b[5] = 0x12;
	b[6] = 0xa4;
	b[7] = 0x42;
	return b;
}

// A telephone-event packet carrying `event`.
Bytes dtmf(uint8_t event, uint8_t b0 = 0x80)
{
	Bytes b(16, 0);
	b[0] = b0;
	b[1] = 101;
	b[12] = event;
	b[13] = 0x0a;
	return b;
}

struct timespec stepped_now {
	100, 0
};
int stepped(struct timespec *now)
{
	*now = stepped_now;
	return 0;
}
int broken(struct timespec *)
{
	return -1;
}

class Samples : public Trace {
      protected:
	void SetUp() override
	{
		Trace::SetUp();
		// The stepped clock starts where the rows expect it, whatever
		// an earlier test (or an earlier run of this one) moved it to.
		stepped_now = {100, 0};
		attach();
	}
	void TearDown() override
	{
		z003_monotonic_clock_set(nullptr);
		Trace::TearDown();
	}
	// Lines without any leading time.
	std::vector<std::string> plain() const
	{
		std::vector<std::string> out;
		std::stringstream s(contents());
		std::string line;
		static const std::regex time("^[0-9]+\\.[0-9]{3} ");
		while (std::getline(s, line))
			out.push_back(std::regex_replace(line, time, ""));
		return out;
	}
	static void peer_stun(bool outgoing, const Bytes &b,
			      const sockaddr_in &a)
	{
		media_peer_stun_note(outgoing, b.data(), b.size(),
				     reinterpret_cast<const sockaddr *>(&a),
				     sizeof(a));
		z013_ice_note_server_packet(
			outgoing, b.data(), b.size(),
			reinterpret_cast<const sockaddr *>(&a), sizeof(a));
	}
};

// Four samples per direction, class and scope; never the ICE server's
// port; malformed STUN and other classes write nothing.
TEST_F(Samples, PeerStunSamples)
{
	const sockaddr_in lan = v4("192.168.1.20", 40000);
	for (int i = 0; i < 5; ++i)
		peer_stun(true, stun(0x0001), lan);
	peer_stun(false, stun(0x0101), lan);
	peer_stun(false, stun(0x0111), v4("8.8.4.4", 3478));
	peer_stun(true, stun(0x0001), v4("127.0.0.1", 3478));
	peer_stun(true, stun(0x0001, 7), lan); // length not a multiple of 4
	peer_stun(true, stun(0x0011), lan);    // indication
	peer_stun(true, Bytes(stun(0x0001)), v4("192.168.1.20", 19302));
	Bytes cut = stun(0x0001);
	cut.pop_back();
	peer_stun(true, cut, lan);
	media_peer_stun_note(true, stun(0x0001).data(), 28, nullptr, 0);
	const std::vector<std::string> want = {
		"MEDIA_PEER_STUN direction=TX class=0 scope=2 sample=1",
		"MEDIA_PEER_STUN direction=TX class=0 scope=2 sample=2",
		"MEDIA_PEER_STUN direction=TX class=0 scope=2 sample=3",
		"MEDIA_PEER_STUN direction=TX class=0 scope=2 sample=4",
		"MEDIA_PEER_STUN direction=RX class=1 scope=2 sample=1",
		"MEDIA_PEER_STUN direction=RX class=2 scope=3 sample=1",
		"MEDIA_PEER_STUN direction=TX class=0 scope=1 sample=1",
		"ICE stage=dns-resolved",
		"ICE stage=stun-sent",
	};
	EXPECT_EQ(plain(), want);
}

// ICE stages with the STUN server once each per attachment; a new
// attachment starts them over.
TEST_F(Samples, IceStagesOncePerAttachment)
{
	const sockaddr_in server = v4("203.0.113.9", 19302);
	for (int i = 0; i < 2; ++i) {
		peer_stun(true, stun(0x0001), server);
		peer_stun(false, stun(0x0101), server);
		peer_stun(false, stun(0x0001), server); // not a response
		z003_ice_gathered_trace();
	}
	const std::vector<std::string> want = {"ICE stage=dns-resolved",
					       "ICE stage=stun-sent",
					       "ICE stage=stun-response",
					       "ICE stage=gathered"};
	EXPECT_EQ(lines(), want);
	ASSERT_EQ(0, sip_core_baresip_z003_trace_fd_set(-1));
	ASSERT_EQ(0, ftruncate(fd, 0));
	ASSERT_EQ(0, lseek(fd, 0, SEEK_SET));
	attach();
	z003_ice_gathered_trace();
	EXPECT_EQ(lines(), (std::vector<std::string>{"ICE stage=gathered"}));
}

// First sample, scope changes and once a second; a clock that went back
// writes nothing; at most 32 samples.
TEST_F(Samples, RtpTxSamplesOnSteppedClock)
{
	z003_monotonic_clock_set(stepped);
	struct Step {
		long advance_ms;
		uint32_t scope;
	} steps[] = {{0, 2}, {20, 2},	{20, 3}, {999, 3},
		     {1, 3}, {-500, 2}, {600, 2}};
	for (const Step &s : steps) {
		stepped_now.tv_nsec += s.advance_ms * 1000000L;
		while (stepped_now.tv_nsec >= 1000000000L) {
			stepped_now.tv_sec++;
			stepped_now.tv_nsec -= 1000000000L;
		}
		while (stepped_now.tv_nsec < 0) {
			stepped_now.tv_sec--;
			stepped_now.tv_nsec += 1000000000L;
		}
		media_rtp_tx_note(s.scope);
	}
	const std::vector<std::string> want = {
		"MEDIA_RTP_TX ms=100000 scope=2 sample=1",
		"MEDIA_RTP_TX ms=100040 scope=3 sample=2",
		"MEDIA_RTP_TX ms=101040 scope=3 sample=3",
		"MEDIA_RTP_TX ms=101140 scope=2 sample=4",
	};
	EXPECT_EQ(plain(), want);
	for (int i = 0; i < 40; ++i)
		media_rtp_tx_note(i % 2);
	EXPECT_EQ(plain().size(), 32u);

	// A clock that cannot be read marks the trace failed.
	ASSERT_EQ(0, sip_core_baresip_z003_trace_fd_set(-1));
	attach();
	z003_monotonic_clock_set(broken);
	media_rtp_tx_note(1);
	EXPECT_EQ(EIO, sip_core_baresip_z003_trace_fd_set(-1));
}

// DTMF on the wire only for key 1 of the remembered call, once; the
// received line once for any call; a second dialled call marks the
// trace failed.
TEST_F(Samples, DtmfLinesAndTheRememberedCall)
{
	const Bytes one = dtmf(1), two = dtmf(2);
	z017_dtmf_wire_write(one.data(), one.size(), 7); // nothing remembered
	z003_trace_follow(7);
	z017_dtmf_wire_write(two.data(), two.size(), 7);
	z017_dtmf_wire_write(one.data(), one.size(), 8); // another call
	Bytes csrc = dtmf(9, 0x81); // one CSRC, then event 1
	csrc.insert(csrc.begin() + 12, {0, 0, 0, 1});
	csrc[16] = 9;
	z017_dtmf_wire_write(csrc.data(), csrc.size(), 7);
	csrc[16] = 1;
	z017_dtmf_wire_write(csrc.data(), csrc.size(), 7);
	z017_dtmf_wire_write(one.data(), one.size(), 7); // once only
	z003_dtmf_rx_trace();
	z003_dtmf_rx_trace();
	EXPECT_EQ(plain(),
		  (std::vector<std::string>{
			  "DTMF_WIRE payload_type=101 event=1 packets=1",
			  "DTMF_RX event=1 source=DECODED_EVENT"}));

	z003_trace_follow(7); // the same call again is fine
	EXPECT_EQ(0, sip_core_baresip_z003_trace_fd_set(-1));
	attach();
	z003_trace_follow(7);
	z003_trace_unfollow(7);
	z003_trace_follow(8); // the first was forgotten at its close
	z003_trace_follow(9);
	EXPECT_EQ(EIO, sip_core_baresip_z003_trace_fd_set(-1));
}

// The closing text shows only when it is one of the known reasons.
TEST_F(Samples, CallClosedReasons)
{
	const struct {
		const char *text;
		const char *reason;
	} cases[] = {
		{"Rejected by user", "Rejected by user"},
		{"Connection timed out", "Connection timed out"},
		{"", "empty"},
		{nullptr, "redacted"},
		{"486 Busy Here from sip:bob@198.51.100.4", "redacted"},
		{"rtp stream error ", "redacted"},
	};
	for (const auto &c : cases)
		z003_call_closed_write(123456, 486, c.text);
	std::vector<std::string> want;
	for (const auto &c : cases)
		want.push_back(std::string("Z061 CALL_CLOSED ms=123456 "
					   "scode=486 reason=") +
			       c.reason);
	EXPECT_EQ(plain(), want);
}

std::string sip(const std::string &first, const std::string &cseq,
		const std::string &body = "")
{
	return first +
	       "\r\nVia: SIP/2.0/UDP 192.0.2.7:5060;branch=z9hG4bKsecret\r\n"
	       "From: <sip:alice@example.com>;tag=ft1\r\n"
	       "To: <sip:bob@example.com>;tag=tt2\r\n"
	       "Call-ID: sdp-call@example.com\r\nCSeq: " +
	       cseq + "\r\nContent-Length: " + std::to_string(body.size()) +
	       "\r\n\r\n" + body;
}

// The sampled lines among the per-datagram lines.
std::vector<std::string> only(const std::vector<std::string> &all,
			      const std::string &prefix)
{
	std::vector<std::string> out;
	for (const auto &l : all)
		if (l.rfind(prefix, 0) == 0)
			out.push_back(l);
	return out;
}

const char *const kOffer =
	"v=0\r\no=- 1 1 IN IP4 198.51.100.7\r\ns=-\r\n"
	"c=IN IP4 198.51.100.7\r\nt=0 0\r\n"
	"m=audio 40000 RTP/AVP 0 8 101\r\na=sendrecv\r\n"
	"a=ice-ufrag:Xy\r\na=ice-pwd:secretpwd\r\n"
	"a=candidate:1 1 UDP 1 10.0.0.5 40000 typ host\r\n"
	"a=candidate:2 1 UDP 1 203.0.113.5 40000 typ srflx raddr 10.0.0.5\r\n"
	"c=IN IP4 100.64.1.1 \r\n";

// MEDIA_SDP for INVITE-related SDP in both directions, at most 32 and
// only with "v=0"; the INVITE answers' connection once for 183 and 200
// while a dialled call is remembered; answer-sent stages once each.
TEST_F(Samples, SdpLines)
{
	z003_trace_follow(5);
	feed(true,
	     sip("INVITE sip:bob@example.com SIP/2.0", "1 INVITE", kOffer));
	feed(false,
	     sip("SIP/2.0 183 Session Progress", "1 INVITE",
		 "v=0\r\nc=IN IP4 192.168.0.9\r\nm=audio 5 RTP/AVP 8\r\n"));
	feed(false, sip("SIP/2.0 183 Session Progress", "1 INVITE",
			"v=0\r\nc=IN IP4 8.8.8.8\r\n"));
	feed(false, sip("SIP/2.0 200 OK", "1 INVITE",
			"v=0\r\nc=IN IP6 2001:db8::1\r\na=recvonly\r\n"));
	feed(false, sip("SIP/2.0 200 OK", "2 BYE", "v=0\r\n"));
	feed(true, sip("SIP/2.0 180 Ringing", "3 INVITE"));
	feed(true, sip("SIP/2.0 180 Ringing", "3 INVITE"));
	feed(true, sip("SIP/2.0 486 Busy Here", "3 INVITE"));
	feed(true, sip("INVITE sip:bob@example.com SIP/2.0", "4 INVITE",
		       "o=- 1 1 IN IP4 1.2.3.4\r\nc=IN IP4 1.2.3.4\r\n"));
	const auto all = plain();
	EXPECT_EQ(
		only(all, "SDP "),
		(std::vector<std::string>{"SDP response=183 connection=private",
					  "SDP response=200 connection=ipv6"}));
	EXPECT_EQ(only(all, "MEDIA_SDP"),
		  (std::vector<std::string>{
			  "MEDIA_SDP direction=TX code=0 ufrag=1 pwd=1 host=1 "
			  "srflx=1 relay=0 connection=private "
			  "direction_mask=1 codec_mask=3",
			  "MEDIA_SDP direction=RX code=183 ufrag=0 pwd=0 "
			  "host=0 srflx=0 relay=0 connection=private "
			  "direction_mask=0 codec_mask=2",
			  "MEDIA_SDP direction=RX code=183 ufrag=0 pwd=0 "
			  "host=0 srflx=0 relay=0 connection=public "
			  "direction_mask=0 codec_mask=0",
			  "MEDIA_SDP direction=RX code=200 ufrag=0 pwd=0 "
			  "host=0 srflx=0 relay=0 connection=ipv6 "
			  "direction_mask=4 codec_mask=0"}));
	EXPECT_EQ(only(all, "ICE"),
		  (std::vector<std::string>{"ICE stage=answer-sent code=180",
					    "ICE stage=answer-sent code=486"}));
	for (int i = 0; i < 40; ++i)
		feed(true, sip("INVITE sip:bob@example.com SIP/2.0", "9 INVITE",
			       kOffer));
	EXPECT_EQ(only(plain(), "MEDIA_SDP").size(), 32u);
	const std::string file = contents();
	for (const char *secret : {"198.51.100.7", "Xy", "secretpwd",
				   "10.0.0.5", "sdp-call", "ft1", "tt2"})
		EXPECT_EQ(file.find(secret), std::string::npos) << secret;
}

// Every timed line reads the one replaceable clock; a clock that cannot be
// read writes nothing and marks the trace failed.
TEST_F(Samples, TimedLinesUseTheSteppedClock)
{
	z003_monotonic_clock_set(stepped);
	stepped_now = {42, 7000000};
	feed(true,
	     sip("INVITE sip:bob@example.com SIP/2.0", "1 INVITE", kOffer));
	const std::string file = contents();
	EXPECT_NE(file.find("\n42.007 TX INVITE"), std::string::npos) << file;
	EXPECT_NE(file.find("\n42.007 MEDIA_SDP direction=TX"),
		  std::string::npos);
	z003_monotonic_clock_set(broken);
	feed(true, sip("SIP/2.0 180 Ringing", "1 INVITE"));
	// Only the untimed dialog observation of the 180 was written.
	EXPECT_EQ(contents().find("180 Ringing"), std::string::npos);
	EXPECT_EQ(only(plain(), "DIALOG_WIRE").size(), 2u);
	EXPECT_EQ(EIO, sip_core_baresip_z003_trace_fd_set(-1));
}

// Without a dialled call no answer connection is written.
TEST_F(Samples, SdpConnectionNeedsTheRememberedCall)
{
	feed(false,
	     sip("SIP/2.0 200 OK", "1 INVITE", "v=0\r\nc=IN IP4 8.8.8.8\r\n"));
	EXPECT_TRUE(only(plain(), "SDP ").empty());
}

TEST(IceAddressClass, Table)
{
	const std::pair<const char *, z013_ice_address_class> cases[] = {
		{"0.0.0.0", Z013_ICE_ADDRESS_LOCAL},
		{"127.1.2.3", Z013_ICE_ADDRESS_LOCAL},
		{"100.64.0.1", Z013_ICE_ADDRESS_PRIVATE},
		{"100.127.255.255", Z013_ICE_ADDRESS_PRIVATE},
		{"100.128.0.1", Z013_ICE_ADDRESS_PUBLIC},
		{"172.20.1.1", Z013_ICE_ADDRESS_PRIVATE},
		{"8.8.8.8", Z013_ICE_ADDRESS_PUBLIC},
		{"::1", Z013_ICE_ADDRESS_IPV6},
		{"host.example", Z013_ICE_ADDRESS_UNKNOWN},
		{"", Z013_ICE_ADDRESS_UNKNOWN},
		{"1.2.3", Z013_ICE_ADDRESS_UNKNOWN},
	};
	for (const auto &[text, cls] : cases)
		EXPECT_EQ(z013_ice_address_classify(text), cls) << text;
	EXPECT_EQ(z013_ice_address_classify(nullptr), Z013_ICE_ADDRESS_UNKNOWN);
	const std::string longer(64, '1');
	EXPECT_EQ(z013_ice_address_classify(longer.c_str()),
		  Z013_ICE_ADDRESS_UNKNOWN);
}

// Nothing is written while no trace is attached.
TEST_F(Samples, DetachedWritesNothing)
{
	ASSERT_EQ(0, sip_core_baresip_z003_trace_fd_set(-1));
	peer_stun(true, stun(0x0001), v4("10.0.0.1", 5000));
	media_rtp_tx_note(1);
	z003_dtmf_rx_trace();
	z003_ice_gathered_trace();
	z003_call_closed_write(1, 200, "");
	EXPECT_EQ(contents(), "");
}

} // namespace
