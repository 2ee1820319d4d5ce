# Requests, client transactions and the REGISTER client: unit tests on the
# virtual clock against scripted peers, DNS resolution against a dnsmasq
# started by the test, and REGISTER against a kamailio started by the test.
# The modules' sources are part of zre (see 10-re.cmake).

zt_re_gtest(zt_sipreq_unit_tests WRAP_SOCKETS SOURCES
  ${ZT_ROOT}/tests/unit/sip/sip_wire.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_test_stack.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_request_peer.cpp
  ${ZT_ROOT}/tests/unit/sip/sip_request_test.cpp
  ${ZT_ROOT}/tests/unit/sip/sipreg_test.cpp)

# Resolution against a dnsmasq that each test starts and stops by PID, and
# the peer runner's own stop.
zt_re_gtest(zt_sipreq_dns_tests
  SOURCES
    ${ZT_ROOT}/tests/unit/sip/sip_request_peer.cpp
    ${ZT_ROOT}/tests/unit/sip/sip_request_dns_test.cpp
    ${ZT_ROOT}/tests/unit/sip/child_process_test.cpp
  DISCOVER PROPERTIES TIMEOUT 60)

# REGISTER against kamailio, started and stopped by each test.
zt_re_gtest(zt_sipreg_kamailio_tests WRAP_SOCKETS
  SOURCES
    ${ZT_ROOT}/tests/unit/sip/sip_wire.cpp
    ${ZT_ROOT}/tests/unit/sip/sip_test_stack.cpp
    ${ZT_ROOT}/tests/integration/sipreg_kamailio_test.cpp
  DISCOVER PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE)
target_compile_definitions(zt_sipreg_kamailio_tests PRIVATE
  ZT_KAMAILIO_CFG="${ZT_ROOT}/tests/integration/kamailio/registrar.cfg")
