# SIP module: message, stack and transport tests, fuzzers, benchmarks.
# The module's sources are part of zre (see 10-re.cmake).

add_executable(zt_sip_unit_tests
  ${ZT_ROOT}/tests/unit/sip/sip_wire.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_test_stack.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_msg_hooks.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_msg_test.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_reply_test.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_dialog_test.cpp)
target_include_directories(zt_sip_unit_tests PRIVATE
  ${ZT_ROOT}/src/re/src ${ZT_ROOT}/tests/unit/sip)
target_compile_options(zt_sip_unit_tests PRIVATE ${ZT_WARNINGS})
target_link_libraries(zt_sip_unit_tests PRIVATE
  zt_test_support GTest::gtest_main)
target_link_options(zt_sip_unit_tests PRIVATE
  "LINKER:--wrap=sendto,--wrap=send,--wrap=recvfrom")
zt_link_map(zt_sip_unit_tests)
gtest_discover_tests(zt_sip_unit_tests DISCOVERY_TIMEOUT 30)

# The stack itself: transport, allow-list, dispatcher and inbound filter.
# The same tables run in two binaries, without the feature layer's hooks
# and with them, since a hook is present or absent at link time.
set(ZT_SIP_STACK_TEST_SOURCES
  ${ZT_ROOT}/tests/unit/sip/sip_wire.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_test_stack.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_txallow_test.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_rxfilter_test.cpp)
foreach(variant IN ITEMS nohooks hooks)
  set(target zt_sip_stack_${variant}_tests)
  add_executable(${target} ${ZT_SIP_STACK_TEST_SOURCES})
  if(variant STREQUAL "nohooks")
    target_sources(${target} PRIVATE
      ${ZT_ROOT}/tests/unit/sip/sip_stack_test.cpp
      ${ZT_ROOT}/tests/unit/sip/sip_uascand_test.cpp)
  endif()
  if(variant STREQUAL "hooks")
    target_sources(${target} PRIVATE ${ZT_ROOT}/tests/unit/sip/sip_stack_hooks.cpp)
    target_compile_definitions(${target} PRIVATE ZT_WITH_HOOKS=1)
  endif()
  target_include_directories(${target} PRIVATE
    ${ZT_ROOT}/src/re/src ${ZT_ROOT}/tests/unit/sip)
  target_compile_options(${target} PRIVATE ${ZT_WARNINGS})
  target_link_libraries(${target} PRIVATE zt_test_support GTest::gtest_main)
  target_link_options(${target} PRIVATE
    "LINKER:--wrap=sendto,--wrap=send,--wrap=recvfrom")
  zt_link_map(${target})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30
    TEST_PREFIX "${variant}.")
endforeach()

# Decoder fuzzer.  libFuzzer needs clang; the rest of the build may use
# another compiler, so this one target is compiled by a command of its own.
find_program(ZT_CLANG NAMES clang clang-14)
if(ZT_CLANG)
  set(ZT_SIP_FUZZ_SOURCES
    ${ZT_ROOT}/tests/fuzz/sip_msg_fuzz.c
    ${ZT_ROOT}/src/re/src/sip/msg.c
    ${ZT_ROOT}/src/re/src/sip/addr.c
    ${ZT_ROOT}/src/re/src/sip/via.c
    ${ZT_ROOT}/src/re/src/sip/cseq.c)
  set(ZT_SIP_FUZZ_BIN ${CMAKE_CURRENT_BINARY_DIR}/sip_msg_fuzz)
  add_custom_command(
    OUTPUT ${ZT_SIP_FUZZ_BIN}
    COMMAND ${ZT_CLANG} -std=gnu11 -g -O1
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
      -DHAVE_INET6 -DHAVE_STDBOOL_H -DHAVE_INTTYPES_H -DHAVE_PTHREAD
      -DRELEASE -DLINUX -D_GNU_SOURCE
      -I${ZT_ROOT}/src/re/include -I${ZT_ROOT}/src/re/src
      ${ZT_SIP_FUZZ_SOURCES}
      ${LIBRE_STATIC} -lssl -lcrypto -lz -lpthread
      -o ${ZT_SIP_FUZZ_BIN}
    DEPENDS ${ZT_SIP_FUZZ_SOURCES}
      ${ZT_ROOT}/src/re/src/sip/sip.h ${ZT_ROOT}/src/re/include/re_sip.h
    COMMENT "Building the SIP decoder fuzzer with clang"
    VERBATIM)
  add_custom_target(sip_msg_fuzz ALL DEPENDS ${ZT_SIP_FUZZ_BIN})

  # New inputs go to the build tree; the seed corpus stays untouched.
  set(ZT_SIP_FUZZ_WORK ${CMAKE_CURRENT_BINARY_DIR}/sip_msg_fuzz_corpus)
  file(MAKE_DIRECTORY ${ZT_SIP_FUZZ_WORK})
  add_test(NAME sip_msg_fuzz_bounded
    COMMAND ${ZT_SIP_FUZZ_BIN} -max_total_time=60 -rss_limit_mb=2048
      -max_len=16384 ${ZT_SIP_FUZZ_WORK} ${ZT_ROOT}/tests/fuzz/sip_msg_corpus)
  set_tests_properties(sip_msg_fuzz_bounded PROPERTIES TIMEOUT 300)

  # Outbound allow-list fuzzer, built the same way.
  set(ZT_SIP_TXALLOW_FUZZ_SOURCES
    ${ZT_ROOT}/tests/fuzz/sip_txallow_fuzz.c
    ${ZT_ROOT}/src/re/src/sip/txallow.c
    ${ZT_ROOT}/src/re/src/sip/msg.c
    ${ZT_ROOT}/src/re/src/sip/addr.c
    ${ZT_ROOT}/src/re/src/sip/via.c
    ${ZT_ROOT}/src/re/src/sip/cseq.c)
  set(ZT_SIP_TXALLOW_FUZZ_BIN ${CMAKE_CURRENT_BINARY_DIR}/sip_txallow_fuzz)
  add_custom_command(
    OUTPUT ${ZT_SIP_TXALLOW_FUZZ_BIN}
    COMMAND ${ZT_CLANG} -std=gnu11 -g -O1
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
      -DHAVE_INET6 -DHAVE_STDBOOL_H -DHAVE_INTTYPES_H -DHAVE_PTHREAD
      -DRELEASE -DLINUX -D_GNU_SOURCE
      -I${ZT_ROOT}/src/re/include -I${ZT_ROOT}/src/re/src
      ${ZT_SIP_TXALLOW_FUZZ_SOURCES}
      ${LIBRE_STATIC} -lssl -lcrypto -lz -lpthread
      -o ${ZT_SIP_TXALLOW_FUZZ_BIN}
    DEPENDS ${ZT_SIP_TXALLOW_FUZZ_SOURCES}
      ${ZT_ROOT}/src/re/src/sip/sip.h ${ZT_ROOT}/src/re/include/re_sip.h
    COMMENT "Building the outbound allow-list fuzzer with clang"
    VERBATIM)
  add_custom_target(sip_txallow_fuzz ALL DEPENDS ${ZT_SIP_TXALLOW_FUZZ_BIN})

  set(ZT_SIP_TXALLOW_FUZZ_WORK ${CMAKE_CURRENT_BINARY_DIR}/sip_txallow_fuzz_corpus)
  file(MAKE_DIRECTORY ${ZT_SIP_TXALLOW_FUZZ_WORK})
  add_test(NAME sip_txallow_fuzz_bounded
    COMMAND ${ZT_SIP_TXALLOW_FUZZ_BIN} -max_total_time=30 -rss_limit_mb=2048
      -max_len=33000 ${ZT_SIP_TXALLOW_FUZZ_WORK}
      ${ZT_ROOT}/tests/fuzz/sip_txallow_corpus)
  set_tests_properties(sip_txallow_fuzz_bounded PROPERTIES TIMEOUT 300)
endif()

# Decode benchmark: ours and the installed libre's decoder, on the same
# messages, in two binaries (the two decoders cannot share one link).
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(zt_sip_decode_bench ${ZT_ROOT}/tests/bench/sip_decode_bench.cpp)
  target_link_libraries(zt_sip_decode_bench PRIVATE zt_re benchmark::benchmark)

  add_executable(zt_sip_txallow_bench ${ZT_ROOT}/tests/bench/sip_txallow_bench.cpp)
  target_include_directories(zt_sip_txallow_bench PRIVATE ${ZT_ROOT}/tests/unit/sip)
  target_link_libraries(zt_sip_txallow_bench PRIVATE zt_re benchmark::benchmark)

  add_executable(zt_sip_decode_bench_libre
    ${ZT_ROOT}/tests/bench/sip_decode_bench.cpp)
  target_compile_definitions(zt_sip_decode_bench_libre PRIVATE
    HAVE_INET6 HAVE_STDBOOL_H HAVE_INTTYPES_H HAVE_PTHREAD RELEASE LINUX
    _GNU_SOURCE ZT_BENCH_LIBRE)
  target_include_directories(zt_sip_decode_bench_libre PRIVATE
    ${LIBRE_INCLUDE_DIR})
  target_link_libraries(zt_sip_decode_bench_libre PRIVATE
    ${LIBRE_STATIC} benchmark::benchmark
    OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
endif()
