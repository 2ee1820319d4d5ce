# Requests, client transactions and the REGISTER client: unit tests on the
# virtual clock against scripted peers, DNS resolution against a dnsmasq
# started by the test, and REGISTER against a kamailio started by the test.
# The modules' sources are part of zre (see 10-re.cmake).

add_executable(zt_sipreq_unit_tests
  ${ZT_ROOT}/tests/unit/sip/sip_wire.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_test_stack.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_request_peer.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_request_test.cpp
  ${ZT_ROOT}/tests/unit/sip/sipreg_test.cpp)
target_include_directories(zt_sipreq_unit_tests PRIVATE
  ${ZT_ROOT}/src/re/src ${ZT_ROOT}/tests/unit/sip)
target_compile_options(zt_sipreq_unit_tests PRIVATE ${ZT_WARNINGS})
target_link_libraries(zt_sipreq_unit_tests PRIVATE
  zt_test_support GTest::gtest_main)
target_link_options(zt_sipreq_unit_tests PRIVATE
  "LINKER:--wrap=sendto,--wrap=send,--wrap=recvfrom")
zt_link_map(zt_sipreq_unit_tests)
gtest_discover_tests(zt_sipreq_unit_tests DISCOVERY_TIMEOUT 30)
