# Cost of tracing a SIP datagram with the dialog observation (run by hand;
# ctest runs it once so that it keeps building and running).
add_executable(zt_product_trace_bench
  ${ZT_ROOT}/tests/bench/product/trace_dialog_bench.cpp)
target_compile_options(zt_product_trace_bench PRIVATE ${ZT_WARNINGS})
target_link_libraries(zt_product_trace_bench PRIVATE zt_product_trace
  benchmark::benchmark)
add_test(NAME zt_product_trace_bench_once
  COMMAND zt_product_trace_bench --benchmark_min_time=0.001)
set_tests_properties(zt_product_trace_bench_once PROPERTIES
  FAIL_REGULAR_EXPRESSION "ERROR OCCURRED" TIMEOUT 120)
