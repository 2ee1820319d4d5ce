/*
 * The desktop audio routing compiled in whole, with one addition for the
 * tests: a setter that puts the per-name configuration counter where some
 * four thousand million aufile configurations of one process would leave
 * it.  Everything else is the routing exactly as the library builds it.
 */
#include "linux_audio.c" /* NOLINT(bugprone-suspicious-include): the routing's own statics are the point */

#include "linux_audio_counter.h"

void zt_test_file_output_counter_set(const char *base, unsigned runtime)
{
	str_ncpy(file_output_base, base, sizeof(file_output_base));
	file_output_runtime = runtime;
}
