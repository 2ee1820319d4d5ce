# Desktop audio: the PulseAudio driver module "pulse" of the user-agent
# library layer, and the routing of audio modules and devices
# (native/desktop/linux_audio.c) with its link-time interposers.

find_package(PkgConfig REQUIRED)
pkg_check_modules(ZT_PULSE REQUIRED IMPORTED_TARGET libpulse)

file(GLOB ZT_PULSE_SOURCES CONFIGURE_DEPENDS
  ${ZT_ROOT}/linux-src/baresip/modules/pulse/*.c)
target_sources(zt_baresip PRIVATE ${ZT_PULSE_SOURCES})
# libpulse is opened by the driver when it loads (palib.c), not linked:
# only its headers are needed here.
target_include_directories(zt_baresip PUBLIC ${ZT_PULSE_INCLUDE_DIRS})
target_link_libraries(zt_baresip PUBLIC ${CMAKE_DL_LIBS})

# Internal header of the driver, for its tests.
add_library(zt_pulse_internal INTERFACE)
target_include_directories(zt_pulse_internal INTERFACE
  ${ZT_ROOT}/linux-src/baresip/modules/pulse)

add_library(zt_desktop_audio STATIC ${ZT_ROOT}/native/desktop/linux_audio.c)
target_include_directories(zt_desktop_audio PUBLIC ${ZT_ROOT}/native/desktop)
target_link_libraries(zt_desktop_audio PUBLIC zt_baresip)
target_compile_options(zt_desktop_audio PRIVATE ${ZT_WARNINGS})

# Every link of the routing: the configuration parser and PulseAudio's
# two stream-connect calls resolve to the interposers.
set(ZT_DESKTOP_AUDIO_WRAP
  "LINKER:--wrap=conf_configure_buf,--wrap=pa_stream_connect_playback,--wrap=pa_stream_connect_record")

file(GLOB ZT_DESKTOP_AUDIO_TESTS CONFIGURE_DEPENDS
  ${ZT_ROOT}/tests/unit/desktop/*.cpp)
if(ZT_DESKTOP_AUDIO_TESTS)
  # the audio tests' signal helpers are shared with the layer's tests
  add_executable(zt_desktop_audio_tests ${ZT_DESKTOP_AUDIO_TESTS}
    ${ZT_ROOT}/tests/unit/baresip/audio_fixture.cpp
    ${ZT_ROOT}/tests/unit/baresip/audio_signal.cpp)
  target_include_directories(zt_desktop_audio_tests PRIVATE
    ${ZT_ROOT}/tests/unit/baresip)
  target_link_libraries(zt_desktop_audio_tests PRIVATE
    zt_desktop_audio zt_baresip_internal zt_pulse_internal zt_test_support
    PkgConfig::ZT_PULSE GTest::gtest_main)
  target_link_options(zt_desktop_audio_tests PRIVATE ${ZT_DESKTOP_AUDIO_WRAP})
  zt_link_map(zt_desktop_audio_tests)
  # The PulseAudio tests start their own servers; one at a time.
  gtest_discover_tests(zt_desktop_audio_tests DISCOVERY_TIMEOUT 30
    PROPERTIES RUN_SERIAL TRUE)
endif()

# The routing compiled into its test with a setter for its aufile output
# counter, whose end of range no run of configurations could reach.
add_executable(zt_desktop_audio_counter_tests
  ${ZT_ROOT}/tests/unit/desktop/counter/linux_audio_counter.c
  ${ZT_ROOT}/tests/unit/desktop/counter/linux_audio_counter_test.cpp)
target_include_directories(zt_desktop_audio_counter_tests PRIVATE
  ${ZT_ROOT}/native/desktop ${ZT_ROOT}/tests/unit/desktop)
target_compile_options(zt_desktop_audio_counter_tests PRIVATE ${ZT_WARNINGS})
target_link_libraries(zt_desktop_audio_counter_tests PRIVATE
  zt_baresip_internal GTest::gtest_main)
target_link_options(zt_desktop_audio_counter_tests PRIVATE
  ${ZT_DESKTOP_AUDIO_WRAP})
gtest_discover_tests(zt_desktop_audio_counter_tests DISCOVERY_TIMEOUT 30
  TEST_PREFIX "desktop_audio_counter.")

# Media of a call for a while in both audio modes: per-thread CPU, the
# transmit cost per frame and the receive interval
# (tests/bench/audio/audio_call.sh runs it).
add_executable(zt_audio_call_bench
  ${ZT_ROOT}/tests/bench/audio/audio_call_bench.cpp)
target_link_libraries(zt_audio_call_bench PRIVATE zt_baresip_internal)
zt_link_map(zt_audio_call_bench)
