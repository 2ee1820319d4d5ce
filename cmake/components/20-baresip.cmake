# The user-agent library layer (linux-src/baresip) with its statically
# linked modules, on the project's libre overlay.

# The audio compat files in zre (audio levels) use the math library.
target_link_libraries(zre PUBLIC m)

file(GLOB ZT_BARESIP_SOURCES CONFIGURE_DEPENDS
  ${ZT_ROOT}/linux-src/baresip/src/*.c
  ${ZT_ROOT}/linux-src/baresip/modules/g711/*.c
  ${ZT_ROOT}/linux-src/baresip/modules/aufile/*.c)

add_library(zt_baresip STATIC ${ZT_BARESIP_SOURCES})
target_include_directories(zt_baresip
  PUBLIC ${ZT_ROOT}/linux-src/baresip/include
  PRIVATE ${ZT_ROOT}/linux-src/baresip/src)
target_link_libraries(zt_baresip PUBLIC zt_re m)
target_compile_options(zt_baresip PRIVATE ${ZT_WARNINGS})

# Internal header for the tests of this layer.
add_library(zt_baresip_internal INTERFACE)
target_include_directories(zt_baresip_internal INTERFACE
  ${ZT_ROOT}/linux-src/baresip/src)
target_link_libraries(zt_baresip_internal INTERFACE zt_baresip)

file(GLOB ZT_BARESIP_TESTS CONFIGURE_DEPENDS
  ${ZT_ROOT}/tests/unit/baresip/*.cpp)
if(ZT_BARESIP_TESTS)
  add_executable(zt_baresip_unit_tests ${ZT_BARESIP_TESTS})
  target_link_libraries(zt_baresip_unit_tests PRIVATE
    zt_baresip_internal zt_test_support GTest::gtest_main)
  zt_link_map(zt_baresip_unit_tests)
  gtest_discover_tests(zt_baresip_unit_tests DISCOVERY_TIMEOUT 30)
endif()

find_package(benchmark REQUIRED)
if(benchmark_FOUND AND EXISTS ${ZT_ROOT}/tests/bench/baresip)
  file(GLOB ZT_BARESIP_BENCH CONFIGURE_DEPENDS
    ${ZT_ROOT}/tests/bench/baresip/*.cpp)
  add_executable(zt_baresip_bench ${ZT_BARESIP_BENCH})
  target_link_libraries(zt_baresip_bench PRIVATE
    zt_baresip_internal benchmark::benchmark)
  zt_link_map(zt_baresip_bench)
endif()
