/*
 * Writes the events of a run as JSON objects, one per line. Segment times go from 10 ms units to
 * milliseconds held inside the audio, and token lines follow their segment only when their byte
 * offsets can be matched to its text. Only progress lines flush the stream; after the other
 * writers that is left to the caller. Error codes are inserted unescaped, so they must be plain
 * text.
 */
#include "output.h"

#include <cmath>

#include "json_text.h"

namespace qw {

void write_progress(std::ostream &out, int percent)
{
	if (percent < 0)
		percent = 0;
	if (percent > 99)
		percent = 99;
	out << "{\"type\":\"progress\",\"percent\":" << percent << "}\n";
	out.flush();
}

void write_segment(std::ostream &out, const SegmentResult &segment,
		   std::int32_t eot, std::int64_t audio_ms)
{
	// Start is bounded before end, which keeps 0 <= start <= end <= audio_ms. With 5000 ms of
	// audio, t0 = 498 and t1 = 503 give 4980 and 5000.
	std::int64_t start = segment.t0 * 10;
	if (start < 0)
		start = 0;
	if (start > audio_ms)
		start = audio_ms;
	std::int64_t end = segment.t1 * 10;
	if (end < start)
		end = start;
	if (end > audio_ms)
		end = audio_ms;

	const RepairedText shown = repair_utf8(segment.text);

	std::string line = "{\"type\":\"segment\",\"startMs\":";
	line += std::to_string(start);
	line += ",\"endMs\":";
	line += std::to_string(end);
	line += ",\"text\":";
	append_json_string(line, segment.text);
	line += "}\n";
	out << line;

	std::string spelled;
	for (const TokenResult &t : segment.tokens) {
		if (t.id < eot)
			spelled += t.text;
	}
	// Equality also guarantees that the running offset below never passes the end of the segment
	// text.
	if (spelled != segment.text)
		return;

	// Offsets count bytes of the original text; they are reported through
	// the repair table so they index the text exactly as written above.
	std::size_t offset = 0;
	for (const TokenResult &t : segment.tokens) {
		if (t.id >= eot || t.text.empty())
			continue;
		const std::size_t len = t.text.size();
		if (std::isfinite(t.p) && t.p >= 0.0f && t.p <= 1.0f) {
			line = "{\"type\":\"token\",\"byteStart\":";
			line += std::to_string(shown.offset_of[offset]);
			line += ",\"byteEnd\":";
			// For the last token this index equals the text's byte length, so the table needs an
			// entry one past the last byte.
			line += std::to_string(shown.offset_of[offset + len]);
			line += ",\"probabilityPpm\":";
			line += std::to_string(std::lroundf(t.p * 1000000.0f));
			const std::int64_t t0 = t.t0 * 10;
			const std::int64_t t1 = t.t1 * 10;
			// Times that are unset, empty or outside the bounded segment are left out, while the
			// token line itself is still written.
			if (t.own_t0 >= 0 && t.own_t0 < t.own_t1 &&
			    t.t0 < t.t1 && t0 >= start && t1 <= end) {
				line += ",\"startMs\":";
				line += std::to_string(t0);
				line += ",\"endMs\":";
				line += std::to_string(t1);
			}
			line += "}\n";
			out << line;
		}
		// Advances even when the probability was unusable, or later tokens would point at the
		// wrong bytes.
		offset += len;
	}
}

void write_done(std::ostream &out, const char *language)
{
	out << "{\"type\":\"progress\",\"percent\":100}\n{\"type\":\"done\"";
	if (language != nullptr) {
		std::string lang = ",\"language\":";
		append_json_string(lang, language);
		out << lang;
	}
	out << "}\n";
}

void write_empty_done(std::ostream &out)
{
	out << "{\"type\":\"done\"}\n";
}

void write_error(std::ostream &out, const char *code)
{
	out << "{\"type\":\"error\",\"code\":\"" << code << "\"}\n";
}

} // namespace qw
