#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
jobs="${JOBS:-$(nproc)}"

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/check-format.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
BUILD_DIR="$build" JOBS="$jobs" bash "$root/scripts/check-tidy.sh"
cmake --build "$build" -j "$jobs"
cd "$build"
# Every test must run: a missing tool, data file or feature fails, not skips.
ZT_NO_SKIP=1 ctest --output-on-failure -j "$jobs" --timeout 600 "$@"
