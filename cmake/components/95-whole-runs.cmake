# Each unit test binary (no network peer of its own), and the
# thread-sanitized twins of the whole calls, run once more as a whole,
# three times over (the twins once) in shuffled order. ctest runs every
# other entry in a process of its own, which hides a test that leaves
# state behind for the next one (a global record, a hook's answer, the
# virtual clock, an environment variable) or that passes only after
# another. GoogleTest prints the seed of each order ("Randomizing tests'
# orders with a seed of N"); `BINARY --gtest_shuffle
# --gtest_random_seed=N` runs that order again.
#   zt_whole_shuffled(<target> [FILTER <gtest filter>] [TIMEOUT <s>]
#                     [REPEAT <n>] [SERIAL])
# FILTER is the one its per-test entries were discovered with; REPEAT
# (default 3) the number of orders; SERIAL runs it alone, as its per-test
# entries run.
function(zt_whole_shuffled target)
  cmake_parse_arguments(ZW "SERIAL" "FILTER;TIMEOUT;REPEAT" "" ${ARGN})
  if(NOT ZW_REPEAT)
    set(ZW_REPEAT 3)
  endif()
  set(args --gtest_shuffle --gtest_repeat=${ZW_REPEAT})
  if(ZW_FILTER)
    list(APPEND args "--gtest_filter=${ZW_FILTER}")
  endif()
  if(NOT ZW_TIMEOUT)
    set(ZW_TIMEOUT 300)
  endif()
  add_test(NAME ${target}_whole_shuffled COMMAND ${target} ${args})
  set_tests_properties(${target}_whole_shuffled PROPERTIES
    TIMEOUT ${ZW_TIMEOUT} LABELS whole
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1;UBSAN_OPTIONS=print_stacktrace=1")
  if(ZW_SERIAL)
    set_tests_properties(${target}_whole_shuffled PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

foreach(target
    zt_re_unit_tests zt_re_overlay_tests zt_re_wire_tests
    zt_sip_unit_tests zt_sip_stack_nohooks_tests zt_sip_stack_hooks_tests
    zt_sip_gate_tests zt_auth_unit_tests zt_sipreq_unit_tests
    zt_sip_core_tests zt_backend_tests zt_product_tests zt_hold_music_tests
    zt_runtime_tests zt_call_set_codec_tests zt_product_trace_tests
    zt_product_socket_tests zt_sipsess_tests zt_ua_matchonly_tests
    zt_blind_tests zt_consult_tests zt_syshold_tests zt_route_tests
    zt_hold_lan_tests)
  zt_whole_shuffled(${target})
endforeach()
# The user-agent tables in the two hook sets, less what each cannot run.
zt_whole_shuffled(zt_ua_tests FILTER "-Sig.AudioRunsWithoutGate")
zt_whole_shuffled(zt_ua_nohooks_tests FILTER "${ZT_UA_NOHOOKS_FILTER}")
# Their audio rows measure tones sent, heard and recorded in real time:
# alone, so that the machine's other tests do not starve them.
zt_whole_shuffled(zt_baresip_unit_tests)
set_tests_properties(zt_baresip_unit_tests_whole_shuffled
  zt_product_tests_whole_shuffled PROPERTIES RUN_SERIAL TRUE)
# The transcriber's own units (parsing, WAV input, options, output).
zt_whole_shuffled(zt_transcriber_unit_tests)
# The thread-sanitized binaries: the recorder's threads, here alone.
zt_whole_shuffled(zt_recorder_tsan_tests)

# The feature binaries under the thread sanitizer exist only once every
# component has been read (39-feature-tsan.cmake makes them then), so
# their whole runs are added after that.
#
# The twins of the whole calls against kamailio and sipp keep the filter
# of their per-test entries and run alone, as those do. One pass of them
# takes 20 to 75 s each under the sanitizer (about three minutes for the
# four), all of it serial time in CI: they run one shuffled order each,
# which still puts every test after others in one process, instead of
# three.
function(zt_whole_shuffled_sanitized)
  foreach(target zt_blind_tests_tsan zt_consult_tests_tsan
      zt_syshold_tests_tsan zt_feature_snapshot_tsan_tests)
    zt_whole_shuffled(${target})
  endforeach()
  foreach(whole blind_sipp xferee_sipp consult_sipp syshold_sipp)
    zt_whole_shuffled(zt_${whole}_tests_tsan
      FILTER "${ZT_TSAN_SILENT_PEER_CASES}" REPEAT 1 SERIAL TIMEOUT 600)
  endforeach()
endfunction()
cmake_language(DEFER CALL zt_whole_shuffled_sanitized)
