# The transfer, consultation, system-hold and waiting features under the
# sanitizers. The product layer is compiled once more with each sanitizer;
# its sources, include paths, definitions, links and link options are
# read from zt_product once every component has added its part, so that a
# feature added later is in the sanitized layers too. libre, the overlay and the
# user-agent library stay uninstrumented.
#
# - zt_product_asan: address and undefined-behaviour checks; the feature
#   unit tests (blind, consult, syshold) and their whole calls against
#   kamailio and sipp, already built with these sanitizers, link it in
#   place of zt_product (switched here, where the layer is made).
# - zt_product_tsan: the thread sanitizer; the same unit tests and whole
#   calls once more (their own sources, a binary each), and the snapshot
#   readers: Java's threads copying BTR1, CTR1, the waiting snapshot and
#   the system-hold state while the SIP thread publishes.

function(zt_product_sanitized name)
  get_target_property(sources zt_product SOURCES)
  get_target_property(includes zt_product INCLUDE_DIRECTORIES)
  get_target_property(links zt_product LINK_LIBRARIES)
  get_target_property(options zt_product COMPILE_OPTIONS)
  get_target_property(definitions zt_product COMPILE_DEFINITIONS)
  get_target_property(interface_links zt_product INTERFACE_LINK_OPTIONS)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${includes})
  if(definitions)
    target_compile_definitions(${name} PRIVATE ${definitions})
  endif()
  target_link_libraries(${name} PUBLIC ${links})
  target_compile_options(${name} PRIVATE ${options} ${ARGN}
    -fno-omit-frame-pointer)
  target_link_options(${name} INTERFACE ${interface_links} ${ARGN})
endfunction()

# A thread-sanitized twin of a feature test binary: its sources, include
# paths and definitions, on the thread-sanitized layer. Further arguments
# are more sources, libraries and test properties:
#   SOURCES ... LIBRARIES ... LINK_OPTIONS ... PROPERTIES ... FILTER expr
function(zt_feature_tsan_twin original prefix)
  cmake_parse_arguments(PARSE_ARGV 2 twin "" "FILTER"
    "SOURCES;LIBRARIES;LINK_OPTIONS;PROPERTIES")
  if(NOT twin_FILTER)
    set(twin_FILTER "*")
  endif()
  get_target_property(sources ${original} SOURCES)
  get_target_property(includes ${original} INCLUDE_DIRECTORIES)
  get_target_property(definitions ${original} COMPILE_DEFINITIONS)
  get_target_property(dependencies ${original} MANUALLY_ADDED_DEPENDENCIES)
  set(target ${original}_tsan)
  add_executable(${target} ${sources} ${twin_SOURCES})
  target_include_directories(${target} PRIVATE ${includes})
  if(definitions)
    target_compile_definitions(${target} PRIVATE ${definitions})
  endif()
  if(dependencies)
    add_dependencies(${target} ${dependencies})
  endif()
  target_compile_options(${target} PRIVATE ${ZT_WARNINGS}
    -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(${target} PRIVATE ${twin_LINK_OPTIONS})
  target_link_libraries(${target} PRIVATE zt_product_tsan ${twin_LIBRARIES}
    zt_test_support Threads::Threads GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30
    TEST_PREFIX "${prefix}." TEST_FILTER "${twin_FILTER}"
    PROPERTIES TIMEOUT 120 ${twin_PROPERTIES}
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
endfunction()

# A test binary built with the address and undefined-behaviour sanitizers
# links the layer built with them too.
function(zt_link_asan_layer target)
  get_target_property(libraries ${target} LINK_LIBRARIES)
  list(TRANSFORM libraries REPLACE "^zt_product$" zt_product_asan)
  set_property(TARGET ${target} PROPERTY LINK_LIBRARIES ${libraries})
endfunction()

set(ZT_TSAN_SILENT_PEER_CASES
  "-*attended_silent:*refer_unanswered:*no_notify:*bye_after_accept:*ring_timeout:*foreign_origin:*NoAudioToTheHeldPartyWhileConsulting")

function(zt_feature_sanitizers)
  zt_product_sanitized(zt_product_asan
    -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  zt_product_sanitized(zt_product_tsan -fsanitize=thread)
  foreach(feature blind consult syshold blind_sipp xferee_sipp consult_sipp
      syshold_sipp transfer_state_sipp feature_request_sipp)
    zt_link_asan_layer(zt_${feature}_tests)
  endforeach()

  zt_feature_tsan_twin(zt_blind_tests blind_tsan)
  zt_feature_tsan_twin(zt_consult_tests consult_tsan)
  zt_feature_tsan_twin(zt_syshold_tests syshold_tsan)

  # Whole calls against kamailio and sipp with the readers alongside:
  # transfers both ways, consultations, system holds and waiting calls
  # publish for real while the audio threads send. The cases that only
  # wait out a silent peer in real time (10 to 16 s each), and the count of
  # RTP datagrams over many seconds of audio (80 s with the sanitizer), are
  # left to the address-sanitized runs: they add time, not publications
  # (ZT_TSAN_SILENT_PEER_CASES, the filter that leaves them out).
  foreach(whole blind_sipp xferee_sipp consult_sipp syshold_sipp)
    zt_feature_tsan_twin(zt_${whole}_tests ${whole}_tsan
      SOURCES ${ZT_ROOT}/tests/integration/product/snapshot_readers_alongside.cpp
      LIBRARIES zt_desktop_audio
      LINK_OPTIONS ${ZT_DESKTOP_AUDIO_WRAP}
      PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE
      FILTER "${ZT_TSAN_SILENT_PEER_CASES}")
  endforeach()

  add_executable(zt_feature_snapshot_tsan_tests
    ${ZT_PRODUCT_TEST_DIR}/feature_snapshot_readers_test.cpp)
  target_include_directories(zt_feature_snapshot_tsan_tests PRIVATE
    ${ZT_PRODUCT_DIR} ${ZT_ROOT}/native/sip-core/src)
  target_compile_options(zt_feature_snapshot_tsan_tests PRIVATE
    ${ZT_WARNINGS} -fsanitize=thread -fno-omit-frame-pointer)
  target_link_libraries(zt_feature_snapshot_tsan_tests PRIVATE
    zt_product_tsan zt_test_support Threads::Threads GTest::gtest_main)
  gtest_discover_tests(zt_feature_snapshot_tsan_tests DISCOVERY_TIMEOUT 30
    TEST_PREFIX "feature_tsan." PROPERTIES TIMEOUT 120
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
endfunction()

# Run after every component has been read.
cmake_language(DEFER CALL zt_feature_sanitizers)
