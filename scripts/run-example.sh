#!/usr/bin/env bash
# Builds the project, assembles the example modules folder and serves the
# example site through Quillgate and Quillpost on http://127.0.0.1:8080/ and
# https://localhost:8443/, with a certificate for localhost that it makes once
# in build/example/tls/ (trust build/example/tls/ca.pem, or use curl -k).
# Installs cmake, make, g++, libboost-dev, libssl-dev, openssl, python3,
# libgtest-dev, nginx and nginx-dev with apt-get when missing (the last two
# for the nginx module: cmake --build build --target nginx_module quill-nginx).
# Ctrl-C stops quillhost cleanly; the modules' logs (Bastiel.log, VaruRodo.log)
# are in build/example/modules/.
#
# Environment: QUILLHOST_LISTEN (default 127.0.0.1:8080) and
# QUILLHOST_TLS_LISTEN (default 127.0.0.1:8443).
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for pkg in cmake g++ make libboost-dev libssl-dev openssl python3 libgtest-dev nginx nginx-dev; do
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
cmake --build build -j"$jobs" --target quillhost example_modules quilllog quillcheck

tls=build/example/tls
[ -f "$tls/localhost.pem" ] && [ -f "$tls/localhost.key" ] || scripts/make-test-cert.sh "$tls"

exec build/host/quillhost --modules build/example/modules --root examples/site \
  --listen "${QUILLHOST_LISTEN:-127.0.0.1:8080}" \
  --listen "${QUILLHOST_TLS_LISTEN:-127.0.0.1:8443}" --tls-cert "$tls/localhost.pem" --tls-key "$tls/localhost.key" \
  --echo /echo "$@"
