/*
 * Reads a WAV file into float samples, trusting no size field before it has been checked against
 * its container. The RIFF size must fit the file and each chunk must fit the RIFF size. The chunk
 * walk checks the format on the way and ends at the first "data" chunk, whose samples are
 * converted block by block. An empty "data" chunk is valid and gives an empty vector.
 */
#include "wav_input.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>

#include "failure.h"

namespace qw {
namespace {

std::uint16_t le16(const unsigned char *p)
{
	return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t le32(const unsigned char *p)
{
	// Each byte is widened before shifting, since a top byte of 128 or more shifted as int would
	// not fit.
	return static_cast<std::uint32_t>(p[0]) |
	       (static_cast<std::uint32_t>(p[1]) << 8) |
	       (static_cast<std::uint32_t>(p[2]) << 16) |
	       (static_cast<std::uint32_t>(p[3]) << 24);
}

[[noreturn]] void invalid()
{
	throw Failure{"invalid_audio"};
}

void read_exact(std::ifstream &in, void *dst, std::size_t n)
{
	in.read(static_cast<char *>(dst), static_cast<std::streamsize>(n));
	if (static_cast<std::size_t>(in.gcount()) != n)
		invalid();
}

void check_format(const unsigned char *f)
{
	const bool ok = le16(f + 0) == 1	// PCM
			&& le16(f + 2) == 1	// mono
			&& le32(f + 4) == 16000 // sample rate
			&& le32(f + 8) == 32000 // byte rate
			&& le16(f + 12) == 2	// block alignment
			&& le16(f + 14) == 16;	// bits per sample
	if (!ok)
		throw Failure{"audio_format"};
}

std::vector<float> read_samples(std::ifstream &in, std::uint64_t body_size)
{
	const std::uint64_t count = body_size / 2;
	std::vector<float> samples(count);
	std::array<unsigned char, kBlockSamples * 2> block;
	std::uint64_t done = 0;
	while (done < count) {
		const std::size_t n = static_cast<std::size_t>(
			std::min<std::uint64_t>(kBlockSamples, count - done));
		read_exact(in, block.data(), n * 2);
		for (std::size_t k = 0; k < n; ++k) {
			// The signed cast restores negative samples: bytes FF FF read as 65535 and become -1.
			// Dividing by 32768 maps -32768 to exactly -1.0 and keeps 32767 just below 1.
			const auto v = static_cast<std::int16_t>(
				le16(block.data() + 2 * k));
			samples[done + k] = static_cast<float>(v) / 32768.0f;
		}
		done += n;
	}
	return samples;
}

} // namespace

std::vector<float> audio(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in.is_open())
		throw Failure{"audio_unreadable"};
	in.seekg(0, std::ios::end);
	const std::streamoff end_pos = in.tellg();
	in.seekg(0, std::ios::beg);
	if (end_pos < 0 || !in)
		throw Failure{"audio_unreadable"};
	const auto file_length = static_cast<std::uint64_t>(end_pos);

	unsigned char header[12];
	read_exact(in, header, sizeof header);
	if (std::memcmp(header, "RIFF", 4) != 0 ||
	    std::memcmp(header + 8, "WAVE", 4) != 0)
		invalid();
	// All bounds are 64-bit: a size field near 2^32 must not wrap around.
	const std::uint64_t riff_end =
		8 + static_cast<std::uint64_t>(le32(header + 4));
	// The size field leaves out the first 8 bytes, so a value of 36 ends at 44. A longer file is
	// accepted and its tail ignored.
	if (riff_end > file_length)
		invalid();

	bool have_format = false;
	std::uint64_t pos = 12;
	for (;;) {
		if (pos + 8 > riff_end)
			invalid(); // also where a file without "data" ends
		unsigned char chunk[8];
		read_exact(in, chunk, sizeof chunk);
		const std::uint64_t body = le32(chunk + 4);
		const std::uint64_t body_start = pos + 8;
		if (body_start + body > riff_end)
			invalid();

		if (std::memcmp(chunk, "fmt ", 4) == 0) {
			// A longer format chunk is fine: only its first 16 bytes are read, and the seek below
			// skips the rest.
			if (body < 16)
				invalid();
			unsigned char fmt[16];
			read_exact(in, fmt, sizeof fmt);
			check_format(fmt);
			have_format = true;
		}
		else if (std::memcmp(chunk, "data", 4) == 0) {
			// The format must come before the samples, and an odd length would leave half a
			// sample.
			if (!have_format || body % 2 != 0)
				invalid();
			if (body > kMaxDataBytes)
				throw Failure{"audio_too_large"};
			// Chunks after the samples are never looked at.
			return read_samples(in, body);
		}

		// Chunks are padded to even length: a 5-byte body starting at 20 puts the next header at
		// 26. Each pass moves on by at least 8 bytes, so the walk ends.
		pos = body_start + body + (body % 2);
		in.seekg(static_cast<std::streamoff>(pos), std::ios::beg);
		if (!in)
			invalid();
	}
}

} // namespace qw
