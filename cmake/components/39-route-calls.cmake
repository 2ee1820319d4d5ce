# Internal routing through whole calls: the real core, backend, product
# layer and stack against sipp as registrar, called side and internal
# caller, each started by the test; library timers on the virtual clock.
find_package(OpenSSL REQUIRED)
add_executable(zt_route_calls_tests
  ${ZT_ROOT}/tests/integration/product/route_calls_sipp_test.cpp)
target_include_directories(zt_route_calls_tests PRIVATE
  ${ZT_ROOT}/tests/integration ${ZT_ROOT}/tests/unit/sip
  ${ZT_ROOT}/tests/unit/product
  ${ZT_ROOT}/tests/unit/sip_core ${ZT_PRODUCT_DIR}
  ${ZT_ROOT}/native/sip-core/src)
target_compile_definitions(zt_route_calls_tests PRIVATE
  ZT_KAMAILIO_CFG="${ZT_ROOT}/tests/integration/kamailio/registrar.cfg"
  ZT_SIPP="${ZT_SIPP}"
  ZT_PRODUCT_SIPP_DIR="${ZT_ROOT}/tests/integration/product/sipp")
target_compile_options(zt_route_calls_tests PRIVATE ${ZT_WARNINGS}
  -fsanitize=address,undefined -fno-omit-frame-pointer)
target_link_options(zt_route_calls_tests PRIVATE
  -fsanitize=address,undefined ${ZT_DESKTOP_AUDIO_WRAP})
target_link_libraries(zt_route_calls_tests PRIVATE zt_product
  zt_desktop_audio zt_test_support OpenSSL::Crypto GTest::gtest_main)
zt_link_map(zt_route_calls_tests)
gtest_discover_tests(zt_route_calls_tests DISCOVERY_TIMEOUT 30
  TEST_PREFIX "route_calls."
  PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
