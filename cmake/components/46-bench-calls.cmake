# Call benchmark, soak and fault injection: a native driver over the same
# static layers as libzintaro_jni (with the same interposers wrapped in at
# link time, without which the product layer never sees the traffic),
# driven through the runtime's C entry points. Not installed.

set(ZT_CALL_DRIVER_LIBS zt_runtime zt_product zt_desktop_audio
  zt_baresip_backend zt_sip_core zt_baresip zt_re)
set(ZT_CALL_DRIVER_WRAP
  "LINKER:--wrap=send,--wrap=sendto,--wrap=recvfrom,--wrap=sipsess_connect"
  "LINKER:--wrap=conf_configure_buf,--wrap=pa_stream_connect_playback,--wrap=pa_stream_connect_record")

add_executable(zt_call_driver ${ZT_ROOT}/tests/bench/call_driver/call_driver.cpp)
target_include_directories(zt_call_driver PRIVATE ${ZT_JNI_DIR})
target_link_libraries(zt_call_driver PRIVATE ${ZT_CALL_DRIVER_LIBS} Threads::Threads)
target_compile_options(zt_call_driver PRIVATE ${ZT_WARNINGS} -Werror)
# Linked as the library is, C++ runtime included, so that its memory is the library's.
target_link_options(zt_call_driver PRIVATE ${ZT_CALL_DRIVER_WRAP} -static-libstdc++ -static-libgcc)

# SIP and RTP figures from a loopback capture of the benchmark's calls.
add_executable(zt_wire_report ${ZT_ROOT}/tests/bench/call_driver/wire_report.cpp)
target_compile_options(zt_wire_report PRIVATE ${ZT_WARNINGS} -Werror)

# The audio delay benchmark's microphone, speaker onsets and report.
add_executable(zt_audio_delay ${ZT_ROOT}/tests/bench/call_driver/audio_delay.cpp)
# G.711 decoding is the stack's own.
target_link_libraries(zt_audio_delay PRIVATE zt_re)
target_compile_options(zt_audio_delay PRIVATE ${ZT_WARNINGS} -Werror)

# The soak's judge of a call that missed its plan: from the soak's
# loopback captures, whether kamailio or a foreign RTP source made the miss.
add_executable(zt_soak_inspect ${ZT_ROOT}/tests/bench/call_driver/soak_inspect.cpp)
target_compile_options(zt_soak_inspect PRIVATE ${ZT_WARNINGS} -Werror)
add_executable(zt_soak_inspect_tests
  ${ZT_ROOT}/tests/bench/call_driver/soak_inspect_test.cpp)
target_compile_definitions(zt_soak_inspect_tests PRIVATE
  ZT_SOAK_INSPECT="$<TARGET_FILE:zt_soak_inspect>")
target_link_libraries(zt_soak_inspect_tests PRIVATE GTest::gtest_main)
target_compile_options(zt_soak_inspect_tests PRIVATE ${ZT_WARNINGS} -Werror)
add_dependencies(zt_soak_inspect_tests zt_soak_inspect)
gtest_discover_tests(zt_soak_inspect_tests DISCOVERY_TIMEOUT 30
  TEST_PREFIX "soak_inspect.")

# The call soak at CI size: 20 calls between two drivers through kamailio
# (the full 1000 are run by hand with scripts/soak-calls.sh).
add_test(NAME soak_calls_20 COMMAND bash ${ZT_ROOT}/scripts/soak-calls.sh 20)
set_tests_properties(soak_calls_20 PROPERTIES
  ENVIRONMENT "BUILD_DIR=${CMAKE_BINARY_DIR};DRIVER=$<TARGET_FILE:zt_call_driver>;INSPECT=$<TARGET_FILE:zt_soak_inspect>"
  TIMEOUT 240)

# The driver under AddressSanitizer and its leak check, built on request:
#   cmake --build build --target zt_call_driver_asan
#   DRIVER=build/zt_call_driver_asan scripts/soak-calls.sh 200
# The layers below stay uninstrumented; the sanitizer's allocator still
# sees every allocation they make, so a leak anywhere fails the soak.
add_executable(zt_call_driver_asan EXCLUDE_FROM_ALL
  ${ZT_ROOT}/tests/bench/call_driver/call_driver.cpp)
target_include_directories(zt_call_driver_asan PRIVATE ${ZT_JNI_DIR})
target_link_libraries(zt_call_driver_asan PRIVATE ${ZT_CALL_DRIVER_LIBS} Threads::Threads)
target_compile_options(zt_call_driver_asan PRIVATE ${ZT_WARNINGS} -Werror
  -fsanitize=address -fno-omit-frame-pointer)
target_link_options(zt_call_driver_asan PRIVATE ${ZT_CALL_DRIVER_WRAP} -fsanitize=address)

# Fault injection against whole calls: the drivers as separate processes,
# kamailio, and a UDP relay of the test's own with a seeded schedule of
# drops, duplicates and reordering (the seed is printed).
add_executable(zt_call_faults_tests ${ZT_ROOT}/tests/bench/call_driver/faults_test.cpp)
target_include_directories(zt_call_faults_tests PRIVATE
  ${ZT_ROOT}/tests/integration ${ZT_ROOT}/tests/unit/sip
  ${ZT_ROOT}/tests/support)
target_compile_definitions(zt_call_faults_tests PRIVATE
  ZT_KAMAILIO_CFG="${ZT_ROOT}/tests/integration/kamailio/calls.cfg"
  ZT_CALL_DRIVER="$<TARGET_FILE:zt_call_driver>"
  ZT_SIPP="${ZT_SIPP}"
  ZT_SIPP_SCENARIOS="${ZT_ROOT}/tests/integration/product/sipp")
target_link_libraries(zt_call_faults_tests PRIVATE GTest::gtest_main Threads::Threads)
target_compile_options(zt_call_faults_tests PRIVATE ${ZT_WARNINGS} -Werror)
add_dependencies(zt_call_faults_tests zt_call_driver zt_peer_guard)
gtest_discover_tests(zt_call_faults_tests DISCOVERY_TIMEOUT 30
  PROPERTIES LABELS faults TIMEOUT 240)

# The call soak through a JVM (scripts/soak-java-calls.sh): a Java program
# over the production library calling a call driver, reporting the native
# memory the JVM does not account for.
file(GLOB_RECURSE ZT_JAVA_SOAK_SOURCES CONFIGURE_DEPENDS ${ZT_JAVA_DIR}/soak/*.java)
zt_java_classes(soak SOURCES ${ZT_JAVA_BRIDGE_SOURCES} ${ZT_JAVA_SOAK_SOURCES})
add_dependencies(zt_java_soak zintaro_jni zt_call_driver zt_peer_guard)
# At CI size: 20 calls (the full 1000, with the memory check, by hand).
add_test(NAME java_soak_calls_20 COMMAND bash ${ZT_ROOT}/scripts/soak-java-calls.sh 20)
set_tests_properties(java_soak_calls_20 PROPERTIES
  ENVIRONMENT "BUILD_DIR=${CMAKE_BINARY_DIR};DRIVER=$<TARGET_FILE:zt_call_driver>"
  TIMEOUT 240)
