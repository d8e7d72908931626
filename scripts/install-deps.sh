#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only those that
# are missing. Usage: scripts/install-deps.sh [base|windows|peers|browser|package|cluster|nginx]...
set -euo pipefail

want=(cmake g++ make pkg-config python3 libgtest-dev libgmock-dev libbenchmark-dev libboost-dev
      libssl-dev openssl clang libclang-rt-dev curl)
for extra in "$@"; do
  case "$extra" in
    base) ;;
    windows) want+=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32 wine64 locales) ;;
    peers) want+=(wrk nginx libnginx-mod-http-modsecurity modsecurity-crs) ;;
    browser) want+=(chromium fonts-wqy-microhei) ;;
    package) want+=(dpkg-dev debhelper lintian fakeroot zip unzip nginx nginx-dev) ;;
    cluster) want+=(haproxy) ;;
    nginx) want+=(nginx nginx-dev) ;;
    *) echo "install-deps: unknown set '$extra'" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${want[@]}"; do
  # wine32 is an i386 package: it is looked up with its architecture.
  name=$pkg
  [ "$pkg" = wine32 ] && name=wine32:i386
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "ok installed" || missing+=("$name")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
if printf '%s\n' "${missing[@]}" | grep -q ':i386'; then
  dpkg --print-foreign-architectures | grep -q i386 || $SUDO dpkg --add-architecture i386
fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
