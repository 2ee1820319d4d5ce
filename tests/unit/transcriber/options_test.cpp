#include "options.h"

#include <gtest/gtest.h>

#include "failure.h"
#include "process_setup.h"

namespace {

using Args = std::vector<std::string>;

const Args kPaths = {"--model", "m.bin",   "--vad-model",
		     "v.bin",	"--input", "in.wav"};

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
		std::string joined;
		for (const auto &a : args)
			joined += "[" + a + "]";
		try {
			qw::parse_command_line(args);
			ADD_FAILURE() << "accepted " << joined;
		} catch (const qw::Failure &f) {
			EXPECT_STREQ(f.code, "arguments") << joined;
		}
	}
}

} // namespace
