#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace qw {

// One recognised token, as whisper.cpp reports it.
struct TokenResult {
	std::int32_t id = 0;
	std::string text;
	float p = 0.0f;
	// Times from the token data (10 ms units, before mapping to the input).
	std::int64_t own_t0 = 0;
	std::int64_t own_t1 = 0;
	// Times on the input's timeline (10 ms units).
	std::int64_t t0 = 0;
	std::int64_t t1 = 0;
};

struct SegmentResult {
	std::int64_t t0 = 0; // 10 ms units
	std::int64_t t1 = 0;
	std::string text;
	std::vector<TokenResult> tokens;
};

// Progress line with the percentage held to 0..99 (only the final line of
// a run says 100); flushed at once so the parent sees it.
void write_progress(std::ostream &out, int percent);

// The segment line and, when the ordinary tokens spell the segment text
// exactly, one token line per ordinary token with a usable probability.
// Tokens with an id at or above `eot` are special and never counted.
void write_segment(std::ostream &out, const SegmentResult &segment,
		   std::int32_t eot, std::int64_t audio_ms);

// Final progress line and the done line; `language` may be null.
void write_done(std::ostream &out, const char *language);

// The done line of an input without samples.
void write_empty_done(std::ostream &out);

void write_error(std::ostream &out, const char *code);

} // namespace qw
