// Test support for the audio object and media stream: WAV files, tone
// analysis, a loopback "call" side built from an SDP session and an audio
// object, a tap on an RTP socket, and a scriptable test source.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "audio_signal.hpp"
#include "core.h"

namespace zt::audio_test {

// The user-agent library configured as the audio tests use it (G.711 and
// file audio modules, IPv4, RTP ports 20000-40000) and its modules
// loaded: 0, or the first error.
int audio_library_init();

// WAV helpers (16-bit mono 8000 Hz), written without the code under test.
void write_tone_wav(const std::string &path, double freq, double amplitude,
		    double seconds);
std::vector<int16_t> read_wav(const std::string &path);

// Records every RTP packet that an RTP socket sends (any thread).
class SendTap {
      public:
	explicit SendTap(struct rtp_sock *rtp);
	~SendTap();
	std::vector<RtpPacket> take();
	size_t count();

      private:
	static bool send_h(int *err, struct sa *dst, struct mbuf *mb,
			   void *arg);
	struct udp_helper *uh_ = nullptr;
	std::mutex mtx_;
	std::vector<RtpPacket> pkts_;
};

// One side of a call: an SDP session and an audio object in it.
struct Side {
	struct sdp_session *sdp = nullptr;
	struct list streaml {};
	struct list codecs {};
	std::vector<struct le> codec_le;
	struct audio *au = nullptr;
	struct config cfg {};
	std::atomic<int> src_errors{0};
	std::atomic<bool> eof{false};
	std::mutex mtx;
	std::vector<std::pair<int, bool>> events; // telephone events
	std::vector<int> stream_errors;

	Side();
	~Side();
	Side(const Side &) = delete;
	Side &operator=(const Side &) = delete;

	// Allocates the audio object with the given codecs.
	int alloc(const std::vector<const char *> &codec_names, uint32_t ptime,
		  bool offerer);
	struct stream *strm() const
	{
		return audio_strm(au);
	}
	uint16_t rtp_port() const;
	std::string local_sdp(bool offer);
};

// Offer from a, answer from b, attributes and streams of both updated
// (the order the call module uses).
void exchange(Side &a, Side &b);

// Applies a remote SDP text (offer=false: as the answer to our offer).
int apply_remote(Side &s, const std::string &sdp_text, bool offer);

// A remote answer that sends to 127.0.0.1:port.
std::string remote_sdp(uint16_t port, const char *dir, int pt = 0,
		       const char *extra = "");

// A source for tests: frames from the loop's timer every ptime; device
// "melody" gives 440 Hz, "silence" or any other hold device zeros, the
// microphone 1000 Hz.
struct TestSources {
	TestSources();
	~TestSources();
	std::atomic<unsigned> mic_allocs{0};
	std::atomic<unsigned> hold_allocs{0};
	struct ausrc *mic = nullptr;
	struct ausrc *hold = nullptr;
};

// The hold source's module and devices, as the product's audio-source
// hook names them (audio_source_hook.hpp; compared as pointers).
extern const char kHoldModule[];
extern const char kMelody[];
extern const char kSilence[];

} // namespace zt::audio_test
