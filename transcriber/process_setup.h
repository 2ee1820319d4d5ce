#pragma once

namespace qw {

// Not dumpable, SIGTERM on the parent's death, and a live parent that is
// not process 1. Raises "dump_protection_failed", "parent_monitor_failed"
// or "parent_gone". Runs before the arguments are looked at.
void establish_process_conditions();

// AVX2, FMA and F16C, which the CPU back-end is compiled for. Raises
// "unsupported_cpu". Must run before the first whisper/ggml call that
// computes anything.
void require_cpu_features();

// Nice value at least 10 and the idle I/O class. Raises "priority_failed".
void lower_priorities();

// Routes whisper.cpp's and ggml's log output into a callback that drops it.
void silence_library_logs();

} // namespace qw
