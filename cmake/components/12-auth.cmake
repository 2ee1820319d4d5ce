# Digest authentication: the Digest parser, the SIP client and server
# authentication and the HTTP digest operations.  The module's sources are
# part of zre (see 10-re.cmake).

zt_re_gtest(zt_auth_unit_tests
  SOURCES
    ${ZT_ROOT}/tests/unit/auth/digest_parse_test.cpp
    ${ZT_ROOT}/tests/unit/auth/sip_auth_test.cpp
    ${ZT_ROOT}/tests/unit/auth/sip_uas_auth_test.cpp
    ${ZT_ROOT}/tests/unit/auth/digest_http_test.cpp
  INCLUDES ${ZT_ROOT}/tests/unit/auth
  LIBS OpenSSL::Crypto)

# Fuzzer of the Digest parsers and the client's challenge handling, built
# with clang like the SIP decoder fuzzer (see 11-sip.cmake).
if(ZT_CLANG)
  zt_clang_fuzzer(digest_fuzz
    COMMENT "Building the Digest parser fuzzer with clang"
    MAX_TIME 30 MAX_LEN 4096
    CORPUS ${ZT_ROOT}/tests/fuzz/digest_corpus
    SOURCES
      ${ZT_ROOT}/tests/fuzz/digest_fuzz.c
      ${ZT_ROOT}/src/re/src/httpauth/digest.c
      ${ZT_ROOT}/src/re/src/sip/auth.c
      ${ZT_ROOT}/src/re/src/sip/msg.c
      ${ZT_ROOT}/src/re/src/sip/addr.c
      ${ZT_ROOT}/src/re/src/sip/via.c
      ${ZT_ROOT}/src/re/src/sip/cseq.c
      ${ZT_ROOT}/src/re/src/compat/compat.c
    HEADERS
      ${ZT_ROOT}/src/re/src/httpauth/httpauth.h ${ZT_ROOT}/src/re/src/sip/sip.h
      ${ZT_ROOT}/src/re/include/re_sip.h ${ZT_ROOT}/src/re/include/re_httpauth.h)
endif()
