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

# Every peer a test starts (kamailio, sipp, PulseAudio, library processes,
# JVMs) runs under this guard, which ends the peer's whole process group
# when the test process dies (tests/support/peer_spawn.hpp finds it beside
# the test binaries; the Java tests and the call scripts name it).
add_executable(zt_peer_guard ${ZT_ROOT}/tests/support/peer_guard.c)
target_compile_options(zt_peer_guard PRIVATE ${ZT_WARNINGS} -Werror)
add_dependencies(zt_test_support zt_peer_guard)

add_executable(zt_re_unit_tests
  ${ZT_ROOT}/tests/unit/re/tmr_test.cpp
  ${ZT_ROOT}/tests/unit/re/compat_test.cpp
  ${ZT_ROOT}/tests/unit/re/dns_test.cpp)
target_link_libraries(zt_re_unit_tests PRIVATE zt_test_support GTest::gtest_main)
gtest_discover_tests(zt_re_unit_tests DISCOVERY_TIMEOUT 30)

# Every test binary that links zt_re writes a linker map; the overlay test
# reads them all and fails when a replaced libre.a member was linked.  Later
# components call zt_link_map() on their binaries too; the replaced members
# are listed in src/re/replaced-libre-members.txt.
set(ZT_LINK_MAP_DIR ${CMAKE_BINARY_DIR}/linkmaps)
file(MAKE_DIRECTORY ${ZT_LINK_MAP_DIR})
function(zt_link_map target)
  target_link_options(${target} PRIVATE
    "LINKER:-Map=${ZT_LINK_MAP_DIR}/${target}.map")
endfunction()
zt_link_map(zt_re_unit_tests)

add_executable(zt_re_overlay_tests ${ZT_ROOT}/tests/unit/re/overlay_test.cpp)
target_link_libraries(zt_re_overlay_tests PRIVATE zt_re GTest::gtest_main)
target_compile_definitions(zt_re_overlay_tests PRIVATE
  ZT_NM="${CMAKE_NM}"
  ZT_LIBRE_ARCHIVE="${LIBRE_STATIC}"
  ZT_PROJECT_ARCHIVE="$<TARGET_FILE:zre>"
  ZT_PROJECT_ARCHIVE_NAME="$<TARGET_FILE_NAME:zre>"
  ZT_REPLACED_LIST="${ZT_ROOT}/src/re/replaced-libre-members.txt"
  ZT_LINK_MAP_DIR="${ZT_LINK_MAP_DIR}")
zt_link_map(zt_re_overlay_tests)
# Maps are written when each binary links, so all are there when ctest runs.
gtest_discover_tests(zt_re_overlay_tests DISCOVERY_TIMEOUT 30)

# Tests that watch the wire: linked with the socket interposers wrapped,
# as the library is, with recording versions that call the real functions.
add_executable(zt_re_wire_tests
  ${ZT_ROOT}/tests/unit/re/wire_recorder.cpp
  ${ZT_ROOT}/tests/unit/re/udp_test.cpp
  ${ZT_ROOT}/tests/unit/re/stun_test.cpp)
target_link_libraries(zt_re_wire_tests PRIVATE zt_test_support GTest::gtest_main)
target_link_options(zt_re_wire_tests PRIVATE
  "LINKER:--wrap=sendto,--wrap=send,--wrap=recvfrom")
zt_link_map(zt_re_wire_tests)
gtest_discover_tests(zt_re_wire_tests DISCOVERY_TIMEOUT 30)
