# SIP session module tests.  The module's sources are part of zre (see
# 10-re.cmake).  The test binary defines the product hooks, each switchable
# to behave as if absent, and runs under AddressSanitizer and UBSan with a
# leak check after every test.
add_executable(zt_sipsess_tests
  ${ZT_ROOT}/tests/unit/sip/sip_wire.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_test_stack.cpp
  ${ZT_ROOT}/tests/unit/sipsess/sipsess_hooks.cpp
  ${ZT_ROOT}/tests/unit/sipsess/sipsess_uas_test.cpp
  ${ZT_ROOT}/tests/unit/sipsess/sipsess_uac_test.cpp
  ${ZT_ROOT}/tests/unit/sipsess/sipevent_msg_test.cpp
  ${ZT_ROOT}/tests/unit/sipsess/sipevent_refer_test.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_request_peer.cpp
  ${ZT_ROOT}/tests/unit/sipsess/sipsess_call_test.cpp)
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

# sipp (Debian's sip-tester) as an independent peer: it runs as the test's
# child on 127.0.0.1 and is stopped by its PID.
find_program(ZT_SIPP NAMES sipp REQUIRED)
if(ZT_SIPP)
  add_executable(zt_sipsess_sipp_tests
    ${ZT_ROOT}/tests/unit/sip/sip_wire.cpp
    ${ZT_ROOT}/tests/unit/sip/sip_test_stack.cpp
    ${ZT_ROOT}/tests/unit/sipsess/sipsess_hooks.cpp
    ${ZT_ROOT}/tests/unit/sipsess/sipsess_sipp_test.cpp
    ${ZT_ROOT}/tests/unit/sipsess/sipsess_call_sipp_test.cpp)
  target_include_directories(zt_sipsess_sipp_tests PRIVATE
    ${ZT_ROOT}/src/re/src ${ZT_ROOT}/tests/unit/sip ${ZT_ROOT}/tests/unit/sipsess)
  target_compile_definitions(zt_sipsess_sipp_tests PRIVATE
    ZT_SIPP="${ZT_SIPP}"
    ZT_SIPP_DIR="${ZT_ROOT}/tests/unit/sipsess/sipp"
    ZT_SIPP_LOG_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  target_compile_options(zt_sipsess_sipp_tests PRIVATE ${ZT_WARNINGS})
  target_link_options(zt_sipsess_sipp_tests PRIVATE
    "LINKER:--wrap=sendto,--wrap=send,--wrap=recvfrom")
  target_link_libraries(zt_sipsess_sipp_tests PRIVATE zt_test_support GTest::gtest_main)
  zt_link_map(zt_sipsess_sipp_tests)
  gtest_discover_tests(zt_sipsess_sipp_tests DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 60 RUN_SERIAL TRUE)
endif()
