# Hold music: the melody source registered with the audio library, its
# tests on the virtual clock and in a real audio object, and the render
# benchmark. The product layer links the source.

add_library(zt_hold_music STATIC
  ${ZT_PRODUCT_DIR}/sip_core_hold_music.cpp)
target_include_directories(zt_hold_music PUBLIC ${ZT_PRODUCT_DIR})
target_link_libraries(zt_hold_music PUBLIC zt_baresip m)
target_compile_options(zt_hold_music PRIVATE ${ZT_WARNINGS} -Werror)
target_link_libraries(zt_product PUBLIC zt_hold_music)

add_executable(zt_hold_music_tests
  ${ZT_ROOT}/tests/unit/hold/hold_music_source_test.cpp
  ${ZT_ROOT}/tests/unit/baresip/audio_fixture.cpp
  # the product's audio-source hook, answered by the test
  ${ZT_ROOT}/tests/unit/baresip/audio_source_hook.cpp
  ${ZT_ROOT}/tests/unit/baresip/audio_signal.cpp
  ${ZT_PRODUCT_DIR}/sip_core_hold_music.cpp)
target_include_directories(zt_hold_music_tests PRIVATE ${ZT_PRODUCT_DIR}
  ${ZT_ROOT}/tests/unit/baresip)
# Undefined behaviour (a NaN cast to a sample among it) fails the test.
target_compile_options(zt_hold_music_tests PRIVATE ${ZT_WARNINGS}
  -fsanitize=address,undefined,float-cast-overflow
  -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer)
target_link_options(zt_hold_music_tests PRIVATE
  -fsanitize=address,undefined,float-cast-overflow
  -fno-sanitize-recover=undefined,float-cast-overflow)
target_link_libraries(zt_hold_music_tests PRIVATE zt_baresip_internal
  zt_test_support GTest::gtest_main)
zt_link_map(zt_hold_music_tests)
gtest_discover_tests(zt_hold_music_tests DISCOVERY_TIMEOUT 30
  TEST_PREFIX "hold."
  PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")

add_executable(zt_hold_music_bench
  ${ZT_ROOT}/tests/bench/hold/hold_music_render_bench.cpp)
target_link_libraries(zt_hold_music_bench PRIVATE zt_hold_music
  benchmark::benchmark)
target_compile_options(zt_hold_music_bench PRIVATE ${ZT_WARNINGS})
add_test(NAME zt_hold_music_bench_once
  COMMAND zt_hold_music_bench --benchmark_min_time=0.001)

# Held calls on the library with the real source: the melody reaches the
# learned LAN address only (loopback addresses 127.0.0.2 and 127.0.0.3).
add_executable(zt_hold_lan_tests ${ZT_PRODUCT_SOURCES}
  ${ZT_PRODUCT_TEST_DIR}/feature_recorder.cpp
  ${ZT_PRODUCT_TEST_DIR}/product_fixture.cpp
  ${ZT_PRODUCT_TEST_DIR}/hold_lan_test.cpp)
target_compile_definitions(zt_hold_lan_tests PRIVATE
  ZT_REAL_HOLD_MUSIC_SOURCE)
target_include_directories(zt_hold_lan_tests PRIVATE ${ZT_PRODUCT_DIR}
  ${ZT_PRODUCT_TEST_DIR})
target_compile_options(zt_hold_lan_tests PRIVATE ${ZT_WARNINGS}
  -fsanitize=address,undefined -fno-omit-frame-pointer)
target_link_options(zt_hold_lan_tests PRIVATE -fsanitize=address,undefined
  ${ZT_PRODUCT_WRAP})
target_link_libraries(zt_hold_lan_tests PRIVATE zt_hold_music
  zt_baresip_backend zt_baresip zt_product_trace zt_test_support
  Threads::Threads GTest::gtest_main)
zt_link_map(zt_hold_lan_tests)
gtest_discover_tests(zt_hold_lan_tests DISCOVERY_TIMEOUT 30
  TEST_PREFIX "hold_lan." PROPERTIES TIMEOUT 60
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
