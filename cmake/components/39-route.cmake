# Internal routing, registrar keepalive and path probe, registration
# results: part of the product layer, with the network key's SHA-256 from
# OpenSSL's libcrypto.
find_package(OpenSSL REQUIRED)
set(ZT_ROUTE_SOURCES
  ${ZT_PRODUCT_DIR}/sip_core_baresip_internal_route.cpp
  ${ZT_PRODUCT_DIR}/sip_core_baresip_keepalive.cpp)
target_sources(zt_product PRIVATE ${ZT_ROUTE_SOURCES})
target_include_directories(zt_product PRIVATE ${ZT_ROOT}/native/sip-core/src)
target_link_libraries(zt_product PUBLIC OpenSSL::Crypto)

# The layer on the real user-agent library with the socket interposers
# played by the test: a scripted registrar on 127.0.0.1, the virtual clock.
# The layer's sources are compiled into the test again, with the operator's
# registrar set to the loopback registrar of the tests.
add_executable(zt_route_tests ${ZT_ROUTE_SOURCES}
  ${ZT_ROOT}/tests/unit/product/route_wire.cpp
  ${ZT_ROOT}/tests/unit/product/internal_settings_test.cpp
  ${ZT_ROOT}/tests/unit/product/internal_route_test.cpp
  ${ZT_ROOT}/tests/unit/product/keepalive_test.cpp
  ${ZT_ROOT}/tests/unit/product/path_probe_answer_test.cpp)
target_include_directories(zt_route_tests PRIVATE ${ZT_PRODUCT_DIR}
  ${ZT_ROOT}/tests/unit/product ${ZT_ROOT}/tests/unit/ua
  ${ZT_ROOT}/native/sip-core/src)
target_compile_definitions(zt_route_tests PRIVATE
  ZT_OPERATOR_REGISTRAR_HOST="registrar.test"
  ZT_OPERATOR_REGISTRAR_ADDRESS="127.0.0.1")
target_compile_options(zt_route_tests PRIVATE ${ZT_WARNINGS}
  -fsanitize=address,undefined -fno-omit-frame-pointer)
target_link_options(zt_route_tests PRIVATE -fsanitize=address,undefined
  "LINKER:--wrap=z003_trace_packet")
target_link_libraries(zt_route_tests PRIVATE zt_product zt_test_support
  OpenSSL::Crypto GTest::gtest_main)
gtest_discover_tests(zt_route_tests DISCOVERY_TIMEOUT 30 TEST_PREFIX "route."
  PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")

# The same against kamailio, started by the test and stopped by its PID.
add_executable(zt_route_kamailio_tests ${ZT_ROUTE_SOURCES}
  ${ZT_ROOT}/tests/unit/product/route_wire.cpp
  ${ZT_ROOT}/tests/integration/product/route_kamailio_test.cpp)
target_include_directories(zt_route_kamailio_tests PRIVATE ${ZT_PRODUCT_DIR}
  ${ZT_ROOT}/tests/unit/product ${ZT_ROOT}/tests/unit/ua
  ${ZT_ROOT}/tests/unit/sip ${ZT_ROOT}/tests/integration
  ${ZT_ROOT}/native/sip-core/src)
target_compile_definitions(zt_route_kamailio_tests PRIVATE
  ZT_KAMAILIO_CFG="${ZT_ROOT}/tests/integration/kamailio/registrar.cfg"
  ZT_OPERATOR_REGISTRAR_HOST="registrar.test"
  ZT_OPERATOR_REGISTRAR_ADDRESS="127.0.0.1")
target_compile_options(zt_route_kamailio_tests PRIVATE ${ZT_WARNINGS}
  -fsanitize=address,undefined -fno-omit-frame-pointer)
target_link_options(zt_route_kamailio_tests PRIVATE
  -fsanitize=address,undefined
  "LINKER:--wrap=z003_trace_packet")
target_link_libraries(zt_route_kamailio_tests PRIVATE zt_product
  zt_test_support OpenSSL::Crypto GTest::gtest_main)
gtest_discover_tests(zt_route_kamailio_tests DISCOVERY_TIMEOUT 30
  TEST_PREFIX "route_kamailio."
  PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
