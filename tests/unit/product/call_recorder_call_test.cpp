// The recorder on a real call from the loopback peer: the library's own
// 1 kHz source is the local side, the peer sends a 440 Hz PCMU stream;
// both come out of the pull as a contiguous 16 kHz stereo stream.
#include "call_recorder_fixture.hpp"
#include "product_fixture.hpp"

#include <chrono>
#include <thread>

namespace zt::test {
namespace {

// One side of the recording where its tone came: the 20 ms blocks (16 kHz)
// that it filled throughout, every 5 ms of them at least `floor` RMS, with
// the blocks on either side filled too; their rising zero crossings per
// second, their RMS and the stretch from the first of them to the end of
// the last.  The sources and the peer run in real time: on a starved
// machine a source misses its turn and the recorder keeps the time it
// missed as silence, and a block beside such a gap may hold a piece of it,
// which is no lower tone.
struct Heard {
	size_t blocks = 0;
	size_t first = 0, end = 0; // sample offsets
	double hz = 0;
	double rms = 0;
};

Heard heard(const std::vector<int16_t> &x, double floor)
{
	constexpr size_t kBlock = 320, kPart = 80;
	const size_t n = x.size() / kBlock;
	std::vector<bool> filled(n);
	for (size_t b = 0; b < n; ++b) {
		bool f = true;
		for (size_t p = b * kBlock; f && p < (b + 1) * kBlock;
		     p += kPart)
			f = rms(Span(x, p, kPart)) >= floor;
		filled[b] = f;
	}
	Heard h;
	size_t rising = 0;
	double energy = 0;
	for (size_t b = 1; b + 1 < n; ++b) {
		if (!filled[b - 1] || !filled[b] || !filled[b + 1])
			continue;
		if (!h.blocks++)
			h.first = b * kBlock;
		h.end = (b + 1) * kBlock;
		for (size_t i = b * kBlock; i < (b + 1) * kBlock; ++i) {
			if (x[i - 1] < 0 && x[i] >= 0)
				++rising;
			energy += double(x[i]) * x[i];
		}
	}
	if (h.blocks) {
		const double samples = double(h.blocks * kBlock);
		h.hz = double(rising) * 16000.0 / samples;
		h.rms = std::sqrt(energy / samples);
	}
	return h;
}

class RecordedCall : public ProductFixture {
      protected:
	void SetUp() override
	{
		ProductFixture::SetUp();
		start();
	}

	// Sends `packets` PCMU packets of a 440 Hz tone to the call's RTP
	// port, 20 ms apart in real time.
	void send_tone(uint16_t port, int packets)
	{
		Tone t{440, 8000};
		for (int i = 0; i < packets; ++i) {
			const std::vector<int16_t> pcm = t.frame(8000, 1, 160);
			std::string p(12 + 160, '\0');
			p[0] = static_cast<char>(0x80);
			p[1] = 0;
			p[2] = static_cast<char>(seq >> 8);
			p[3] = static_cast<char>(seq);
			const uint32_t ts = seq * 160u;
			p[4] = static_cast<char>(ts >> 24);
			p[5] = static_cast<char>(ts >> 16);
			p[6] = static_cast<char>(ts >> 8);
			p[7] = static_cast<char>(ts);
			p[11] = 0x42;
			for (size_t k = 0; k < 160; ++k)
				p[12 + k] = static_cast<char>(
					g711_pcm2ulaw(pcm[k]));
			++seq;
			ASSERT_TRUE(media.send_to(port, p));
			loop.run_for(20);
		}
	}
	uint16_t seq = 1;
};

TEST_F(RecordedCall, BothSidesRecordedUntilTheCallEnds)
{
	struct call *c = incoming_call("rec-1", "0");
	ASSERT_NE(c, nullptr);
	answer(c);
	const int64_t session = sip_core_baresip_recording_start(3, 4);
	ASSERT_GT(session, 0);
	recorder_current cur{};
	cur.attached = true;
	cur.generation = 3;
	cur.call_id = 4;
	cur.state = SIP_CORE_CALL_STATE_ACTIVE;
	cur.call = c;
	cur.instance = call_product_instance_id_v1(c);
	cur.audio = call_audio(c);
	recorder_tick_with(cur);

	const struct sa *local =
		rtp_local(stream_rtp_sock(audio_strm(call_audio(c))));
	ASSERT_NE(local, nullptr);
	send_tone(sa_port(local), 100); // two seconds
	ASSERT_EQ(real_call_api.call_hangup(real_call_api.context, ua, c), 0);

	std::vector<int16_t> left, right;
	std::vector<int16_t> pcm(size_t{16} * 640);
	int64_t info[4] = {};
	int64_t expect_sequence = 0;
	int32_t n = 0;
	while ((n = sip_core_baresip_recording_pull(
			static_cast<uint64_t>(session), pcm.data(), 16, info)) >
	       0) {
		EXPECT_EQ(info[0], expect_sequence);
		EXPECT_EQ(info[2] & 8, 0); // no discontinuity
		expect_sequence += n;
		for (size_t i = 0; i < size_t(n) * 320; ++i) {
			left.push_back(pcm[2 * i]);
			right.push_back(pcm[2 * i + 1]);
		}
	}
	EXPECT_EQ(n, -5);
	EXPECT_EQ(info[3], 3 + 256 * 2); // ended with its call
	int64_t stats[20];
	ASSERT_EQ(sip_core_baresip_recording_stats(
			  static_cast<uint64_t>(session), stats, 20),
		  0);
	EXPECT_EQ(
		sip_core_baresip_recording_stop(static_cast<uint64_t>(session)),
		0);
	EXPECT_GE(stats[4], 90); // remote chunks
	EXPECT_GE(stats[3], 80); // local chunks
	ASSERT_GE(left.size(), 90u * 320);

	// Each side carries its tone, at its level, for at least a second of
	// the two, over at least one and a half from the first block it filled
	// to the last: the peer sent two seconds, our source played until the
	// hang-up.
	const Heard l = heard(left, 1000);
	const Heard r = heard(right, 3000);
	EXPECT_GE(l.blocks, 50u);
	EXPECT_GE(r.blocks, 50u);
	EXPECT_GE(l.end - l.first, 24000u); // 16 kHz
	EXPECT_GE(r.end - r.first, 24000u);
	EXPECT_NEAR(l.hz, 1000, 30);
	EXPECT_NEAR(r.hz, 440, 15);
	EXPECT_GT(r.rms, 3000);
	EXPECT_GT(l.rms, 1000);
}

} // namespace
} // namespace zt::test
