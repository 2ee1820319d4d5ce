/*
 * Test access to the routing's aufile output counter (see
 * linux_audio_counter.c).
 */
#ifndef ZT_TEST_LINUX_AUDIO_COUNTER_H
#define ZT_TEST_LINUX_AUDIO_COUNTER_H

#ifdef __cplusplus
extern "C" {
#endif

/* As if `runtime` configurations had used the output name `base`. */
void zt_test_file_output_counter_set(const char *base, unsigned runtime);

#ifdef __cplusplus
}
#endif

#endif /* ZT_TEST_LINUX_AUDIO_COUNTER_H */
