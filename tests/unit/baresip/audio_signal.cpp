/*
 * Turns raw samples and packet bytes into values a test can compare. The functions share no state.
 * The tone and level measures each scan one buffer, filled_windows applies rms to short parts of a
 * recording, and the decoders recover samples or header fields from payload and packet bytes.
 */
#include "audio_signal.hpp"

#include <algorithm>
#include <cmath>

#include <re.h>

#include "re_compat_audio.h"

namespace zt::audio_test {

double goertzel_ratio(const int16_t *x, size_t n, double freq)
{
	const double w = 2 * M_PI * freq / kRate, c = 2 * std::cos(w);
	double s1 = 0, s2 = 0, energy = 0;
	for (size_t i = 0; i < n; i++) {
		const double s0 = x[i] + c * s1 - s2;
		s2 = s1;
		s1 = s0;
		energy += double(x[i]) * x[i];
	}
	const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
	// For a sine of amplitude A over whole periods, power is (A*n/2)^2 and energy n*A^2/2, so the
	// ratio is 1; silence gives 0.
	return energy > 0 ? 2 * power / (n * energy) : 0;
}

double rms(const int16_t *x, size_t n)
{
	double e = 0;
	for (size_t i = 0; i < n; i++)
		e += double(x[i]) * x[i];
	return n ? std::sqrt(e / n) : 0;
}

unsigned zero_crossings(const int16_t *x, size_t n)
{
	unsigned c = 0;
	// Zero counts as positive, so all-zero silence has no crossings.
	for (size_t i = 1; i < n; i++)
		if ((x[i - 1] < 0) != (x[i] < 0))
			++c;
	return c;
}

std::vector<size_t> filled_windows(const std::vector<int16_t> &x, size_t from,
				   size_t win, double level)
{
	constexpr size_t kPart = kRate / 200; // 5 ms
	const double floor = level * std::pow(10.0, -2.0 / 20);
	std::vector<size_t> out;
	// An incomplete window at the end is skipped; win must be above zero or off never advances.
	for (size_t off = from; off + win <= x.size(); off += win) {
		bool filled = true;
		for (size_t p = off; filled && p < off + win; p += kPart)
			filled = rms(&x[p], std::min(kPart, off + win - p)) >=
				 floor;
		if (filled)
			out.push_back(off);
	}
	return out;
}

std::vector<int16_t> decode_g711(uint8_t pt, const uint8_t *p, size_t n)
{
	std::vector<int16_t> s(n);
	for (size_t i = 0; i < n; i++)
		s[i] = pt == 8 ? g711_alaw2pcm(p[i]) : g711_ulaw2pcm(p[i]);
	return s;
}

// On false, out may be partly filled; without an extension, ext_profile and ext_data keep their
// old values.
bool parse_rtp(const uint8_t *p, size_t n, RtpPacket &out)
{
	if (n < 12 || (p[0] >> 6) != 2)
		return false;
	const size_t cc = p[0] & 0x0f;
	size_t off = 12 + 4 * cc;
	out.ext = p[0] & 0x10;
	out.marker = p[1] & 0x80;
	out.pt = p[1] & 0x7f;
	out.seq = uint16_t(p[2] << 8 | p[3]);
	out.ts = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 |
		 uint32_t(p[6]) << 8 | p[7];
	out.ssrc = uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 |
		   uint32_t(p[10]) << 8 | p[11];
	if (out.ext) {
		if (n < off + 4)
			return false;
		out.ext_profile = uint16_t(p[off] << 8 | p[off + 1]);
		// The length counts 32-bit words after the 4-byte extension header, so 1 means 4 bytes.
		const size_t len = size_t(p[off + 2] << 8 | p[off + 3]) * 4;
		if (n < off + 4 + len)
			return false;
		out.ext_data.assign(p + off + 4, p + off + 4 + len);
		off += 4 + len;
	}
	out.payload.assign(p + off, p + n);
	return true;
}

} // namespace zt::audio_test
