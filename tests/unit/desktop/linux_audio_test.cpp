// Desktop audio routing: the configuration interposer's checks, names and
// module line, and the device selection's checks.  Runs in a temporary
// directory, because the default file names are relative.
#include "routing_fixture.hpp"

#include <cerrno>
#include <optional>
#include <string>

namespace {

using zt::test::kText;
using zt::test::Routing;

// Checks how the three audio environment variables and the configuration text together decide the
// module and devices that end up in baresip's configuration. The tests set the variables, pass a
// text to configure(), then compare its return value and, on success, the fields of
// conf_config()->audio. The routing remembers the last output name across calls within the
// process, so the order of configurations matters and most rows use a name of their own. The last
// test calls the device selection directly and covers only its refusals.
struct ConfRow {
	const char *name;
	std::optional<std::string> module, input, output;
	int err;
	const char *src_mod, *src_dev, *play_dev;
};

TEST_F(Routing, EnvironmentDecidesModuleAndDevices)
{
	// The names count the ".wav" added in the rows: 123 + 4 = 127 bytes, the longest accepted, and
	// 124 + 4 = 128, the first one refused.
	const std::string n127(123, 'a'), n128(124, 'a');
	const ConfRow rows[] = {
		{"unknown module", "alsa", {}, {}, EINVAL},
		{"unset: pulse defaults",
		 {},
		 {},
		 {},
		 0,
		 "pulse",
		 "default",
		 "default"},
		{"empty: pulse", "", "", "", 0, "pulse", "default", "default"},
		{"pulse devices", "pulse", "mic1", "spk1", 0, "pulse", "mic1",
		 "spk1"},
		{"pulse input 128 bytes",
		 "pulse",
		 n128 + ".wav",
		 {},
		 ENAMETOOLONG},
		{"pulse output 128 bytes",
		 "pulse",
		 {},
		 n128 + ".wav",
		 ENAMETOOLONG},
		{"pulse output 127 bytes",
		 "pulse",
		 {},
		 n127 + ".wav",
		 0,
		 "pulse",
		 "default",
		 nullptr},
		{"aufile defaults",
		 "aufile",
		 {},
		 "out1.wav",
		 0,
		 "aufile",
		 "tx.wav",
		 "out1.wav"},
		{"aufile missing input", "aufile", "missing.wav", "out2.wav",
		 EINVAL},
		{"aufile input is a symbolic link", "aufile", "link.wav",
		 "out2.wav", EINVAL},
		{"aufile input is a directory", "aufile", "adir", "out2.wav",
		 EINVAL},
		{"aufile output exists", "aufile", {}, "exists.wav", EEXIST},
		{"aufile output under a file",
		 "aufile",
		 {},
		 "file/x.wav",
		 EEXIST},
		{"aufile output 128 bytes",
		 "aufile",
		 {},
		 n128 + ".wav",
		 ENAMETOOLONG},
		{"aufile output 127 bytes",
		 "aufile",
		 {},
		 n127 + ".wav",
		 0,
		 "aufile",
		 "tx.wav",
		 nullptr},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// All three are set afresh for each row, so that nothing carries over from the row before.
		env(ZT_AUDIO_ENV_MODULE, r.module);
		env(ZT_AUDIO_ENV_INPUT, r.input);
		env(ZT_AUDIO_ENV_OUTPUT, r.output);
		ASSERT_EQ(configure(kText), r.err);
		// Rows that fail leave the expected names null, so there is nothing to compare.
		if (r.err)
			continue;
		const config_audio &a = conf_config()->audio;
		EXPECT_STREQ(a.src_mod, r.src_mod);
		// Source and player always share one module, so the row holds a single name for both.
		EXPECT_STREQ(a.play_mod, r.src_mod);
		EXPECT_STREQ(a.src_dev, r.src_dev);
		// A null play_dev means the output name is expected unchanged. Such a row must set output,
		// since the empty optional would be dereferenced below.
		if (r.play_dev)
			EXPECT_STREQ(a.play_dev, r.play_dev);
		else
			EXPECT_EQ(std::string(a.play_dev), *r.output);
	}
}

struct TextRow {
	const char *name;
	std::string text;
	int err;
};

TEST_F(Routing, ExactlyOneModuleLineIsRewritten)
{
	std::string big = "module pulse.so\n";
	// The module line takes 16 bytes; 65519 '#' and a newline fill the text to exactly 65536, the
	// largest size accepted.
	big += std::string(65536 - big.size() - 1, '#') + "\n";
	const TextRow rows[] = {
		{"one line", kText, 0},
		{"line first", "module pulse.so\nx 1\n", 0},
		{"missing", "module g711.so\n", EINVAL},
		{"doubled", "module pulse.so\nmodule pulse.so\n", EINVAL},
		{"not at a line start", "#module pulse.so\n", EINVAL},
		{"without newline", "module g711.so\nmodule pulse.so", EINVAL},
		{"longer name", "module pulse.so2\n", EINVAL},
		{"65536 bytes", big, 0},
		{"65537 bytes", big + "\n", EINVAL},
	};
	setenv(ZT_AUDIO_ENV_MODULE, "aufile", 1);
	unsigned n = 0;
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// A new name for each row keeps the suffix for repeated outputs out of this test.
		setenv(ZT_AUDIO_ENV_OUTPUT,
		       ("text" + std::to_string(n++) + ".wav").c_str(), 1);
		ASSERT_EQ(configure(r.text), r.err);
		// In kText another module line, g711.so, comes first and must stay as it is; in the other
		// accepted texts the rewritten line is the first.
		if (!r.err)
			EXPECT_EQ(first_module(),
				  r.text == kText ? "g711.so" : "aufile.so");
	}
	// Called directly, because a null pointer cannot be passed as a std::string.
	EXPECT_EQ(__wrap_conf_configure_buf(nullptr, 10), EINVAL);
	EXPECT_EQ(__wrap_conf_configure_buf(
			  reinterpret_cast<const uint8_t *>(kText.data()), 0),
		  EINVAL);
}

TEST_F(Routing, RepeatedOutputGetsRuntimeNames)
{
	setenv(ZT_AUDIO_ENV_MODULE, "aufile", 1);
	// The first use keeps the plain name, and numbering starts at 2 with the second.
	const char *want[] = {"rx.wav", "rx.wav.runtime-2.wav",
			      "rx.wav.runtime-3.wav"};
	for (const char *w : want) {
		ASSERT_EQ(configure(kText), 0);
		EXPECT_STREQ(conf_config()->audio.play_dev, w);
		// a failed configuration stores nothing
		ASSERT_EQ(configure("module g711.so\n"), EINVAL);
	}

	// another name starts again at 1, and so does the first one after
	setenv(ZT_AUDIO_ENV_OUTPUT, "other.wav", 1);
	ASSERT_EQ(configure(kText), 0);
	EXPECT_STREQ(conf_config()->audio.play_dev, "other.wav");
	unsetenv(ZT_AUDIO_ENV_OUTPUT);
	ASSERT_EQ(configure(kText), 0);
	// Only the latest name is remembered, so the two earlier runtime names do not count any more.
	EXPECT_STREQ(conf_config()->audio.play_dev, "rx.wav");

	// the runtime name itself must stay below 128 bytes
	const std::string n114 = std::string(110, 'b') + ".wav";
	setenv(ZT_AUDIO_ENV_OUTPUT, n114.c_str(), 1);
	ASSERT_EQ(configure(kText), 0);
	// The plain name has 110 + 4 = 114 bytes and fits. The second use appends ".runtime-2.wav", 14
	// more, which makes 128.
	EXPECT_EQ(configure(kText), ENAMETOOLONG);
}

TEST_F(Routing, DeviceSelectionChecks)
{
	// One byte string of 512 is tried in each position with a valid partner, so each argument's
	// own length check is reached.
	const std::string n512(512, 'd');
	EXPECT_EQ(zintaro_desktop_audio_devices(nullptr, ""), EINVAL);
	EXPECT_EQ(zintaro_desktop_audio_devices("", nullptr), EINVAL);
	EXPECT_EQ(zintaro_desktop_audio_devices(n512.c_str(), ""), EINVAL);
	EXPECT_EQ(zintaro_desktop_audio_devices("", n512.c_str()), EINVAL);
	setenv(ZT_AUDIO_ENV_MODULE, "aufile", 1);
	// Empty names pass the argument checks, so this refusal comes from the aufile module being
	// selected.
	EXPECT_EQ(zintaro_desktop_audio_devices("", ""), ENOTSUP);
	// a selection that succeeds is checked with a PulseAudio server
	// (pulse_test.cpp, last there): it stays for the whole process
}

} // namespace
