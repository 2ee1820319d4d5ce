#pragma once

// Builders for the transcription helper's test inputs: WAV files assembled
// byte by byte, and a small random-weight speech model in whisper.cpp's
// model format.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qwtest {

std::string le16(std::uint16_t v);
std::string le32(std::uint32_t v);

struct Format {
	std::uint16_t tag = 1;
	std::uint16_t channels = 1;
	std::uint32_t rate = 16000;
	std::uint32_t byte_rate = 32000;
	std::uint16_t align = 2;
	std::uint16_t bits = 16;
};
std::string fmt_body(const Format &f = {}, std::string_view extra = {});

// Header with the given declared size, then the body, then a pad byte when
// the body's length is odd.
std::string chunk(std::string_view id, std::string_view body);
std::string chunk_header(std::string_view id, std::uint32_t declared_size);

// "RIFF", size, "WAVE", chunks. The size defaults to 4 + chunks' length.
std::string riff(std::string_view chunks);
std::string riff(std::string_view chunks, std::uint32_t declared_size);

std::string pcm_bytes(const std::vector<std::int16_t> &samples);
// A plain valid file: fmt chunk, data chunk.
std::string wav(const std::vector<std::int16_t> &samples);

void write_file(const std::string &path, std::string_view bytes);
std::string read_file(const std::string &path);

struct TinyModel {
	int n_state = 64;
	int n_head = 1;
	int n_layer = 1;
	std::uint32_t seed = 1234;
	float weight_sd = 0.05f;
	// Every multi-letter token ends in a lone UTF-8 lead byte, so whatever
	// the model emits is not well-formed UTF-8.
	bool ill_formed_words = false;
};

// Byte offsets of interest inside a written model file.
struct ModelLayout {
	std::size_t first_tensor = 0; // start of the first tensor record
	std::size_t last_tensor = 0;  // start of the last tensor record
	std::size_t size = 0;
};

// Hyper-parameters of a multilingual model (n_vocab 51865), synthetic mel
// filters, a vocabulary of 50257 tokens (the first 256 are single bytes, so
// the model can emit text that is not well-formed UTF-8) and every tensor
// of the architecture with random weights.
ModelLayout write_tiny_model(const std::string &path,
			     const TinyModel &shape = {});

} // namespace qwtest
