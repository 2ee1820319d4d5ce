// Runs the quorvanex-whisper program as a child process: its command line,
// process conditions, error lines and whole recognition runs.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "skip_or_fail.hpp"
#include "testkit.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using ordered_json = nlohmann::ordered_json;

// Namespace-scope constants in one file are initialised in the order they are written, so
// kTestdata has to stay above the three paths built from it.
const std::string kHelper = ZT_HELPER_PATH;
const std::string kTestdata = ZT_SHARED_TESTDATA;
const std::string kVad = kTestdata + "/silero-vad-v6.2.0-ggml.bin";
const std::string kSpeech = kTestdata + "/speech-en-11s.wav";
const std::string kVocabOnly = kTestdata +
			       "/whisper-vocab-only-multilingual.bin";

// A macro and not a function, because a skip in GoogleTest only leaves the function it is written
// in; expanded here, it acts in the test body itself. The do/while makes it a single statement.
#define REQUIRE_FILE(path)                                          \
	do {                                                        \
		if (!fs::exists(path))                              \
			ZT_SKIP_OR_FAIL("test data file absent: " + \
					std::string(path));         \
	} while (0)

// Tests compare the whole output with this text, so an added line, a space or a different key
// order in the helper's output fails them.
std::string error_line(const std::string &code)
{
	return "{\"type\":\"error\",\"code\":\"" + code + "\"}\n";
}
// Carries its newline so that it can be put directly in front of an error line; check_protocol has
// to add one to the split line before comparing.
const std::string kProgress0 = "{\"type\":\"progress\",\"percent\":0}\n";

// ---- child processes -------------------------------------------------------

struct Child {
	// Stays a zombie until finish() waits for it, so each spawned child has to be passed to
	// finish() once.
	pid_t pid = -1;
	// The read ends of the child's two pipes, owned by the holder of the Child until finish()
	// closes them.
	int out = -1;
	int err = -1;
};

struct Result {
	std::string out;
	std::string err;
	// 127 also appears when the program could not be executed at all, since that is what the
	// forked child exits with in spawn().
	int status = -1; // exit status, or 128 + signal
};

// Starts the program and returns at once with its output still in the pipes. in_child runs in the
// new process after the redirections and before exec, so resource limits and priorities set there
// carry over to the program but leave the test process alone.
Child spawn(const Args &argv, const std::function<void()> &in_child = {})
{
	int out[2], err[2];
	// The flag closes all four original descriptors at exec. The copies that dup2 makes at 1 and 2
	// do not inherit it, so the program starts with just those two ends of the pipes.
	if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
		throw std::runtime_error("pipe");
	// Built before the fork so that the child need not allocate. The pointers lead into the
	// strings of argv, which the caller keeps alive, and the list has to end in a null pointer for
	// exec.
	std::vector<char *> cargv;
	for (const auto &a : argv)
		cargv.push_back(const_cast<char *>(a.c_str()));
	cargv.push_back(nullptr);
	const pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error("fork");
	if (pid == 0) {
		dup2(out[1], 1);
		dup2(err[1], 2);
		if (in_child)
			in_child();
		// Looks a name without a slash up in PATH, which is how "unshare" is found; kHelper and
		// the qemu path are used as they stand if they contain a slash.
		execvp(cargv[0], cargv.data());
		// _exit leaves out the exit handlers and the flushing of stdio buffers copied from the
		// test process, which would otherwise run or be printed twice.
		_exit(127);
	}
	// The parent must give up its write ends: while it held them, the pipes would never report end
	// of file and finish() would wait forever.
	close(out[1]);
	close(err[1]);
	return Child{pid, out[0], err[0]};
}

// Reads one byte per call so that nothing beyond the newline is taken; the rest stays in the pipe
// for finish(). If the stream ends first, the text so far is returned without a newline.
std::string read_line(int fd)
{
	std::string line;
	char c;
	while (read(fd, &c, 1) == 1) {
		line += c;
		if (c == '\n')
			break;
	}
	return line;
}

// Collects both streams to their end, then reaps the child. Text taken earlier with read_line() is
// handed in as already_read, so that Result::out is still the complete output.
Result finish(Child &c, std::string already_read = {})
{
	Result r;
	r.out = std::move(already_read);
	// Both pipes are watched together. Reading one to its end first could lock up: a child that
	// fills the other pipe blocks in write and never closes the first.
	pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
	int open_fds = 2;
	char buf[65536];
	while (open_fds > 0) {
		if (poll(fds, 2, -1) < 0) {
			// A signal handled during the wait is no failure; the poll is simply repeated.
			if (errno == EINTR)
				continue;
			break;
		}
		for (int i = 0; i < 2; ++i) {
			// Any event counts, not just POLLIN, because a closed write end may be reported as
			// POLLHUP alone. A descriptor already set to -1 is ignored by poll.
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			const ssize_t n = read(fds[i].fd, buf, sizeof buf);
			if (n > 0) {
				(i == 0 ? r.out : r.err)
					.append(buf,
						static_cast<std::size_t>(n));
			}
			else {
				// Zero bytes means that every write end is closed. Setting the entry to -1 takes
				// it out of later polls, and the loop ends once both streams are done.
				close(fds[i].fd);
				fds[i].fd = -1;
				--open_fds;
			}
		}
	}
	int st = 0;
	waitpid(c.pid, &st, 0);
	// A child ended by SIGTERM (15) gives 143 and one ended by SIGILL (4) gives 132, as a shell
	// would report it.
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	return r;
}

Result run(const Args &argv, const std::function<void()> &in_child = {})
{
	Child c = spawn(argv, in_child);
	return finish(c);
}

// Takes the list by value, so putting the program name in front leaves the caller's arguments
// unchanged and a test can run the same list twice.
Result helper(Args args)
{
	args.insert(args.begin(), kHelper);
	return run(args);
}

// A path with a slash must exist; a bare name is left to the PATH search, where a missing tool
// exits with 127 and so counts as not working.
bool tool_works(const Args &argv)
{
	if (!fs::exists(argv[0]) && argv[0].find('/') != std::string::npos)
		return false;
	return run(argv).status == 0;
}

// ---- output checks ---------------------------------------------------------

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	// getline drops the newline and a final newline adds no empty entry: "a\nb\n" gives two lines.
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

// The order is that of the text, because ordered_json keeps keys as they were read; the plain json
// type would sort them and hide a changed order.
std::vector<std::string> keys_of(const ordered_json &j)
{
	std::vector<std::string> keys;
	for (auto it = j.begin(); it != j.end(); ++it)
		keys.push_back(it.key());
	return keys;
}

struct Summary {
	int segments = 0;
	int tokens = 0;
	// A subset of tokens: a token with times is counted in both.
	int tokens_with_times = 0;
	// One entry for each segment, in output order.
	std::vector<std::string> texts;
};

// Checks every rule of the protocol of a successful run and counts what it
// saw. Every line must pass a strict JSON parser (which also refuses text
// that is not UTF-8).
Summary check_protocol(const std::string &out, std::int64_t audio_ms)
{
	Summary s;
	// EXPECT is used throughout because the fatal ASSERT forms need a function that returns void.
	EXPECT_TRUE(!out.empty() && out.back() == '\n');
	const auto lines = lines_of(out);
	// The shortest valid run is progress 0, progress 100 and done. Returning on fewer lines also
	// keeps the index size() - 2 below from wrapping round.
	EXPECT_GE(lines.size(), 3u);
	if (lines.size() < 3)
		return s;
	EXPECT_EQ(lines.front() + "\n", kProgress0);
	EXPECT_EQ(lines[lines.size() - 2],
		  "{\"type\":\"progress\",\"percent\":100}");

	using Keys = std::vector<std::string>;
	int last_percent = 0;
	// Values of the latest segment line, against which the token lines that follow it are checked.
	std::int64_t seg_start = 0, seg_end = 0, seg_bytes = 0,
		     last_byte_end = 0;
	bool in_segment = false;
	for (std::size_t i = 0; i < lines.size(); ++i) {
		ordered_json j;
		try {
			j = ordered_json::parse(lines[i]);
		} catch (const std::exception &e) {
			ADD_FAILURE() << "line " << i
				      << " is not JSON: " << e.what() << "\n"
				      << lines[i];
			// A malformed line is recorded as a failure and passed over, so the remaining lines
			// are still checked.
			continue;
		}
		if (!j.is_object()) {
			ADD_FAILURE() << "not an object: " << lines[i];
			continue;
		}
		// A missing type becomes the empty string and ends in the "unexpected line" branch.
		const std::string type = j.value("type", "");
		const bool last = i + 1 == lines.size();
		if (type == "progress") {
			EXPECT_EQ(keys_of(j), (Keys{"type", "percent"}));
			const int p = j["percent"].get<int>();
			const bool final_line = i + 2 == lines.size();
			// Works in both directions: 100 may appear only on the last line but one, and that
			// line, if it is a progress line, must say 100.
			EXPECT_EQ(p == 100, final_line) << lines[i];
			EXPECT_GE(p, last_percent) << "progress went back";
			EXPECT_LE(p, 100);
			// in_segment is never cleared, so after the first segment the closing 100 is the only
			// progress line allowed.
			EXPECT_TRUE(!in_segment || final_line)
				<< "progress among the results";
			last_percent = p;
		}
		else if (type == "segment") {
			EXPECT_EQ(keys_of(j),
				  (Keys{"type", "startMs", "endMs", "text"}));
			seg_start = j["startMs"].get<std::int64_t>();
			seg_end = j["endMs"].get<std::int64_t>();
			EXPECT_LE(0, seg_start);
			EXPECT_LE(seg_start, seg_end);
			EXPECT_LE(seg_end, audio_ms);
			const std::string text = j["text"].get<std::string>();
			seg_bytes = static_cast<std::int64_t>(text.size());
			// Byte offsets count from the start of each segment's own text, so the running end
			// starts again at zero.
			last_byte_end = 0;
			in_segment = true;
			++s.segments;
			s.texts.push_back(text);
		}
		else if (type == "token") {
			EXPECT_TRUE(in_segment) << "token before any segment";
			const Keys keys = keys_of(j);
			const Keys base{"type", "byteStart", "byteEnd",
					"probabilityPpm"};
			const Keys timed{"type",    "byteStart",
					 "byteEnd", "probabilityPpm",
					 "startMs", "endMs"};
			// Times are optional, but startMs and endMs come together or not at all.
			EXPECT_TRUE(keys == base || keys == timed) << lines[i];
			const auto b0 = j["byteStart"].get<std::int64_t>();
			const auto b1 = j["byteEnd"].get<std::int64_t>();
			// Tokens may leave gaps but not overlap or be empty. In a text of 5 bytes, 0-2 then
			// 3-5 passes, while 0-2 then 1-5 fails because 2 is greater than 1.
			EXPECT_LE(last_byte_end, b0);
			EXPECT_LT(b0, b1);
			EXPECT_LE(b1, seg_bytes);
			last_byte_end = b1;
			const auto ppm =
				j["probabilityPpm"].get<std::int64_t>();
			EXPECT_TRUE(ppm >= 0 && ppm <= 1000000) << lines[i];
			if (keys == timed) {
				const auto t0 =
					j["startMs"].get<std::int64_t>();
				const auto t1 = j["endMs"].get<std::int64_t>();
				// A timed token must last longer than zero and lie within its segment, although
				// the segment itself may start and end at the same millisecond.
				EXPECT_TRUE(seg_start <= t0 && t0 < t1 &&
					    t1 <= seg_end)
					<< lines[i];
				++s.tokens_with_times;
			}
			++s.tokens;
		}
		else if (type == "done") {
			EXPECT_TRUE(last) << "done before the end";
			const Keys keys = keys_of(j);
			EXPECT_TRUE(keys == Keys{"type"} ||
				    keys == (Keys{"type", "language"}))
				<< lines[i];
		}
		else {
			ADD_FAILURE() << "unexpected line " << lines[i];
		}
	}
	return s;
}

// ---- fixtures --------------------------------------------------------------

class Helper : public ::testing::Test {
      protected:
	// Runs once for all tests of the suite, which share these files; tests that need other content
	// write it under names of their own.
	static void SetUpTestSuite()
	{
		// The process number keeps test programs that run at the same time out of each other's
		// directory.
		dir_ = (fs::temp_directory_path() /
			("zt-helper-" + std::to_string(getpid())))
			       .string();
		fs::create_directories(dir_);
		// The offsets returned describe this very file; ModelErrors uses them to cut it at chosen
		// places.
		model_layout_ = qwtest::write_tiny_model(path("tiny.bin"));
		qwtest::TinyModel ill;
		ill.ill_formed_words = true;
		qwtest::write_tiny_model(path("tiny-ill-formed.bin"), ill);
		// A short tone burst: enough samples for the model to be opened.
		std::vector<std::int16_t> pcm(16000);
		for (std::size_t i = 0; i < pcm.size(); ++i)
			pcm[i] = static_cast<std::int16_t>((i % 40) * 400 -
							   8000);
		qwtest::write_file(path("tone.wav"), qwtest::wav(pcm));
		qwtest::write_file(path("empty.wav"), qwtest::wav({}));
	}
	static void TearDownTestSuite()
	{
		fs::remove_all(dir_);
	}

	static std::string path(const std::string &name)
	{
		return dir_ + "/" + name;
	}

	// Gives the three required options. Tests append further options, so a repeated one such as a
	// second --model comes after the valid one.
	static Args full_args(const std::string &model,
			      const std::string &vad = kVad,
			      const std::string &input = kSpeech)
	{
		return {"--model", model, "--vad-model", vad, "--input", input};
	}

	// Length of the speech file, assuming a 44-byte header, 2 bytes a sample and 16 samples a
	// millisecond. A file of 352044 bytes gives 352000 / 2 / 16 = 11000 ms. It is the upper limit
	// for segment times.
	static std::int64_t speech_ms()
	{
		return static_cast<std::int64_t>((fs::file_size(kSpeech) - 44) /
						 2 / 16);
	}

	static std::string dir_;
	static qwtest::ModelLayout model_layout_;
};

std::string Helper::dir_;
qwtest::ModelLayout Helper::model_layout_;

// ---- command line ----------------------------------------------------------

TEST_F(Helper, CommandLineForms)
{
	// The missing input stops an accepted command line at audio_unreadable, which tells acceptance
	// from refusal without running a model; that is why this test needs no test data files.
	const std::string missing_input = path("no-such.wav");
	const Args ok = full_args(path("tiny.bin"), kVad, missing_input);
	auto plus = [&](Args extra) {
		Args a = ok;
		a.insert(a.end(), extra.begin(), extra.end());
		return a;
	};
	struct Case {
		const char *name;
		Args args;
		std::string out;
		int status;
	};
	const Case cases[] = {
		{"conditions",
		 {"--conditions"},
		 "{\"ac\":null,\"idleMs\":null}\n",
		 0},
		{"version",
		 {"--version"},
		 "quorvanex-whisper 1 whisper.cpp 1.9.3\n",
		 0},
		{"no_arguments", {}, error_line("arguments"), 1},
		{"unknown_single", {"--help"}, error_line("arguments"), 1},
		{"version_with_more",
		 {"--version", "--conditions"},
		 error_line("arguments"),
		 1},
		{"version_among_options", plus({"--version", "x"}),
		 error_line("arguments"), 1},
		{"missing_value", plus({"--threads"}), error_line("arguments"),
		 1},
		{"unknown_option", plus({"--beam", "5"}),
		 error_line("arguments"), 1},
		{"threads_3", plus({"--threads", "3"}), error_line("arguments"),
		 1},
		{"threads_02", plus({"--threads", "02"}),
		 error_line("arguments"), 1},
		{"threads_blank_2", plus({"--threads", " 2"}),
		 error_line("arguments"), 1},
		{"empty_model", plus({"--model", ""}), error_line("arguments"),
		 1},
		{"empty_vad_model", plus({"--vad-model", ""}),
		 error_line("arguments"), 1},
		{"empty_input", plus({"--input", ""}), error_line("arguments"),
		 1},
		{"input_missing_from_line",
		 {"--model", "m", "--vad-model", "v"},
		 error_line("arguments"),
		 1},
		// Accepted command lines reach the WAV file, which does not exist.
		{"accepted_defaults", ok, error_line("audio_unreadable"), 1},
		{"accepted_all_options",
		 plus({"--threads", "1", "--language", "auto"}),
		 error_line("audio_unreadable"), 1},
		{"accepted_full_language_name", plus({"--language", "polish"}),
		 error_line("audio_unreadable"), 1},
	};
	for (const Case &c : cases) {
		const Result r = helper(c.args);
		EXPECT_EQ(r.out, c.out) << c.name;
		EXPECT_EQ(r.status, c.status) << c.name;
		// Errors are reported on standard output alone, so standard error must stay empty in
		// refused runs too.
		EXPECT_EQ(r.err, "") << c.name;
	}
}

// With every file in place, the language is the only thing left to refuse. The exact match also
// shows that the refusal comes before the first progress line.
TEST_F(Helper, UnknownLanguageIsRefusedEvenWithValidFiles)
{
	REQUIRE_FILE(kVad);
	REQUIRE_FILE(kSpeech);
	Args args = full_args(path("tiny.bin"));
	args.insert(args.end(), {"--language", "klingon"});
	const Result r = helper(args);
	EXPECT_EQ(r.out, error_line("arguments"));
	EXPECT_EQ(r.status, 1);
}

// ---- WAV input through the program ----------------------------------------

TEST_F(Helper, InputWithoutSamplesNeedsNoModel)
{
	// Neither model file exists, so success shows that an input without samples ends the run
	// before a model is opened.
	const Result r =
		helper(full_args(path("absent-model.bin"),
				 path("absent-vad.bin"), path("empty.wav")));
	EXPECT_EQ(r.out, "{\"type\":\"done\"}\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
}

TEST_F(Helper, BadWavEndsInItsErrorLineAlone)
{
	qwtest::write_file(path("bad.wav"), "RIFF");
	qwtest::Format stereo;
	stereo.channels = 2;
	qwtest::write_file(
		path("stereo.wav"),
		qwtest::riff(qwtest::chunk("fmt ", qwtest::fmt_body(stereo)) +
			     qwtest::chunk("data", "abcd")));
	const std::pair<std::string, std::string> cases[] = {
		{"bad.wav", "invalid_audio"},
		{"stereo.wav", "audio_format"},
		{"nothing-here.wav", "audio_unreadable"}};
	for (const auto &[file, code] : cases) {
		// The absent models would cause an error of their own; getting the audio error, with no
		// progress line before it, shows that the WAV file is judged first.
		const Result r =
			helper(full_args(path("absent-model.bin"),
					 path("absent-vad.bin"), path(file)));
		EXPECT_EQ(r.out, error_line(code)) << file;
		EXPECT_EQ(r.status, 1) << file;
	}
}

TEST_F(Helper, SampleArrayBeyondMemoryIsOutOfMemory)
{
	// 200 MB of (sparse) samples need 400 MB of floats; the child may have 128 MB.
	const std::uint32_t data = 200u * 1000u * 1000u;
	// The size given to riff covers what follows it in the file: 4 bytes for the form type, 24 for
	// the fmt chunk with its header, 8 for the data chunk's header, then the samples.
	const std::string head =
		qwtest::riff(qwtest::chunk("fmt ", qwtest::fmt_body()) +
				     qwtest::chunk_header("data", data),
			     4 + 24 + 8 + data);
	const std::string wav = path("large.wav");
	qwtest::write_file(wav, head);
	// Extending with truncate leaves a hole that reads as zeros, so the file has the length its
	// header claims while taking hardly any disk space.
	ASSERT_EQ(truncate(wav.c_str(), static_cast<off_t>(head.size() + data)),
		  0);
	Child c = spawn({kHelper, "--model", "m", "--vad-model", "v", "--input",
			 wav},
			[] {
				// 128 << 20 is 134217728 bytes of address space. Set in the child before exec, it
				// binds the helper and not the test process.
				const rlimit limit{128u << 20, 128u << 20};
				setrlimit(RLIMIT_AS, &limit);
			});
	const Result r = finish(c);
	fs::remove(wav);
	EXPECT_EQ(r.out, error_line("out_of_memory"));
	EXPECT_EQ(r.status, 1);
}

// ---- models ----------------------------------------------------------------

TEST_F(Helper, ModelErrors)
{
	REQUIRE_FILE(kVad);
	const std::string model = qwtest::read_file(path("tiny.bin"));
	// Writes the first size bytes of the valid model to a new file and returns its path, so it can
	// be called directly in the table below.
	auto cut = [&](const std::string &name, std::size_t size) {
		qwtest::write_file(path(name), model.substr(0, size));
		return path(name);
	};
	std::string garbage(4096, '\0');
	// A fixed pattern, the same in every run, with byte values from 0 to 250; it begins 7, 138,
	// 18.
	for (std::size_t i = 0; i < garbage.size(); ++i)
		garbage[i] = static_cast<char>((i * 131 + 7) % 251);
	qwtest::write_file(path("garbage.bin"), garbage);

	const auto &lay = model_layout_;
	struct Case {
		const char *name;
		std::string model;
		std::string vad;
		const char *code;
	};
	// The cuts move through the file from its start to its last two bytes. Cutting at last_tensor
	// is the subtle one: the file then ends where a tensor would begin, so no read stops halfway
	// and only the missing tensor gives it away.
	const Case cases[] = {
		{"missing_model", path("absent-model.bin"), kVad,
		 "model_unreadable"},
		{"garbage_model", path("garbage.bin"), kVad,
		 "model_load_failed"},
		{"missing_vad_model", path("tiny.bin"), path("absent-vad.bin"),
		 "transcription_failed"},
		// Files cut short: whisper.cpp itself would take several of these.
		{"cut_after_magic", cut("cut-magic.bin", 4), kVad,
		 "model_load_failed"},
		{"cut_inside_mel_filters", cut("cut-mel.bin", 1000), kVad,
		 "model_load_failed"},
		{"cut_inside_tensor_header",
		 cut("cut-theader.bin", lay.first_tensor + 4), kVad,
		 "model_load_failed"},
		{"cut_inside_tensor_data",
		 cut("cut-tdata.bin", lay.first_tensor + 5000), kVad,
		 "model_load_failed"},
		{"missing_last_tensor", cut("cut-last.bin", lay.last_tensor),
		 kVad, "model_load_failed"},
		{"missing_last_two_bytes", cut("cut-end.bin", lay.size - 2),
		 kVad, "model_load_failed"},
	};
	for (const Case &c : cases) {
		const Result r =
			helper(full_args(c.model, c.vad, path("tone.wav")));
		// The progress line comes first because the audio has been accepted by then. The input
		// must hold samples, since an empty one would finish without opening the model.
		EXPECT_EQ(r.out, kProgress0 + error_line(c.code)) << c.name;
		EXPECT_EQ(r.status, 1) << c.name;
		EXPECT_EQ(r.err, "") << c.name;
	}
}

// ---- whole runs ------------------------------------------------------------

TEST_F(Helper, FullRunYieldsSegmentsTokensAndDone)
{
	REQUIRE_FILE(kVad);
	REQUIRE_FILE(kSpeech);
	Args args = full_args(path("tiny.bin"));
	args.insert(args.end(), {"--language", "en"});
	const Result first = helper(args);
	ASSERT_EQ(first.status, 0) << first.out;
	EXPECT_EQ(first.err, "");
	const Summary s = check_protocol(first.out, speech_ms());
	EXPECT_GE(s.segments, 1);
	EXPECT_GE(s.tokens, 1);
	EXPECT_TRUE(first.out.ends_with(
		"{\"type\":\"done\",\"language\":\"en\"}\n"))
		<< first.out;

	// The same arguments must give the same bytes, so nothing in the output may depend on timing
	// or on how the threads were scheduled.
	const Result second = helper(args);
	EXPECT_EQ(second.status, 0);
	EXPECT_EQ(second.out, first.out) << "two runs differ";
}

TEST_F(Helper, OneThreadAndDetectedLanguage)
{
	REQUIRE_FILE(kVad);
	REQUIRE_FILE(kSpeech);
	Args args = full_args(path("tiny.bin"));
	args.insert(args.end(), {"--threads", "1", "--language", "auto"});
	const Result r = helper(args);
	ASSERT_EQ(r.status, 0) << r.out;
	const Summary s = check_protocol(r.out, speech_ms());
	EXPECT_GE(s.segments, 1);
	const auto done = ordered_json::parse(lines_of(r.out).back());
	// The tiny model's guess is not fixed by the test; only the presence of a detected language is
	// required.
	EXPECT_TRUE(done.contains("language")) << r.out;
}

TEST_F(Helper, TextThatIsNotUtf8StaysValidJson)
{
	REQUIRE_FILE(kVad);
	REQUIRE_FILE(kSpeech);
	const Result r = helper(full_args(path("tiny-ill-formed.bin")));
	ASSERT_EQ(r.status, 0) << r.out;
	const Summary s = check_protocol(r.out, speech_ms());
	ASSERT_GE(s.segments, 1);
	bool replaced = false;
	// EF BF BD is the UTF-8 form of U+FFFD, the replacement character. Finding it shows that
	// ill-formed bytes were replaced; check_protocol has already shown that the lines parse.
	for (const auto &t : s.texts)
		replaced = replaced ||
			   t.find("\xEF\xBF\xBD") != std::string::npos;
	EXPECT_TRUE(replaced) << r.out;
}

TEST_F(Helper, ModelWithoutTensorsRecognisesNothing)
{
	REQUIRE_FILE(kVad);
	REQUIRE_FILE(kSpeech);
	REQUIRE_FILE(kVocabOnly);
	// A run that finds no speech text is still a success: progress and done lines are required as
	// usual, just without segments.
	const Result r = helper(full_args(kVocabOnly));
	ASSERT_EQ(r.status, 0) << r.out;
	EXPECT_EQ(check_protocol(r.out, speech_ms()).segments, 0);
}

// ---- process conditions ----------------------------------------------------

TEST_F(Helper, ParentThatIsProcessOneIsRefused)
{
	// Creating a PID namespace may need rights that the test lacks, so a harmless command is tried
	// first.
	if (!tool_works({"unshare", "-pf", "true"}))
		ZT_SKIP_OR_FAIL("unshare -pf is not available here");
	const Args command_lines[] = {{"--version"},
				      {"--conditions"},
				      full_args(path("tiny.bin"), kVad,
						path("tone.wav"))};
	for (const Args &cl : command_lines) {
		// sh becomes process 1 of a new PID namespace and stays the parent.
		Args argv = {
			"unshare", "-pf", "sh", "-c", "\"$0\" \"$@\"; exit $?",
			kHelper};
		// sh takes the helper's path as $0 and these arguments as $@. The trailing exit keeps sh
		// from replacing itself with the helper, and passes the helper's status on.
		argv.insert(argv.end(), cl.begin(), cl.end());
		const Result r = run(argv);
		// Even --version is refused, so the parent is checked before the command line is handled.
		EXPECT_EQ(r.out, error_line("parent_gone")) << cl.front();
		EXPECT_EQ(r.status, 1) << cl.front();
	}
}

int nice_of(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
	std::string stat((std::istreambuf_iterator<char>(in)), {});
	// Fields after the command name, which ends at the last ')': state is
	// field 3, nice is field 19.
	std::istringstream rest(stat.substr(stat.rfind(')') + 2));
	std::string field;
	// Reads 17 fields, from number 3 to number 19; the last one read stays in field.
	for (int i = 3; i <= 19; ++i)
		rest >> field;
	return std::stoi(field);
}

TEST_F(Helper, RunsAtLowPriorityAndIdleIoClass)
{
	errno = 0;
	const int own_nice = getpriority(PRIO_PROCESS, 0);
	const int starts[] = {own_nice, 15};
	for (const int start : starts) {
		// Lowering the nice value normally needs privileges, so a start below the test's own value
		// is left out.
		if (start < own_nice)
			continue;
		// The helper blocks opening the model while it is a FIFO: it has
		// written its first progress line and is under its own priorities.
		const std::string fifo = path("model.fifo");
		// mkfifo fails on an existing name, and the loop uses the same one in each round.
		fs::remove(fifo);
		ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
		Child c =
			spawn({kHelper, "--model", fifo, "--vad-model", kVad,
			       "--input", path("tone.wav")},
			      [start] { setpriority(PRIO_PROCESS, 0, start); });
		const std::string first = read_line(c.out);
		EXPECT_EQ(first, kProgress0);
		// The helper raises its nice value to at least 10 but never lowers it: a start at 0 gives
		// 10, a start at 15 stays at 15.
		EXPECT_EQ(nice_of(c.pid), std::max(start, 10))
			<< "started at " << start;
		// Called by number because glibc offers no wrapper for it.
		const long ioprio = syscall(SYS_ioprio_get,
					    1 /* IOPRIO_WHO_PROCESS */, c.pid);
		// The class sits above bit 13 and the level below it, so class 3 with level 0 is 24576.
		EXPECT_EQ(ioprio, 3 << 13) << "idle class, level 0";

		// Opening for writing waits until the helper has the FIFO open for reading. Closing it
		// with nothing written gives the helper end of file, which releases it.
		const int w = open(fifo.c_str(),
				   O_WRONLY); // an empty model: load fails
		close(w);
		const Result r = finish(c, first);
		EXPECT_EQ(r.out, kProgress0 + error_line("model_load_failed"));
		EXPECT_EQ(r.status, 1);
	}
}

TEST_F(Helper, EndsWhenItsParentDies)
{
	// Orphans are handed to this process, so the helper can be reaped here.
	ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
	const std::string fifo = path("orphan.fifo");
	fs::remove(fifo);
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	// The helper is a grandchild, so its process number is known only to the middle process, which
	// sends it up through this pipe.
	int pid_pipe[2];
	ASSERT_EQ(pipe(pid_pipe), 0);
	const pid_t middle = fork();
	ASSERT_GE(middle, 0);
	if (middle == 0) {
		close(pid_pipe[0]);
		// Keeps the helper's progress line out of the test program's own output.
		int devnull = open("/dev/null", O_WRONLY);
		const pid_t h = fork();
		if (h == 0) {
			dup2(devnull, 1);
			execl(kHelper.c_str(), kHelper.c_str(), "--model",
			      fifo.c_str(), "--vad-model", "v", "--input",
			      path("tone.wav").c_str(),
			      static_cast<char *>(nullptr));
			_exit(127);
		}
		// Give the helper time to arm its parent-death signal (it then
		// blocks on the FIFO), then die as its parent.
		if (write(pid_pipe[1], &h, sizeof h) != sizeof h)
			_exit(2);
		usleep(300 * 1000);
		_exit(0);
	}
	close(pid_pipe[1]);
	pid_t helper_pid = -1;
	ASSERT_EQ(read(pid_pipe[0], &helper_pid, sizeof helper_pid),
		  static_cast<ssize_t>(sizeof helper_pid));
	close(pid_pipe[0]);
	int st = 0;
	// The middle process has to be gone first: its death is what triggers the signal, and what
	// makes this process the helper's new parent. st is then overwritten with the helper's own
	// status.
	ASSERT_EQ(waitpid(middle, &st, 0), middle);
	ASSERT_EQ(waitpid(helper_pid, &st, 0), helper_pid);
	// Switched back so that orphans of later tests are not handed to this process.
	prctl(PR_SET_CHILD_SUBREAPER, 0);
	ASSERT_TRUE(WIFSIGNALED(st));
	// Nobody opens the FIFO for writing, so the helper could not have gone on by itself; the
	// signal sent on its parent's death is what ended it.
	EXPECT_EQ(WTERMSIG(st), SIGTERM);
}

TEST_F(Helper, ProcessorWithoutAvx2GetsAnErrorLine)
{
	const std::string qemu = "/usr/bin/qemu-x86_64";
	if (!fs::exists(qemu))
		ZT_SKIP_OR_FAIL(
			"qemu-x86_64 (Debian qemu-user) is not installed");
	REQUIRE_FILE(kVad);
	REQUIRE_FILE(kSpeech);
	struct Case {
		const char *name;
		Args args;
		std::string out;
		int status;
	};
	const Case cases[] = {
		{"full_run", full_args(path("tiny.bin")),
		 error_line("unsupported_cpu"), 1},
		// The argument steps come before the processor test.
		{"bad_arguments", {"--model", "x"}, error_line("arguments"), 1},
		{"version",
		 {"--version"},
		 "quorvanex-whisper 1 whisper.cpp 1.9.3\n",
		 0},
	};
	for (const Case &c : cases) {
		// The Nehalem processor model has no AVX2, whatever the machine running the test offers.
		Args argv = {qemu, "-cpu", "Nehalem", kHelper};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		const Result r = run(argv);
		EXPECT_EQ(r.out, c.out) << c.name;
		// The helper has to notice the processor and exit by itself; running into an AVX2
		// instruction would kill it with SIGILL, 128 + 4.
		EXPECT_EQ(r.status, c.status)
			<< c.name << " (132 would be an illegal instruction)";
	}
}

} // namespace
