# No peer outlives its test: test processes holding real peers (started by
# the C++ runners and by the call scripts) are killed with SIGKILL and
# nothing they started may be left.
add_executable(zt_peer_lifetime_tests
  ${ZT_ROOT}/tests/integration/peer_lifetime_test.cpp)
target_include_directories(zt_peer_lifetime_tests PRIVATE
  ${ZT_ROOT}/tests/integration ${ZT_ROOT}/tests/unit/sip
  ${ZT_ROOT}/tests/unit/ua ${ZT_ROOT}/tests/unit/desktop
  ${ZT_ROOT}/tests/support)
target_compile_definitions(zt_peer_lifetime_tests PRIVATE
  ZT_KAMAILIO_CFG="${ZT_ROOT}/tests/integration/kamailio/registrar.cfg"
  ZT_SIPP="${ZT_SIPP}"
  ZT_UA_PEER="$<TARGET_FILE:zt_ua_peer>"
  ZT_ROOT_DIR="${ZT_ROOT}"
  ZT_BUILD_DIR="${CMAKE_BINARY_DIR}")
target_compile_options(zt_peer_lifetime_tests PRIVATE ${ZT_WARNINGS} -Werror)
target_link_libraries(zt_peer_lifetime_tests PRIVATE GTest::gtest_main
  Threads::Threads)
add_dependencies(zt_peer_lifetime_tests zt_peer_guard zt_ua_peer
  zt_call_driver)
gtest_discover_tests(zt_peer_lifetime_tests DISCOVERY_TIMEOUT 30
  PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE)
