# User-agent registration against kamailio (started and stopped by each
# test), with the origin check driven by sipp: the same tests in a binary
# that links every product hook including the registration Date hook, and
# in one that links none.  The group's datagrams are recorded through the
# socket wraps; AddressSanitizer and UBSan with a leak check per test.

set(ZT_REG_TEST_DIR ${ZT_ROOT}/tests/integration/reg)

function(zt_reg_test_binary name)
  add_executable(${name} ${ZT_UA_COMMON}
    ${ZT_REG_TEST_DIR}/reg_kamailio_test.cpp
    ${ZT_ROOT}/tests/unit/sip/sip_wire.cpp ${ARGN})
  target_include_directories(${name} PRIVATE ${ZT_UA_TEST_DIR}
    ${ZT_REG_TEST_DIR} ${ZT_ROOT}/tests/integration
    ${ZT_ROOT}/tests/unit/sip ${ZT_ROOT}/tests/unit/sipsess
    ${ZT_ROOT}/tests/unit/baresip)
  target_compile_definitions(${name} PRIVATE
    ZT_KAMAILIO_CFG="${ZT_ROOT}/tests/integration/kamailio/registrar.cfg"
    ZT_SIPP="${ZT_SIPP}"
    ZT_REG_SIPP_DIR="${ZT_REG_TEST_DIR}/sipp")
  target_compile_options(${name} PRIVATE ${ZT_WARNINGS}
    -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(${name} PRIVATE -fsanitize=address,undefined
    "LINKER:--wrap=sipsess_connect,--wrap=sip_product_uas_disabled_v1"
    "LINKER:--wrap=sendto,--wrap=send,--wrap=recvfrom")
  target_link_libraries(${name} PRIVATE zt_baresip_internal zt_test_support
    GTest::gtest_main)
  zt_link_map(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 TEST_PREFIX "${name}:"
    PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
endfunction()

zt_reg_test_binary(zt_reg_kamailio_tests
  ${ZT_UA_TEST_DIR}/ua_hooks_defined.cpp
  ${ZT_ROOT}/tests/unit/sipsess/sipsess_hooks.cpp
  ${ZT_REG_TEST_DIR}/reg_date_hook.cpp)
zt_reg_test_binary(zt_reg_kamailio_nohooks_tests
  ${ZT_UA_TEST_DIR}/ua_hooks_absent.cpp
  ${ZT_REG_TEST_DIR}/reg_date_absent.cpp)
