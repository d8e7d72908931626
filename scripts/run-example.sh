#!/usr/bin/env bash
# Builds the project, assembles the example modules folder and serves the
# example site through Quillgate and Quillpost on http://127.0.0.1:8080/.
# Installs cmake, g++, libboost-dev and python3 with apt-get when missing.
# Ctrl-C stops quillhost cleanly; the modules' logs (Bastiel.log,
# VaruRodo.log) are in build/example/modules/.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for pkg in cmake g++ make libboost-dev python3 libgtest-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs" --target quillhost example_modules

exec build/host/quillhost --modules build/example/modules --root examples/site \
  --listen "${QUILLHOST_LISTEN:-127.0.0.1:8080}" --echo /echo "$@"
