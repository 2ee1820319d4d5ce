# Consult transfer and the incoming replacement in the product layer, with
# their unit tests on the virtual clock and whole consultations against
# kamailio and sipp.
target_sources(zt_product PRIVATE
  ${ZT_PRODUCT_DIR}/sip_core_baresip_consult.cpp
  ${ZT_PRODUCT_DIR}/sip_core_baresip_consult_text.cpp)

add_executable(zt_consult_tests
  ${ZT_PRODUCT_TEST_DIR}/consult_test.cpp)
target_include_directories(zt_consult_tests PRIVATE ${ZT_PRODUCT_DIR}
  ${ZT_ROOT}/native/sip-core/src)
target_compile_options(zt_consult_tests PRIVATE ${ZT_WARNINGS}
  -fsanitize=address,undefined -fno-omit-frame-pointer)
target_link_options(zt_consult_tests PRIVATE -fsanitize=address,undefined)
target_link_libraries(zt_consult_tests PRIVATE zt_product zt_test_support
  GTest::gtest_main)
gtest_discover_tests(zt_consult_tests DISCOVERY_TIMEOUT 30
  TEST_PREFIX "consult."
  PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")

# Whole consultations: kamailio as the registrar and record-routing proxy,
# sipp as the held party and as the consulted party, each started by the
# test and stopped by its PID.
add_executable(zt_consult_sipp_tests
  ${ZT_ROOT}/tests/integration/product/consult_sipp_test.cpp)
target_include_directories(zt_consult_sipp_tests PRIVATE ${ZT_PRODUCT_DIR}
  ${ZT_ROOT}/tests/integration ${ZT_ROOT}/tests/integration/product
  ${ZT_ROOT}/tests/unit/sip ${ZT_ROOT}/tests/unit/sip_core
  ${ZT_ROOT}/native/sip-core/src)
target_compile_definitions(zt_consult_sipp_tests PRIVATE
  ZT_KAMAILIO_CFG="${ZT_ROOT}/tests/integration/kamailio/relay.cfg"
  ZT_SIPP="${ZT_SIPP}"
  ZT_PRODUCT_SIPP_DIR="${ZT_ROOT}/tests/integration/product/sipp")
target_compile_options(zt_consult_sipp_tests PRIVATE ${ZT_WARNINGS}
  -fsanitize=address,undefined -fno-omit-frame-pointer)
target_link_options(zt_consult_sipp_tests PRIVATE
  -fsanitize=address,undefined ${ZT_DESKTOP_AUDIO_WRAP})
target_link_libraries(zt_consult_sipp_tests PRIVATE zt_product
  zt_desktop_audio zt_test_support GTest::gtest_main)
gtest_discover_tests(zt_consult_sipp_tests DISCOVERY_TIMEOUT 30
  TEST_PREFIX "consult_sipp."
  PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
