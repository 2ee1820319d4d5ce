// The receive path end to end on 127.0.0.1: a 1 kHz tone from a WAV file
// (the aufile source, 20 ms pacing) is encoded PCMU or PCMA and sent as
// RTP; the RTP receiver, jitter buffer, decoder and audio receiver play it
// into a WAV file (the aufile player).  The test checks the tone's
// frequency and level in the received file and that the packets it
// dropped on purpose show up as losses in the metrics.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core.h"
#include "audio_fixture.hpp"
#include "re_loop.hpp"

namespace {

using zt::audio_test::goertzel_ratio;
using zt::audio_test::kRate;
using zt::audio_test::read_wav;
using zt::audio_test::write_tone_wav;

constexpr size_t kFrame = 160; // 20 ms
constexpr size_t kFrames = 60; // 1.2 s
constexpr double kAmplitude = 10000.0;
const std::set<uint16_t> kDropped = {10, 11, 30};

struct Sender {
	const aucodec *ac = nullptr;
	uint8_t pt = 0;
	int fd = -1;
	sockaddr_in dst{};
	uint16_t seq = 0;
	uint32_t ts = 0;
	std::atomic<unsigned> sent{0};
	std::atomic<unsigned> dropped{0};
	std::atomic<bool> eof{false};
};

// Runs on the source's thread: one frame in, one RTP packet out.
void source_read(auframe *af, void *arg)
{
	auto *s = static_cast<Sender *>(arg);
	uint8_t pkt[12 + kFrame];
	size_t len = kFrame;
	bool marker = false;

	if (s->ac->ench(nullptr, &marker, pkt + 12, &len, af->fmt, af->sampv,
			af->sampc))
		return;

	const uint16_t idx = s->seq;
	const uint16_t seq =
		static_cast<uint16_t>(65500 + idx); // wraps during the run
	pkt[0] = 0x80;
	pkt[1] = static_cast<uint8_t>((idx == 0 ? 0x80 : 0) | s->pt);
	pkt[2] = static_cast<uint8_t>(seq >> 8);
	pkt[3] = static_cast<uint8_t>(seq);
	const uint32_t ts = 0xfffff000u + s->ts; // the timestamp wraps as well
	pkt[4] = static_cast<uint8_t>(ts >> 24);
	pkt[5] = static_cast<uint8_t>(ts >> 16);
	pkt[6] = static_cast<uint8_t>(ts >> 8);
	pkt[7] = static_cast<uint8_t>(ts);
	pkt[8] = 0x11;
	pkt[9] = 0x22;
	pkt[10] = 0x33;
	pkt[11] = 0x44;

	++s->seq;
	s->ts += static_cast<uint32_t>(af->sampc);

	if (kDropped.count(idx)) {
		++s->dropped;
		return;
	}
	if (sendto(s->fd, pkt, 12 + len, 0,
		   reinterpret_cast<sockaddr *>(&s->dst), sizeof(s->dst)) > 0)
		++s->sent;
}

void source_error(int err, const char *, void *arg)
{
	if (err == 0)
		static_cast<Sender *>(arg)->eof = true;
}

// Frames the receive buffer dropped because it was full, from the
// receiver's diagnostic text; -1 when the text names none.
long buffer_overruns(const audio_recv *ar)
{
	char *text = nullptr;
	if (re_sdprintf(&text, "%H", aurecv_debug, ar) != 0 || !text)
		return -1;
	const char *at = std::strstr(text, " overrun=");
	const long n = at ? std::strtol(at + 9, nullptr, 10) : -1;
	mem_deref(text);
	return n;
}

// The stream's RTP handler: straight into the audio receiver.
void rtp_to_audio(const rtp_header *hdr, rtpext *extv, size_t extc, mbuf *mb,
		  unsigned lostc, bool *ignore, void *arg)
{
	aurecv_receive(static_cast<audio_recv *>(arg), hdr, extv, extc, mb,
		       lostc, ignore);
}

class AudioPath : public ::testing::TestWithParam<const char *> {
      protected:
	void SetUp() override
	{
		ASSERT_TRUE(loop.ok());
		const std::string dir = ::testing::TempDir();
		const std::string tag = std::to_string(getpid()) + "-" +
					GetParam();
		in_path = dir + "tone-" + tag + ".wav";
		out_path = dir + "rx-" + tag + ".wav";
		write_tone_wav(in_path, 1000.0, kAmplitude,
			       double(kFrames * kFrame) / kRate);
		(void)std::remove(out_path.c_str());

		const std::string conf =
			"module g711.so\nmodule aufile.so\nnet_af ipv4\n";
		ASSERT_EQ(conf_configure_buf(reinterpret_cast<const uint8_t *>(
						     conf.data()),
					     conf.size()),
			  0);
		ASSERT_EQ(baresip_init(conf_config()), 0);
		ASSERT_EQ(conf_modules(), 0);
	}

	void TearDown() override
	{
		mem_deref(src);
		mem_deref(rtp);
		mem_deref(rx);
		mem_deref(ar);
		baresip_close();
		mod_close();
		conf_close();
		if (sender.fd >= 0)
			close(sender.fd);
		(void)std::remove(in_path.c_str());
		(void)std::remove(out_path.c_str());
	}

	zt::test::ReLoop loop;
	std::string in_path, out_path;
	Sender sender;
	audio_recv *ar = nullptr;
	rtp_receiver *rx = nullptr;
	struct rtp_sock *rtp = nullptr;
	ausrc_st *src = nullptr;
};

TEST_P(AudioPath, ToneArrivesWithLossCounted)
{
	const aucodec *ac =
		aucodec_find(baresip_aucodecl(), GetParam(), 8000, 1);
	ASSERT_NE(ac, nullptr);
	const uint8_t pt =
		static_cast<uint8_t>(std::strtol(ac->pt, nullptr, 10));

	// receive side
	config_audio acfg = conf_config()->audio;
	str_ncpy(acfg.play_mod, "aufile", sizeof(acfg.play_mod));
	str_ncpy(acfg.play_dev, out_path.c_str(), sizeof(acfg.play_dev));
	ASSERT_EQ(aurecv_alloc(&ar, &acfg, 5760, 20), 0);
	ASSERT_EQ(aurecv_decoder_set(ar, ac, pt, nullptr), 0);
	ASSERT_EQ(aurecv_start_player(ar, baresip_auplayl()), 0);

	const range del{2, 10};
	ASSERT_EQ(rtprecv_alloc(&rx, "audio", JBUF_FIXED, &del, rtp_to_audio,
				nullptr, ar),
		  0);

	sa laddr;
	ASSERT_EQ(sa_set_str(&laddr, "127.0.0.1", 0), 0);
	ASSERT_EQ(rtp_listen(&rtp, IPPROTO_UDP, &laddr, 20000, 30000, false,
			     rtprecv_handler, nullptr, rx),
		  0);

	// send side
	sender.ac = ac;
	sender.pt = pt;
	sender.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(sender.fd, 0);
	sender.dst.sin_family = AF_INET;
	sender.dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sender.dst.sin_port = htons(sa_port(rtp_local(rtp)));

	ausrc_prm prm{kRate, 1, 20, AUFMT_S16LE, 0};
	ASSERT_EQ(ausrc_alloc(&src, baresip_ausrcl(), "aufile", &prm,
			      in_path.c_str(), source_read, source_error,
			      &sender),
		  0);

	const unsigned expected = kFrames - kDropped.size();
	ASSERT_TRUE(loop.run_until(
		[&] {
			return sender.eof.load() &&
			       metric_n_packets(rtprecv_metric(rx)) >= expected;
		},
		5000));
	// the player empties the receive buffer
	EXPECT_TRUE(
		loop.run_until([&] { return aurecv_latency(ar) == 0; }, 3000));
	const long overruns = buffer_overruns(ar);
	ASSERT_GE(overruns, 0);

	src = static_cast<ausrc_st *>(mem_deref(src));
	aurecv_stop(ar); // the player completes the WAV file

	// metrics: every packet sent arrived, the dropped ones count as lost
	EXPECT_EQ(sender.sent.load(), expected);
	EXPECT_EQ(sender.dropped.load(), kDropped.size());
	EXPECT_EQ(metric_n_packets(rtprecv_metric(rx)), expected);
	EXPECT_EQ(metric_n_bytes(rtprecv_metric(rx)), expected * kFrame);
	rtprecv_stat rst{};
	rtprecv_stats(rx, &rst);
	EXPECT_EQ(rst.n_lost, kDropped.size());
	EXPECT_EQ(rst.n_dropped, 0u);
	EXPECT_EQ(metric_n_lost(rtprecv_metric(rx)), kDropped.size());
	jbuf_stat jst{};
	ASSERT_EQ(rtprecv_jbuf_stats(rx, &jst), 0);
	EXPECT_EQ(jst.n_lost, kDropped.size());
	EXPECT_EQ(jst.n_late, 0u);
	aurecv_stat ast{};
	aurecv_stats(ar, &ast);
	EXPECT_EQ(ast.n_decode_err, 0u);
	// what the jitter buffer still holds at the end was never decoded
	EXPECT_GE(ast.n_frames, expected - del.min);
	EXPECT_LE(ast.n_frames, expected);

	// the received file: 20 ms windows are either tone or silence
	const auto rxs = read_wav(out_path);
	ASSERT_GE(rxs.size(), kFrame * 10);
	unsigned tone = 0;
	double level_sum = 0;
	for (size_t off = 0; off + kFrame <= rxs.size(); off += kFrame) {
		const int16_t *w = rxs.data() + off;
		double e = 0;
		unsigned crossings = 0;
		for (size_t i = 0; i < kFrame; i++) {
			e += double(w[i]) * w[i];
			if (i && ((w[i - 1] < 0) != (w[i] < 0)))
				++crossings;
		}
		const double rms = std::sqrt(e / kFrame);
		if (rms < 100)
			continue; // silence while the buffer filled or ran dry
		++tone;
		level_sum += rms;
		EXPECT_GT(goertzel_ratio(w, kFrame, 1000.0), 0.95)
			<< "window at " << off;
		EXPECT_NEAR(crossings, 40, 2)
			<< "window at " << off; // 1 kHz: 40 per 20 ms
	}
	// Every decoded frame is in the file, save those the full receive
	// buffer dropped: the player writes in real time, and one starved on a
	// loaded machine skips the time it missed, so the frames received
	// meanwhile pile up until the buffer is full.  Most of them arrive.
	EXPECT_EQ(uint64_t(tone) + uint64_t(overruns), ast.n_frames);
	ASSERT_GT(tone * 2, ast.n_frames);
	const double level_db = 20 * std::log10(level_sum / tone / 32768.0);
	const double want_db =
		20 * std::log10(kAmplitude / std::sqrt(2.0) / 32768.0);
	EXPECT_NEAR(level_db, want_db, 0.5);
}

INSTANTIATE_TEST_SUITE_P(G711, AudioPath, ::testing::Values("PCMU", "PCMA"));

} // namespace
