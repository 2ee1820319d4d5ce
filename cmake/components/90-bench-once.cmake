# Every benchmark runs once under ctest, with the shortest measuring time,
# so that one which no longer runs (a failed setup, a refused input, a
# crash) is noticed.  Nothing is asserted about speed: the numbers come
# from running the benchmarks by hand.
foreach(bench zt_sip_decode_bench zt_sip_decode_bench_libre
              zt_sip_txallow_bench zt_baresip_bench)
  add_test(NAME ${bench}_once
    COMMAND ${bench} --benchmark_min_time=0.001)
  # A benchmark that stops with SkipWithError still exits with 0.
  set_tests_properties(${bench}_once PROPERTIES
    FAIL_REGULAR_EXPRESSION "ERROR OCCURRED"
    ENVIRONMENT "ZT_PACING_SECONDS=1"
    TIMEOUT 300)
endforeach()

# The transcription helper against one bare whisper_full call: one run.
add_test(NAME transcriber_bench_once
  COMMAND bash ${ZT_ROOT}/scripts/bench-transcriber.sh 1)
set_tests_properties(transcriber_bench_once PROPERTIES
  ENVIRONMENT "BUILD_DIR=${CMAKE_BINARY_DIR};VAD_MODEL=${ZT_SHARED_TESTDATA}/silero-vad-v6.2.0-ggml.bin;INPUT=${ZT_SHARED_TESTDATA}/speech-en-11s.wav"
  RESOURCE_LOCK zt_whisper_cpu
  TIMEOUT 600)
