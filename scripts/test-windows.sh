#!/usr/bin/env bash
# Builds the 32-bit Windows modules with MinGW-w64 and plays every scenario
# file against the DLLs under Wine. Exits non-zero when a scenario fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${QUILL_WINDOWS_BUILD:-build-win}

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DQUILL_WERROR=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target scenario_driver

export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$root/$build/wineprefix}
mapfile -t scenarios < <(find tests/scenarios -name '*.scn' | sort)
cd "$build/tests/windows"
scenario_paths=()
for scenario in "${scenarios[@]}"; do scenario_paths+=("$root/$scenario"); done
timeout 900 wine scenario_driver.exe . "${scenario_paths[@]}"
