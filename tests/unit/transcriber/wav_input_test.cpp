#include "wav_input.h"

#include <filesystem>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "failure.h"
#include "testkit.h"

namespace {

namespace fs = std::filesystem;
using qwtest::chunk;
using qwtest::chunk_header;
using qwtest::fmt_body;
using qwtest::le32;
using qwtest::pcm_bytes;
using qwtest::riff;

class WavInput : public ::testing::Test {
      protected:
	void SetUp() override
	{
		dir_ = fs::temp_directory_path() /
		       ("zt-wav-" + std::to_string(::getpid()));
		fs::create_directories(dir_);
	}
	void TearDown() override
	{
		fs::remove_all(dir_);
	}

	std::string put(const std::string &bytes)
	{
		std::string path =
			(dir_ / ("f" + std::to_string(n_++) + ".wav")).string();
		qwtest::write_file(path, bytes);
		return path;
	}

	// The error code audio() raises, or nullopt when it succeeds.
	static std::optional<std::string> code_of(
		const std::string &path, std::vector<float> *out = nullptr)
	{
		try {
			auto samples = qw::audio(path);
			if (out)
				*out = std::move(samples);
			return std::nullopt;
		} catch (const qw::Failure &f) {
			return std::string(f.code);
		}
	}

	// A sparse file whose only data chunk declares `data_size` bytes.
	std::string sparse_wav(std::uint32_t data_size)
	{
		const std::string head = riff(
			chunk("fmt ", fmt_body()) +
				chunk_header("data", data_size),
			static_cast<std::uint32_t>(4 + 24 + 8 + data_size));
		std::string path = put(head);
		EXPECT_EQ(
			::truncate(path.c_str(),
				   static_cast<off_t>(head.size()) + data_size),
			0);
		return path;
	}

	fs::path dir_;
	int n_ = 0;
};

const std::string kFmt = chunk("fmt ", fmt_body());
const std::string kFourSamples =
	chunk("data", pcm_bytes({1, -1, 32767, -32768}));

struct Case {
	const char *name;
	std::string bytes;
	const char *code;    // nullptr: accepted
	std::size_t samples; // when accepted
};

TEST_F(WavInput, ChunkWalkTable)
{
	const std::string odd_list =
		chunk("LIST", "INFOabc"); // 7 bytes, pad byte follows
	ASSERT_EQ(odd_list.size(), 8u + 7u + 1u);
	qwtest::Format stereo, rate8k, bits8, ieee_float, byte_rate, align;
	stereo.channels = 2;
	rate8k.rate = 8000;
	bits8.bits = 8;
	ieee_float.tag = 3;
	byte_rate.byte_rate = 16000;
	align.align = 4;

	const Case cases[] = {
		{"plain", riff(kFmt + kFourSamples), nullptr, 4},
		{"empty_data", riff(kFmt + chunk("data", "")), nullptr, 0},
		{"fmt_of_18_bytes",
		 riff(chunk("fmt ", fmt_body({}, std::string(2, '\x7f'))) +
		      kFourSamples),
		 nullptr, 4},
		{"odd_list_chunk_with_pad_between",
		 riff(kFmt + odd_list + kFourSamples), nullptr, 4},
		{"unknown_chunk_before_fmt",
		 riff(chunk("junk", "12") + kFmt + kFourSamples), nullptr, 4},
		{"second_valid_fmt", riff(kFmt + kFmt + kFourSamples), nullptr,
		 4},
		{"bytes_after_riff_end_ignored",
		 riff(kFmt + kFourSamples) + "trailing garbage", nullptr, 4},
		// The walk stops at the data chunk: what follows is never read.
		{"chunk_after_data_ignored",
		 riff(kFmt + kFourSamples + chunk_header("bad!", 0xFFFFFFFFu)),
		 nullptr, 4},

		{"shorter_than_header", std::string("RIFF\x04\0\0\0WAV", 11),
		 "invalid_audio", 0},
		{"not_riff", "RIFX" + le32(4) + "WAVE", "invalid_audio", 0},
		{"not_wave", "RIFF" + le32(4) + "AVI ", "invalid_audio", 0},
		{"riff_size_past_file_end",
		 riff(kFmt + kFourSamples, 4 + 24 + 16 + 1), "invalid_audio",
		 0},
		{"no_chunks", riff(""), "invalid_audio", 0},
		{"no_data_chunk", riff(kFmt), "invalid_audio", 0},
		{"partial_chunk_header_before_riff_end", riff(kFmt + "dat"),
		 "invalid_audio", 0},
		{"data_before_fmt", riff(kFourSamples + kFmt), "invalid_audio",
		 0},
		{"odd_data_size", riff(kFmt + chunk("data", "abc")),
		 "invalid_audio", 0},
		{"fmt_under_16_bytes",
		 riff(chunk("fmt ", fmt_body().substr(0, 14)) + kFourSamples),
		 "invalid_audio", 0},
		{"chunk_body_past_riff_end",
		 riff(kFmt + chunk_header("data", 10) + pcm_bytes({1, 2})) +
			 "more-bytes",
		 "invalid_audio", 0},
		// The pad byte of an odd body that ends on the RIFF end lies past it.
		{"pad_byte_past_riff_end",
		 riff(kFmt + chunk("LIST", "abc"), 4 + 24 + 11),
		 "invalid_audio", 0},
		// Sizes near 2^32 must not wrap the bounds back into the file.
		{"huge_chunk_size_does_not_wrap",
		 riff(kFmt + chunk_header("junk", 0xFFFFFFF0u) + kFourSamples),
		 "invalid_audio", 0},
		{"max_odd_chunk_size",
		 riff(kFmt + chunk_header("junk", 0xFFFFFFFFu) + kFourSamples),
		 "invalid_audio", 0},

		{"stereo", riff(chunk("fmt ", fmt_body(stereo)) + kFourSamples),
		 "audio_format", 0},
		{"rate_8000",
		 riff(chunk("fmt ", fmt_body(rate8k)) + kFourSamples),
		 "audio_format", 0},
		{"bits_8", riff(chunk("fmt ", fmt_body(bits8)) + kFourSamples),
		 "audio_format", 0},
		{"float_tag",
		 riff(chunk("fmt ", fmt_body(ieee_float)) + kFourSamples),
		 "audio_format", 0},
		{"byte_rate",
		 riff(chunk("fmt ", fmt_body(byte_rate)) + kFourSamples),
		 "audio_format", 0},
		{"block_align",
		 riff(chunk("fmt ", fmt_body(align)) + kFourSamples),
		 "audio_format", 0},
		{"second_fmt_tested_again",
		 riff(kFmt + chunk("fmt ", fmt_body(stereo)) + kFourSamples),
		 "audio_format", 0},
	};
	for (const Case &c : cases) {
		std::vector<float> samples;
		const auto code = code_of(put(c.bytes), &samples);
		if (c.code == nullptr) {
			EXPECT_EQ(code, std::nullopt) << c.name;
			EXPECT_EQ(samples.size(), c.samples) << c.name;
		}
		else {
			EXPECT_EQ(code, std::optional<std::string>(c.code))
				<< c.name;
		}
	}
}

TEST_F(WavInput, SamplesAreScaledBy2ToTheMinus15)
{
	std::vector<float> s;
	ASSERT_EQ(code_of(put(riff(kFmt + kFourSamples)), &s), std::nullopt);
	ASSERT_EQ(s.size(), 4u);
	EXPECT_EQ(s[0], 1.0f / 32768.0f);
	EXPECT_EQ(s[1], -1.0f / 32768.0f);
	EXPECT_EQ(s[2], 32767.0f / 32768.0f);
	EXPECT_EQ(s[3], -1.0f);
}

TEST_F(WavInput, BlocksJoinWithoutSeams)
{
	// More than two conversion blocks, with a distinct value at every index.
	std::vector<std::int16_t> pcm(qw::kBlockSamples * 2 + 5);
	for (std::size_t i = 0; i < pcm.size(); ++i)
		pcm[i] = static_cast<std::int16_t>((i * 7919) % 65536 - 32768);
	std::vector<float> s;
	ASSERT_EQ(code_of(put(qwtest::wav(pcm)), &s), std::nullopt);
	ASSERT_EQ(s.size(), pcm.size());
	for (std::size_t i = 0; i < pcm.size(); ++i) {
		ASSERT_EQ(s[i], static_cast<float>(pcm[i]) / 32768.0f) << i;
	}
}

TEST_F(WavInput, FileErrors)
{
	EXPECT_EQ(code_of((dir_ / "missing.wav").string()), "audio_unreadable");
	// Headers intact, samples cut short: the chunk bounds check sees it.
	const std::string full = qwtest::wav(std::vector<std::int16_t>(100, 3));
	EXPECT_EQ(code_of(put(full.substr(0, full.size() - 10))),
		  "invalid_audio");
}

TEST_F(WavInput, SizeLimitIsExact)
{
	// 460800000 data bytes (4 hours of 16 kHz 16-bit mono) are accepted;
	// the next whole sample is refused.  Written out, not taken from the
	// helper, so that a changed limit shows here.  Sparse files: the
	// declared sizes are real, the disk blocks are not.
	constexpr std::uint32_t kLimit = 460800000;
	EXPECT_EQ(code_of(sparse_wav(kLimit + 2)), "audio_too_large");
	std::vector<float> s;
	EXPECT_EQ(code_of(sparse_wav(kLimit), &s), std::nullopt);
	EXPECT_EQ(s.size(), kLimit / 2);
}

} // namespace
