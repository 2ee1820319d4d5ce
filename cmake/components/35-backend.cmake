# User-agent backend of the telephony core: creation, configuration text,
# start, stop and timers, account slots, calls and the product adapters
# that read the user-agent layer's call objects. It drives the user-agent library
# only through function tables, so its tests script those tables.

add_library(zt_baresip_backend STATIC
  ${ZT_ROOT}/native/sip-core/backends/baresip/sip_core_baresip_backend.cpp
  ${ZT_ROOT}/native/sip-core/backends/baresip/sip_core_baresip_call_tracker.cpp
  ${ZT_ROOT}/native/sip-core/backends/baresip/sip_core_baresip_call_effect_adapter.cpp
  ${ZT_ROOT}/native/sip-core/backends/baresip/sip_core_baresip_dial_owner.cpp
  ${ZT_ROOT}/native/sip-core/backends/baresip/sip_core_baresip_call_waiting.cpp
  ${ZT_ROOT}/native/sip-core/backends/baresip/sip_core_baresip_product_dial_adapter.cpp
  ${ZT_ROOT}/native/sip-core/backends/baresip/sip_core_baresip_product_caller_adapter.cpp
  ${ZT_ROOT}/native/sip-core/backends/baresip/sip_core_baresip_product_event_adapter.cpp
  ${ZT_ROOT}/native/sip-core/backends/baresip/sip_core_baresip_product_bevent_adapter.cpp)
target_include_directories(zt_baresip_backend
  PUBLIC ${ZT_ROOT}/native/sip-core/backends/baresip)
target_link_libraries(zt_baresip_backend PUBLIC zt_sip_core zt_baresip)
target_compile_options(zt_baresip_backend PRIVATE ${ZT_WARNINGS} -Werror)

set(ZT_BACKEND_TEST_SOURCES
  ${ZT_ROOT}/tests/unit/backend/scripted_library.cpp
  ${ZT_ROOT}/tests/unit/sip_core/fake_backend.cpp
  ${ZT_ROOT}/tests/unit/backend/backend_create_test.cpp
  ${ZT_ROOT}/tests/unit/backend/backend_lifecycle_test.cpp
  ${ZT_ROOT}/tests/unit/backend/backend_slots_test.cpp
  ${ZT_ROOT}/tests/unit/backend/backend_slot_busy_test.cpp
  ${ZT_ROOT}/tests/unit/backend/call_tracker_test.cpp
  ${ZT_ROOT}/tests/unit/backend/call_effect_test.cpp
  ${ZT_ROOT}/tests/unit/backend/dial_owner_test.cpp
  ${ZT_ROOT}/tests/unit/backend/backend_calls_test.cpp
  ${ZT_ROOT}/tests/unit/backend/product_adapters_test.cpp
  ${ZT_ROOT}/tests/unit/backend/media_watchdog_standin.cpp)

# The configuration text is parsed back by the user-agent library's own
# configuration reader; the stop timer runs on libre's timers.
add_executable(zt_backend_tests ${ZT_BACKEND_TEST_SOURCES})
target_include_directories(zt_backend_tests PRIVATE
  ${ZT_ROOT}/tests/unit/backend ${ZT_ROOT}/tests/unit/sip_core)
target_link_libraries(zt_backend_tests PRIVATE
  zt_baresip_backend zt_baresip zt_test_support GTest::gtest_main)
target_compile_options(zt_backend_tests PRIVATE ${ZT_WARNINGS})
zt_link_map(zt_backend_tests)
gtest_discover_tests(zt_backend_tests DISCOVERY_TIMEOUT 30)

# The same with the address and undefined-behaviour sanitizers over the
# backend, the core and the tests.
add_executable(zt_backend_sanitizer_tests
  ${ZT_ROOT}/native/sip-core/backends/baresip/sip_core_baresip_backend.cpp
  ${ZT_ROOT}/native/sip-core/backends/baresip/sip_core_baresip_call_tracker.cpp
  ${ZT_ROOT}/native/sip-core/backends/baresip/sip_core_baresip_call_effect_adapter.cpp
  ${ZT_ROOT}/native/sip-core/backends/baresip/sip_core_baresip_dial_owner.cpp
  ${ZT_ROOT}/native/sip-core/backends/baresip/sip_core_baresip_call_waiting.cpp
  ${ZT_ROOT}/native/sip-core/backends/baresip/sip_core_baresip_product_dial_adapter.cpp
  ${ZT_ROOT}/native/sip-core/backends/baresip/sip_core_baresip_product_caller_adapter.cpp
  ${ZT_ROOT}/native/sip-core/backends/baresip/sip_core_baresip_product_event_adapter.cpp
  ${ZT_ROOT}/native/sip-core/backends/baresip/sip_core_baresip_product_bevent_adapter.cpp
  ${ZT_ROOT}/native/sip-core/src/sip_core.cpp
  ${ZT_ROOT}/native/sip-core/src/sip_core_call.cpp
  ${ZT_BACKEND_TEST_SOURCES})
target_include_directories(zt_backend_sanitizer_tests PRIVATE
  ${ZT_ROOT}/tests/unit/backend ${ZT_ROOT}/tests/unit/sip_core
  ${ZT_ROOT}/native/sip-core/backends/baresip
  ${ZT_ROOT}/native/sip-core/include ${ZT_ROOT}/native/sip-core/src)
target_compile_options(zt_backend_sanitizer_tests PRIVATE
  -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1)
target_link_options(zt_backend_sanitizer_tests PRIVATE -fsanitize=address,undefined)
target_link_libraries(zt_backend_sanitizer_tests PRIVATE
  zt_baresip zt_test_support GTest::gtest_main)
zt_link_map(zt_backend_sanitizer_tests)
add_test(NAME zt_backend_sanitizer_tests COMMAND zt_backend_sanitizer_tests)
set_tests_properties(zt_backend_sanitizer_tests PROPERTIES TIMEOUT 240
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1")

add_test(NAME baresip_backend_headers_c11
  COMMAND ${CMAKE_C_COMPILER} -std=c11 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only
          -I${ZT_ROOT}/native/sip-core/include -I${ZT_ROOT}/native/sip-core/src
          -I${ZT_ROOT}/native/sip-core/backends/baresip
          ${ZT_ROOT}/tests/unit/backend/headers_c11.c)
