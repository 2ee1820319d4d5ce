# SIP session module tests.  The module's sources are part of zre (see
# 10-re.cmake).  The test binary defines the product hooks, each switchable
# to behave as if absent, and runs under AddressSanitizer and UBSan with a
# leak check after every test.
add_executable(zt_sipsess_tests
  ${ZT_ROOT}/tests/unit/sip/sip_wire.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_test_stack.cpp
  ${ZT_ROOT}/tests/unit/sipsess/sipsess_hooks.cpp
  ${ZT_ROOT}/tests/unit/sipsess/sipsess_uas_test.cpp
  ${ZT_ROOT}/tests/unit/sipsess/sipsess_uac_test.cpp)
target_include_directories(zt_sipsess_tests PRIVATE
  ${ZT_ROOT}/src/re/src ${ZT_ROOT}/tests/unit/sip ${ZT_ROOT}/tests/unit/sipsess)
target_compile_options(zt_sipsess_tests PRIVATE ${ZT_WARNINGS}
  -fsanitize=address,undefined -fno-omit-frame-pointer)
target_link_options(zt_sipsess_tests PRIVATE
  -fsanitize=address,undefined
  "LINKER:--wrap=sendto,--wrap=send,--wrap=recvfrom")
target_link_libraries(zt_sipsess_tests PRIVATE zt_test_support GTest::gtest_main)
zt_link_map(zt_sipsess_tests)
gtest_discover_tests(zt_sipsess_tests DISCOVERY_TIMEOUT 30
  PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
