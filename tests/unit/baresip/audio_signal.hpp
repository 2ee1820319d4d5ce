// Test support: what a receiver makes of audio (tone analysis at 8000 Hz,
// G.711 decoding, RTP parsing), free of the user-agent library, so that
// binaries carrying the product layer's own audio hooks can use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zt::audio_test {

constexpr uint32_t kRate = 8000;

double goertzel_ratio(const int16_t *x, size_t n, double freq);
double rms(const int16_t *x, size_t n);
unsigned zero_crossings(const int16_t *x, size_t n);

// Offsets of the windows of `win` samples, from `from` on, that a tone of
// RMS `level` filled throughout: every 5 ms of the window within 2 dB of
// that level.  Players, sinks and their captures run in real time; on a
// starved machine one can run dry for a moment, and a window that holds a
// piece of such a gap is neither a wrong tone nor a wrong level.  A tone
// off its level by more than 2 dB fills no window.
std::vector<size_t> filled_windows(const std::vector<int16_t> &x, size_t from,
				   size_t win, double level);

// G.711 payload back to samples (PCMU 0, PCMA 8).
std::vector<int16_t> decode_g711(uint8_t pt, const uint8_t *p, size_t n);

// One RTP packet as it left or reached a socket.
struct RtpPacket {
	uint8_t pt = 0;
	bool marker = false;
	bool ext = false;
	uint16_t seq = 0;
	uint32_t ts = 0;
	uint32_t ssrc = 0;
	uint16_t ext_profile = 0;
	std::vector<uint8_t> ext_data;
	std::vector<uint8_t> payload;
};

bool parse_rtp(const uint8_t *p, size_t n, RtpPacket &out);

} // namespace zt::audio_test
