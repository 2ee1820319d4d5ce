#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qw {

// Recognised text is a concatenation of byte-level tokens and need not be
// well-formed UTF-8 (a character may be cut between segments, or a model may
// emit stray bytes). Such text would make the output lines invalid JSON, so
// every byte that does not belong to a well-formed UTF-8 sequence is written
// as U+FFFD. Well-formed text passes through byte for byte.
struct RepairedText {
	std::string text;
	// offset_of[i]: where byte i of the original text lands in `text`;
	// offset_of[original size] == text.size(). Token offsets go through this
	// table so that they index the text as it is written.
	std::vector<std::size_t> offset_of;
};

RepairedText repair_utf8(std::string_view original);

// Appends `text` as a JSON string: quotes, \" and \\, control bytes as
// \u00xx with lower-case hex digits, ill-formed UTF-8 repaired as above.
void append_json_string(std::string &out, std::string_view text);
std::string json_string(std::string_view text);

} // namespace qw
