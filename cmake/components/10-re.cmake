# The project's libre modules and compat layer, linked ahead of Debian's
# static libre.a.

# Macros Debian's libre.a was compiled with; they fix the layout of the
# shared types (struct sa carries IPv6) and turn off debug traps.
add_library(zt_re_flags INTERFACE)
target_compile_definitions(zt_re_flags INTERFACE
  HAVE_INET6 HAVE_STDBOOL_H HAVE_INTTYPES_H HAVE_PTHREAD RELEASE LINUX
  _GNU_SOURCE)
target_include_directories(zt_re_flags INTERFACE ${ZT_ROOT}/src/re/include)

file(GLOB_RECURSE ZRE_SOURCES CONFIGURE_DEPENDS ${ZT_ROOT}/src/re/src/*.c)
add_library(zre STATIC ${ZRE_SOURCES})
target_link_libraries(zre PUBLIC zt_re_flags)
target_include_directories(zre PRIVATE ${ZT_ROOT}/src/re/src)
target_compile_options(zre PRIVATE ${ZT_WARNINGS})

# Every project object is linked whole and first: a symbol the project
# defines must never be taken from libre.a, or the replaced archive member
# would be pulled in beside it.
add_library(zt_re INTERFACE)
target_link_libraries(zt_re INTERFACE
  "$<LINK_LIBRARY:WHOLE_ARCHIVE,zre>"
  ${LIBRE_STATIC}
  OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS})

# Test support: libre's loop inside a test, loopback UDP peers.
add_library(zt_test_support STATIC ${ZT_ROOT}/tests/support/re_loop.cpp)
target_include_directories(zt_test_support PUBLIC ${ZT_ROOT}/tests/support)
target_link_libraries(zt_test_support PUBLIC zt_re GTest::gtest)

add_executable(zt_re_unit_tests ${ZT_ROOT}/tests/unit/re/tmr_test.cpp)
target_link_libraries(zt_re_unit_tests PRIVATE zt_test_support GTest::gtest_main)
gtest_discover_tests(zt_re_unit_tests DISCOVERY_TIMEOUT 30)
