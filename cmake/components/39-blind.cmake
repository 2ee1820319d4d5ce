# Feature tick and blind transfer in the product layer, with their unit
# tests on the virtual clock.
target_sources(zt_product PRIVATE
  ${ZT_PRODUCT_DIR}/sip_core_baresip_tick.cpp
  ${ZT_PRODUCT_DIR}/sip_core_baresip_blind.cpp
  ${ZT_PRODUCT_DIR}/sip_core_baresip_blind_text.cpp
  ${ZT_PRODUCT_DIR}/sip_core_baresip_blind_transferee.cpp)
target_include_directories(zt_product PRIVATE ${ZT_ROOT}/native/sip-core/src)

add_executable(zt_blind_tests
  ${ZT_PRODUCT_TEST_DIR}/blind_text_test.cpp
  ${ZT_PRODUCT_TEST_DIR}/blind_test.cpp
  ${ZT_PRODUCT_TEST_DIR}/blind_dialog_test.cpp
  ${ZT_PRODUCT_TEST_DIR}/refer_replaces_rows_test.cpp
  ${ZT_PRODUCT_TEST_DIR}/referrer_rule_rows_test.cpp)
target_include_directories(zt_blind_tests PRIVATE ${ZT_PRODUCT_DIR}
  ${ZT_ROOT}/native/sip-core/src)
target_compile_options(zt_blind_tests PRIVATE ${ZT_WARNINGS}
  -fsanitize=address,undefined -fno-omit-frame-pointer)
target_link_options(zt_blind_tests PRIVATE -fsanitize=address,undefined)
target_link_libraries(zt_blind_tests PRIVATE zt_product zt_test_support
  GTest::gtest_main)
gtest_discover_tests(zt_blind_tests DISCOVERY_TIMEOUT 30 TEST_PREFIX "blind."
  PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")

# Whole transfers against kamailio and sipp, each started by the test and
# stopped by its PID; `cfg` is the kamailio configuration.
function(zt_transfer_sipp_test target source prefix cfg)
  add_executable(${target} ${ZT_ROOT}/tests/integration/product/${source})
  target_include_directories(${target} PRIVATE ${ZT_PRODUCT_DIR}
    ${ZT_ROOT}/tests/integration ${ZT_ROOT}/tests/integration/product
    ${ZT_ROOT}/tests/unit/sip ${ZT_ROOT}/tests/unit/sip_core
    ${ZT_ROOT}/native/sip-core/src)
  target_compile_definitions(${target} PRIVATE
    ZT_KAMAILIO_CFG="${ZT_ROOT}/tests/integration/kamailio/${cfg}"
    ZT_SIPP="${ZT_SIPP}"
    ZT_PRODUCT_SIPP_DIR="${ZT_ROOT}/tests/integration/product/sipp")
  target_compile_options(${target} PRIVATE ${ZT_WARNINGS}
    -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(${target} PRIVATE
    -fsanitize=address,undefined ${ZT_DESKTOP_AUDIO_WRAP})
  target_link_libraries(${target} PRIVATE zt_product
    zt_desktop_audio zt_test_support GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30
    TEST_PREFIX "${prefix}."
    PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
endfunction()

# The transferring side: kamailio as the registrar and sipp as the
# transferred caller.
zt_transfer_sipp_test(zt_blind_sipp_tests blind_sipp_test.cpp blind_sipp
  registrar.cfg)

# The side that is transferred: sipp as the referrer calling in, kamailio
# relaying (and record-routing) the product's call to the target, a
# second sipp.
zt_transfer_sipp_test(zt_xferee_sipp_tests xferee_sipp_test.cpp xferee_sipp
  relay.cfg)

zt_transfer_sipp_test(zt_transfer_state_sipp_tests transfer_state_sipp_test.cpp
  transfer_state_sipp registrar.cfg)

# Cost of an idle tick run and of the message check (run by hand).
add_executable(zt_blind_bench ${ZT_ROOT}/tests/bench/product/blind_bench.cpp)
target_include_directories(zt_blind_bench PRIVATE ${ZT_PRODUCT_DIR}
  ${ZT_ROOT}/native/sip-core/src)
target_link_libraries(zt_blind_bench PRIVATE zt_product)
target_compile_options(zt_blind_bench PRIVATE ${ZT_WARNINGS})


# Our re-INVITEs on a call whose peer has an offer of its own open or holds
# the call itself: the transferee's restore and the system hold.
zt_transfer_sipp_test(zt_reoffer_sipp_tests reoffer_sipp_test.cpp
  reoffer_sipp relay.cfg)
