#!/usr/bin/env bash
# The Windows stage: cross-builds Quillgate.dll, Quillpost.dll and the tools
# (quilldict.exe, quillcheck.exe, quilllog.exe) for 32-bit Windows with
# mingw-w64 into build-win, checks their export and import tables, plays every
# scenario file (tests/scenarios/ and tests/windows/scenarios/) against the
# DLLs under Wine with the scenario driver, and runs the tools of the Windows
# zip under Wine. Installs the toolchain and Wine when they are missing. Prints
# "N passed, M failed" for the scenarios; exits non-zero on any failure.
#
# Environment: QUILL_WIN_BUILD (build folder, default build-win), JOBS,
# QUILL_WIN_TIMEOUT (seconds one driver run may take, default 600).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)
build=${QUILL_WIN_BUILD:-build-win}
jobs=${JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8

scripts/install-deps.sh windows package || { echo "test-windows: package installation failed"; exit 1; }

echo "== cross build ($build)"
cmake --no-warn-unused-cli -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DQUILL_TESTS=OFF \
      -DQUILL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || {
  echo "test-windows: configuring the cross build failed"
  exit 1
}
if ! cmake --build "$build" -j"$jobs" >"$build/cross-build.log" 2>&1; then
  tail -n 60 "$build/cross-build.log"
  echo "test-windows: the cross build failed"
  exit 1
fi

filter_dll=$build/filter/Quillgate.dll
extension_dll=$build/extension/Quillpost.dll
# The build copies both DLLs next to the driver.
driver_dir=$build/tests/windows
driver=$driver_dir/scenario_driver.exe

# ---- export and import tables -------------------------------------------------

# DLLs that every Windows installation has; anything else (libstdc++-6.dll,
# libgcc_s_dw2-1.dll, libwinpthread-1.dll, ...) would have to be shipped.
system_dll='^(kernel32|msvcrt|user32|advapi32|ws2_32|ntdll|api-ms-win-.*)\.dll$'  # case ignored

# The lines of $1 joined by blanks.
words() { printf '%s\n' "$1" | paste -sd ' ' -; }

# check_module DLL EXPORT... : the DLL exports exactly these names,
# undecorated, and imports only system DLLs.
check_module() {
  local dll=$1
  shift
  local dump
  dump=$(i686-w64-mingw32-objdump -p "$dll") || { echo "  $dll: objdump failed"; return 1; }
  local exports imports want ok=0 name
  exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
            sed -n 's/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p' | sort)
  want=$(printf '%s\n' "$@" | sort)
  if [ "$exports" != "$want" ]; then
    echo "  $dll exports [$(words "$exports")], expected [$(words "$want")]"
    ok=1
  fi
  imports=$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p')
  for name in $imports; do
    if ! printf '%s\n' "$name" | grep -Eiq "$system_dll"; then
      echo "  $dll imports $name, which is not a system DLL"
      ok=1
    fi
  done
  [ $ok -eq 0 ] && echo "  $dll: exports $(words "${exports:-nothing}"); imports $(words "$imports")"
  return $ok
}

echo "== export and import tables"
tables_ok=0
check_module "$filter_dll" GetFilterVersion HttpFilterProc || tables_ok=1
check_module "$extension_dll" GetExtensionVersion HttpExtensionProc || tables_ok=1
# The tools export nothing and, like the DLLs, need no runtime DLL beside them.
for tool in quilldict quillcheck quilllog; do
  check_module "$build/tools/$tool.exe" || tables_ok=1
done

# ---- scenarios under Wine -------------------------------------------------------

# The driver is a 32-bit program: Wine runs it only where the kernel runs
# 32-bit code, which some virtual machines turn off. There the same sources
# are built for 64-bit Windows (build-win64) and played under 64-bit Wine:
# the modules' code and the platform layer are the same, only the pointer
# size differs. The tables above and the zip are always the 32-bit build's.
play_build=$build
wine_cmd=wine
wine_arch=win32
if ! /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
  play_build=${QUILL_WIN64_BUILD:-build-win64}
  wine_cmd=$(command -v wine64 || echo /usr/lib/wine/wine64)
  wine_arch=win64
  echo "== this machine cannot run 32-bit programs: a 64-bit build ($play_build) plays the scenarios under 64-bit Wine"
  cmake --no-warn-unused-cli -S . -B "$play_build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake \
        -DQUILL_TESTS=OFF -DQUILL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build "$play_build" -j"$jobs" >"$play_build/cross-build.log" 2>&1 || {
    tail -n 60 "$play_build/cross-build.log" 2>/dev/null
    echo "test-windows: the 64-bit cross build failed"
    exit 1
  }
  driver_dir=$play_build/tests/windows
  driver=$driver_dir/scenario_driver.exe
fi

export WINEPREFIX=$root/$play_build/wineprefix
export WINEARCH=$wine_arch
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs, no display needed.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

echo "== Wine prefix $WINEPREFIX"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  $wine_cmd wineboot -i >/dev/null 2>&1 || { echo "test-windows: wineboot failed"; exit 1; }
  wineserver -w
fi

# Scenarios in tests/windows/scenarios/code_page_936/ need a server whose
# code page is GBK: Wine takes it from the locale, zh_CN.GBK, compiled into
# the build folder when the system has none. Every other file runs with the
# default locale (code page 1252, no double-byte characters).
gbk_folder=tests/windows/scenarios/code_page_936
mapfile -t scenarios < <(find tests/scenarios tests/windows/scenarios -name '*.scn' -not -path "$gbk_folder/*" 2>/dev/null | sort)
mapfile -t gbk_scenarios < <(find "$gbk_folder" -name '*.scn' 2>/dev/null | sort)
output=$build/scenarios.out
: >"$output"

declare -A verdict=()

# play FILE... : the driver plays the files in order in one Wine process.
# Should it die in a scenario, that scenario counts as failed and the driver
# starts again with the next one. The settings in wine_env reach Wine only.
wine_env=()
play() {
  local remaining=("$@") next file word status
  while [ ${#remaining[@]} -gt 0 ]; do
    env "${wine_env[@]}" timeout "${QUILL_WIN_TIMEOUT:-600}" $wine_cmd "$driver" "$driver_dir" "${remaining[@]}" \
      >"$output.part" 2>&1
    status=$?
    cat "$output.part" >>"$output"
    while read -r word file; do
      verdict[$file]=$word
    done < <(grep -E '^(PASS|FAIL) ' "$output.part" | tr -d '\r')
    next=()
    for file in "${remaining[@]}"; do
      [ -n "${verdict[$file]:-}" ] || next+=("$file")
    done
    if [ ${#next[@]} -gt 0 ]; then
      printf '\nFAIL %s\nthe driver stopped (status %s) in this scenario\n\n' "${next[0]}" "$status" >>"$output"
      verdict[${next[0]}]=FAIL
      next=("${next[@]:1}")
    fi
    remaining=("${next[@]}")
  done
  rm -f "$output.part"
}

play "${scenarios[@]}"

if [ ${#gbk_scenarios[@]} -gt 0 ]; then
  locales=$root/$play_build/locale
  if [ ! -d "$locales/zh_CN.GBK" ]; then
    mkdir -p "$locales"
    localedef -i zh_CN -f GBK "$locales/zh_CN.GBK" >/dev/null 2>&1
  fi
  if [ -d "$locales/zh_CN.GBK" ]; then
    # Wine reads the locale once per prefix session: the server of the first
    # run must be gone before the code page changes.
    wineserver -w
    wine_env=(LOCPATH="$locales" LC_ALL=zh_CN.GBK)
    play "${gbk_scenarios[@]}"
    wineserver -w
  else
    echo "test-windows: cannot compile the zh_CN.GBK locale (package locales)" >>"$output"
    for file in "${gbk_scenarios[@]}"; do verdict[$file]=FAIL; done
  fi
  scenarios+=("${gbk_scenarios[@]}")
fi
total=${#scenarios[@]}

# Verdicts, with the runner's report under each failed scenario (the lines
# that follow it up to the next blank line; the modules' own diagnostics on
# standard output come before the verdicts and are left out).
tr -d '\r' <"$output" | awk '
  /^(PASS|FAIL) / { print "  " $0; report = ($1 == "FAIL"); next }
  /^$/ { report = 0; next }
  report { print "      " $0 }'

# ---- the Windows package ------------------------------------------------------

# The zip holds the DLLs, the three tools, the example folder and the guide;
# quilldict.exe, run under Wine from the unpacked zip, writes the same
# dictionary file as the one packed beside it and reads it back; quillcheck.exe
# passes the zip's example folder; quilllog.exe reads a log as the modules
# write it and makes the report page.
# wine_run FOLDER PROGRAM ARG... : the program under Wine in FOLDER, its
# standard output with CR LF line ends made LF.
wine_run() {
  local folder=$1
  shift
  (cd "$folder" && timeout 120 $wine_cmd "$@" 2>/dev/null | tr -d '\r'; exit "${PIPESTATUS[0]}")
}

# check_tools UNPACKED TOOL_DIR: quillcheck.exe and quilllog.exe of TOOL_DIR
# on the unpacked zip's folder and on a log written as the modules write it.
check_tools() {
  local unpacked=$1 tool_dir=$2 ok=0 tool out status logs
  for tool in quilldict quillcheck quilllog; do
    out=$(wine_run "$unpacked" "$tool_dir/$tool.exe" --version)
    [[ "$out" =~ ^$tool\ [0-9] ]] || { echo "  $tool.exe --version printed '$out'"; ok=1; }
  done
  out=$(wine_run "$unpacked" "$tool_dir/quillcheck.exe" .)
  status=$?
  if [ $status -gt 1 ] || ! grep -q '^Quillgate (filter) took [1-9]' <<<"$out" || ! grep -q '^0 error(s)' <<<"$out"; then
    echo "  quillcheck.exe on the zip's folder: status $status"
    printf '%s\n' "$out" | tail -n 15 | sed 's/^/    /'
    ok=1
  fi
  mkdir -p "$unpacked/no-modules"
  out=$(wine_run "$unpacked" "$tool_dir/quillcheck.exe" --quiet no-modules)
  status=$?
  [ $status -eq 2 ] && grep -q 'no Quillgate.so (or Quillgate.dll)' <<<"$out" ||
    { echo "  quillcheck.exe on a folder without the modules: status $status, '$out'"; ok=1; }
  # Bastiel.log as the modules write it: GBK, CR CR LF line ends.
  logs=$unpacked/logs
  mkdir -p "$logs"
  printf '%s\r\r\n' \
    $'Bast:datetime="12/14/26 09:05:00"\taccess deny! ip=10.1.1.1 url=/index.htm' \
    $'Bast:datetime="12/14/26 09:05:01"\taccess deny again! ip=10.1.1.1 url=/index.htm' \
    $'Bast:datetime="12/14/26 10:00:00"\tsql\xd7\xa2\xc8\xeb\xb9\xa5\xbb\xf7! ip=10.2.2.2 url=/a.htm?id=1' \
    >"$logs/Bastiel.log"
  out=$(wine_run "$logs" "$tool_dir/quilllog.exe" Bastiel.log)
  [ "$out" = $'Bast:datetime="12/14/26 09:05:00"\taccess deny! ip=10.1.1.1 url=/index.htm
Bast:datetime="12/14/26 09:05:01"\taccess deny again! ip=10.1.1.1 url=/index.htm
Bast:datetime="12/14/26 10:00:00"\tsql注入攻击! ip=10.2.2.2 url=/a.htm?id=1' ] ||
    { echo "  quilllog.exe showed:"; printf '%s\n' "$out" | sed 's/^/    /'; ok=1; }
  # The page twice: the second run replaces the first page.
  for run in 1 2; do
    wine_run "$logs" "$tool_dir/quilllog.exe" report Bastiel.log -o report.html >/dev/null ||
      { echo "  quilllog.exe report failed (run $run)"; ok=1; }
  done
  grep -q 'flood</td><td class="n">2</td>' "$logs/report.html" 2>/dev/null &&
    grep -q 'injection</td><td class="n">1</td>' "$logs/report.html" ||
    { echo "  the report page of quilllog.exe lacks the refusals by rule"; ok=1; }
  return $ok
}

echo "== Windows package"
zip_ok=1
zip_dir=$build/package
rm -rf "$zip_dir"
if scripts/package.sh zip --win-build "$build" --out "$zip_dir" >/dev/null; then
  zip_file=$(ls "$zip_dir"/quillgate-windows-*.zip)
  unzip -q "$zip_file" -d "$zip_dir"
  unpacked=$(ls -d "$zip_dir"/quillgate-windows-*/)
  zip_ok=0
  for name in Quillgate.dll Quillpost.dll quilldict.exe quillcheck.exe quilllog.exe system.ini dict.txt \
              dict.dat injection.txt ccurl.txt ad.txt bastfile/normal.db windows-install.md; do
    [ -f "$unpacked/$name" ] || { echo "  the zip lacks $name"; zip_ok=1; }
  done
  # Where 32-bit programs cannot run, the 64-bit tools stand in for the
  # packed ones.
  tool_dir=$unpacked
  [ "$play_build" != "$build" ] && tool_dir=$root/$play_build/tools
  quilldict_exe=$tool_dir/quilldict.exe
  (cd "$unpacked" && timeout 120 $wine_cmd "$quilldict_exe" encode dict.txt rewritten.dat >/dev/null 2>&1) &&
    cmp -s "$unpacked/rewritten.dat" "$unpacked/dict.dat" ||
    { echo "  quilldict.exe did not write the packed dictionary again"; zip_ok=1; }
  words=$(cd "$unpacked" && timeout 120 $wine_cmd "$quilldict_exe" decode dict.dat 2>/dev/null | tr -d '\r')
  [ "$words" = "$(grep -v '^$' examples/modules/dict.txt)" ] ||
    { echo "  quilldict.exe did not read the dictionary back"; zip_ok=1; }
  check_tools "$unpacked" "$tool_dir" || zip_ok=1
  [ $zip_ok -eq 0 ] && echo "  $(basename "$zip_file"): $(unzip -Z1 "$zip_file" | grep -vc '/$') files; quilldict.exe writes and reads the dictionary; quillcheck.exe and quilllog.exe work"
else
  echo "  scripts/package.sh zip failed"
fi

passed=0
failed=0
for file in "${scenarios[@]}"; do
  if [ "${verdict[$file]}" = PASS ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
wineserver -k 2>/dev/null

echo "test-windows: full driver output in $output"
[ $tables_ok -ne 0 ] && echo "test-windows: the export or import tables are wrong"
[ $zip_ok -ne 0 ] && echo "test-windows: the Windows package is wrong"
echo "$passed passed, $failed failed"
[ $tables_ok -eq 0 ] && [ $zip_ok -eq 0 ] && [ $failed -eq 0 ] && [ "$total" -gt 0 ]
