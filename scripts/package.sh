#!/usr/bin/env bash
# Builds the packages:
#   deb  quillgate_<version>_<arch>.deb: quillhost, both modules, quilldict,
#        quilllog, quillcheck; the service unit with its settings file; a
#        commented modules folder in /etc/quillgate/modules whose logs lead to
#        /var/log/quillgate; the logrotate rule for the filter's log.
#   zip  quillgate-windows-<version>.zip: Quillgate.dll, Quillpost.dll,
#        quilldict.exe, an example system.ini with its data files, and the
#        installation guide.
#
# usage: scripts/package.sh [deb|zip|all] [--build-dir DIR] [--win-build DIR] [--out DIR]
#   --build-dir DIR  a Linux build to take the programs from (default: build
#                    build-package, RelWithDebInfo, without tests)
#   --win-build DIR  the Windows cross build (default build-win, built when missing)
#   --out DIR        where the packages go (default dist)
# Needs dpkg-dev (dpkg-deb, dpkg-shlibdeps) for deb and zip for zip:
# scripts/install-deps.sh package installs them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

what=all
build_dir=""
win_build=build-win
out=dist
while [ $# -gt 0 ]; do
  case "$1" in
    deb|zip|all) what=$1 ;;
    --build-dir) build_dir=$2; shift ;;
    --win-build) win_build=$2; shift ;;
    --out) out=$2; shift ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "package: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift
done
mkdir -p "$out"
out=$(cd "$out" && pwd)

# 0.1.0 followed by the number of commits, so every later build is newer.
commits=$(git rev-list --count HEAD 2>/dev/null || echo 0)
version="0.1.0+git${commits}"

build_linux() {
  if [ -z "$build_dir" ]; then
    build_dir=build-package
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_TESTS=OFF >/dev/null
    cmake --build "$build_dir" -j"$(nproc)" >/dev/null
  fi
  build_dir=$(cd "$build_dir" && pwd)
  for file in host/quillhost filter/Quillgate.so extension/Quillpost.so tools/quilldict tools/quilllog \
              tools/quillcheck; do
    [ -f "$build_dir/$file" ] || { echo "package: $build_dir/$file is missing" >&2; exit 1; }
  done
}

# The data files of the example modules folder, the dictionary scrambled by
# the given quilldict command.
copy_example_data() {
  local folder=$1 quilldict=$2
  mkdir -p "$folder/bastfile"
  cp examples/modules/dict.txt examples/modules/injection.txt examples/modules/ccurl.txt \
     examples/modules/ad.txt "$folder/"
  cp examples/modules/bastfile/normal.db "$folder/bastfile/"
  $quilldict encode examples/modules/dict.txt "$folder/dict.dat" 2>/dev/null
}

make_deb() {
  build_linux
  local arch package stage modules
  arch=$(dpkg --print-architecture)
  package=quillgate_${version}_${arch}
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' RETURN
  local tree=$stage/$package
  modules=$tree/etc/quillgate/modules

  install -D -m 0755 "$build_dir/host/quillhost" "$tree/usr/bin/quillhost"
  for tool in quilldict quilllog quillcheck; do
    install -D -m 0755 "$build_dir/tools/$tool" "$tree/usr/bin/$tool"
  done
  # Each module reads system.ini and writes its log in the folder of its own
  # file, so the modules live in the modules folder itself.
  install -D -m 0644 "$build_dir/filter/Quillgate.so" "$modules/Quillgate.so"
  install -D -m 0644 "$build_dir/extension/Quillpost.so" "$modules/Quillpost.so"
  copy_example_data "$modules" "$build_dir/tools/quilldict"
  install -m 0644 packaging/system.ini "$modules/system.ini"
  chmod 0644 "$modules"/*.txt "$modules/dict.dat" "$modules/bastfile/normal.db"
  # The logs lead out of /etc; relative links also hold in an unpacked tree.
  ln -s ../../../var/log/quillgate/Bastiel.log "$modules/Bastiel.log"
  ln -s ../../../var/log/quillgate/VaruRodo.log "$modules/VaruRodo.log"
  # /var/log/quillgate itself is made by the unit (LogsDirectory=).
  install -D -m 0644 packaging/quillhost.service "$tree/lib/systemd/system/quillhost.service"
  install -D -m 0644 packaging/quillhost.default "$tree/etc/default/quillhost"
  install -D -m 0644 packaging/quillgate.logrotate "$tree/etc/logrotate.d/quillgate"
  install -D -m 0644 README.md "$tree/usr/share/doc/quillgate/README.md"
  install -D -m 0644 docs/windows-install.md "$tree/usr/share/doc/quillgate/windows-install.md"
  install -D -m 0644 docs/metrics.md "$tree/usr/share/doc/quillgate/metrics.md"
  strip --strip-unneeded "$tree/usr/bin/"* "$modules/"*.so

  # Shared-library dependencies as dpkg-shlibdeps finds them.
  local depends
  mkdir -p "$stage/debian"
  printf 'Source: quillgate\n\nPackage: quillgate\nArchitecture: any\n' >"$stage/debian/control"
  depends=$(cd "$stage" && dpkg-shlibdeps -O -e"$package/usr/bin/quillhost" -e"$package/usr/bin/quilldict" \
              -e"$package/usr/bin/quilllog" -e"$package/usr/bin/quillcheck" \
              -e"$package/etc/quillgate/modules/Quillgate.so" -e"$package/etc/quillgate/modules/Quillpost.so" \
              2>/dev/null | sed -n 's/^shlibs:Depends=//p')
  [ -n "$depends" ] || depends="libc6, libstdc++6"

  mkdir -p "$tree/DEBIAN"
  cat >"$tree/DEBIAN/control" <<CONTROL
Package: quillgate
Version: $version
Architecture: $arch
Maintainer: Quillgate developers <quillgate@localhost>
Depends: $depends
Recommends: logrotate
Section: httpd
Priority: optional
Installed-Size: $(du -sk "$tree" | cut -f1)
Description: web protection filter and form-post word filter with their web server
 quillhost serves a site folder, or forwards to an upstream application,
 through two modules: Quillgate blocks flooding clients, refuses proxied
 requests, bad methods, oversized posts, SQL-injection words, hotlinks and
 refused suffixes, caps downloads, and masks dictionary words in pages;
 Quillpost masks dictionary words in form posts. quilllog reads their GBK
 logs, quillcheck checks a modules folder, quilldict writes dictionaries.
CONTROL
  (cd "$tree" && find etc -type f | grep -v '\.so$' | sed 's|^|/|' | sort) >"$tree/DEBIAN/conffiles"
  cat >"$tree/DEBIAN/postinst" <<'POSTINST'
#!/bin/sh
set -e
if [ "$1" = configure ] && [ -d /run/systemd/system ]; then
  systemctl daemon-reload >/dev/null 2>&1 || true
fi
exit 0
POSTINST
  cat >"$tree/DEBIAN/prerm" <<'PRERM'
#!/bin/sh
set -e
if [ "$1" = remove ] && [ -d /run/systemd/system ]; then
  systemctl stop quillhost.service >/dev/null 2>&1 || true
fi
exit 0
PRERM
  chmod 0755 "$tree/DEBIAN/postinst" "$tree/DEBIAN/prerm"
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$out/$package.deb" >/dev/null
  echo "package: $out/$package.deb"
}

make_zip() {
  if [ ! -f "$win_build/filter/Quillgate.dll" ] || [ ! -f "$win_build/tools/quilldict.exe" ]; then
    cmake --no-warn-unused-cli -S . -B "$win_build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
          -DQUILL_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$win_build" -j"$(nproc)" >/dev/null
  fi
  local name=quillgate-windows-$version stage
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' RETURN
  local folder=$stage/$name
  mkdir -p "$folder"
  cp "$win_build/filter/Quillgate.dll" "$win_build/extension/Quillpost.dll" "$win_build/tools/quilldict.exe" \
     "$folder/"
  i686-w64-mingw32-strip --strip-unneeded "$folder/"*.dll "$folder/"*.exe 2>/dev/null || true
  # The dictionary is scrambled the same way on every platform, so the Linux
  # quilldict writes it (built here when there is none).
  local quilldict=""
  [ -n "$build_dir" ] && [ -x "$build_dir/tools/quilldict" ] && quilldict=$build_dir/tools/quilldict
  [ -z "$quilldict" ] && [ -x build/tools/quilldict ] && quilldict=build/tools/quilldict
  if [ -z "$quilldict" ]; then
    cmake -S . -B build-package -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_TESTS=OFF >/dev/null
    cmake --build build-package --target quilldict >/dev/null
    quilldict=build-package/tools/quilldict
  fi
  copy_example_data "$folder" "$quilldict"
  # Windows tools expect CR LF in the text files people open.
  for text in examples/modules/system.ini docs/windows-install.md; do
    sed 's/$/\r/' "$text" >"$folder/$(basename "$text")"
  done
  (cd "$stage" && rm -f "$out/$name.zip" && zip -q -r -X "$out/$name.zip" "$name")
  echo "package: $out/$name.zip"
}

case "$what" in
  deb) make_deb ;;
  zip) make_zip ;;
  all) make_deb; make_zip ;;
esac
