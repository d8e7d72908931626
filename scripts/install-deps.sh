#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only those that
# are missing. Usage: scripts/install-deps.sh [base|windows|peers|browser|package|cluster|nginx|metrics]...
#
# metrics: promtool, which the metrics test runs on the endpoint's text and on
# the alert rules of docs/metrics.md. Debian ships it only inside the
# prometheus package, whose installation would also start a Prometheus server:
# the package is downloaded (apt checks it against the signed archive) and
# promtool alone is taken out of it into /usr/local/bin.
set -euo pipefail

want_promtool=0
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
    metrics) want_promtool=1 ;;
    *) echo "install-deps: unknown set '$extra'" >&2; exit 2 ;;
  esac
done

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo

# promtool out of the prometheus package, without installing the package.
install_promtool() {
  command -v promtool >/dev/null 2>&1 && return 0
  [ -x /usr/local/bin/promtool ] && return 0
  local folder status=0
  folder=$(mktemp -d)
  echo "Installing: promtool (from the prometheus package, extracted)"
  (cd "$folder" && { apt-get download -q prometheus 2>/dev/null ||
     { $SUDO apt-get update -q && apt-get download -q prometheus; }; }) &&
    dpkg-deb -x "$folder"/prometheus_*.deb "$folder/tree" &&
    "$folder/tree/usr/bin/promtool" --version >/dev/null &&
    $SUDO install -D -m 0755 "$folder/tree/usr/bin/promtool" /usr/local/bin/promtool || status=1
  rm -rf "$folder"
  [ $status -eq 0 ] || echo "install-deps: promtool could not be installed" >&2
  return $status
}

missing=()
for pkg in "${want[@]}"; do
  # wine32 is an i386 package: it is looked up with its architecture.
  name=$pkg
  [ "$pkg" = wine32 ] && name=wine32:i386
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "ok installed" || missing+=("$name")
done
if [ ${#missing[@]} -eq 0 ]; then
  [ $want_promtool -eq 0 ] || install_promtool
  exit
fi

if printf '%s\n' "${missing[@]}" | grep -q ':i386'; then
  dpkg --print-foreign-architectures | grep -q i386 || $SUDO dpkg --add-architecture i386
fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
[ $want_promtool -eq 0 ] || install_promtool
