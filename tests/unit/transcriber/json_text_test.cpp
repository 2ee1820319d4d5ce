/*
 * Feeds ordinary text and ill-formed bytes to the JSON string writer and the UTF-8 repair, and
 * compares the results exactly. The parameterised cases also run the written string and the
 * expected one through a strict parser, so an expected value that is not valid JSON fails too. The
 * second test checks the offset table that maps input bytes to positions in the repaired text.
 */
#include "json_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

struct EscapeCase {
	const char *name;
	std::string in;
	std::string out; // the JSON string as written, quotes included
};

class JsonString : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonString, WritesExpectedBytesThatAStrictParserAccepts)
{
	const EscapeCase &c = GetParam();
	const std::string written = qw::json_string(c.in);
	EXPECT_EQ(written, c.out);
	// nlohmann's parser rejects raw control bytes and ill-formed UTF-8.
	nlohmann::json parsed;
	ASSERT_NO_THROW(parsed = nlohmann::json::parse(written)) << written;
	const std::string want_text =
		nlohmann::json::parse(c.out).get<std::string>();
	EXPECT_EQ(parsed.get<std::string>(), want_text);
}

const std::string kFffd = "\xEF\xBF\xBD";

// A byte that cannot be part of a well-formed character costs one U+FFFD: \xE2\x82 cut off by a
// gives two. A literal is split after a hex escape when a hex digit such as b follows, because
// \x80b would be read as one escape.
INSTANTIATE_TEST_SUITE_P(
	Cases, JsonString,
	::testing::Values(
		EscapeCase{"plain", "Hello world", "\"Hello world\""},
		EscapeCase{"empty", "", "\"\""},
		EscapeCase{"quote_backslash_tab", "a\"b\\c\td",
			   "\"a\\\"b\\\\c\\u0009d\""},
		EscapeCase{"line_end_and_edges", "\n\x01\x1f",
			   "\"\\u000a\\u0001\\u001f\""},
		EscapeCase{"del_is_copied", "x\x7fy", "\"x\x7fy\""},
		EscapeCase{"slash_is_copied", "a/b", "\"a/b\""},
		EscapeCase{
			"utf8_two_three_four_bytes",
			"za\xC5\xBC\xC3\xB3\xC5\x82\xE2\x82\xAC\xF0\x9F\x98\x80",
			"\"za\xC5\xBC\xC3\xB3\xC5\x82\xE2\x82\xAC\xF0\x9F\x98\x80\""},
		EscapeCase{"lone_continuation",
			   "a\x80"
			   "b",
			   "\"a" + kFffd + "b\""},
		EscapeCase{"lead_byte_at_end", "ab\xC5", "\"ab" + kFffd + "\""},
		EscapeCase{"cut_three_byte_char",
			   "\xE2\x82"
			   "a",
			   "\"" + kFffd + kFffd + "a\""},
		EscapeCase{"overlong_slash", "\xC0\xAF",
			   "\"" + kFffd + kFffd + "\""},
		EscapeCase{"overlong_three_byte", "\xE0\x80\xAF",
			   "\"" + kFffd + kFffd + kFffd + "\""},
		EscapeCase{"surrogate", "\xED\xA0\x80",
			   "\"" + kFffd + kFffd + kFffd + "\""},
		EscapeCase{"above_u10ffff", "\xF4\x90\x80\x80",
			   "\"" + kFffd + kFffd + kFffd + kFffd + "\""},
		EscapeCase{"ff_byte_then_quote", "\xFF\"",
			   "\"" + kFffd + "\\\"\""}),
	[](const auto &info) { return std::string(info.param.name); });

TEST(RepairUtf8, OffsetsFollowEveryOriginalByte)
{
	struct Case {
		std::string in;
		std::vector<std::size_t> offsets;
	};
	const Case cases[] = {
		{"", {0}},
		{"abc", {0, 1, 2, 3}},
		// A well-formed character keeps its bytes in place.
		{"a\xC5\xBC"
		 "b",
		 {0, 1, 2, 3, 4}},
		// Each ill-formed byte becomes three bytes of U+FFFD.
		{"a\xC5"
		 "b",
		 {0, 1, 4, 5}},
		{"\xE2\x82", {0, 3, 6}},
	};
	for (const Case &c : cases) {
		const qw::RepairedText r = qw::repair_utf8(c.in);
		EXPECT_EQ(r.offset_of, c.offsets) << c.in;
		// The table has one entry more than the input has bytes; the last is the end of the
		// repaired text, so the end of the final byte can be looked up too.
		EXPECT_EQ(r.offset_of.back(), r.text.size());
	}
}

} // namespace
