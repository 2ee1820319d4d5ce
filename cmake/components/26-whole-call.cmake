# A whole call between the test's user agent and the peer program, both
# configured by the desktop configuration text through the desktop
# routing's parser, with WAV files and with a PulseAudio server of the
# test's own.  The peer program is built a second time with that parser.
add_executable(zt_ua_peer_desktop ${ZT_ROOT}/tests/ua_peer/ua_peer.cpp)
target_compile_options(zt_ua_peer_desktop PRIVATE ${ZT_WARNINGS})
target_include_directories(zt_ua_peer_desktop PRIVATE ${ZT_UA_TEST_DIR}
  ${ZT_ROOT}/tests/support)
target_link_options(zt_ua_peer_desktop PRIVATE "LINKER:--wrap=sipsess_connect"
  ${ZT_DESKTOP_AUDIO_WRAP})
target_link_libraries(zt_ua_peer_desktop PRIVATE zt_desktop_audio
  zt_baresip_internal)

zt_ua_test_binary(zt_whole_call_tests "*"
  ${ZT_ROOT}/tests/unit/wholecall/whole_call_test.cpp
  ${ZT_UA_TEST_DIR}/ua_hooks_absent.cpp)
target_include_directories(zt_whole_call_tests PRIVATE
  ${ZT_ROOT}/tests/unit/desktop)
target_link_options(zt_whole_call_tests PRIVATE ${ZT_DESKTOP_AUDIO_WRAP})
target_link_libraries(zt_whole_call_tests PRIVATE zt_desktop_audio)
add_dependencies(zt_whole_call_tests zt_ua_peer_desktop)
target_compile_definitions(zt_whole_call_tests PRIVATE
  ZT_UA_PEER_DESKTOP="$<TARGET_FILE:zt_ua_peer_desktop>")
# paplay feeds each side's microphone sink; the test fails without it.
find_program(ZT_PAPLAY NAMES paplay REQUIRED)
target_compile_definitions(zt_whole_call_tests PRIVATE ZT_PAPLAY="${ZT_PAPLAY}")
