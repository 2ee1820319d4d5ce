# Runtime of the Java bridge: worker thread, command queue, command
# execution, frames and the call-set frame codec.

set(ZT_JNI_DIR ${ZT_ROOT}/native/android/jni)
set(ZT_BARESIP_BACKEND_DIR ${ZT_ROOT}/native/sip-core/backends/baresip)

set(ZT_RUNTIME_SOURCES
  ${ZT_JNI_DIR}/runtime_bridge.cpp
  ${ZT_JNI_DIR}/runtime_commands.cpp
  ${ZT_JNI_DIR}/runtime_events.cpp
  ${ZT_JNI_DIR}/runtime_frames.cpp)
add_library(zt_runtime STATIC ${ZT_RUNTIME_SOURCES})
target_include_directories(zt_runtime PUBLIC ${ZT_JNI_DIR} ${ZT_BARESIP_BACKEND_DIR})
target_link_libraries(zt_runtime PUBLIC zt_sip_core zt_re Threads::Threads)
target_compile_options(zt_runtime PRIVATE ${ZT_WARNINGS} -Werror)

# The runtime reaches the product layer only through link-time symbols;
# the tests supply fakes of them and a core over the scripted backend.
set(ZT_RUNTIME_TEST_SUPPORT_SOURCES
  ${ZT_ROOT}/tests/unit/sip_core/fake_backend.cpp
  ${ZT_ROOT}/tests/unit/runtime/product_fakes.cpp
  ${ZT_ROOT}/tests/unit/runtime/runtime_harness.cpp)
set(ZT_RUNTIME_TEST_SOURCES
  ${ZT_ROOT}/tests/unit/runtime/runtime_lifecycle_test.cpp
  ${ZT_ROOT}/tests/unit/runtime/runtime_queue_test.cpp
  ${ZT_ROOT}/tests/unit/runtime/runtime_frames_test.cpp
  ${ZT_ROOT}/tests/unit/runtime/runtime_call_set_test.cpp)
set(ZT_RUNTIME_TEST_INCLUDES
  ${ZT_ROOT}/tests/unit/runtime ${ZT_ROOT}/tests/unit/sip_core)

add_executable(zt_runtime_tests ${ZT_RUNTIME_TEST_SUPPORT_SOURCES} ${ZT_RUNTIME_TEST_SOURCES})
target_include_directories(zt_runtime_tests PRIVATE ${ZT_RUNTIME_TEST_INCLUDES})
target_link_libraries(zt_runtime_tests PRIVATE zt_runtime GTest::gtest_main)
target_compile_options(zt_runtime_tests PRIVATE ${ZT_WARNINGS})
# The harness can make the worker's start-up calls fail.
target_link_options(zt_runtime_tests PRIVATE
  "LINKER:--wrap=libre_init,--wrap=mqueue_alloc,--wrap=mqueue_push"
  "LINKER:--wrap=sip_core_snapshot,--wrap=sip_core_call_snapshot")
zt_link_map(zt_runtime_tests)
gtest_discover_tests(zt_runtime_tests DISCOVERY_TIMEOUT 30)

add_executable(zt_call_set_codec_tests ${ZT_ROOT}/tests/unit/runtime/call_set_codec_test.cpp)
target_include_directories(zt_call_set_codec_tests PRIVATE ${ZT_JNI_DIR})
target_link_libraries(zt_call_set_codec_tests PRIVATE zt_sip_core GTest::gtest_main)
target_compile_options(zt_call_set_codec_tests PRIVATE ${ZT_WARNINGS})
gtest_discover_tests(zt_call_set_codec_tests DISCOVERY_TIMEOUT 30)

# The codec header stands on its own in C as well.
add_test(NAME call_set_codec_header_c11
  COMMAND ${CMAKE_C_COMPILER} -std=c11 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only
          -I${ZT_ROOT}/native/sip-core/include -I${ZT_JNI_DIR} -I${ZT_BARESIP_BACKEND_DIR}
          ${ZT_ROOT}/tests/unit/runtime/headers_c11.c)

# Sanitizer builds of the same harness: the runtime, the core and the
# tests compiled with the sanitizer; libre and the overlay as they are.
foreach(san thread address)
  set(target zt_runtime_${san}_sanitizer_tests)
  add_executable(${target}
    ${ZT_RUNTIME_SOURCES}
    ${ZT_ROOT}/native/sip-core/src/sip_core.cpp
    ${ZT_ROOT}/native/sip-core/src/sip_core_call.cpp
    ${ZT_RUNTIME_TEST_SUPPORT_SOURCES} ${ZT_RUNTIME_TEST_SOURCES}
    ${ZT_ROOT}/tests/unit/runtime/call_set_codec_test.cpp)
  target_include_directories(${target} PRIVATE
    ${ZT_RUNTIME_TEST_INCLUDES} ${ZT_JNI_DIR} ${ZT_BARESIP_BACKEND_DIR}
    ${ZT_ROOT}/native/sip-core/include ${ZT_ROOT}/native/sip-core/src)
  target_compile_options(${target} PRIVATE -fsanitize=${san} -fno-omit-frame-pointer -g -O1)
  target_link_options(${target} PRIVATE -fsanitize=${san}
    "LINKER:--wrap=libre_init,--wrap=mqueue_alloc,--wrap=mqueue_push"
    "LINKER:--wrap=sip_core_snapshot,--wrap=sip_core_call_snapshot")
  target_link_libraries(${target} PRIVATE zt_re GTest::gtest_main)
  zt_link_map(${target})
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES TIMEOUT 240
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1;ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
endforeach()

# libFuzzer target for the codec: decode, re-encode, compare. CI runs it
# for a bounded time.
find_program(ZT_CLANGXX NAMES clang++ clang++-14 REQUIRED)
if(ZT_CLANGXX)
  set(_fuzz ${CMAKE_BINARY_DIR}/call_set_codec_fuzz)
  add_custom_command(OUTPUT ${_fuzz}
    COMMAND ${ZT_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
            -I${ZT_ROOT}/native/sip-core/include -I${ZT_ROOT}/native/sip-core/src -I${ZT_JNI_DIR}
            ${ZT_ROOT}/tests/fuzz/call_set_codec_fuzz.cpp
            ${ZT_ROOT}/native/sip-core/src/sip_core.cpp
            ${ZT_ROOT}/native/sip-core/src/sip_core_call.cpp
            -o ${_fuzz}
    DEPENDS ${ZT_ROOT}/tests/fuzz/call_set_codec_fuzz.cpp ${ZT_JNI_DIR}/call_set_codec.h
            ${ZT_ROOT}/native/sip-core/src/sip_core.cpp ${ZT_ROOT}/native/sip-core/src/sip_core_call.cpp
    COMMENT "Building the call-set codec fuzzer")
  add_custom_target(zt_call_set_codec_fuzz ALL DEPENDS ${_fuzz})
  # New inputs go to the first (build) folder, never into the sources.
  set(_fuzz_corpus ${CMAKE_BINARY_DIR}/call_set_codec_fuzz_corpus)
  file(MAKE_DIRECTORY ${_fuzz_corpus})
  add_test(NAME call_set_codec_fuzz
    COMMAND ${_fuzz} -max_total_time=20 -seed=1 -print_final_stats=1
            ${_fuzz_corpus} ${ZT_ROOT}/tests/fuzz/call_set_codec_seeds)
  set_tests_properties(call_set_codec_fuzz PROPERTIES TIMEOUT 120)
endif()
