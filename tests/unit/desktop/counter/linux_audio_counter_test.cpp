// The aufile output counter at the end of its range: the last number is
// still used, after it the configuration is refused with EOVERFLOW instead
// of wrapping round to numbers (and files) that were already given out,
// and the refusal stores nothing.
#include "routing_fixture.hpp"

#include <cerrno>
#include <climits>
#include <optional>
#include <string>

#include "linux_audio_counter.h"

namespace {

using zt::test::kText;
using zt::test::Routing;

struct CounterRow {
	const char *name;
	unsigned counter; // configurations that already used "rx.wav"
	std::optional<std::string> output;
	int err;
	const char *play_dev;
	int again; // the same configuration once more
};

TEST_F(Routing, OutputCounterStopsAtItsLimit)
{
	const CounterRow rows[] = {
		{"last number",
		 UINT_MAX - 1,
		 {},
		 0,
		 "rx.wav.runtime-4294967295.wav",
		 EOVERFLOW},
		{"exhausted", UINT_MAX, {}, EOVERFLOW, nullptr, EOVERFLOW},
		{"another name beside an exhausted one", UINT_MAX, "other.wav",
		 0, "other.wav", 0},
	};
	setenv(ZT_AUDIO_ENV_MODULE, "aufile", 1);
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		zt_test_file_output_counter_set("rx.wav", r.counter);
		env(ZT_AUDIO_ENV_OUTPUT, r.output);
		ASSERT_EQ(configure(kText), r.err);
		if (r.play_dev != nullptr) {
			EXPECT_STREQ(conf_config()->audio.play_dev, r.play_dev);
		}
		EXPECT_EQ(configure(kText), r.again);
	}
}

} // namespace
