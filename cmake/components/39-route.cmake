# Internal routing, registrar keepalive and path probe, registration
# results: part of the product layer, with the network key's SHA-256 from
# OpenSSL's libcrypto.
find_package(OpenSSL REQUIRED)
set(ZT_ROUTE_SOURCES
  ${ZT_PRODUCT_DIR}/sip_core_baresip_internal_route.cpp
  ${ZT_PRODUCT_DIR}/sip_core_baresip_keepalive.cpp)
target_sources(zt_product PRIVATE ${ZT_ROUTE_SOURCES})

# The operator's registrar as the deployment names it: its host name and
# the IPv4 address literal that name resolves to. Accounts whose server is
# either of them count as the operator's (the registrar's Date is reported,
# the same-network key and the blind-transfer host rule treat the two as
# one host). The defaults are placeholders; a deployment sets both.
set(ZT_OPERATOR_REGISTRAR_HOST "sip.quorvanex.pl" CACHE STRING
  "Host name of the operator's registrar (letters, digits, '-' and '.')")
set(ZT_OPERATOR_REGISTRAR_ADDRESS "192.0.2.10" CACHE STRING
  "IPv4 address literal of the operator's registrar")
# The same rule the core applies to an account's server, so that the name
# can match one; both values end up in string literals of the build.
string(LENGTH "${ZT_OPERATOR_REGISTRAR_HOST}" _zt_host_length)
if(_zt_host_length GREATER 253 OR NOT ZT_OPERATOR_REGISTRAR_HOST MATCHES
   "^[A-Za-z0-9]([-.A-Za-z0-9]*[A-Za-z0-9])?$")
  message(FATAL_ERROR "ZT_OPERATOR_REGISTRAR_HOST='${ZT_OPERATOR_REGISTRAR_HOST}' "
    "is not a host name: 1 to 253 letters, digits, '-' and '.', "
    "with a letter or digit first and last")
endif()
set(_zt_octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")
if(NOT ZT_OPERATOR_REGISTRAR_ADDRESS MATCHES
   "^${_zt_octet}\\.${_zt_octet}\\.${_zt_octet}\\.${_zt_octet}$")
  message(FATAL_ERROR "ZT_OPERATOR_REGISTRAR_ADDRESS='${ZT_OPERATOR_REGISTRAR_ADDRESS}' "
    "is not an IPv4 address literal (four decimal numbers 0 to 255, "
    "separated by dots)")
endif()
target_compile_definitions(zt_product PRIVATE
  ZT_OPERATOR_REGISTRAR_HOST="${ZT_OPERATOR_REGISTRAR_HOST}"
  ZT_OPERATOR_REGISTRAR_ADDRESS="${ZT_OPERATOR_REGISTRAR_ADDRESS}")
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
  "LINKER:--wrap=z003_trace_packet,--wrap=product_register_datagram")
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
  "LINKER:--wrap=z003_trace_packet,--wrap=product_register_datagram")
target_link_libraries(zt_route_kamailio_tests PRIVATE zt_product
  zt_test_support OpenSSL::Crypto GTest::gtest_main)
gtest_discover_tests(zt_route_kamailio_tests DISCOVERY_TIMEOUT 30
  TEST_PREFIX "route_kamailio."
  PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
