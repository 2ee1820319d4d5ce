# Digest authentication: the Digest parser, the SIP client and server
# authentication and the HTTP digest operations.  The module's sources are
# part of zre (see 10-re.cmake).

add_executable(zt_auth_unit_tests
  ${ZT_ROOT}/tests/unit/auth/digest_parse_test.cpp
  ${ZT_ROOT}/tests/unit/auth/sip_auth_test.cpp
  ${ZT_ROOT}/tests/unit/auth/sip_uas_auth_test.cpp
  ${ZT_ROOT}/tests/unit/auth/digest_http_test.cpp)
target_include_directories(zt_auth_unit_tests PRIVATE
  ${ZT_ROOT}/src/re/src ${ZT_ROOT}/tests/unit/sip ${ZT_ROOT}/tests/unit/auth)
target_compile_options(zt_auth_unit_tests PRIVATE ${ZT_WARNINGS})
target_link_libraries(zt_auth_unit_tests PRIVATE
  zt_test_support GTest::gtest_main OpenSSL::Crypto)
zt_link_map(zt_auth_unit_tests)
gtest_discover_tests(zt_auth_unit_tests DISCOVERY_TIMEOUT 30)

# Fuzzer of the Digest parsers and the client's challenge handling, built
# with clang like the SIP decoder fuzzer (see 11-sip.cmake).
if(ZT_CLANG)
  set(ZT_DIGEST_FUZZ_SOURCES
    ${ZT_ROOT}/tests/fuzz/digest_fuzz.c
    ${ZT_ROOT}/src/re/src/httpauth/digest.c
    ${ZT_ROOT}/src/re/src/sip/auth.c
    ${ZT_ROOT}/src/re/src/sip/msg.c
    ${ZT_ROOT}/src/re/src/sip/addr.c
    ${ZT_ROOT}/src/re/src/sip/via.c
    ${ZT_ROOT}/src/re/src/sip/cseq.c
    ${ZT_ROOT}/src/re/src/compat/compat.c)
  set(ZT_DIGEST_FUZZ_BIN ${CMAKE_CURRENT_BINARY_DIR}/digest_fuzz)
  add_custom_command(
    OUTPUT ${ZT_DIGEST_FUZZ_BIN}
    COMMAND ${ZT_CLANG} -std=gnu11 -g -O1
      -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
      -DHAVE_INET6 -DHAVE_STDBOOL_H -DHAVE_INTTYPES_H -DHAVE_PTHREAD
      -DRELEASE -DLINUX -D_GNU_SOURCE
      -I${ZT_ROOT}/src/re/include -I${ZT_ROOT}/src/re/src
      ${ZT_DIGEST_FUZZ_SOURCES}
      ${LIBRE_STATIC} -lssl -lcrypto -lz -lpthread
      -o ${ZT_DIGEST_FUZZ_BIN}
    DEPENDS ${ZT_DIGEST_FUZZ_SOURCES}
      ${ZT_ROOT}/src/re/src/httpauth/httpauth.h ${ZT_ROOT}/src/re/src/sip/sip.h
      ${ZT_ROOT}/src/re/include/re_sip.h ${ZT_ROOT}/src/re/include/re_httpauth.h
    COMMENT "Building the Digest parser fuzzer with clang"
    VERBATIM)
  add_custom_target(digest_fuzz ALL DEPENDS ${ZT_DIGEST_FUZZ_BIN})

  set(ZT_DIGEST_FUZZ_WORK ${CMAKE_CURRENT_BINARY_DIR}/digest_fuzz_corpus)
  file(MAKE_DIRECTORY ${ZT_DIGEST_FUZZ_WORK})
  add_test(NAME digest_fuzz_bounded
    COMMAND ${ZT_DIGEST_FUZZ_BIN} -max_total_time=30 -rss_limit_mb=2048
      -max_len=4096 ${ZT_DIGEST_FUZZ_WORK} ${ZT_ROOT}/tests/fuzz/digest_corpus)
  set_tests_properties(digest_fuzz_bounded PROPERTIES TIMEOUT 300)
endif()
