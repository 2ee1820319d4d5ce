#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qw {

// Four hours of 16 kHz mono 16-bit audio.
inline constexpr std::uint64_t kMaxDataBytes = 460800000;
// Samples converted per read; the only buffer besides the sample array.
inline constexpr std::size_t kBlockSamples = 16384;

// Reads a RIFF/WAVE file (PCM, mono, 16000 Hz, 16-bit) into samples scaled
// to [-1, 1). Raises Failure "audio_unreadable", "invalid_audio",
// "audio_format" or "audio_too_large".
std::vector<float> audio(const std::string &path);

} // namespace qw
