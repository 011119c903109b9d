#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole suite twice:
# a normal build and one under AddressSanitizer with UndefinedBehaviorSanitizer
# and LeakSanitizer, then gives every fuzz target a short run. It builds in
# folders of its own (build-ci*), so a hand-configured build/ cannot change
# what is tested.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

jobs=$(nproc)
# Stack-use-after-return detection moves frames to the heap, which the
# deep-recursion tests of the evaluator turn into a large slowdown.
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

run_suite build-ci -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite build-ci-asan -DCMAKE_BUILD_TYPE=Debug -DQOR_SANITIZE=ON -DQOR_BUILD_BENCH=OFF
# Short libFuzzer runs of every parser's fuzz target (clang build).
echo "=== building build-ci-fuzz"
CC=clang CXX=clang++ cmake -S . -B build-ci-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQOR_FUZZ=ON >/dev/null
cmake --build build-ci-fuzz -j "$jobs"
echo "=== fuzzing"
ctest --test-dir build-ci-fuzz -j "$jobs" --output-on-failure
echo "=== all tests passed in both builds and the fuzz runs"
