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
