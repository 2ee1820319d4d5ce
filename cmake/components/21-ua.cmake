# Calls, user agents and events (linux-src/baresip bevent/call/ua): the
# same test tables in a binary that links every product hook (switchable,
# recording) and in one that links none; a third links only the Replaces
# match hook.  Each binary supplies the session-connect interposer and
# runs under AddressSanitizer and UBSan with a leak check after every test.
set(ZT_UA_TEST_DIR ${ZT_ROOT}/tests/unit/ua)
set(ZT_UA_COMMON
  ${ZT_UA_TEST_DIR}/ua_fixture.cpp
  ${ZT_UA_TEST_DIR}/ua_hooks_common.cpp
  ${ZT_ROOT}/tests/unit/baresip/audio_fixture.cpp
  ${ZT_ROOT}/tests/unit/baresip/audio_signal.cpp)
file(GLOB ZT_UA_TESTS CONFIGURE_DEPENDS ${ZT_UA_TEST_DIR}/*_test.cpp)

# FILTER leaves out the tests that belong to the other hook set, so that
# each binary registers only what it can run (a skip would pass in CI).
function(zt_ua_test_binary name filter)
  add_executable(${name} ${ZT_UA_COMMON} ${ARGN})
  target_include_directories(${name} PRIVATE ${ZT_UA_TEST_DIR}
    ${ZT_ROOT}/tests/unit/sipsess ${ZT_ROOT}/tests/unit/baresip)
  target_compile_options(${name} PRIVATE ${ZT_WARNINGS}
    -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(${name} PRIVATE -fsanitize=address,undefined
    "LINKER:--wrap=sipsess_connect,--wrap=sip_product_uas_disabled_v1"
    "LINKER:--wrap=sip_product_call_tx_owner_begin_v1,--wrap=sip_product_call_tx_capability_release_v1"
    "LINKER:--wrap=uag_sipevent_sock")
  target_link_libraries(${name} PRIVATE zt_baresip_internal zt_test_support
    GTest::gtest_main)
  zt_link_map(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 TEST_PREFIX "${name}:"
    TEST_FILTER "${filter}"
    PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
endfunction()

zt_ua_test_binary(zt_ua_tests "-Sig.AudioRunsWithoutGate" ${ZT_UA_TESTS}
  ${ZT_UA_TEST_DIR}/ua_hooks_defined.cpp
  ${ZT_ROOT}/tests/unit/sipsess/sipsess_hooks.cpp)
# What needs the hooks (the audio gate, INFO and REFER admitted by them);
# the whole-binary run takes the same filter.
set(ZT_UA_NOHOOKS_FILTER
  "-Sig.AudioGateStopsAudio:Sig.InfoDtmf:SigOut.ReferNotifyBody")
zt_ua_test_binary(zt_ua_nohooks_tests "${ZT_UA_NOHOOKS_FILTER}" ${ZT_UA_TESTS}
  ${ZT_UA_TEST_DIR}/ua_hooks_absent.cpp)
zt_ua_test_binary(zt_ua_matchonly_tests "*"
  ${ZT_UA_TEST_DIR}/replaces_test.cpp
  ${ZT_UA_TEST_DIR}/ua_hooks_matchonly.cpp)

# The peer program: a second instance of these modules that the
# two-instance tests start, drive through stdin and stop by PID.
add_executable(zt_ua_peer ${ZT_ROOT}/tests/ua_peer/ua_peer.cpp)
target_compile_options(zt_ua_peer PRIVATE ${ZT_WARNINGS})
target_include_directories(zt_ua_peer PRIVATE ${ZT_UA_TEST_DIR}
  ${ZT_ROOT}/tests/support)
target_link_options(zt_ua_peer PRIVATE "LINKER:--wrap=sipsess_connect")
target_link_libraries(zt_ua_peer PRIVATE zt_baresip_internal)
foreach(t zt_ua_tests zt_ua_nohooks_tests)
  add_dependencies(${t} zt_ua_peer)
  target_compile_definitions(${t} PRIVATE
    ZT_UA_PEER="$<TARGET_FILE:zt_ua_peer>")
endforeach()

# sipp (Debian's sip-tester) as an independent peer with the production
# forms; the test fails when sipp is missing.
find_program(ZT_UA_SIPP NAMES sipp REQUIRED)
zt_ua_test_binary(zt_ua_sipp_tests "*"
  ${ZT_UA_TEST_DIR}/ua_sipp.cpp
  ${ZT_UA_TEST_DIR}/ua_hooks_absent.cpp)
target_include_directories(zt_ua_sipp_tests PRIVATE ${ZT_ROOT}/tests/unit/sip)
target_compile_definitions(zt_ua_sipp_tests PRIVATE
  ZT_SIPP="${ZT_UA_SIPP}"
  ZT_UA_SIPP_DIR="${ZT_UA_TEST_DIR}/sipp"
  ZT_SIPP_LOG_DIR="${CMAKE_CURRENT_BINARY_DIR}")
