// RTP receiver with the jitter buffer: order, reordering, duplicates,
// late and lost packets, wrap-around of sequence numbers and timestamps,
// a new source, and the statistics.
#include <gtest/gtest.h>

#include <vector>

#include "core.h"

namespace {

// Feeds hand-made RTP packets to a receiver and checks what comes out in which order, and what the
// counters say. packet() builds a header and payload and passes them to rtprecv_decode();
// pt_handler may turn a packet away, and rtp_handler records each delivered one in the Sink that
// the fixture owns. seqs() and lost_total() condense that record for the checks. make() has to run
// first, as it creates the receiver. With a fixed buffer the last packets stay queued when the
// input ends, so those tests ask for a minimum number of deliveries instead of an exact one.
struct Delivered {
	uint16_t seq;
	uint32_t ts;
	unsigned lostc;
	uint8_t first_byte;
};

struct Sink {
	std::vector<Delivered> got;
	int pt_calls = 0;
	// No 8-bit payload type equals -1, so by default nothing is refused.
	int refuse_pt = -1;
};

void rtp_handler(const rtp_header *hdr, rtpext *, size_t, mbuf *mb,
		 unsigned lostc, bool *, void *arg)
{
	auto *s = static_cast<Sink *>(arg);
	// An empty payload is recorded as 0, because there is no first byte to read.
	s->got.push_back({hdr->seq, hdr->ts, lostc,
			  mbuf_get_left(mb) ? mbuf_buf(mb)[0] : uint8_t(0)});
}

int pt_handler(uint8_t pt, mbuf *, void *arg)
{
	auto *s = static_cast<Sink *>(arg);
	// Counted before the decision, so refused packets are included.
	++s->pt_calls;
	return pt == s->refuse_pt ? EPROTO : 0;
}

class RtpRecv : public ::testing::Test {
      protected:
	void make(jbuf_type type, uint32_t min, uint32_t max)
	{
		range del{min, max};
		// The receiver gets a pointer to the fixture's sink, which outlives it because TearDown
		// releases rx first.
		ASSERT_EQ(rtprecv_alloc(&rx, "audio", type, &del, rtp_handler,
					pt_handler, &sink),
			  0);
	}
	void TearDown() override
	{
		mem_deref(rx);
	}

	// One packet of 160 payload bytes; the first byte tags the packet.
	void packet(uint16_t seq, uint32_t ts, uint32_t ssrc = 0x1234,
		    uint8_t pt = 0)
	{
		rtp_header hdr{};
		hdr.ver = 2;
		hdr.pt = pt;
		hdr.seq = seq;
		hdr.ts = ts;
		hdr.ssrc = ssrc;
		mbuf *mb = mbuf_alloc(160);
		uint8_t payload[160];
		// Only the low 8 bits of the number fit: packet 65530 is tagged 250.
		memset(payload, static_cast<uint8_t>(seq), sizeof(payload));
		mbuf_write_mem(mb, payload, sizeof(payload));
		// Writing left the position at the end; without the rewind the receiver would see an empty
		// payload.
		mb->pos = 0;
		rtprecv_decode(rx, nullptr, &hdr, mb);
		// Gives up this function's reference only; a packet waiting in the jitter buffer must be
		// held by the receiver.
		mem_deref(mb);
	}

	std::vector<uint16_t> seqs() const
	{
		std::vector<uint16_t> v;
		for (const auto &d : sink.got)
			v.push_back(d.seq);
		return v;
	}

	// Sums the gaps reported along with delivered packets, so a loss behind the last delivery is
	// not in it.
	unsigned lost_total() const
	{
		unsigned n = 0;
		for (const auto &d : sink.got)
			n += d.lostc;
		return n;
	}

	rtp_receiver *rx = nullptr;
	Sink sink;
};

TEST_F(RtpRecv, InOrderPassesThroughAfterTheBufferFills)
{
	make(JBUF_FIXED, 3, 10);
	for (uint16_t i = 0; i < 10; i++)
		packet(100 + i, 1000 + 160u * i);
	// the buffer keeps its minimum back
	ASSERT_GE(sink.got.size(), 6u);
	for (size_t i = 0; i < sink.got.size(); i++) {
		EXPECT_EQ(sink.got[i].seq, 100 + i);
		EXPECT_EQ(sink.got[i].lostc, 0u);
		EXPECT_EQ(sink.got[i].first_byte,
			  static_cast<uint8_t>(100 + i));
	}
	// The metric counts arrivals, including packets still queued: 10 packets of 160 bytes make
	// 1600.
	EXPECT_EQ(metric_n_packets(rtprecv_metric(rx)), 10u);
	EXPECT_EQ(metric_n_bytes(rtprecv_metric(rx)), 1600u);

	jbuf_stat st{};
	ASSERT_EQ(rtprecv_jbuf_stats(rx, &st), 0);
	EXPECT_EQ(st.n_put, 10u);
	EXPECT_EQ(st.n_get, sink.got.size());
	EXPECT_EQ(st.n_lost, 0u);
}

TEST_F(RtpRecv, ReorderedPacketsComeOutInOrder)
{
	make(JBUF_FIXED, 3, 10);
	// Three neighbouring pairs are swapped: 3 and 2, 6 and 5, 10 and 9. Holding back 3 frames
	// gives the smaller number time to arrive before its turn.
	const uint16_t order[] = {1, 3, 2, 4, 6, 5, 7, 8, 10, 9, 11, 12, 13};
	for (uint16_t s : order)
		packet(s, 160u * s);
	const auto v = seqs();
	// Needed before the loop, which would pass without checking anything if nothing had been
	// delivered.
	ASSERT_GE(v.size(), 8u);
	for (size_t i = 1; i < v.size(); i++)
		EXPECT_EQ(v[i], v[i - 1] + 1) << i;
	EXPECT_EQ(lost_total(), 0u);
}

TEST_F(RtpRecv, DuplicatesAreDroppedOnce)
{
	make(JBUF_FIXED, 3, 10);
	for (uint16_t s = 1; s <= 5; s++)
		packet(s, 160u * s);
	packet(5, 800); // still queued: duplicate
	for (uint16_t s = 6; s <= 10; s++)
		packet(s, 160u * s);
	const auto v = seqs();
	for (size_t i = 1; i < v.size(); i++)
		EXPECT_EQ(v[i], v[i - 1] + 1) << i;
	rtprecv_stat st{};
	rtprecv_stats(rx, &st);
	// The same packet shows up in both statistics: as dropped by the receiver and as a duplicate
	// in the buffer.
	EXPECT_EQ(st.n_dropped, 1u);
	jbuf_stat js{};
	ASSERT_EQ(rtprecv_jbuf_stats(rx, &js), 0);
	EXPECT_EQ(js.n_dups, 1u);
}

TEST_F(RtpRecv, LatePacketAfterItsTurnIsDropped)
{
	make(JBUF_FIXED, 2, 10);
	for (uint16_t s = 1; s <= 8; s++)
		if (s != 3)
			packet(s, 160u * s);
	const size_t before = sink.got.size();
	ASSERT_GE(before, 4u); // 3 has been skipped by now
	packet(3, 480);
	EXPECT_EQ(sink.got.size(), before);
	for (const auto &d : sink.got)
		EXPECT_NE(d.seq, 3);
	rtprecv_stat st{};
	rtprecv_stats(rx, &st);
	EXPECT_EQ(st.n_dropped, 1u);
	// The gap was counted when 4 was delivered, and the late arrival of 3 does not take it back.
	EXPECT_EQ(st.n_lost, 1u);
}

TEST_F(RtpRecv, LostPacketsAreCountedInFrontOfTheNextOne)
{
	make(JBUF_FIXED, 2, 10);
	// Leaves out 5 alone and 11 and 12 together, 3 in all. Running on to 30 pushes the packets
	// after both gaps out of the buffer.
	for (uint16_t s = 1; s <= 30; s++)
		if (s != 5 && s != 11 && s != 12)
			packet(s, 160u * s);
	EXPECT_EQ(lost_total(), 3u);
	for (const auto &d : sink.got) {
		if (d.seq == 6)
			EXPECT_EQ(d.lostc, 1u);
		if (d.seq == 13)
			EXPECT_EQ(d.lostc, 2u);
	}
	rtprecv_stat st{};
	rtprecv_stats(rx, &st);
	EXPECT_EQ(st.n_lost, 3u);
	// The handler's sum, the receiver's statistics and the metric must all agree.
	EXPECT_EQ(metric_n_lost(rtprecv_metric(rx)), 3u);
}

TEST_F(RtpRecv, SequenceAndTimestampWrapAround)
{
	make(JBUF_FIXED, 3, 10);
	// Packet 3 gets exactly 0xffffffff and packet 4 wraps to 159. The sequence number wraps later,
	// from packet 5 (65535) to packet 6 (0), so the two wraps are met separately.
	const uint32_t ts0 = 0xffffffffu - 160u * 3;
	for (uint16_t i = 0; i < 12; i++) {
		const uint16_t seq = static_cast<uint16_t>(65530 + i);
		packet(seq, ts0 + 160u * i);
	}
	const auto v = seqs();
	ASSERT_GE(v.size(), 8u);
	for (size_t i = 1; i < v.size(); i++)
		EXPECT_EQ(static_cast<uint16_t>(v[i - 1] + 1), v[i]) << i;
	EXPECT_EQ(lost_total(), 0u);
}

TEST_F(RtpRecv, ReorderingAcrossTheSequenceWrap)
{
	make(JBUF_FIXED, 3, 10);
	// One swap on each side of the wrap: 65535 before 65534, and 2 before 1.
	const uint16_t order[] = {65532, 65533, 65535, 65534, 0, 2,
				  1,	 3,	4,     5,     6, 7};
	for (uint16_t s : order)
		packet(s, 160u * s);
	const auto v = seqs();
	ASSERT_GE(v.size(), 7u);
	for (size_t i = 1; i < v.size(); i++)
		EXPECT_EQ(static_cast<uint16_t>(v[i - 1] + 1), v[i]) << i;
	EXPECT_EQ(lost_total(), 0u);
}

TEST_F(RtpRecv, NewSourceStartsAfresh)
{
	make(JBUF_FIXED, 2, 10);
	for (uint16_t s = 1000; s < 1010; s++)
		packet(s, 160u * s, 0xaaaa);
	const size_t first = sink.got.size();
	// 7 lies far below 1009 and would look late if the old source's position were kept.
	for (uint16_t s = 7; s < 17; s++)
		packet(s, 160u * s, 0xbbbb);
	// nothing of the new source counts as late or lost against the old one
	rtprecv_stat st{};
	rtprecv_stats(rx, &st);
	EXPECT_EQ(st.n_ssrc_change, 1u);
	EXPECT_EQ(st.n_dropped, 0u);
	EXPECT_EQ(lost_total(), 0u);
	ASSERT_GT(sink.got.size(), first);
	// The next delivery after the switch is already the new source's first packet, so what was
	// still queued from the old one is discarded.
	EXPECT_EQ(sink.got[first].seq, 7);
	uint32_t ssrc = 0;
	ASSERT_EQ(rtprecv_get_ssrc(rx, &ssrc), 0);
	EXPECT_EQ(ssrc, 0xbbbbu);
}

TEST_F(RtpRecv, WithoutBufferOldPacketsAreDroppedAndGapsCounted)
{
	make(JBUF_OFF, 0, 0);
	const uint16_t order[] = {1, 2, 4, 3, 5, 5, 9};
	for (uint16_t s : order)
		packet(s, 160u * s);
	EXPECT_EQ(seqs(), (std::vector<uint16_t>{1, 2, 4, 5, 9}));
	EXPECT_EQ(lost_total(), 4u); // 3 (counted when 4 came) and 6, 7, 8
	rtprecv_stat st{};
	rtprecv_stats(rx, &st);
	// The 3 that came after 4, and the second 5.
	EXPECT_EQ(st.n_dropped, 2u);
	jbuf_stat js{};
	EXPECT_EQ(rtprecv_jbuf_stats(rx, &js), ENOENT);
}

TEST_F(RtpRecv, PayloadTypeHandlerCanRefuseAPacket)
{
	make(JBUF_OFF, 0, 0);
	sink.refuse_pt = 101;
	packet(1, 160, 0x1234, 0);
	packet(2, 320, 0x1234, 101);
	packet(3, 480, 0x1234, 0);
	EXPECT_EQ(seqs(), (std::vector<uint16_t>{1, 3}));
	// The handler is asked about every packet, the refused one included.
	EXPECT_EQ(sink.pt_calls, 3);
	// the refused packet still arrived: counted, and not a loss
	EXPECT_EQ(metric_n_packets(rtprecv_metric(rx)), 3u);
}

TEST_F(RtpRecv, DisabledReceiverIgnoresPackets)
{
	make(JBUF_OFF, 0, 0);
	rtprecv_enable(rx, false);
	packet(1, 160);
	EXPECT_TRUE(sink.got.empty());
	// A packet ignored while disabled leaves no trace, not even as the first one seen.
	EXPECT_FALSE(rtprecv_first_packet_seen(rx));
	rtprecv_enable(rx, true);
	packet(2, 320);
	EXPECT_EQ(sink.got.size(), 1u);
	EXPECT_TRUE(rtprecv_first_packet_seen(rx));
}

TEST_F(RtpRecv, RtcpIsHandedOnAlsoWhileRtpIsDisabled)
{
	make(JBUF_OFF, 0, 0);
	int seen = 0;
	// A lambda without captures converts to the plain function pointer needed here, so the counter
	// travels through arg.
	rtprecv_set_rtcp_handler(
		rx,
		[](rtcp_msg *msg, void *arg) {
			if (msg->hdr.pt == RTCP_APP)
				++*static_cast<int *>(arg);
		},
		&seen);
	rtcp_msg msg{};
	msg.hdr.pt = RTCP_APP;
	rtprecv_rtcp_handler(nullptr, &msg, rx);
	rtprecv_enable(rx, false);
	rtprecv_rtcp_handler(nullptr, &msg, rx);
	// A null message is ignored: three calls, but both counts below stay at 2.
	rtprecv_rtcp_handler(nullptr, nullptr, rx);
	EXPECT_EQ(seen, 2);
	rtprecv_stat st{};
	rtprecv_stats(rx, &st);
	EXPECT_EQ(st.n_rtcp, 2u);
}

TEST(RtpRecvAlloc, RefusesBadDelays)
{
	rtp_receiver *rx = nullptr;
	// A fixed buffer needs a minimum of at least 1 and a maximum not below the minimum.
	range zero{0, 5}, inverted{6, 5};
	EXPECT_EQ(rtprecv_alloc(&rx, "a", JBUF_FIXED, &zero, rtp_handler,
				nullptr, nullptr),
		  EINVAL);
	EXPECT_EQ(rtprecv_alloc(&rx, "a", JBUF_FIXED, &inverted, rtp_handler,
				nullptr, nullptr),
		  EINVAL);
	EXPECT_EQ(rtprecv_alloc(&rx, "a", JBUF_FIXED, nullptr, rtp_handler,
				nullptr, nullptr),
		  EINVAL);
	EXPECT_EQ(rtprecv_alloc(&rx, "a", JBUF_OFF, nullptr, nullptr, nullptr,
				nullptr),
		  EINVAL);
}

TEST(Timestamp, WrapDetection)
{
	EXPECT_EQ(timestamp_wrap(100, 50), 0);
	EXPECT_EQ(timestamp_wrap(50, 100), 0);
	// The new value comes first. From 0xfffffff0 to 10 is a step of 26 across zero, hence +1; the
	// opposite step gives -1.
	EXPECT_EQ(timestamp_wrap(10, 0xfffffff0u), 1);
	EXPECT_EQ(timestamp_wrap(0xfffffff0u, 10), -1);

	timestamp_recv ts{};
	timestamp_set(&ts, 0xffffff00u);
	// Set by hand to a stream that wrapped once: 0x100 ticks up to the wrap and 0x100 after it
	// make 0x200.
	ts.last = 0x100;
	ts.num_wraps = 1;
	EXPECT_EQ(timestamp_duration(&ts), 0x200u);
	// The wrap count forms the upper 32 bits and the timestamp the lower 32.
	EXPECT_EQ(timestamp_calc_extended(2, 5), 0x200000005ull);
	EXPECT_DOUBLE_EQ(timestamp_calc_seconds(16000, 8000), 2.0);
	// A clock rate of 0 gives 0 seconds instead of a division by zero.
	EXPECT_DOUBLE_EQ(timestamp_calc_seconds(1, 0), 0.0);
}

} // namespace
