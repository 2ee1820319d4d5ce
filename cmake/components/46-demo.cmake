# The loopback demo (scripts/demo.sh): a Java program over the production
# library, two JVMs calling each other through kamailio on 127.0.0.1.
zt_java_classes(demo SOURCES ${ZT_JAVA_BRIDGE_SOURCES} ${ZT_JAVA_DEMO_SOURCES})
add_dependencies(zt_java_demo zintaro_jni)

# The demo as the README runs it, on this build without installing or
# building again; it fails unless each side heard the other's tone.
add_test(NAME demo COMMAND bash ${ZT_ROOT}/scripts/demo.sh --no-build)
set_tests_properties(demo PROPERTIES TIMEOUT 120
  ENVIRONMENT "BUILD_DIR=${CMAKE_BINARY_DIR}"
  FAIL_REGULAR_EXPRESSION "WARNING in native method;FATAL ERROR in native method;[Ww]arning: .*handler modified")
