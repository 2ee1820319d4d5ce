# Product feature layer over the user-agent backend: the adapter tables,
# the event hub and the synthetic audio devices, with placeholder steps for
# the features still to come.

set(ZT_PRODUCT_DIR ${ZT_ROOT}/native/sip-core/backends/baresip)
set(ZT_PRODUCT_SOURCES
  ${ZT_PRODUCT_DIR}/sip_core_baresip_api.cpp
  ${ZT_PRODUCT_DIR}/sip_core_baresip_event_hub.cpp
  ${ZT_PRODUCT_DIR}/sip_core_baresip_z006_devices.cpp)

add_library(zt_product STATIC ${ZT_PRODUCT_SOURCES}
  ${ZT_PRODUCT_DIR}/sip_core_baresip_feature_placeholders.cpp)
target_include_directories(zt_product PUBLIC ${ZT_PRODUCT_DIR})
target_link_libraries(zt_product PUBLIC zt_baresip_backend zt_baresip
  zt_product_trace Threads::Threads)
target_compile_options(zt_product PRIVATE ${ZT_WARNINGS} -Werror)

# The layer on the real user-agent library with the feature steps replaced
# by recording stand-ins; sanitizers over the layer and the tests.
set(ZT_PRODUCT_TEST_DIR ${ZT_ROOT}/tests/unit/product)
add_executable(zt_product_tests ${ZT_PRODUCT_SOURCES}
  ${ZT_PRODUCT_TEST_DIR}/feature_recorder.cpp
  ${ZT_PRODUCT_TEST_DIR}/product_fixture.cpp
  ${ZT_PRODUCT_TEST_DIR}/adapter_slots_test.cpp
  ${ZT_PRODUCT_TEST_DIR}/adapter_calls_test.cpp
  ${ZT_PRODUCT_TEST_DIR}/event_hub_test.cpp
  ${ZT_PRODUCT_TEST_DIR}/z006_devices_test.cpp)
target_include_directories(zt_product_tests PRIVATE ${ZT_PRODUCT_DIR}
  ${ZT_PRODUCT_TEST_DIR})
target_compile_options(zt_product_tests PRIVATE ${ZT_WARNINGS}
  -fsanitize=address,undefined -fno-omit-frame-pointer)
target_link_options(zt_product_tests PRIVATE -fsanitize=address,undefined)
target_link_libraries(zt_product_tests PRIVATE zt_baresip_backend zt_baresip
  zt_product_trace zt_test_support Threads::Threads GTest::gtest_main)
zt_link_map(zt_product_tests)
gtest_discover_tests(zt_product_tests DISCOVERY_TIMEOUT 30 TEST_PREFIX "product."
  PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
