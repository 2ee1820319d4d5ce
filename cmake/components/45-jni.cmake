# Java entry of the library (JNI natives, callback context and frame
# rings), the product layer's note, Date and wire-trace channels, and the
# Java test harness.

# JNI 1.6 headers and the tools of the installed JDK 17.
set(ZT_JDK_HOME /usr/lib/jvm/java-17-openjdk-amd64 CACHE PATH "JDK 17 home")
find_path(ZT_JNI_INCLUDE_DIR jni.h PATHS ${ZT_JDK_HOME}/include NO_DEFAULT_PATH REQUIRED)
set(ZT_JNI_INCLUDE_DIRS ${ZT_JNI_INCLUDE_DIR} ${ZT_JNI_INCLUDE_DIR}/linux)
find_program(ZT_JAVA java PATHS ${ZT_JDK_HOME}/bin NO_DEFAULT_PATH REQUIRED)
find_program(ZT_JAVAC javac PATHS ${ZT_JDK_HOME}/bin NO_DEFAULT_PATH REQUIRED)
find_program(ZT_READELF NAMES readelf REQUIRED)
# The worker's libre start-up installs a process-wide SIGPIPE handler; the
# JVM's signal chaining keeps its own handler first and calls that one.
find_file(ZT_JSIG libjsig.so PATHS ${ZT_JDK_HOME}/lib/server ${ZT_JDK_HOME}/lib NO_DEFAULT_PATH REQUIRED)

# Note and Date channels and the wire trace of the product feature layer.
add_library(zt_product_trace STATIC ${ZT_BARESIP_BACKEND_DIR}/sip_core_baresip_trace.cpp
  ${ZT_BARESIP_BACKEND_DIR}/sip_core_baresip_trace_samples.cpp
  ${ZT_BARESIP_BACKEND_DIR}/sip_core_baresip_trace_dialog.cpp
  ${ZT_BARESIP_BACKEND_DIR}/sip_core_baresip_rtp_classify.cpp
  ${ZT_BARESIP_BACKEND_DIR}/sip_core_baresip_rtp_counting.cpp)
target_include_directories(zt_product_trace PUBLIC ${ZT_BARESIP_BACKEND_DIR})
target_link_libraries(zt_product_trace PUBLIC zt_sip_core zt_re)
target_compile_options(zt_product_trace PRIVATE ${ZT_WARNINGS} -Werror)

add_executable(zt_product_trace_tests
  ${ZT_ROOT}/tests/unit/product/note_channel_test.cpp
  ${ZT_ROOT}/tests/unit/product/trace_writer_test.cpp
  ${ZT_ROOT}/tests/unit/product/trace_samples_test.cpp
  ${ZT_ROOT}/tests/unit/product/dialog_wire_test.cpp)
target_link_libraries(zt_product_trace_tests PRIVATE zt_product_trace GTest::gtest_main)
target_compile_options(zt_product_trace_tests PRIVATE ${ZT_WARNINGS})
gtest_discover_tests(zt_product_trace_tests DISCOVERY_TIMEOUT 30)

# Link settings of every build of libzintaro_jni: only JNI_OnLoad is
# exported, under its version, and the socket, session-connect and audio
# calls resolve to their interposers.
set(ZT_JNI_VERSION_SCRIPT ${ZT_JNI_DIR}/zintaro_jni.map)
set(ZT_JNI_LINK_OPTIONS
  "LINKER:--version-script=${ZT_JNI_VERSION_SCRIPT}"
  "LINKER:--wrap=send,--wrap=sendto,--wrap=recvfrom,--wrap=sipsess_connect"
  "LINKER:--wrap=conf_configure_buf,--wrap=pa_stream_connect_playback,--wrap=pa_stream_connect_record"
  "LINKER:--no-undefined"
  # The C++ runtime goes in too, hidden behind the export list: many JVMs
  # (those built with their own static C++ runtime) never map libstdc++,
  # and loading it just for this library costs about 1 MB of resident
  # symbol and relocation tables.
  -static-libstdc++ -static-libgcc)

# Test build of the library: the real runtime and core, the product layer
# replaced by the scripted fake backend and link-time fakes.
# The feature functions and the device choice are fakes that note their
# arguments on the note channel; the interposers pass the calls on.
add_library(zintaro_jni_test SHARED
  ${ZT_JNI_DIR}/zintaro_jni.cpp
  ${ZT_JNI_DIR}/runtime_bridge_features.cpp
  ${ZT_ROOT}/tests/unit/sip_core/fake_backend.cpp
  ${ZT_ROOT}/tests/unit/runtime/product_fakes.cpp
  ${ZT_ROOT}/tests/jni/jni_test_product.cpp
  ${ZT_ROOT}/tests/jni/jni_test_features.cpp
  $<TARGET_OBJECTS:zt_product_interposer_placeholders>)
target_include_directories(zintaro_jni_test PRIVATE ${ZT_JNI_INCLUDE_DIRS}
  ${ZT_ROOT}/tests/unit/runtime ${ZT_ROOT}/tests/unit/sip_core
  ${ZT_ROOT}/native/desktop
  $<TARGET_PROPERTY:PkgConfig::ZT_PULSE,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(zintaro_jni_test PRIVATE zt_runtime zt_product_trace
  OpenSSL::Crypto)
target_compile_options(zintaro_jni_test PRIVATE ${ZT_WARNINGS})
target_link_options(zintaro_jni_test PRIVATE ${ZT_JNI_LINK_OPTIONS})
set_target_properties(zintaro_jni_test PROPERTIES LINK_DEPENDS ${ZT_JNI_VERSION_SCRIPT})
zt_link_map(zintaro_jni_test)

add_test(NAME jni_export_list
  COMMAND ${ZT_ROOT}/tests/jni/check_exports.sh ${ZT_READELF} $<TARGET_FILE:zintaro_jni_test>)

# The test library's natives under a stand-in JNI environment (no JVM).
add_executable(zt_jni_env_tests ${ZT_ROOT}/tests/jni/jni_env_test.cpp)
target_include_directories(zt_jni_env_tests PRIVATE ${ZT_JNI_INCLUDE_DIRS})
target_link_libraries(zt_jni_env_tests PRIVATE zintaro_jni_test GTest::gtest_main)
target_compile_options(zt_jni_env_tests PRIVATE ${ZT_WARNINGS})
gtest_discover_tests(zt_jni_env_tests DISCOVERY_TIMEOUT 30)

# The library itself: the JNI layer and the runtime over the core, the
# backend, the product feature layer, the desktop audio, the user-agent
# layer and the project's libre modules ahead of Debian's libre.a (which
# bring libcrypto, zlib, libpulse and libm after them).
add_library(zintaro_jni SHARED
  ${ZT_JNI_DIR}/zintaro_jni.cpp
  ${ZT_JNI_DIR}/runtime_bridge_features.cpp)
target_include_directories(zintaro_jni PRIVATE ${ZT_JNI_INCLUDE_DIRS})
target_link_libraries(zintaro_jni PRIVATE zt_runtime zt_product
  zt_desktop_audio zt_baresip_backend zt_sip_core zt_baresip zt_re)
target_compile_options(zintaro_jni PRIVATE ${ZT_WARNINGS} -Werror)
target_link_options(zintaro_jni PRIVATE ${ZT_JNI_LINK_OPTIONS})
set_target_properties(zintaro_jni PROPERTIES LINK_DEPENDS ${ZT_JNI_VERSION_SCRIPT})
zt_link_map(zintaro_jni)

add_test(NAME jni_export_list_production
  COMMAND ${ZT_ROOT}/tests/jni/check_exports.sh ${ZT_READELF} $<TARGET_FILE:zintaro_jni>)
add_test(NAME jni_product_hooks_production
  COMMAND ${ZT_ROOT}/tests/jni/check_hooks.sh ${CMAKE_NM} $<TARGET_FILE:zintaro_jni>)

# Every call of an interposed function reaches its interposer, in both
# builds (the test build has only the socket calls).
find_program(ZT_OBJDUMP NAMES objdump REQUIRED)
add_test(NAME jni_interposers
  COMMAND ${ZT_ROOT}/tests/jni/check_interposers.sh ${ZT_OBJDUMP} $<TARGET_FILE:zintaro_jni_test>
          send sendto recvfrom)
add_test(NAME jni_interposers_production
  COMMAND ${ZT_ROOT}/tests/jni/check_interposers.sh ${ZT_OBJDUMP} $<TARGET_FILE:zintaro_jni>
          send sendto=product_keepalive_sendto recvfrom sipsess_connect conf_configure_buf
          pa_stream_connect_playback pa_stream_connect_record)

# Java side: the bridge class and callback type the library binds to, the
# tests, and variants of the two types for the load edge cases. Each
# variant is compiled on its own and runs in a JVM of its own.
set(ZT_JUNIT_STANDALONE /usr/share/java/junit-platform-console-standalone.jar)
set(ZT_JUNIT_API /usr/share/java/junit-jupiter-api.jar:/usr/share/java/apiguardian-api.jar:/usr/share/java/opentest4j.jar)
set(ZT_JAVA_DIR ${ZT_ROOT}/tests/java)
set(ZT_JAVA_OUT ${CMAKE_BINARY_DIR}/java)

file(GLOB_RECURSE ZT_JAVA_BRIDGE_SOURCES CONFIGURE_DEPENDS ${ZT_JAVA_DIR}/bridge/*.java)
file(GLOB_RECURSE ZT_JAVA_SUPPORT_SOURCES CONFIGURE_DEPENDS ${ZT_JAVA_DIR}/support/*.java)
file(GLOB_RECURSE ZT_JAVA_TEST_SOURCES CONFIGURE_DEPENDS ${ZT_JAVA_DIR}/tests/*.java)
# The demo's classes, which the end-to-end tests also drive.
file(GLOB_RECURSE ZT_JAVA_DEMO_SOURCES CONFIGURE_DEPENDS ${ZT_ROOT}/demo/*.java)

function(zt_java_classes name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  set(out ${ZT_JAVA_OUT}/${name})
  add_custom_command(OUTPUT ${out}.stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${out}
    COMMAND ${ZT_JAVAC} -Xlint:all -d ${out} -cp ${ZT_JUNIT_API} ${ARG_SOURCES}
    COMMAND ${CMAKE_COMMAND} -E touch ${out}.stamp
    DEPENDS ${ARG_SOURCES}
    COMMENT "Compiling Java classes: ${name}")
  add_custom_target(zt_java_${name} ALL DEPENDS ${out}.stamp)
endfunction()

# zt_java_test(name select [CLASSES c] [LIBRARY target] [JVM_ARGS ...]):
# the classes compiled as `c` (default: name) against a build of the
# library (default: the test build).
function(zt_java_test name select)
  cmake_parse_arguments(ARG "" "CLASSES;LIBRARY" "JVM_ARGS" ${ARGN})
  if(NOT ARG_CLASSES)
    set(ARG_CLASSES ${name})
  endif()
  if(NOT ARG_LIBRARY)
    set(ARG_LIBRARY zintaro_jni_test)
  endif()
  # Every peer a test starts runs under the peer guard (PeerGuard.java).
  add_test(NAME java_${name}
    COMMAND ${ZT_JAVA} -Xcheck:jni ${ARG_JVM_ARGS}
            -Dzintaro.jni.library=$<TARGET_FILE:${ARG_LIBRARY}>
            -Dzintaro.peer.guard=$<TARGET_FILE:zt_peer_guard>
            -jar ${ZT_JUNIT_STANDALONE} --disable-banner --disable-ansi-colors --details=tree --fail-if-no-tests
            --class-path ${ZT_JAVA_OUT}/${ARG_CLASSES} ${select})
  # -Xcheck:jni reports misuse, and signal handlers replaced behind the
  # JVM's back, as warnings on the console; any is a failure.
  set_tests_properties(java_${name} PROPERTIES TIMEOUT 120
    ENVIRONMENT "LD_PRELOAD=${ZT_JSIG}"
    FAIL_REGULAR_EXPRESSION "WARNING in native method;FATAL ERROR in native method;[Ww]arning: .*handler modified")
endfunction()

zt_java_classes(main SOURCES ${ZT_JAVA_BRIDGE_SOURCES} ${ZT_JAVA_SUPPORT_SOURCES} ${ZT_JAVA_TEST_SOURCES}
  ${ZT_JAVA_DEMO_SOURCES})
zt_java_test(main "--select-package=pl.zintaro.sip.bridge.tests")
# The signature check on both builds of the library.
zt_java_test(signature_test "--select-package=pl.zintaro.sip.bridge.signature" CLASSES main)
zt_java_test(signature_production "--select-package=pl.zintaro.sip.bridge.signature"
  CLASSES main LIBRARY zintaro_jni)
# The production library's natives over the stand-ins of the features not
# built yet, with audio going to files.
zt_java_test(production "--select-package=pl.zintaro.sip.bridge.production"
  CLASSES main LIBRARY zintaro_jni)
set_property(TEST java_production APPEND PROPERTY ENVIRONMENT "QUORVANEX_AUDIO=aufile")
# The production library against peers on 127.0.0.1, each started by the
# test on a free port and stopped by its process id: kamailio as the
# registrar (and relay, for calls between two library processes), sipp
# calling the library directly. Audio goes to files in a directory of the
# test's own. java.io is opened so that a test can hand the library the
# descriptor of a trace file.
zt_java_test(endtoend "--select-package=pl.zintaro.sip.bridge.endtoend"
  CLASSES main LIBRARY zintaro_jni
  JVM_ARGS --add-opens=java.base/java.io=ALL-UNNAMED
           -Dzintaro.kamailio.cfg=${ZT_ROOT}/tests/integration/kamailio/registrar.cfg
           -Dzintaro.kamailio.relay=${ZT_ROOT}/tests/integration/kamailio/relay.cfg
           -Dzintaro.sipp=${ZT_SIPP}
           -Dzintaro.sipp.scenarios=${ZT_ROOT}/tests/integration/product/sipp)
set_property(TEST java_endtoend APPEND PROPERTY ENVIRONMENT
  "QUORVANEX_AUDIO=aufile"
  "QUORVANEX_AUDIO_INPUT=${CMAKE_BINARY_DIR}/java_endtoend/tx.wav"
  "QUORVANEX_AUDIO_OUTPUT=${CMAKE_BINARY_DIR}/java_endtoend/rx.wav")
set_tests_properties(java_endtoend PROPERTIES RUN_SERIAL TRUE TIMEOUT 300)
# The production library in PulseAudio mode: a PulseAudio server of the
# test's own (started and stopped by it) at PULSE_SERVER, kamailio as the
# registrar of the account that takes the call, sipp calling in.
zt_java_test(devices "--select-package=pl.zintaro.sip.bridge.devices"
  CLASSES main LIBRARY zintaro_jni
  JVM_ARGS -Dzintaro.kamailio.cfg=${ZT_ROOT}/tests/integration/kamailio/registrar.cfg
           -Dzintaro.sipp=${ZT_SIPP}
           -Dzintaro.sipp.scenarios=${ZT_ROOT}/tests/integration/product/sipp)
set_property(TEST java_devices APPEND PROPERTY ENVIRONMENT
  "PULSE_SERVER=unix:${CMAKE_BINARY_DIR}/java_devices/native"
  "PULSE_CLIENTCONFIG=${CMAKE_BINARY_DIR}/java_devices/client.conf")
set_property(TEST java_devices PROPERTY RUN_SERIAL TRUE)

# The two broken bridge classes are the ordinary one less one native,
# generated so that they can never drift from it.
set(ZT_JAVA_BRIDGE_CLASS ${ZT_JAVA_DIR}/bridge/pl/zintaro/sip/bridge/NativeSipBridge.java)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZT_JAVA_BRIDGE_CLASS})
function(zt_java_bridge_without variant native)
  file(READ ${ZT_JAVA_BRIDGE_CLASS} _text)
  string(REGEX REPLACE "[ ]*public static native [^;]* ${native}\\([^;]*;\n" "" _stripped "${_text}")
  if(_stripped STREQUAL _text)
    message(FATAL_ERROR "NativeSipBridge.java declares no ${native}")
  endif()
  file(WRITE ${ZT_JAVA_OUT}/src/${variant}/pl/zintaro/sip/bridge/NativeSipBridge.java "${_stripped}")
endfunction()
zt_java_bridge_without(missing_optional nativeRuntimeAccountSlotSet)
zt_java_bridge_without(missing_required nativeRuntimeStop)

foreach(variant missing_optional missing_required callback_without_date)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${ZT_JAVA_DIR}/variants/${variant}/*.java
                                               ${ZT_JAVA_OUT}/src/${variant}/*.java)
  # The variant's own copies of the bridge or callback type take the place
  # of the ordinary ones.
  set(_base "")
  set(_replaced "")
  foreach(src IN LISTS _sources)
    get_filename_component(_n ${src} NAME)
    list(APPEND _replaced ${_n})
  endforeach()
  foreach(src IN LISTS ZT_JAVA_BRIDGE_SOURCES ZT_JAVA_SUPPORT_SOURCES)
    get_filename_component(_n ${src} NAME)
    if(NOT _n IN_LIST _replaced)
      list(APPEND _base ${src})
    endif()
  endforeach()
  zt_java_classes(${variant} SOURCES ${_base} ${_sources})
  zt_java_test(${variant} "--select-package=pl.zintaro.sip.bridge.variant")
endforeach()
