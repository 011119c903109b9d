#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite twice:
# a normal build (build/) and one under AddressSanitizer with
# UndefinedBehaviorSanitizer and LeakSanitizer (build-asan/).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

jobs=$(nproc)
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export GTEST_COLOR=no

run_suite() {
  local dir=$1; shift
  echo "=== building $dir ($*)"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== testing $dir"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQOR_SANITIZE=ON -DQOR_BUILD_BENCH=OFF
# Short libFuzzer runs of every parser's fuzz target (clang build).
echo "=== building build-fuzz"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQOR_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs"
echo "=== fuzzing"
ctest --test-dir build-fuzz -j "$jobs" --output-on-failure
echo "=== all tests passed in both builds and the fuzz runs"
