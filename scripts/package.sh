#!/usr/bin/env bash
# Builds the packages:
#   deb  quillgate_<version>_<arch>.deb, built by dpkg-buildpackage with
#        debhelper from packaging/debian: quillhost, quilldict, quilllog,
#        quillcheck; the modules in /usr/lib/quillgate/modules, whose
#        system.ini and lists lead to the conffiles in /etc/quillgate and whose
#        logs lead to /var/log/quillgate; the service unit, its settings file,
#        the logrotate rule and the man pages; the nginx module in
#        /usr/lib/nginx/modules, enabled by its snippet
#        (/usr/share/nginx/modules-available/mod-http-quill.conf), and
#        quill-nginx.
#   zip  quillgate-windows-<version>.zip: Quillgate.dll, Quillpost.dll,
#        quilldict.exe, quillcheck.exe, quilllog.exe, an example system.ini
#        with its data files, and the installation guide.
#
# usage: scripts/package.sh [deb|zip|all] [--build-dir DIR] [--win-build DIR] [--out DIR]
#   --build-dir DIR  a Linux build to take the programs from (default: build
#                    build-package, RelWithDebInfo, without tests)
#   --win-build DIR  the Windows cross build (default build-win, built when missing)
#   --out DIR        where the packages go (default dist)
# Needs dpkg-dev, debhelper and nginx-dev for deb (lintian to check it) and zip for zip:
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
              tools/quillcheck nginx/ngx_http_quill_module.so nginx/quill-nginx; do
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
  local stage source arch
  arch=$(dpkg --print-architecture)
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' RETURN
  source=$stage/quillgate-$version
  # The source tree as it stands (tracked and new files, no build folders),
  # with packaging/debian as its debian/.
  mkdir -p "$source"
  git ls-files -z --cached --others --exclude-standard | grep -zv '^packaging/debian/' |
    xargs -0 cp --parents -t "$source" 2>/dev/null || true
  cp -r packaging/debian "$source/debian"
  cp packaging/quillhost.service "$source/debian/quillgate.quillhost.service"
  cp packaging/quillgate.logrotate "$source/debian/quillgate.logrotate"
  cat >"$source/debian/changelog" <<CHANGELOG
quillgate ($version) unstable; urgency=medium

  * Built from commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown).

 -- Quillgate developers <dev@quillgate.invalid>  $(date -R)
CHANGELOG
  # The programs come from the finished build (QUILL_BUILD); debian/rules
  # builds them itself without it.
  (cd "$source" && QUILL_BUILD=$build_dir dpkg-buildpackage -us -uc -b >"$stage/build.log" 2>&1) || {
    tail -40 "$stage/build.log" >&2
    echo "package: dpkg-buildpackage failed" >&2
    exit 1
  }
  cp "$stage/quillgate_${version}_${arch}.deb" "$out/"
  echo "package: $out/quillgate_${version}_${arch}.deb"
}

make_zip() {
  local file missing=0
  for file in filter/Quillgate.dll extension/Quillpost.dll tools/quilldict.exe tools/quillcheck.exe \
              tools/quilllog.exe; do
    [ -f "$win_build/$file" ] || missing=1
  done
  if [ $missing -ne 0 ]; then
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
     "$win_build/tools/quillcheck.exe" "$win_build/tools/quilllog.exe" "$folder/"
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
