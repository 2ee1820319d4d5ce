// RTP statistics: which datagrams count as RTP, the scope of a peer, the
// counting entry points of the socket wrappers, and how a real call from
// the loopback peer is measured and snapshotted.
#include "product_fixture.hpp"

#include "sip_core_baresip_product_adapters.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <netinet/in.h>

// The audio buffers' counters as the call's audio object reports them;
// a test can have them replaced by known values.
extern "C" {
void __real_audio_tx_stats(const struct audio *au, struct audio_tx_stat *st);
void __real_audio_rx_stats(const struct audio *au, struct audio_rx_stat *st);
}

namespace zt::test {
namespace {

struct BufferFake {
	std::atomic<bool> on{false};
	audio_tx_stat tx{};
	audio_rx_stat rx{};
};
BufferFake g_buffer_fake;

// Replaces the counters while it lives (set the values first).
struct FakeBufferStats {
	FakeBufferStats()
	{
		g_buffer_fake.on = true;
	}
	~FakeBufferStats()
	{
		g_buffer_fake.on = false;
	}
	FakeBufferStats(const FakeBufferStats &) = delete;
	FakeBufferStats &operator=(const FakeBufferStats &) = delete;
};

} // namespace
} // namespace zt::test

extern "C" void __wrap_audio_tx_stats(const struct audio *au,
				      struct audio_tx_stat *st)
{
	__real_audio_tx_stats(au, st);
	if (st != nullptr && zt::test::g_buffer_fake.on)
		*st = zt::test::g_buffer_fake.tx;
}

extern "C" void __wrap_audio_rx_stats(const struct audio *au,
				      struct audio_rx_stat *st)
{
	__real_audio_rx_stats(au, st);
	if (st != nullptr && zt::test::g_buffer_fake.on)
		*st = zt::test::g_buffer_fake.rx;
}

namespace zt::test {
namespace {

using Bytes = std::vector<uint8_t>;

// A PCMU packet: 12-byte header and `payload` bytes.
Bytes rtp(uint8_t b0 = 0x80, uint8_t b1 = 0x00, size_t payload = 160)
{
	Bytes p(12 + payload, 0xff);
	p[0] = b0;
	p[1] = b1;
	return p;
}

struct RtpCase {
	const char *name;
	Bytes datagram;
	bool rtp;
};

void PrintTo(const RtpCase &c, std::ostream *os)
{
	*os << c.name;
}

Bytes csrc_past_end()
{
	Bytes p = rtp(0x8f, 0x00, 40); // 15 CSRCs need 60 bytes
	return p;
}

Bytes extension(uint16_t words, size_t payload)
{
	Bytes p(12 + 4 + 4 * size_t{words} + payload, 0x11);
	p[0] = 0x90;
	p[1] = 0x00;
	p[12] = 0xbe;
	p[13] = 0xde;
	p[14] = static_cast<uint8_t>(words >> 8);
	p[15] = static_cast<uint8_t>(words);
	return p;
}

Bytes padded(uint8_t last, size_t payload)
{
	Bytes p = rtp(0xa0, 0x00, payload);
	p.back() = last;
	return p;
}

class RtpTest : public ::testing::TestWithParam<RtpCase> {};

TEST_P(RtpTest, Classifies)
{
	const Bytes &d = GetParam().datagram;
	EXPECT_EQ(z006_is_rtp_packet(d.data(), d.size()), GetParam().rtp);
}

INSTANTIATE_TEST_SUITE_P(
	Rtp, RtpTest,
	::testing::Values(
		RtpCase{"pcmu", rtp(), true},
		RtpCase{"pcma_marker", rtp(0x80, 0x88), true},
		RtpCase{"telephone_event", rtp(0x80, 101, 4), true},
		RtpCase{"telephone_event_marker", rtp(0x80, 0x80 | 101, 4),
			true},
		RtpCase{"one_payload_byte", rtp(0x80, 0x00, 1), true},
		RtpCase{"header_only", rtp(0x80, 0x00, 0), false},
		RtpCase{"short", Bytes(11, 0x80), false},
		RtpCase{"version_1", rtp(0x40), false},
		RtpCase{"g722", rtp(0x80, 9), false},
		RtpCase{"opus_dynamic", rtp(0x80, 96), false},
		RtpCase{"rtcp_sender_report", rtp(0x80, 200, 16), false},
		RtpCase{"stun_binding",
			Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4,
			      0x42, 1,	  2,	3,    4,    5,	  6,
			      7,    8,	  9,	10,   11,   12},
			false},
		RtpCase{"two_csrc", rtp(0x82, 0x00, 9), true},
		RtpCase{"csrc_past_end", csrc_past_end(), false},
		RtpCase{"extension_fits", extension(2, 1), true},
		RtpCase{"extension_no_payload", extension(2, 0), false},
		RtpCase{"extension_past_end",
			[] {
				Bytes p = extension(2, 1);
				p[15] = 9;
				return p;
			}(),
			false},
		RtpCase{"extension_header_cut",
			Bytes{0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xbe},
			false},
		RtpCase{"padding_ok", padded(4, 10), true},
		RtpCase{"padding_whole_payload", padded(10, 10), true},
		RtpCase{"padding_zero", padded(0, 10), false},
		RtpCase{"padding_past_payload", padded(11, 10), false},
		RtpCase{"null", Bytes{}, false}),
	[](const auto &info) { return std::string(info.param.name); });

sockaddr_storage v4(const char *address, uint16_t port)
{
	sockaddr_storage ss{};
	auto *in = reinterpret_cast<sockaddr_in *>(&ss);
	in->sin_family = AF_INET;
	in->sin_port = htons(port);
	inet_pton(AF_INET, address, &in->sin_addr);
	return ss;
}

struct ScopeCase {
	const char *address;
	uint32_t scope;
};

TEST(EndpointSummary, ScopesAndPorts)
{
	const ScopeCase cases[] = {
		{"0.0.0.0", 1},	    {"127.0.0.1", 1},	{"127.255.1.2", 1},
		{"10.1.2.3", 2},    {"172.16.0.1", 2},	{"172.31.255.255", 2},
		{"172.32.0.1", 3},  {"172.15.0.1", 3},	{"169.254.9.9", 2},
		{"169.253.9.9", 3}, {"192.168.1.1", 2}, {"192.169.1.1", 3},
		{"8.8.8.8", 3},	    {"128.0.0.1", 3},	{"11.0.0.1", 3},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.address);
		const sockaddr_storage ss = v4(c.address, 40000);
		uint32_t scope = 99;
		uint16_t port = 0;
		z006_endpoint_summary(reinterpret_cast<const sockaddr *>(&ss),
				      sizeof(sockaddr_in), &scope, &port);
		EXPECT_EQ(scope, c.scope);
		EXPECT_EQ(port, 40000);
	}

	sockaddr_storage ss{};
	auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
	in6->sin6_family = AF_INET6;
	in6->sin6_port = htons(5004);
	uint32_t scope = 0;
	uint16_t port = 0;
	z006_endpoint_summary(reinterpret_cast<const sockaddr *>(&ss),
			      sizeof(sockaddr_in6), &scope, &port);
	EXPECT_EQ(scope, 4u);
	EXPECT_EQ(port, 5004);

	// Too short for its family, no address, another family: unknown.
	const sockaddr_storage v = v4("8.8.8.8", 1);
	const std::pair<const sockaddr *, socklen_t> unknown[] = {
		{reinterpret_cast<const sockaddr *>(&v), 15},
		{reinterpret_cast<const sockaddr *>(&ss), 27},
		{nullptr, 16},
	};
	for (const auto &[addr, len] : unknown) {
		scope = 7;
		port = 7;
		z006_endpoint_summary(addr, len, &scope, &port);
		EXPECT_EQ(scope, 0u);
		EXPECT_EQ(port, 0);
	}
	sockaddr_storage unix_addr{};
	unix_addr.ss_family = AF_UNIX;
	z006_endpoint_summary(reinterpret_cast<const sockaddr *>(&unix_addr),
			      sizeof(unix_addr), &scope, &port);
	EXPECT_EQ(scope, 0u);
}

std::array<uint64_t, 20> read_stats()
{
	std::array<uint64_t, 20> out{};
	sip_core_baresip_z006_rtp_stats_v1(out.data());
	return out;
}

void measure(uint64_t instance)
{
	rtp_stats_reset();
	std::lock_guard<std::mutex> guard(z006_media_lock);
	z006_media_call_instance_id = instance;
}

// The helper's stream as the wrappers see it: N PCMU packets of which k
// are lost, some reordered and late, with RTCP, STUN and bad RTP mixed in.
TEST(RtpCounting, WrappersCountOnlyRtpOfTheMeasuredCall)
{
	measure(41);
	const sockaddr_storage from = v4("127.0.0.1", 30000);
	const sockaddr_storage from2 = v4("192.168.0.9", 30002);
	const auto *src = reinterpret_cast<const sockaddr *>(&from);
	constexpr int kSent = 50, kLost = 3;
	std::vector<int> order;
	for (int i = 0; i < kSent; ++i)
		if (i % 17 != 5) // lost on the way
			order.push_back(i);
	std::swap(order[10], order[12]); // reordered
	std::rotate(order.begin() + 20, order.begin() + 21,
		    order.begin() + 30); // one delayed by nine packets
	ASSERT_EQ(order.size(), size_t{kSent - kLost});
	for (size_t i = 0; i < order.size(); ++i) {
		const Bytes p = rtp(0x80, 0x00, 160);
		z006_rtp_count_received(
			p.data(), static_cast<ssize_t>(p.size()),
			i == 0 ? src
			       : reinterpret_cast<const sockaddr *>(&from2),
			sizeof(sockaddr_in));
		const Bytes rtcp = rtp(0x81, 200, 16);
		z006_rtp_count_received(rtcp.data(),
					static_cast<ssize_t>(rtcp.size()), src,
					sizeof(sockaddr_in));
	}
	const Bytes bad[] = {rtp(0x80, 0x00, 0), padded(0, 10), csrc_past_end(),
			     Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4,
				   0x42, 0,    0,    0,	   0,	 0,    0,
				   0,	 0,    0,    0,	   0,	 0}};
	for (const Bytes &b : bad)
		z006_rtp_count_received(b.data(),
					static_cast<ssize_t>(b.size()), src,
					sizeof(sockaddr_in));
	// Errors and empty reads count nothing.
	const Bytes good = rtp();
	z006_rtp_count_received(good.data(), -1, src, sizeof(sockaddr_in));
	z006_rtp_count_received(good.data(), 0, src, sizeof(sockaddr_in));

	const auto s = read_stats();
	EXPECT_EQ(s[3], uint64_t(kSent - kLost));
	EXPECT_EQ(s[4], uint64_t(kSent - kLost) * 172);
	EXPECT_EQ(s[17], 1u); // the first source is kept
	EXPECT_EQ(s[18], 30000u);
	EXPECT_EQ(s[1], 0u);
	EXPECT_EQ(s[14], 0u);
}

TEST(RtpCounting, SendsCountCompleteAndFailedApart)
{
	measure(42);
	const sockaddr_storage to = v4("10.0.0.7", 4000);
	const auto *peer = reinterpret_cast<const sockaddr *>(&to);
	z006_sent_t r =
		z006_rtp_count_sent(172, 172, peer, sizeof(sockaddr_in));
	EXPECT_TRUE(r.complete);
	EXPECT_EQ(r.scope, 2u);
	EXPECT_EQ(r.call_instance_id, 42u);
	r = z006_rtp_count_sent(172, -1, peer, sizeof(sockaddr_in));
	EXPECT_FALSE(r.complete);
	r = z006_rtp_count_sent(172, 100, peer, sizeof(sockaddr_in));
	EXPECT_FALSE(r.complete);
	// An unknown peer still counts the packet but not as first peer.
	(void)z006_rtp_count_sent(172, 172, nullptr, 0);
	auto s = read_stats();
	EXPECT_EQ(s[1], 2u);
	EXPECT_EQ(s[2], 344u);
	EXPECT_EQ(s[14], 2u);
	EXPECT_EQ(s[15], 2u);
	EXPECT_EQ(s[16], 4000u);
	EXPECT_EQ(s[3], 0u);

	// Without a measured call nothing counts, and the answer says so.
	measure(0);
	r = z006_rtp_count_sent(172, 172, peer, sizeof(sockaddr_in));
	EXPECT_TRUE(r.complete);
	EXPECT_EQ(r.call_instance_id, 0u);
	(void)z006_rtp_count_sent(172, -1, peer, sizeof(sockaddr_in));
	const Bytes p = rtp();
	z006_rtp_count_received(p.data(), static_cast<ssize_t>(p.size()), peer,
				sizeof(sockaddr_in));
	s = read_stats();
	EXPECT_EQ(s, (std::array<uint64_t, 20>{}));

	sip_core_baresip_z006_rtp_stats_v1(nullptr); // does nothing
}

class MeasuredCall : public ProductFixture {
      protected:
	void SetUp() override
	{
		ProductFixture::SetUp();
		tmr_test_clock_enable(500000);
		start();
	}
	void TearDown() override
	{
		ProductFixture::TearDown();
		tmr_test_clock_disable();
	}
};

// An incoming call becomes the measured call; the backend letting it go
// unanswered takes the snapshot with index 19 set and no duration; its
// close afterwards changes nothing.
TEST_F(MeasuredCall, ReleasedUnansweredCallSnapshot)
{
	struct call *c = incoming_call("stats-1");
	ASSERT_NE(c, nullptr);
	{
		std::lock_guard<std::mutex> guard(z006_media_lock);
		EXPECT_EQ(z006_media_call_instance_id,
			  call_product_instance_id_v1(c));
	}
	const Bytes p = rtp();
	const sockaddr_storage from = v4("127.0.0.1", 31000);
	z006_rtp_count_received(p.data(), static_cast<ssize_t>(p.size()),
				reinterpret_cast<const sockaddr *>(&from),
				sizeof(sockaddr_in));
	tmr_test_clock_advance(1500);
	EXPECT_EQ(sip_core_baresip_z006_rtp_snapshot_live_v1(c), 1);
	auto s = read_stats();
	EXPECT_EQ(s[0], 1u);
	EXPECT_EQ(s[3], 1u);
	EXPECT_EQ(s[5], 0u);
	EXPECT_EQ(s[6], 500000u + 1500);
	EXPECT_EQ(s[7], 0u);
	EXPECT_EQ(s[19], 1u);
	// No longer measured: the second snapshot and the close do nothing.
	EXPECT_EQ(sip_core_baresip_z006_rtp_snapshot_live_v1(c), 0);
	ua_hangup(ua, c, 486, "Busy Here");
	EXPECT_EQ(read_stats(), s);
}

// An answered call: established time, duration and the stream's own
// counters at its close, with index 19 clear.
TEST_F(MeasuredCall, ClosedCallSnapshot)
{
	struct call *c = incoming_call("stats-3");
	ASSERT_NE(c, nullptr);
	answer(c);
	const uint64_t established = tmr_jiffies();
	EXPECT_EQ(read_stats()[5], established);
	tmr_test_clock_advance(2000);
	ua_hangup(ua, c, 0, nullptr);
	const auto s = read_stats();
	EXPECT_EQ(s[0], 1u);
	EXPECT_EQ(s[6], established + 2000);
	EXPECT_EQ(s[7], 2000u);
	EXPECT_EQ(s[19], 0u);
	std::lock_guard<std::mutex> guard(z006_media_lock);
	EXPECT_EQ(z006_media_call_instance_id, 0u);
}

// The call's own local RTP port.
uint16_t local_rtp_port(const struct call *c)
{
	const struct audio *au = call_audio(c);
	const struct stream *strm = au != nullptr ? audio_strm(au) : nullptr;
	const struct sdp_media *m = strm != nullptr ? stream_sdpmedia(strm)
						    : nullptr;
	return m != nullptr ? sa_port(sdp_media_laddr(m)) : 0;
}

// `n` PCMU packets of 160 bytes from the loopback media peer to the call.
void send_rtp(const UdpPeer &from, const struct call *c, uint16_t n,
	      uint32_t ssrc)
{
	for (uint16_t i = 0; i < n; ++i) {
		Bytes p = rtp();
		p[2] = static_cast<uint8_t>((i + 1) >> 8);
		p[3] = static_cast<uint8_t>(i + 1);
		const uint32_t ts = 160u * i;
		for (int k = 0; k < 4; ++k) {
			p[4 + k] = static_cast<uint8_t>(ts >> (24 - 8 * k));
			p[8 + k] = static_cast<uint8_t>(ssrc >> (24 - 8 * k));
		}
		EXPECT_TRUE(from.send_to(local_rtp_port(c),
					 std::string(p.begin(), p.end())));
	}
}

// The media stream's own counters reach indexes 8 to 13 at the close: sent
// packets and payload bytes beside what the socket wrapper saw sent, the
// packets the peer sent us and their payload, and no errors.
TEST_F(MeasuredCall, StreamCountersInTheSnapshot)
{
	struct call *c = incoming_call("stats-4");
	ASSERT_NE(c, nullptr);
	answer(c);
	ASSERT_NE(local_rtp_port(c), 0);
	tmr_test_clock_advance(100); // the receiver starts from the loop
	send_rtp(media, c, 7, 0x1234);
	// The peer's own sends pass the same socket wrappers in this process:
	// its 7 are the only RTP sent here besides the call's.
	const uint64_t peer_sent = 7;
	loop.run_until(
		[&] {
			return read_stats()[3] >= 7 &&
			       read_stats()[1] >= peer_sent + 20;
		},
		3000);
	ASSERT_EQ(read_stats()[3], 7u);
	ASSERT_GE(read_stats()[1], peer_sent + 20);
	ua_hangup(ua, c, 0, nullptr);
	const auto s = read_stats();
	const uint64_t sent = s[1] - peer_sent;
	EXPECT_EQ(s[0], 1u);
	EXPECT_GE(s[8], sent);	   // counted before the socket sends it
	EXPECT_LE(s[8], sent + 1); // at most the one in flight
	EXPECT_EQ(s[9], 160 * s[8]);
	EXPECT_EQ(s[10], 7u);
	EXPECT_EQ(s[11], 7u * 160);
	EXPECT_EQ(s[12], 0u);
	EXPECT_EQ(s[13], 0u);
	EXPECT_EQ(s[19], 0u);
	// the transmit buffer's counts are frozen with them: every frame
	// sent is one of the stream's packets, nothing overran
	std::array<uint64_t, 7> tx{};
	sip_core_baresip_audio_tx_stats_v1(tx.data());
	EXPECT_EQ(tx[3], s[8]);
	EXPECT_EQ(tx[1], 0u);
	sip_core_baresip_audio_tx_stats_v1(nullptr); // does nothing
}

// Each of the audio buffers' counters lands in its own place: the call's
// buffers report values that all differ, and the snapshot at the close
// gives them back in the documented order.
TEST_F(MeasuredCall, BufferCountersEachInTheirPlace)
{
	struct call *c = incoming_call("stats-7");
	ASSERT_NE(c, nullptr);
	answer(c);
	g_buffer_fake.tx.n_underrun = 11;
	g_buffer_fake.tx.n_overrun = 12;
	g_buffer_fake.tx.n_dropped = 13;
	g_buffer_fake.tx.n_frames = 14;
	g_buffer_fake.rx.n_underrun = 15;
	g_buffer_fake.rx.n_overrun = 16;
	g_buffer_fake.rx.n_drained = 17;
	const FakeBufferStats fake;
	ua_hangup(ua, c, 0, nullptr);
	ASSERT_EQ(read_stats()[0], 1u);
	std::array<uint64_t, 7> b{};
	sip_core_baresip_audio_tx_stats_v1(b.data());
	EXPECT_EQ(b, (std::array<uint64_t, 7>{11, 12, 13, 14, 15, 16, 17}));
}

// While a consultation is active, the backend letting the original call
// go takes the snapshot of the consultation's audio call, the one that is
// measured; without a consultation it takes none.
TEST_F(MeasuredCall, ReleasedOriginalDuringAConsultationSnapshotsItsAudio)
{
	struct call *original = incoming_call("stats-5");
	ASSERT_NE(original, nullptr);
	answer(original);
	features::script().waiting_admits = true; // a second call comes in
	struct call *consulted = incoming_call("stats-6");
	ASSERT_NE(consulted, nullptr);
	answer(consulted);
	tmr_test_clock_advance(100); // the receivers start from the loop
	send_rtp(media, original, 7, 0x5555);
	loop.run_until([&] { return read_stats()[3] >= 7; }, 2000);
	const uint64_t selected = tmr_jiffies();
	product_select_media(consulted);
	send_rtp(media, consulted, 3, 0x6666);
	loop.run_until([&] { return read_stats()[3] >= 3; }, 2000);
	ASSERT_EQ(read_stats()[3], 3u);
	tmr_test_clock_advance(700);

	EXPECT_EQ(sip_core_baresip_z006_rtp_snapshot_live_v1(original), 0);
	EXPECT_EQ(read_stats()[0], 0u);

	features::script().consult_active = true;
	features::script().consult_original = original;
	features::script().consult_audio = consulted;
	EXPECT_EQ(sip_core_baresip_z006_rtp_snapshot_live_v1(original), 1);
	const auto s = read_stats();
	EXPECT_EQ(s[0], 1u);
	EXPECT_EQ(s[3], 3u);
	EXPECT_EQ(s[5], selected);
	EXPECT_EQ(s[7], 700u);
	EXPECT_EQ(s[10], 3u);
	EXPECT_EQ(s[11], 3u * 160);
	EXPECT_EQ(s[19], 1u);
	features::script().consult_active = false;
	ua_hangup(ua, original, 0, nullptr);
	ua_hangup(ua, consulted, 0, nullptr);
	EXPECT_EQ(read_stats(), s);
}

// Selecting another call measures it from zero; selecting none stops.
TEST_F(MeasuredCall, SelectionRestartsMeasurement)
{
	struct call *c = incoming_call("stats-2");
	ASSERT_NE(c, nullptr);
	const Bytes p = rtp();
	z006_rtp_count_received(p.data(), static_cast<ssize_t>(p.size()),
				nullptr, 0);
	EXPECT_EQ(read_stats()[3], 1u);
	product_select_media(c);
	EXPECT_EQ(read_stats()[3], 0u);
	EXPECT_EQ(read_stats()[5], 0u); // not established
	product_select_media(nullptr);
	z006_rtp_count_received(p.data(), static_cast<ssize_t>(p.size()),
				nullptr, 0);
	EXPECT_EQ(read_stats()[3], 0u);
	ua_hangup(ua, c, 486, "Busy Here");
	EXPECT_EQ(read_stats()[0], 0u); // the close of an unmeasured call
}

} // namespace
} // namespace zt::test
