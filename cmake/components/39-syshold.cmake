# System hold, call waiting and the audio gate in the product layer, with
# their unit tests and the whole calls against kamailio and sipp.
target_sources(zt_product PRIVATE
  ${ZT_PRODUCT_DIR}/sip_core_baresip_system_hold.cpp
  ${ZT_PRODUCT_DIR}/sip_core_baresip_waiting.cpp
  ${ZT_PRODUCT_DIR}/sip_core_baresip_audio_gate.cpp)
# The call module reaches the gate only through its weak hook, which does
# not pull the gate's object out of the archive: without this every stream
# would start unchecked.
target_link_options(zt_product INTERFACE
  "LINKER:--undefined=sip_product_blind_audio_allowed_v1")

add_executable(zt_syshold_tests
  ${ZT_PRODUCT_TEST_DIR}/system_hold_test.cpp
  ${ZT_PRODUCT_TEST_DIR}/waiting_test.cpp
  ${ZT_PRODUCT_TEST_DIR}/audio_gate_test.cpp)
target_include_directories(zt_syshold_tests PRIVATE ${ZT_PRODUCT_DIR}
  ${ZT_ROOT}/native/sip-core/src)
target_compile_options(zt_syshold_tests PRIVATE ${ZT_WARNINGS}
  -fsanitize=address,undefined -fno-omit-frame-pointer)
target_link_options(zt_syshold_tests PRIVATE -fsanitize=address,undefined)
target_link_libraries(zt_syshold_tests PRIVATE zt_product zt_test_support
  GTest::gtest_main)
gtest_discover_tests(zt_syshold_tests DISCOVERY_TIMEOUT 30
  TEST_PREFIX "syshold."
  PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")

# Whole calls: kamailio as the registrar, sipp as the held peer and the
# waiting callers, each started by the test and stopped by its PID.
add_executable(zt_syshold_sipp_tests
  ${ZT_ROOT}/tests/integration/product/syshold_sipp_test.cpp)
target_include_directories(zt_syshold_sipp_tests PRIVATE ${ZT_PRODUCT_DIR}
  ${ZT_ROOT}/tests/integration ${ZT_ROOT}/tests/integration/product
  ${ZT_ROOT}/tests/unit/sip ${ZT_ROOT}/tests/unit/sip_core
  ${ZT_ROOT}/native/sip-core/src)
target_compile_definitions(zt_syshold_sipp_tests PRIVATE
  ZT_KAMAILIO_CFG="${ZT_ROOT}/tests/integration/kamailio/registrar.cfg"
  ZT_SIPP="${ZT_SIPP}"
  ZT_PRODUCT_SIPP_DIR="${ZT_ROOT}/tests/integration/product/sipp")
target_compile_options(zt_syshold_sipp_tests PRIVATE ${ZT_WARNINGS}
  -fsanitize=address,undefined -fno-omit-frame-pointer)
target_link_options(zt_syshold_sipp_tests PRIVATE
  -fsanitize=address,undefined ${ZT_DESKTOP_AUDIO_WRAP})
target_link_libraries(zt_syshold_sipp_tests PRIVATE zt_product
  zt_desktop_audio zt_test_support GTest::gtest_main)
gtest_discover_tests(zt_syshold_sipp_tests DISCOVERY_TIMEOUT 30
  TEST_PREFIX "syshold_sipp."
  PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")

# The hold and waiting entry points' refusals on whole calls (the transfer
# tests' peer fixture and function).
zt_transfer_sipp_test(zt_feature_request_sipp_tests
  feature_request_sipp_test.cpp feature_request_sipp registrar.cfg)
