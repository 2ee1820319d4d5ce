# A product instance as a separate test process (stdin commands, stdout
# reports), and the blind transfer between two of them through kamailio
# with sipp as the target.
add_executable(zt_product_peer ${ZT_ROOT}/tests/product_peer/product_peer.cpp)
target_include_directories(zt_product_peer PRIVATE ${ZT_PRODUCT_DIR}
  ${ZT_ROOT}/tests/integration ${ZT_ROOT}/tests/integration/product
  ${ZT_ROOT}/tests/unit/sip ${ZT_ROOT}/tests/unit/sip_core
  ${ZT_ROOT}/native/sip-core/src)
target_compile_options(zt_product_peer PRIVATE ${ZT_WARNINGS})
target_link_options(zt_product_peer PRIVATE ${ZT_DESKTOP_AUDIO_WRAP})
target_compile_definitions(zt_product_peer PRIVATE
  ZT_KAMAILIO_CFG="${ZT_ROOT}/tests/integration/kamailio/relay.cfg")
target_link_libraries(zt_product_peer PRIVATE zt_product zt_desktop_audio
  zt_test_support)

add_executable(zt_product_peer_tests
  ${ZT_ROOT}/tests/integration/product/product_peer_test.cpp)
target_include_directories(zt_product_peer_tests PRIVATE
  ${ZT_ROOT}/native/sip-core/include
  ${ZT_ROOT}/tests/integration ${ZT_ROOT}/tests/unit/sip ${ZT_ROOT}/tests/unit/ua)
target_compile_definitions(zt_product_peer_tests PRIVATE
  ZT_KAMAILIO_CFG="${ZT_ROOT}/tests/integration/kamailio/relay.cfg"
  ZT_SIPP="${ZT_SIPP}"
  ZT_PRODUCT_PEER="$<TARGET_FILE:zt_product_peer>"
  ZT_PRODUCT_SIPP_DIR="${ZT_ROOT}/tests/integration/product/sipp")
target_compile_options(zt_product_peer_tests PRIVATE ${ZT_WARNINGS})
target_link_libraries(zt_product_peer_tests PRIVATE zt_test_support
  GTest::gtest_main)
add_dependencies(zt_product_peer_tests zt_product_peer)
gtest_discover_tests(zt_product_peer_tests DISCOVERY_TIMEOUT 30
  TEST_PREFIX "product_peer."
  PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE)
