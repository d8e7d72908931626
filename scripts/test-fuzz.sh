#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz and runs each one on
# a copy of its seed corpus (fuzz/corpus/<target>/), so runs never write into
# the repository. Fails when any target crashes, leaks or fails a check.
#
#   scripts/test-fuzz.sh short            each target ~20 s (the CI stage)
#   scripts/test-fuzz.sh long [SECONDS]   each target SECONDS (default 600)
#
# Environment: FUZZ_JOBS (build jobs, default 8), FUZZ_TARGETS (names to run,
# default all built), FUZZ_KEEP=1 keeps the work folder with the grown corpora.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mode=${1:-short}
case "$mode" in
  short) seconds=20 ;;
  long) seconds=${2:-600} ;;
  *) echo "usage: $0 short | long [SECONDS]" >&2; exit 2 ;;
esac
jobs=${FUZZ_JOBS:-8}
build=$root/build-fuzz

# The whole tree is compiled with the fuzzer's coverage hooks and the
# sanitizers, so the libraries link into the fuzz programs; only the fuzz
# targets link libFuzzer's main.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
echo "==== configure and build (clang, $flags)"
mkdir -p "$build"
work_log=$build/fuzz-configure.log
CC=clang CXX=clang++ cmake -S . -B "$build" -DQUILL_FUZZ=ON -DQUILL_TESTS=OFF -DQUILL_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    >"$work_log" 2>&1 || { cat "$work_log"; exit 1; }
grep '^-- fuzz:' "$work_log" || true
cmake --build "$build" -j"$jobs" --target quill_fuzz_targets || exit 1

targets=()
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  [ -x "$build/fuzz/$name" ] || continue
  if [ -n "${FUZZ_TARGETS:-}" ] && ! [[ " $FUZZ_TARGETS " == *" $name "* ]]; then continue; fi
  targets+=("$name")
done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz target was built"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quill-fuzz-XXXXXX")
[ "${FUZZ_KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
failed=()
summary=()
for name in "${targets[@]}"; do
  corpus=$work/$name/corpus
  artifacts=$work/$name/artifacts/
  mkdir -p "$corpus" "$artifacts"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  # libFuzzer's leak check after single inputs misreads the log streams the
  # loaded modules open at start-up in host_request_fuzz; the whole run is
  # still checked for leaks when the process ends, after the modules stop.
  leaks=()
  [ "$name" = host_request_fuzz ] && leaks=(-detect_leaks=0)
  echo "==== $name: $seconds s"
  # The scratch folders the targets make go under the work folder.
  TMPDIR=$work ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
    "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts" "${dict[@]}" "${leaks[@]}" "$corpus" \
      >"$work/$name/log" 2>&1
  status=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name/log" | grep -o '[0-9]*$' | tail -n1)
  summary+=("$(printf '%-22s %12s executions  exit %d' "$name" "${runs:-?}" "$status")")
  if [ $status -ne 0 ]; then
    failed+=("$name")
    tail -n 60 "$work/$name/log"
    for crash in "$artifacts"*; do
      [ -e "$crash" ] || continue
      echo "reproducer: $crash ($(wc -c <"$crash") bytes)"
      mkdir -p "$root/build-fuzz/crashes/$name" && cp "$crash" "$root/build-fuzz/crashes/$name/"
    done
  fi
done

echo
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]} (reproducers copied to build-fuzz/crashes/)"
  exit 1
fi
echo "All fuzz targets ran clean."
