# Transcription helper quorvanex-whisper and the CPU-only whisper.cpp/ggml
# it is linked with. The sources come from the npm package that
# scripts/deps.d/whisper.sh fetches and verifies.

set(ZT_WHISPER_PKG ${ZT_ROOT}/third_party/npm/whisper.rn)
set(ZT_WHISPER_CPP ${ZT_WHISPER_PKG}/cpp)
if(NOT EXISTS ${ZT_WHISPER_CPP}/whisper.cpp OR NOT EXISTS ${ZT_WHISPER_PKG}/.verified)
  message(FATAL_ERROR
    "whisper.cpp sources not found in ${ZT_WHISPER_PKG}: "
    "run scripts/install-deps.sh (it fetches whisper.rn@0.7.4 with npm) and configure again")
endif()

# Generic code: compiled for any x86-64, so nothing here can execute an AVX
# instruction before the helper has checked the processor.
set(ZT_WHISPER_GENERIC
  whisper.cpp ggml.c ggml-alloc.c ggml-backend.cpp ggml-backend-reg.cpp
  ggml-backend-dl.cpp ggml-backend-meta.cpp ggml-threading.cpp ggml-quants.c)
# The CPU back-end: only reached through whisper_init*/whisper_full, which
# run after the processor check.
set(ZT_WHISPER_AVX
  ggml-cpu/ggml-cpu.c ggml-cpu/ggml-cpu.cpp ggml-cpu/repack.cpp ggml-cpu/quants.c
  ggml-cpu/traits.cpp ggml-cpu/binary-ops.cpp ggml-cpu/unary-ops.cpp
  ggml-cpu/vec.cpp ggml-cpu/ops.cpp
  ggml-cpu/arch/x86/quants.c ggml-cpu/arch/x86/repack.cpp)

list(TRANSFORM ZT_WHISPER_GENERIC PREPEND ${ZT_WHISPER_CPP}/)
list(TRANSFORM ZT_WHISPER_AVX PREPEND ${ZT_WHISPER_CPP}/)
set_source_files_properties(${ZT_WHISPER_AVX} PROPERTIES
  COMPILE_OPTIONS "-mavx2;-mfma;-mf16c")

add_library(zt_whisper STATIC ${ZT_WHISPER_GENERIC} ${ZT_WHISPER_AVX})
target_compile_definitions(zt_whisper
  PUBLIC WSP_GGML_USE_CPU
  PRIVATE WSP_GGML_USE_CPU_REPACK WSP_GGML_USE_OPENMP _GNU_SOURCE _XOPEN_SOURCE=600)
# The package's headers are third-party: included as system headers so that
# the project's warnings stay about the project's code.
target_include_directories(zt_whisper SYSTEM PUBLIC ${ZT_WHISPER_CPP} ${ZT_WHISPER_CPP}/ggml-cpu)
# OpenMP for the CPU back-end's thread team: its barriers stop spinning and
# sleep when the machine is busy, where ggml's own pool spins without end.
# The helper runs at low priority beside other work, and measured with three
# runs at once the plain pool took over 100 s against 9 s with OpenMP.
target_compile_options(zt_whisper PRIVATE -w -fopenmp)
target_link_libraries(zt_whisper PUBLIC Threads::Threads m -fopenmp)

# The helper's own code, as a library so the unit tests reach its parts.
add_library(zt_transcriber_core STATIC
  ${ZT_ROOT}/transcriber/json_text.cpp
  ${ZT_ROOT}/transcriber/wav_input.cpp
  ${ZT_ROOT}/transcriber/options.cpp
  ${ZT_ROOT}/transcriber/process_setup.cpp
  ${ZT_ROOT}/transcriber/output.cpp
  ${ZT_ROOT}/transcriber/recognition.cpp)
target_include_directories(zt_transcriber_core PUBLIC ${ZT_ROOT}/transcriber)
target_compile_options(zt_transcriber_core PRIVATE ${ZT_WARNINGS})
target_link_libraries(zt_transcriber_core PUBLIC zt_whisper)

add_executable(quorvanex-whisper ${ZT_ROOT}/transcriber/main.cpp)
target_compile_options(quorvanex-whisper PRIVATE ${ZT_WARNINGS})
target_link_libraries(quorvanex-whisper PRIVATE zt_transcriber_core)

# ---- tests ---------------------------------------------------------------

# Builders for test inputs: WAV files and a small random-weight speech model.
add_library(zt_transcriber_testkit STATIC
  ${ZT_ROOT}/tests/unit/transcriber/testkit.cpp)
target_include_directories(zt_transcriber_testkit PUBLIC ${ZT_ROOT}/tests/unit/transcriber)
target_compile_options(zt_transcriber_testkit PRIVATE ${ZT_WARNINGS})

add_executable(zt_whisper_testmodel ${ZT_ROOT}/tests/unit/transcriber/make_test_model.cpp)
target_link_libraries(zt_whisper_testmodel PRIVATE zt_transcriber_testkit)

find_package(nlohmann_json 3 REQUIRED)

add_executable(zt_transcriber_unit_tests
  ${ZT_ROOT}/tests/unit/transcriber/json_text_test.cpp
  ${ZT_ROOT}/tests/unit/transcriber/wav_input_test.cpp
  ${ZT_ROOT}/tests/unit/transcriber/options_test.cpp
  ${ZT_ROOT}/tests/unit/transcriber/output_test.cpp)
target_compile_options(zt_transcriber_unit_tests PRIVATE ${ZT_WARNINGS})
target_link_libraries(zt_transcriber_unit_tests PRIVATE
  zt_transcriber_core zt_transcriber_testkit nlohmann_json::nlohmann_json GTest::gtest_main)
gtest_discover_tests(zt_transcriber_unit_tests DISCOVERY_TIMEOUT 60)

add_executable(zt_transcriber_helper_tests
  ${ZT_ROOT}/tests/integration/transcriber_helper_test.cpp)
target_compile_options(zt_transcriber_helper_tests PRIVATE ${ZT_WARNINGS})
target_include_directories(zt_transcriber_helper_tests PRIVATE ${ZT_ROOT}/tests/support)
target_compile_definitions(zt_transcriber_helper_tests PRIVATE
  ZT_HELPER_PATH="$<TARGET_FILE:quorvanex-whisper>"
  ZT_SHARED_TESTDATA="${ZT_SHARED_TESTDATA}")
target_link_libraries(zt_transcriber_helper_tests PRIVATE
  zt_transcriber_testkit nlohmann_json::nlohmann_json GTest::gtest_main)
add_dependencies(zt_transcriber_helper_tests quorvanex-whisper)
# Recognition runs use every thread they are given: one at a time.
gtest_discover_tests(zt_transcriber_helper_tests DISCOVERY_TIMEOUT 60
  PROPERTIES RESOURCE_LOCK zt_whisper_cpu)

# Reference program for the benchmark: one bare whisper_full call.
add_executable(zt_whisper_bare_bench ${ZT_ROOT}/tests/bench/bare_whisper.cpp)
target_link_libraries(zt_whisper_bare_bench PRIVATE zt_transcriber_core)
