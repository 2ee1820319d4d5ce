# Product feature layer over the user-agent backend: the adapter tables,
# the event hub and the synthetic audio devices, with placeholder steps for
# the features still to come.

set(ZT_PRODUCT_DIR ${ZT_ROOT}/native/sip-core/backends/baresip)
set(ZT_PRODUCT_SOURCES
  ${ZT_PRODUCT_DIR}/sip_core_baresip_api.cpp
  ${ZT_PRODUCT_DIR}/sip_core_baresip_event_hub.cpp
  ${ZT_PRODUCT_DIR}/sip_core_baresip_z006_devices.cpp
  ${ZT_PRODUCT_DIR}/sip_core_call_recorder.cpp
  ${ZT_PRODUCT_DIR}/sip_core_baresip_media_stats.cpp
  ${ZT_PRODUCT_DIR}/sip_core_baresip_media_watchdog.cpp
  ${ZT_PRODUCT_DIR}/sip_core_baresip_hold_music.cpp
  ${ZT_PRODUCT_DIR}/sip_core_baresip_identity.cpp
  ${ZT_PRODUCT_DIR}/sip_core_baresip_gate.cpp
  ${ZT_PRODUCT_DIR}/sip_core_baresip_socket_interposers.cpp
  ${ZT_PRODUCT_DIR}/sip_core_baresip_session_interposer.cpp
  ${ZT_PRODUCT_DIR}/sip_core_baresip_trace_live.cpp)

# Every binary with the product layer in it has the socket calls and the
# session connect of the whole program go through the layer's interposers.
# Binaries of the SIP stack and the user-agent library alone stay unwrapped.
set(ZT_PRODUCT_WRAP
  "LINKER:--wrap=send,--wrap=sendto,--wrap=recvfrom,--wrap=sipsess_connect")

add_library(zt_product STATIC ${ZT_PRODUCT_SOURCES})
target_include_directories(zt_product PUBLIC ${ZT_PRODUCT_DIR})
target_link_libraries(zt_product PUBLIC zt_baresip_backend zt_baresip
  zt_product_trace Threads::Threads)
target_compile_options(zt_product PRIVATE ${ZT_WARNINGS} -Werror)
# The interposers are named undefined up front so that the archive member
# holding them is taken whatever the order of the libraries.
target_link_options(zt_product INTERFACE ${ZT_PRODUCT_WRAP}
  "LINKER:--undefined=__wrap_send,--undefined=__wrap_sendto"
  "LINKER:--undefined=__wrap_recvfrom,--undefined=__wrap_sipsess_connect")

# Pass-through socket and session-connect interposers for the test build of
# libzintaro_jni, which carries no product layer.
add_library(zt_product_interposer_placeholders OBJECT
  ${ZT_PRODUCT_DIR}/sip_core_baresip_interposer_placeholders.cpp)
target_link_libraries(zt_product_interposer_placeholders PRIVATE zt_re)
target_compile_options(zt_product_interposer_placeholders PRIVATE ${ZT_WARNINGS} -Werror)

# The layer on the real user-agent library with the feature steps replaced
# by recording stand-ins; sanitizers over the layer and the tests.
set(ZT_PRODUCT_TEST_DIR ${ZT_ROOT}/tests/unit/product)
add_executable(zt_product_tests ${ZT_PRODUCT_SOURCES}
  ${ZT_PRODUCT_TEST_DIR}/feature_recorder.cpp
  ${ZT_PRODUCT_TEST_DIR}/product_fixture.cpp
  ${ZT_PRODUCT_TEST_DIR}/failing_calls.cpp
  ${ZT_PRODUCT_TEST_DIR}/adapter_slots_test.cpp
  ${ZT_PRODUCT_TEST_DIR}/adapter_calls_test.cpp
  ${ZT_PRODUCT_TEST_DIR}/event_hub_test.cpp
  ${ZT_PRODUCT_TEST_DIR}/z006_devices_test.cpp
  ${ZT_PRODUCT_TEST_DIR}/call_recorder_test.cpp
  ${ZT_PRODUCT_TEST_DIR}/call_recorder_call_test.cpp
  ${ZT_PRODUCT_TEST_DIR}/media_stats_test.cpp
  ${ZT_PRODUCT_TEST_DIR}/media_watchdog_test.cpp
  ${ZT_PRODUCT_TEST_DIR}/hold_music_test.cpp
  ${ZT_PRODUCT_TEST_DIR}/identity_test.cpp
  ${ZT_PRODUCT_TEST_DIR}/gate_test.cpp
  ${ZT_PRODUCT_TEST_DIR}/dial_test.cpp
  ${ZT_PRODUCT_TEST_DIR}/trace_live_test.cpp)
target_include_directories(zt_product_tests PRIVATE ${ZT_PRODUCT_DIR}
  ${ZT_PRODUCT_TEST_DIR} ${ZT_ROOT}/tests/unit/ua)
target_compile_options(zt_product_tests PRIVATE ${ZT_WARNINGS}
  -fsanitize=address,undefined -fno-omit-frame-pointer)
# failing_calls.cpp: a recording's storage mapping, a zeroed allocation and
# the dial's routing header can be made to fail once; media_stats_test.cpp:
# the audio buffers' counters can be given known values.
target_link_options(zt_product_tests PRIVATE -fsanitize=address,undefined
  ${ZT_PRODUCT_WRAP} "LINKER:--wrap=mmap,--wrap=mem_zalloc,--wrap=ua_add_custom_hdr"
  "LINKER:--wrap=audio_tx_stats,--wrap=audio_rx_stats")
target_link_libraries(zt_product_tests PRIVATE zt_baresip_backend zt_baresip
  zt_product_trace zt_test_support Threads::Threads GTest::gtest_main)
zt_link_map(zt_product_tests)
gtest_discover_tests(zt_product_tests DISCOVERY_TIMEOUT 30 TEST_PREFIX "product."
  PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")

# The layer with the backend and the core against kamailio started by the
# test, through the desktop audio routing and its link-time interposers.
add_executable(zt_product_kamailio_tests
  ${ZT_ROOT}/tests/integration/product/product_kamailio_test.cpp)
target_include_directories(zt_product_kamailio_tests PRIVATE
  ${ZT_ROOT}/tests/integration ${ZT_ROOT}/tests/unit/sip
  ${ZT_ROOT}/tests/unit/sip_core)
target_compile_definitions(zt_product_kamailio_tests PRIVATE
  ZT_KAMAILIO_CFG="${ZT_ROOT}/tests/integration/kamailio/registrar.cfg")
target_compile_options(zt_product_kamailio_tests PRIVATE ${ZT_WARNINGS}
  -fsanitize=address,undefined -fno-omit-frame-pointer)
target_link_options(zt_product_kamailio_tests PRIVATE
  -fsanitize=address,undefined ${ZT_DESKTOP_AUDIO_WRAP})
target_link_libraries(zt_product_kamailio_tests PRIVATE zt_product
  zt_desktop_audio zt_test_support GTest::gtest_main)
zt_link_map(zt_product_kamailio_tests)
gtest_discover_tests(zt_product_kamailio_tests DISCOVERY_TIMEOUT 30
  TEST_PREFIX "product_kamailio."
  PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")

# Pacing of the synthetic tone source (run by hand: seconds as argument).
add_executable(zt_product_pacing_bench
  ${ZT_ROOT}/tests/bench/product/z006_pacing_bench.cpp)
target_link_libraries(zt_product_pacing_bench PRIVATE zt_product)
target_compile_options(zt_product_pacing_bench PRIVATE ${ZT_WARNINGS})

# sipp (started by the test, stopped by its PID) calling the product's
# session socket; the layer on the recording feature steps.
add_executable(zt_product_sipp_tests ${ZT_PRODUCT_SOURCES}
  ${ZT_PRODUCT_TEST_DIR}/feature_recorder.cpp
  ${ZT_PRODUCT_TEST_DIR}/product_fixture.cpp
  ${ZT_ROOT}/tests/integration/product/product_sipp_test.cpp
  ${ZT_ROOT}/tests/integration/product/product_dial_sipp_test.cpp
  ${ZT_ROOT}/tests/integration/product/trace_sipp_test.cpp)
target_include_directories(zt_product_sipp_tests PRIVATE ${ZT_PRODUCT_DIR}
  ${ZT_PRODUCT_TEST_DIR} ${ZT_ROOT}/tests/unit/sip)
target_compile_definitions(zt_product_sipp_tests PRIVATE
  ZT_SIPP="${ZT_SIPP}"
  ZT_PRODUCT_SIPP_DIR="${ZT_ROOT}/tests/integration/product/sipp")
target_compile_options(zt_product_sipp_tests PRIVATE ${ZT_WARNINGS}
  -fsanitize=address,undefined -fno-omit-frame-pointer)
target_link_options(zt_product_sipp_tests PRIVATE -fsanitize=address,undefined
  ${ZT_PRODUCT_WRAP})
target_link_libraries(zt_product_sipp_tests PRIVATE zt_baresip_backend
  zt_baresip zt_product_trace zt_test_support Threads::Threads
  GTest::gtest_main)
zt_link_map(zt_product_sipp_tests)
gtest_discover_tests(zt_product_sipp_tests DISCOVERY_TIMEOUT 30
  TEST_PREFIX "product_sipp." PROPERTIES TIMEOUT 60
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
