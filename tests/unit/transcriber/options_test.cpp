/*
 * Tests how an argument list becomes options, a query or a refusal, and how options become
 * whisper.cpp parameters. Many parsing cases start from one complete set of paths and append what
 * they vary. The last test skips the parser, fills the options by hand and compares the parameters
 * with fixed values or with the library's own defaults. The fixture silences the library's log
 * before the first test.
 */
#include "options.h"

#include <gtest/gtest.h>

#include "failure.h"
#include "process_setup.h"
#include "recognition.h"

namespace {

using Args = std::vector<std::string>;

// The three required options; leaving out any one pair is refused, as the last rows of
// RefusalsAreArguments show.
const Args kPaths = {"--model", "m.bin",   "--vad-model",
		     "v.bin",	"--input", "in.wav"};

// Extra arguments go after the paths, so a repeated option such as --model second.bin overrides
// the one in kPaths, and a lone --threads ends up last with no value to take.
Args with(Args extra)
{
	Args a = kPaths;
	a.insert(a.end(), extra.begin(), extra.end());
	return a;
}

class OptionsTest : public ::testing::Test {
      protected:
	// whisper_lang_id reports unknown languages through the library log.
	static void SetUpTestSuite()
	{
		// Runs once, before the first test of the suite, so the lookup of the unknown language xx
		// is already quiet.
		qw::silence_library_logs();
	}
};

TEST_F(OptionsTest, DefaultsAndValuesTakenAsGiven)
{
	struct Case {
		Args args;
		std::string model, vad, input, language;
		int threads;
	};
	const Case cases[] = {
		{kPaths, "m.bin", "v.bin", "in.wav", "pl", 2},
		{with({"--threads", "1", "--language", "auto"}), "m.bin",
		 "v.bin", "in.wav", "auto", 1},
		{with({"--language", "en", "--threads", "2"}), "m.bin", "v.bin",
		 "in.wav", "en", 2},
		// Full language names are in whisper.cpp's table too.
		{with({"--language", "german"}), "m.bin", "v.bin", "in.wav",
		 "german", 2},
		// A value that looks like an option word is still a value.
		{{"--model", "--input", "--vad-model", "--model", "--input",
		  "--threads"},
		 "--input",
		 "--model",
		 "--threads",
		 "pl",
		 2},
		// The later of two values wins.
		{with({"--model", "second.bin", "--threads", "1", "--threads",
		       "2"}),
		 "second.bin", "v.bin", "in.wav", "pl", 2},
	};
	for (const Case &c : cases) {
		const qw::CommandLine cl = qw::parse_command_line(c.args);
		EXPECT_EQ(cl.query, qw::Query::none);
		EXPECT_EQ(cl.options.model, c.model);
		EXPECT_EQ(cl.options.vad_model, c.vad);
		EXPECT_EQ(cl.options.input, c.input);
		EXPECT_EQ(cl.options.language, c.language);
		EXPECT_EQ(cl.options.threads, c.threads);
	}
}

TEST_F(OptionsTest, Queries)
{
	EXPECT_EQ(qw::parse_command_line({"--conditions"}).query,
		  qw::Query::conditions);
	EXPECT_EQ(qw::parse_command_line({"--version"}).query,
		  qw::Query::version);
	EXPECT_EQ(qw::query_reply(qw::Query::conditions),
		  "{\"ac\":null,\"idleMs\":null}\n");
	EXPECT_EQ(qw::query_reply(qw::Query::version),
		  "quorvanex-whisper 1 whisper.cpp 1.9.3\n");
}

TEST_F(OptionsTest, RefusalsAreArguments)
{
	// Spelling matters as well as value: --threads 2 is accepted above, while 02 and a 2 with a
	// space on either side are refused. A query is refused beside another query or beside the
	// paths, and an empty value is refused like an absent one.
	const Args cases[] = {
		{},
		{"--help"},
		{"--model"},
		{"--version", "--conditions"},
		with({"--version"}),
		with({"--threads"}),
		with({"--verbose", "1"}),
		with({"--threads", "3"}),
		with({"--threads", "0"}),
		with({"--threads", "02"}),
		with({"--threads", " 2"}),
		with({"--threads", "2 "}),
		with({"--threads", ""}),
		with({"--language", "xx"}),
		with({"--language", ""}),
		with({"--language", "AUTO"}),
		with({"--model", ""}),
		with({"--vad-model", ""}),
		with({"--input", ""}),
		{"--vad-model", "v.bin", "--input", "in.wav"},
		{"--model", "m.bin", "--input", "in.wav"},
		{"--model", "m.bin", "--vad-model", "v.bin"},
	};
	for (const Args &args : cases) {
		// Brackets around each argument keep empty values and stray spaces visible in a failure
		// message, as in [--threads][ 2].
		std::string joined;
		for (const auto &a : args)
			joined += "[" + a + "]";
		try {
			qw::parse_command_line(args);
			// Reached only if nothing was thrown. The failure is not fatal, so later rows still
			// run; an exception of another type is not caught here and fails the test.
			ADD_FAILURE() << "accepted " << joined;
		} catch (const qw::Failure &f) {
			EXPECT_STREQ(f.code, "arguments") << joined;
		}
	}
}

// One numeric parameter beside the value it should have.
struct ParamRow {
	const char *name;
	double value, expected;
	// Takes bools, enums, integers and floats alike and widens both sides to double, so one exact
	// comparison serves every row. Expected fractions need the f suffix: 0.2f widened to double
	// differs from the double 0.2.
	template <typename V, typename E>
	ParamRow(const char *n, V v, E e)
	    : name(n), value(static_cast<double>(v)),
	      expected(static_cast<double>(e))
	{}
};

// The recognition parameters the options lead to: beam search with
// voice-activity detection, each value as the helper promises, the rest as
// whisper.cpp gives them for beam search.
TEST_F(OptionsTest, RecognitionParametersFromTheOptions)
{
	qw::Options o;
	o.model = "m.bin";
	o.vad_model = "/models/vad.bin";
	o.input = "in.wav";
	o.language = "auto";
	o.threads = 1;
	const whisper_full_params p = qw::recognition_params(o);
	// Fetched from the linked library at run time, so rows compared with d follow its defaults
	// instead of repeating them.
	const whisper_full_params d =
		whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);

	const ParamRow rows[] = {
		{"strategy", p.strategy, WHISPER_SAMPLING_BEAM_SEARCH},
		{"threads", p.n_threads, 1},
		{"no context", p.no_context, 1},
		{"print special", p.print_special, 0},
		{"print progress", p.print_progress, 0},
		{"print realtime", p.print_realtime, 0},
		{"print timestamps", p.print_timestamps, 0},
		{"token timestamps", p.token_timestamps, 1},
		{"suppress non-speech", p.suppress_nst, 1},
		{"temperature", p.temperature, 0.0},
		{"temperature increment", p.temperature_inc, 0.2f},
		{"greedy best of", p.greedy.best_of, 5},
		{"beam size", p.beam_search.beam_size, 5},
		{"vad", p.vad, 1},
		{"vad threshold", p.vad_params.threshold, 0.35f},
		{"vad minimum speech", p.vad_params.min_speech_duration_ms,
		 250},
		{"vad minimum silence", p.vad_params.min_silence_duration_ms,
		 500},
		{"vad speech padding", p.vad_params.speech_pad_ms, 400},
		// Left as whisper.cpp has them for beam search.
		{"beam patience", p.beam_search.patience,
		 d.beam_search.patience},
		{"text context", p.n_max_text_ctx, d.n_max_text_ctx},
		{"offset", p.offset_ms, d.offset_ms},
		{"duration", p.duration_ms, d.duration_ms},
		{"single segment", p.single_segment, d.single_segment},
		{"max segment length", p.max_len, d.max_len},
		{"entropy threshold", p.entropy_thold, d.entropy_thold},
		{"log-probability threshold", p.logprob_thold, d.logprob_thold},
		{"no-speech threshold", p.no_speech_thold, d.no_speech_thold},
		{"translate", p.translate, d.translate},
		{"detect language only", p.detect_language, d.detect_language},
		{"vad max speech", p.vad_params.max_speech_duration_s,
		 d.vad_params.max_speech_duration_s},
		{"vad samples overlap", p.vad_params.samples_overlap,
		 d.vad_params.samples_overlap},
	};
	for (const ParamRow &r : rows)
		EXPECT_EQ(r.expected, r.value) << r.name;
	EXPECT_STREQ("auto", p.language);
	EXPECT_STREQ("/models/vad.bin", p.vad_model_path);
	EXPECT_EQ(nullptr, p.initial_prompt);
	EXPECT_NE(nullptr, p.progress_callback);
	// The progress callback is set but gets a null user pointer, so it cannot receive per-run
	// state that way.
	EXPECT_EQ(nullptr, p.progress_callback_user_data);
	// The strings are the options' own, not copies that could go stale.
	EXPECT_EQ(o.language.c_str(), p.language);

	const whisper_context_params c = qw::context_params();
	EXPECT_FALSE(c.use_gpu);
	EXPECT_TRUE(c.flash_attn);
	const whisper_context_params dc = whisper_context_default_params();
	EXPECT_EQ(dc.gpu_device, c.gpu_device);
	EXPECT_EQ(dc.dtw_token_timestamps, c.dtw_token_timestamps);
}

} // namespace
