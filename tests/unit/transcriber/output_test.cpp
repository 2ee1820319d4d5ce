/*
 * Checks the JSON lines written for progress, the end of a run, errors and recognised segments.
 * Segment tests go through segment_output, which writes one segment to a string and parses each
 * line, so they also check that the output is valid JSON. A segment gives one segment line
 * followed by its token lines, which the token tests compare separately. Segment and token times
 * go in as units of 10 ms and come out in ms.
 */
#include "output.h"

#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using qw::SegmentResult;
using qw::TokenResult;

constexpr std::int32_t kEot = 50257;
constexpr std::int32_t kTimestamp =
	50364; // any id at or above end-of-text is special

// getline drops the newline, so a final newline adds no empty entry and empty text gives no lines.
std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

std::string segment_output(const SegmentResult &seg, std::int64_t audio_ms)
{
	std::ostringstream out;
	qw::write_segment(out, seg, kEot, audio_ms);
	std::string text = out.str();
	// A last line without its newline would go unnoticed by lines_of, so it is checked here.
	EXPECT_TRUE(text.empty() || text.back() == '\n');
	for (const std::string &line : lines_of(text)) {
		nlohmann::json parsed;
		EXPECT_NO_THROW(parsed = nlohmann::json::parse(line)) << line;
	}
	return text;
}

// A token with times that qualify for the time fields inside [t0, t1].
TokenResult tok(std::string text, float p, std::int64_t t0 = 10,
		std::int64_t t1 = 20, std::int32_t id = 1000)
{
	// Own and mapped times start out equal; TimeFieldsOnlyWhenConsistent sets them apart. The
	// default id 1000 lies below kEot, so the token counts as text.
	TokenResult t;
	t.id = id;
	t.text = std::move(text);
	t.p = p;
	t.own_t0 = t0;
	t.own_t1 = t1;
	t.t0 = t0;
	t.t1 = t1;
	return t;
}

// Only the id marks the token as special; its probability would qualify, and its text must not
// count towards the byte offsets.
TokenResult special(std::string text)
{
	return tok(std::move(text), 0.9f, 0, 0, kTimestamp);
}

TEST(Progress, HeldTo0Through99)
{
	// A reported 100 is written as 99, because the line with 100 percent comes from write_done.
	const std::pair<int, const char *> cases[] = {{-5, "0"},  {0, "0"},
						      {1, "1"},	  {50, "50"},
						      {99, "99"}, {100, "99"},
						      {150, "99"}};
	for (const auto &[in, shown] : cases) {
		std::ostringstream out;
		qw::write_progress(out, in);
		EXPECT_EQ(out.str(),
			  std::string("{\"type\":\"progress\",\"percent\":") +
				  shown + "}\n")
			<< in;
	}
}

TEST(FinalLines, ExactForms)
{
	std::ostringstream done, done_lang, empty, error;
	qw::write_done(done, nullptr);
	qw::write_done(done_lang, "en");
	qw::write_empty_done(empty);
	qw::write_error(error, "invalid_audio");
	EXPECT_EQ(
		done.str(),
		"{\"type\":\"progress\",\"percent\":100}\n{\"type\":\"done\"}\n");
	EXPECT_EQ(
		done_lang.str(),
		"{\"type\":\"progress\",\"percent\":100}\n{\"type\":\"done\",\"language\":\"en\"}\n");
	EXPECT_EQ(empty.str(), "{\"type\":\"done\"}\n");
	EXPECT_EQ(error.str(),
		  "{\"type\":\"error\",\"code\":\"invalid_audio\"}\n");
}

TEST(Segment, TimesAreClampedToTheRecording)
{
	struct Case {
		std::int64_t t0, t1, audio_ms;
		const char *start;
		const char *end;
	};
	// Times are multiplied by 10 and held to 0 through audio_ms: an end of 200 would be 2000 and
	// is cut to 1000. An end before its start is raised to it, so 40 to 30 gives 400 to 400.
	const Case cases[] = {
		{12, 34, 1000, "120", "340"},
		{-5, 34, 1000, "0", "340"},	// negative start from 0
		{50, 200, 1000, "500", "1000"}, // end beyond the recording
		{150, 200, 1000, "1000", "1000"},
		{40, 30, 1000, "400", "400"}, // end before start
		{0, 100, 0, "0", "0"}, // a one-sample recording is 0 ms long
	};
	for (const Case &c : cases) {
		SegmentResult seg;
		seg.t0 = c.t0;
		seg.t1 = c.t1;
		seg.text = "x";
		const std::string out = segment_output(seg, c.audio_ms);
		EXPECT_EQ(out,
			  std::string("{\"type\":\"segment\",\"startMs\":") +
				  c.start + ",\"endMs\":" + c.end +
				  ",\"text\":\"x\"}\n");
	}
}

TEST(Segment, TextIsEscaped)
{
	SegmentResult seg;
	seg.t1 = 100;
	seg.text = "say \"hi\" \\ now\tok";
	EXPECT_EQ(
		segment_output(seg, 10000),
		"{\"type\":\"segment\",\"startMs\":0,\"endMs\":1000,\"text\":\"say \\\"hi\\\" \\\\ now\\u0009ok\"}\n");
}

TEST(Tokens, LinesTable)
{
	const float nan = std::numeric_limits<float>::quiet_NaN();
	const float inf = std::numeric_limits<float>::infinity();
	struct Case {
		const char *name;
		std::string text;
		std::vector<TokenResult> tokens;
		std::vector<std::string> token_lines; // after the segment line
	};
	const std::string seg_text = " Hello world";
	// A token's byte range comes from adding up the lengths of the text tokens before it. If the
	// tokens together do not spell the segment text, no token line is written, though the segment
	// line stays. A token with an unusable probability gets no line but still moves the offset:
	// after a, b, c and d, ef covers 4 to 6. In the last row bytes are judged within the whole
	// text, not per token: b\xC5 ends inside a valid character and keeps its two bytes, 4 to 6.
	const Case cases[] = {
		{"specials_skipped_offsets_count_bytes",
		 seg_text,
		 {special("[_BEG_]"), tok(" Hello", 0.5f),
		  tok(" world", 1.0f, 20, 40), special("[_TT_50]")},
		 {"{\"type\":\"token\",\"byteStart\":0,\"byteEnd\":6,\"probabilityPpm\":500000,\"startMs\":100,\"endMs\":200}",
		  "{\"type\":\"token\",\"byteStart\":6,\"byteEnd\":12,\"probabilityPpm\":1000000,\"startMs\":200,\"endMs\":400}"}},
		{"tokens_that_do_not_spell_the_text",
		 seg_text,
		 {tok(" Hello", 0.5f), tok(" World", 0.5f)},
		 {}},
		{"tokens_shorter_than_the_text",
		 seg_text,
		 {tok(" Hello", 0.5f)},
		 {}},
		{"unusable_probabilities_still_count_bytes",
		 "abcdef",
		 {tok("a", nan), tok("b", -0.01f), tok("c", 1.01f),
		  tok("d", inf), tok("ef", 0.0f)},
		 {"{\"type\":\"token\",\"byteStart\":4,\"byteEnd\":6,\"probabilityPpm\":0,\"startMs\":100,\"endMs\":200}"}},
		{"empty_token_text_skipped",
		 "ab",
		 {tok("a", 0.25f), tok("", 0.5f), tok("b", 0.75f)},
		 {"{\"type\":\"token\",\"byteStart\":0,\"byteEnd\":1,\"probabilityPpm\":250000,\"startMs\":100,\"endMs\":200}",
		  "{\"type\":\"token\",\"byteStart\":1,\"byteEnd\":2,\"probabilityPpm\":750000,\"startMs\":100,\"endMs\":200}"}},
		// 0.0020005f * 1e6f is exactly 2000.5 in single precision.
		{"halves_round_away_from_zero",
		 "a",
		 {tok("a", 0.0020005f)},
		 {"{\"type\":\"token\",\"byteStart\":0,\"byteEnd\":1,\"probabilityPpm\":2001,\"startMs\":100,\"endMs\":200}"}},
		// Bytes that are not UTF-8 are written as U+FFFD (three bytes);
		// offsets index the text as written.
		{"ill_formed_utf8_offsets_follow_the_written_text",
		 "a\xC5"
		 "b\xC5\xBC",
		 {tok("a\xC5", 0.5f), tok("b\xC5", 0.5f), tok("\xBC", 0.5f)},
		 {"{\"type\":\"token\",\"byteStart\":0,\"byteEnd\":4,\"probabilityPpm\":500000,\"startMs\":100,\"endMs\":200}",
		  "{\"type\":\"token\",\"byteStart\":4,\"byteEnd\":6,\"probabilityPpm\":500000,\"startMs\":100,\"endMs\":200}",
		  "{\"type\":\"token\",\"byteStart\":6,\"byteEnd\":7,\"probabilityPpm\":500000,\"startMs\":100,\"endMs\":200}"}},
	};
	for (const Case &c : cases) {
		SegmentResult seg;
		seg.t0 = 0;
		seg.t1 = 100;
		seg.text = c.text;
		seg.tokens = c.tokens;
		// The recording length of 100000 ms is far beyond the segment's end, so clamping does not
		// affect these rows.
		const auto lines = lines_of(segment_output(seg, 100000));
		// Has to stop the test, since begin() + 1 below needs at least one line.
		ASSERT_FALSE(lines.empty()) << c.name;
		EXPECT_EQ(std::vector<std::string>(lines.begin() + 1,
						   lines.end()),
			  c.token_lines)
			<< c.name;
	}
}

TEST(Tokens, TimeFieldsOnlyWhenConsistent)
{
	// Both pairs need a start below their end, the own start must not be negative, and the mapped
	// pair must lie within the segment, edges included: 10 to 50 passes, 10 to 51 loses both time
	// fields.
	struct Case {
		const char *name;
		std::int64_t own_t0, own_t1, t0, t1;
		bool with_times;
	};
	// The segment runs from 100 ms to 500 ms.
	const Case cases[] = {
		{"inside", 10, 20, 10, 20, true},
		{"on_both_edges", 10, 50, 10, 50, true},
		{"own_start_negative", -1, 20, 10, 20, false},
		{"own_times_equal", 20, 20, 10, 20, false},
		{"own_times_reversed", 30, 20, 10, 20, false},
		{"mapped_times_equal", 10, 20, 20, 20, false},
		{"mapped_start_before_segment", 10, 20, 9, 20, false},
		{"mapped_end_after_segment", 10, 20, 10, 51, false},
		// Only the mapped times are reported; the own ones just gate.
		{"own_times_elsewhere", 0, 1, 30, 40, true},
	};
	for (const Case &c : cases) {
		SegmentResult seg;
		seg.t0 = 10;
		seg.t1 = 50;
		seg.text = "a";
		TokenResult t = tok("a", 0.5f);
		t.own_t0 = c.own_t0;
		t.own_t1 = c.own_t1;
		t.t0 = c.t0;
		t.t1 = c.t1;
		seg.tokens = {t};
		const auto lines = lines_of(segment_output(seg, 100000));
		ASSERT_EQ(lines.size(), 2u) << c.name;
		// The token line itself is expected in every row; inconsistent times remove only startMs
		// and endMs.
		const std::string base =
			"{\"type\":\"token\",\"byteStart\":0,\"byteEnd\":1,\"probabilityPpm\":500000";
		const std::string want =
			c.with_times ? base + ",\"startMs\":" +
					       std::to_string(c.t0 * 10) +
					       ",\"endMs\":" +
					       std::to_string(c.t1 * 10) + "}"
				     : base + "}";
		EXPECT_EQ(lines[1], want) << c.name;
	}
}

} // namespace
