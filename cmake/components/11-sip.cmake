# SIP module: message, stack and transport tests, fuzzers, benchmarks.
# The module's sources are part of zre (see 10-re.cmake).

# A GoogleTest binary of the SIP, auth or REGISTER tests, linked with the
# test support library, its tests registered with ctest.
#   zt_re_gtest(<target> SOURCES <files...> [WRAP_SOCKETS]
#               [INCLUDES <dirs...>] [LIBS <libs...>] [DISCOVER <args...>])
# WRAP_SOCKETS routes sendto/send/recvfrom through the test's scripted
# wire; INCLUDES and LIBS come on top of the module sources and the SIP
# test helpers; DISCOVER is passed on to gtest_discover_tests.
function(zt_re_gtest target)
  cmake_parse_arguments(ZG "WRAP_SOCKETS" ""
    "SOURCES;INCLUDES;LIBS;DISCOVER" ${ARGN})
  add_executable(${target} ${ZG_SOURCES})
  target_include_directories(${target} PRIVATE
    ${ZT_ROOT}/src/re/src ${ZT_ROOT}/tests/unit/sip ${ZG_INCLUDES})
  target_compile_options(${target} PRIVATE ${ZT_WARNINGS})
  target_link_libraries(${target} PRIVATE
    zt_test_support GTest::gtest_main ${ZG_LIBS})
  if(ZG_WRAP_SOCKETS)
    target_link_options(${target} PRIVATE
      "LINKER:--wrap=sendto,--wrap=send,--wrap=recvfrom")
  endif()
  zt_link_map(${target})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 ${ZG_DISCOVER})
endfunction()

zt_re_gtest(zt_sip_unit_tests WRAP_SOCKETS SOURCES
  ${ZT_ROOT}/tests/unit/sip/sip_wire.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_test_stack.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_msg_hooks.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_msg_test.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_uri_fast_test.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_reply_test.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_dialog_test.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_clen_test.cpp)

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
  set(variant_sources)
  if(variant STREQUAL "nohooks")
    set(variant_sources
      ${ZT_ROOT}/tests/unit/sip/sip_stack_test.cpp
      ${ZT_ROOT}/tests/unit/sip/sip_uascand_test.cpp)
  else()
    set(variant_sources ${ZT_ROOT}/tests/unit/sip/sip_stack_hooks.cpp)
  endif()
  zt_re_gtest(${target} WRAP_SOCKETS
    SOURCES ${ZT_SIP_STACK_TEST_SOURCES} ${variant_sources}
    DISCOVER TEST_PREFIX "${variant}.")
  if(variant STREQUAL "hooks")
    target_compile_definitions(${target} PRIVATE ZT_WITH_HOOKS=1)
  endif()
endforeach()

# The call transmit gate, the call owner and the owned send path.
zt_re_gtest(zt_sip_gate_tests WRAP_SOCKETS SOURCES
  ${ZT_ROOT}/tests/unit/sip/sip_wire.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_test_stack.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_gate_test.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_owner_test.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_request_peer.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_owner_request_test.cpp)

# Fuzzers.  libFuzzer needs clang; the rest of the build may use another
# compiler, so each fuzzer is compiled by a command of its own.  clang is in
# the package list: without it configuring fails rather than the fuzzers
# quietly disappearing from the tests.
find_program(ZT_CLANG NAMES clang clang-14 REQUIRED)

# A libFuzzer binary built by clang against the installed libre, and its
# bounded run as a test.  New inputs go to the build tree; the seed corpus
# in tests/fuzz stays untouched.
#   zt_clang_fuzzer(<name> COMMENT <text> MAX_TIME <s> MAX_LEN <bytes>
#                   CORPUS <seed dir> SOURCES <files...> HEADERS <files...>)
function(zt_clang_fuzzer name)
  cmake_parse_arguments(ZF "" "COMMENT;MAX_TIME;MAX_LEN;CORPUS"
    "SOURCES;HEADERS" ${ARGN})
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(
    OUTPUT ${bin}
    COMMAND ${ZT_CLANG} -std=gnu11 -g -O1
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
      -DHAVE_INET6 -DHAVE_STDBOOL_H -DHAVE_INTTYPES_H -DHAVE_PTHREAD
      -DRELEASE -DLINUX -D_GNU_SOURCE
      -I${ZT_ROOT}/src/re/include -I${ZT_ROOT}/src/re/src
      ${ZF_SOURCES}
      ${LIBRE_STATIC} -lssl -lcrypto -lz -lpthread
      -o ${bin}
    DEPENDS ${ZF_SOURCES} ${ZF_HEADERS}
    COMMENT "${ZF_COMMENT}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${bin})

  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${name}_bounded
    COMMAND ${bin} -max_total_time=${ZF_MAX_TIME} -rss_limit_mb=2048
      -max_len=${ZF_MAX_LEN} ${work} ${ZF_CORPUS})
  set_tests_properties(${name}_bounded PROPERTIES TIMEOUT 300)
endfunction()

if(ZT_CLANG)
  zt_clang_fuzzer(sip_msg_fuzz
    COMMENT "Building the SIP decoder fuzzer with clang"
    MAX_TIME 60 MAX_LEN 16384
    CORPUS ${ZT_ROOT}/tests/fuzz/sip_msg_corpus
    SOURCES
      ${ZT_ROOT}/tests/fuzz/sip_msg_fuzz.c
      ${ZT_ROOT}/src/re/src/sip/msg.c
      ${ZT_ROOT}/src/re/src/sip/addr.c
      ${ZT_ROOT}/src/re/src/sip/via.c
      ${ZT_ROOT}/src/re/src/sip/cseq.c
    HEADERS
      ${ZT_ROOT}/src/re/src/sip/sip.h ${ZT_ROOT}/src/re/include/re_sip.h)

  # Outbound allow-list fuzzer, built the same way.
  zt_clang_fuzzer(sip_txallow_fuzz
    COMMENT "Building the outbound allow-list fuzzer with clang"
    MAX_TIME 30 MAX_LEN 33000
    CORPUS ${ZT_ROOT}/tests/fuzz/sip_txallow_corpus
    SOURCES
      ${ZT_ROOT}/tests/fuzz/sip_txallow_fuzz.c
      ${ZT_ROOT}/src/re/src/sip/txallow.c
      ${ZT_ROOT}/src/re/src/sip/msg.c
      ${ZT_ROOT}/src/re/src/sip/addr.c
      ${ZT_ROOT}/src/re/src/sip/via.c
      ${ZT_ROOT}/src/re/src/sip/cseq.c
    HEADERS
      ${ZT_ROOT}/src/re/src/sip/sip.h ${ZT_ROOT}/src/re/src/sip/sip_util.h
      ${ZT_ROOT}/src/re/include/re_sip.h)

  # Call transmit gate fuzzer: retransmissions and new actions.
  zt_clang_fuzzer(sip_gate_fuzz
    COMMENT "Building the call transmit gate fuzzer with clang"
    MAX_TIME 30 MAX_LEN 33000
    CORPUS ${ZT_ROOT}/tests/fuzz/sip_gate_corpus
    SOURCES
      ${ZT_ROOT}/tests/fuzz/sip_gate_fuzz.c
      ${ZT_ROOT}/src/re/src/sip/gate.c
      ${ZT_ROOT}/src/re/src/sip/gate_wire.c
      ${ZT_ROOT}/src/re/src/sip/sha256.c
      ${ZT_ROOT}/src/re/src/compat/compat.c
      ${ZT_ROOT}/src/re/src/sip/txallow.c
      ${ZT_ROOT}/src/re/src/sip/msg.c
      ${ZT_ROOT}/src/re/src/sip/addr.c
      ${ZT_ROOT}/src/re/src/sip/via.c
      ${ZT_ROOT}/src/re/src/sip/cseq.c
    HEADERS
      ${ZT_ROOT}/src/re/src/sip/sip.h ${ZT_ROOT}/src/re/include/re_sip.h)
endif()

# Decode benchmark: ours and the installed libre's decoder, on the same
# messages, in two binaries (the two decoders cannot share one link).
find_package(benchmark REQUIRED)
if(benchmark_FOUND)
  add_executable(zt_sip_decode_bench ${ZT_ROOT}/tests/bench/sip_decode_bench.cpp)
  target_link_libraries(zt_sip_decode_bench PRIVATE zt_re benchmark::benchmark)

  add_executable(zt_sip_txallow_bench ${ZT_ROOT}/tests/bench/sip_txallow_bench.cpp)
  target_include_directories(zt_sip_txallow_bench PRIVATE ${ZT_ROOT}/tests/unit/sip)
  target_link_libraries(zt_sip_txallow_bench PRIVATE zt_re benchmark::benchmark)

  add_executable(zt_sip_gate_bench ${ZT_ROOT}/tests/bench/sip_gate_bench.cpp)
  target_include_directories(zt_sip_gate_bench PRIVATE
    ${ZT_ROOT}/src/re/src ${ZT_ROOT}/tests/unit/sip)
  target_link_libraries(zt_sip_gate_bench PRIVATE zt_re benchmark::benchmark)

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
