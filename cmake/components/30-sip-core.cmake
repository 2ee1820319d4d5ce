# Telephony core: backend-neutral account, lifecycle, call model and
# call-set projection behind a plain C interface.

add_library(zt_sip_core STATIC
  ${ZT_ROOT}/native/sip-core/src/sip_core.cpp
  ${ZT_ROOT}/native/sip-core/src/sip_core_call.cpp)
target_include_directories(zt_sip_core
  PUBLIC ${ZT_ROOT}/native/sip-core/include
  # The backend, the feature layer and the runtime read the core's
  # layout through the internal header.
  INTERFACE ${ZT_ROOT}/native/sip-core/src)
target_include_directories(zt_sip_core PRIVATE ${ZT_ROOT}/native/sip-core/src)
target_compile_options(zt_sip_core PRIVATE ${ZT_WARNINGS} -Werror)

add_executable(zt_sip_core_tests
  ${ZT_ROOT}/tests/unit/sip_core/fake_backend.cpp
  ${ZT_ROOT}/tests/unit/sip_core/core_lifecycle_test.cpp
  ${ZT_ROOT}/tests/unit/sip_core/core_call_test.cpp
  ${ZT_ROOT}/tests/unit/sip_core/core_call_set_test.cpp
  ${ZT_ROOT}/tests/unit/sip_core/core_memory_test.cpp)
target_link_libraries(zt_sip_core_tests PRIVATE zt_sip_core GTest::gtest_main)
target_compile_options(zt_sip_core_tests PRIVATE ${ZT_WARNINGS})
gtest_discover_tests(zt_sip_core_tests)

# The public header must stand on its own in both languages.
set(_zt_core_hdr_dir ${ZT_ROOT}/native/sip-core/include)
add_test(NAME sip_core_header_c11
  COMMAND ${CMAKE_C_COMPILER} -std=c11 -pedantic-errors -Wall -Wextra -Werror
          -fsyntax-only -I${_zt_core_hdr_dir}
          ${ZT_ROOT}/tests/unit/sip_core/header_c11.c)
add_test(NAME sip_core_header_cxx20
  COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -pedantic-errors -Wall -Wextra -Werror
          -fsyntax-only -I${_zt_core_hdr_dir}
          ${ZT_ROOT}/tests/unit/sip_core/header_cxx20.cpp)
add_test(NAME sip_core_internal_header_c11
  COMMAND ${CMAKE_C_COMPILER} -std=c11 -pedantic-errors -Wall -Wextra -Werror
          -fsyntax-only -I${_zt_core_hdr_dir} -I${ZT_ROOT}/native/sip-core/src
          ${ZT_ROOT}/tests/unit/sip_core/internal_header_c11.c)
