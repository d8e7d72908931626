#!/usr/bin/env bash
# Everything the project checks, from a fresh Debian machine: installs what is
# missing, builds, and runs every test plainly, under AddressSanitizer and
# UndefinedBehaviorSanitizer (end-to-end, browser, load and cluster tests included),
# the concurrency tests under ThreadSanitizer, the Windows modules under Wine,
# and each fuzz target for a short while.
# Exits non-zero when anything fails.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
failed=()

step() { echo; echo "==== $*"; }

scripts/install-deps.sh base windows browser package cluster nginx metrics || { echo "package installation failed"; exit 1; }

step "build and test (plain)"
cmake -S . -B build -DQUILL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
  cmake --build build -j"$jobs" &&
  (cd build && ctest --output-on-failure -j"$jobs" --timeout 300) || failed+=("plain")

step "build and test (address,undefined sanitizers)"
cmake -S . -B build-asan -DQUILL_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
      -DQUILL_SANITIZE=address,undefined >/dev/null &&
  cmake --build build-asan -j"$jobs" &&
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$jobs" --timeout 600) \
  || failed+=("asan-ubsan")

step "concurrency tests (thread sanitizer)"
concurrency_targets=$(ls tests/*_concurrency_test.cpp 2>/dev/null | xargs -r -n1 basename | sed 's/\.cpp$//')
if [ -n "$concurrency_targets" ]; then
  cmake -S . -B build-tsan -DQUILL_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DQUILL_SANITIZE=thread >/dev/null &&
    cmake --build build-tsan -j"$jobs" --target $concurrency_targets &&
    (cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j"$jobs" --timeout 600 -L concurrency) \
    || failed+=("tsan")
fi

if [ -x scripts/test-windows.sh ]; then
  step "Windows modules under Wine"
  scripts/test-windows.sh || failed+=("windows")
fi

if [ -x scripts/test-fuzz.sh ]; then
  step "fuzz targets (short runs)"
  scripts/test-fuzz.sh short || failed+=("fuzz")
fi

echo
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All test stages passed."
