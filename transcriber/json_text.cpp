/*
 * Makes arbitrary bytes safe to place in JSON output. The string writer passes its input through
 * the UTF-8 repair first, so its escaping loop sees only well-formed text. The repair also fills
 * an offset table, which the writer discards.
 */
#include "json_text.h"

#include <cstdint>

namespace qw {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD"; // U+FFFD in UTF-8

// Length of the well-formed UTF-8 sequence that starts at `s[i]`, or 0 when
// the byte there does not start one (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).
std::size_t sequence_length(std::string_view s, std::size_t i)
{
	const auto byte = [&](std::size_t k) {
		return static_cast<std::uint8_t>(s[k]);
	};
	const std::uint8_t b0 = byte(i);
	const std::size_t left = s.size() - i;
	// The bound is tested first, so a sequence cut off by the end of the input yields 0 without
	// reading past it.
	auto cont = [&](std::size_t k, std::uint8_t lo = 0x80,
			std::uint8_t hi = 0xBF) {
		return k < left && byte(i + k) >= lo && byte(i + k) <= hi;
	};
	if (b0 < 0x80)
		return 1;
	if (b0 >= 0xC2 && b0 <= 0xDF)
		return cont(1) ? 2 : 0;
	if (b0 == 0xE0)
		return cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
	if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF)
		return cont(1) && cont(2) ? 3 : 0;
	// ED A0 80 would encode the surrogate U+D800, hence the upper limit 9F.
	if (b0 == 0xED)
		return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
	if (b0 == 0xF0)
		return cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
	if (b0 >= 0xF1 && b0 <= 0xF3)
		return cont(1) && cont(2) && cont(3) ? 4 : 0;
	if (b0 == 0xF4)
		return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
	return 0;
}

} // namespace

RepairedText repair_utf8(std::string_view original)
{
	RepairedText r;
	r.text.reserve(original.size());
	r.offset_of.reserve(original.size() + 1);
	std::size_t i = 0;
	while (i < original.size()) {
		const std::size_t n = sequence_length(original, i);
		if (n == 0) {
			r.offset_of.push_back(r.text.size());
			r.text += kReplacement;
			// Advance one byte only, so the following bytes are judged afresh: E2 82 41 becomes
			// two replacements and "A", with offsets 0, 3, 6 and 7.
			++i;
			continue;
		}
		for (std::size_t k = 0; k < n; ++k) {
			r.offset_of.push_back(r.text.size());
			r.text += original[i + k];
		}
		i += n;
	}
	r.offset_of.push_back(r.text.size());
	return r;
}

void append_json_string(std::string &out, std::string_view text)
{
	static constexpr char kHex[] = "0123456789abcdef";
	const std::string repaired = repair_utf8(text).text;
	out += '"';
	for (const char c : repaired) {
		// Where char is signed, bytes from 0x80 up would be negative and pass for control bytes
		// below.
		const auto b = static_cast<std::uint8_t>(c);
		if (c == '"' || c == '\\') {
			out += '\\';
			out += c;
		}
		else if (b < 0x20) {
			out += "\\u00";
			out += kHex[b >> 4];
			out += kHex[b & 0x0F];
		}
		else {
			out += c;
		}
	}
	out += '"';
}

std::string json_string(std::string_view text)
{
	std::string out;
	append_json_string(out, text);
	return out;
}

} // namespace qw
