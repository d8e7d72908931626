#!/usr/bin/env bash
# Peer benchmark on loopback: quillhost with every protection on, quillhost
# with every switch off, Debian's nginx (one worker) and nginx with
# ModSecurity and the OWASP Core Rule Set, all serving the same folder, each
# measured with the same wrk settings on a 4 KB page with a query, a 64 KB
# HTML page and a 1 MB file. Prints requests per second, p99 latency and the
# servers' CPU time per request (from /proc before and after each run), and
# the ratios to plain nginx. Every server it starts is stopped on exit.
#
#   scripts/bench-peers.sh            (installs wrk, nginx, ModSecurity and
#                                      the CRS with apt-get when missing)
#
# Environment: BENCH_BUILD (default build-release, configured Release and
# built here), BENCH_DURATION (wrk -d, default 10s), BENCH_PORT (first of four
# ports, default 18181), QUILLHOST_THREADS (passed as --threads when set).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BENCH_BUILD:-$root/build-release}
duration=${BENCH_DURATION:-10s}
port=${BENCH_PORT:-18181}
wrk_args=(-t2 -c50 -d"$duration" --latency -H "Host: www.example.com")
host=127.0.0.1
ticks=$(getconf CLK_TCK)

scripts/install-deps.sh peers

echo "==== building quillhost and the modules (Release) in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUILL_TESTS=OFF >/dev/null
cmake --build "$build" -j8 --target quillhost Quillgate Quillpost >/dev/null
quillhost=$(find "$build" -type f -name quillhost -perm -u+x | head -n1)
gate=$(find "$build" -type f -name 'Quillgate.so' | head -n1)
post=$(find "$build" -type f -name 'Quillpost.so' | head -n1)
[ -x "$quillhost" ] && [ -f "$gate" ] && [ -f "$post" ] || { echo "quillhost or a module is missing"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quill-peers-XXXXXX")
server_pids=()
cleanup() {
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

site=$work/site
python3 bench/peers/make_fixture.py "$site" "$work/dict.dat" "$root"

# One modules folder per quillhost set-up: both modules, system.ini and the
# data files it names.
make_modules() {  # folder ini
  mkdir -p "$1/bastfile"
  cp "$gate" "$post" "$1/"
  cp "bench/peers/$2" "$1/system.ini"
  cp bench/peers/ad.txt bench/peers/ccurl.txt bench/peers/injection.txt "$work/dict.dat" "$1/"
  : >"$1/bastfile/normal.db"
}
make_modules "$work/modules-on" system-on.ini
make_modules "$work/modules-off" system-off.ini

threads_arg=()
[ -n "${QUILLHOST_THREADS:-}" ] && threads_arg=(--threads "$QUILLHOST_THREADS")

start_quillhost() {  # name modules port
  "$quillhost" --modules "$2" --root "$site" --listen "$host:$3" "${threads_arg[@]}" \
      >"$work/$1.out" 2>&1 &
  server_pids+=($!)
  eval "pid_$1=$!"
}

start_nginx() {  # name port modsecurity(0/1)
  local load="" modsec=""
  if [ "$3" = 1 ]; then
    load="load_module /usr/lib/nginx/modules/ngx_http_modsecurity_module.so;"
    modsec="modsecurity on; modsecurity_rules_file $root/bench/peers/modsecurity.conf;"
  fi
  sed -e "s|@LOAD_MODULE@|$load|" -e "s|@MODSECURITY@|$modsec|" -e "s|@WORK@|$work|g" \
      -e "s|@NAME@|$1|g" -e "s|@PORT@|$2|" -e "s|@ROOT@|$site|" \
      bench/peers/nginx.conf.in >"$work/$1.conf"
  nginx -c "$work/$1.conf" -p "$work" >"$work/$1.out" 2>&1 &
  server_pids+=($!)
  eval "pid_$1=$!"
}

servers=(quill_on quill_off nginx modsec)
declare -A server_port=([quill_on]=$port [quill_off]=$((port + 1)) [nginx]=$((port + 2)) [modsec]=$((port + 3)))
declare -A server_label=([quill_on]="quillhost, all on" [quill_off]="quillhost, all off"
                         [nginx]="nginx" [modsec]="nginx+ModSecurity+CRS")
start_quillhost quill_on "$work/modules-on" "${server_port[quill_on]}"
start_quillhost quill_off "$work/modules-off" "${server_port[quill_off]}"
start_nginx nginx "${server_port[nginx]}" 0
start_nginx modsec "${server_port[modsec]}" 1

pages=("/page4k.htm?id=1024&page=3" "/page64k.htm" "/file1m.bin")
declare -A page_label=(["/page4k.htm?id=1024&page=3"]="4 KB page + query" ["/page64k.htm"]="64 KB HTML"
                       ["/file1m.bin"]="1 MB file")

# Waits until every server answers the 4 KB page with 200.
for name in "${servers[@]}"; do
  url="http://$host:${server_port[$name]}${pages[0]}"
  for _ in $(seq 1 100); do
    code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: www.example.com' "$url" || true)
    [ "$code" = 200 ] && break
    sleep 0.1
  done
  if [ "$code" != 200 ]; then
    echo "$name does not answer 200 on $url (got $code):"; cat "$work/$name.out"; exit 1
  fi
done

# quillhost's filter memory (AllocMem) lasts as long as the connection; on a
# long keep-alive connection it can run out, and the filter then lets
# requests pass unscreened and logs "filterproc im is null!". The share of
# such requests is counted per run so that a figure that is not the filter's
# is visible as such.
unscreened_lines() {  # name
  local log=""
  case "$1" in
    quill_on) log=$work/modules-on/Bastiel.log ;;
    quill_off) log=$work/modules-off/Bastiel.log ;;
    *) echo 0; return ;;
  esac
  if [ -f "$log" ]; then grep -c "filterproc im is null" "$log" || true; else echo 0; fi
}

cpu_ticks() {  # pid: user + system ticks of the whole process, every thread
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

to_ms() {  # wrk latency text (850.00us, 1.20ms, 2.00s) to milliseconds
  awk -v t="$1" 'BEGIN {
    v = t + 0
    if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v = v; else if (t ~ /m$/) v *= 60000; else if (t ~ /s$/) v *= 1000
    printf "%.2f", v }'
}

declare -A rps p99 cpu_us errors unscreened
for page in "${pages[@]}"; do
  for name in "${servers[@]}"; do
    url="http://$host:${server_port[$name]}$page"
    pid_var=pid_$name
    pid=${!pid_var}
    wrk -t2 -c50 -d2s -H "Host: www.example.com" "$url" >/dev/null  # warm-up
    nulls_before=$(unscreened_lines "$name")
    before=$(cpu_ticks "$pid")
    out=$(wrk "${wrk_args[@]}" "$url")
    after=$(cpu_ticks "$pid")
    nulls_after=$(unscreened_lines "$name")
    requests=$(echo "$out" | awk '/requests in/ { print $1 }')
    rps[$name,$page]=$(echo "$out" | awk '/Requests\/sec/ { printf "%.0f", $2 }')
    p99[$name,$page]=$(to_ms "$(echo "$out" | awk '$1 == "99%" { print $2 }')")
    bad=$(echo "$out" | awk '/Non-2xx/ { print $NF }')
    sock=$(echo "$out" | awk '/Socket errors/ { print $0 }')
    errors[$name,$page]="${bad:+non-2xx $bad}${sock:+ $sock}"
    unscreened[$name,$page]=$(awk -v u=$((nulls_after - nulls_before)) -v n="$requests" \
                              'BEGIN { printf "%.0f%%", (n > 0 ? 100 * u / n : 0) }')
    cpu_us[$name,$page]=$(awk -v d=$((after - before)) -v n="$requests" -v t="$ticks" \
                          'BEGIN { printf "%.1f", (n > 0 ? d * 1e6 / t / n : 0) }')
    printf '%-24s %-20s %9s req/s  p99 %8s ms  %8s us CPU/req  unscreened %s %s\n' \
        "${server_label[$name]}" "${page_label[$page]}" "${rps[$name,$page]}" "${p99[$name,$page]}" \
        "${cpu_us[$name,$page]}" "${unscreened[$name,$page]}" "${errors[$name,$page]}"
  done
done

echo
echo "wrk ${wrk_args[*]} on $(nproc) CPUs; ratios to plain nginx: throughput, and per core"
echo "(requests per CPU-second of the server process)"
printf '| %-22s | %-18s | %9s | %9s | %11s | %8s | %8s | %10s |\n' server page "req/s" "p99 ms" \
    "CPU us/req" "x nginx" "x/core" unscreened
printf '|%s|%s|%s|%s|%s|%s|%s|%s|\n' "------------------------" "--------------------" "-----------" \
    "-----------" "-------------" "----------" "----------" "------------"
for page in "${pages[@]}"; do
  for name in "${servers[@]}"; do
    ratio=$(awk -v a="${rps[$name,$page]}" -v b="${rps[nginx,$page]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    per_core=$(awk -v a="${cpu_us[$name,$page]}" -v b="${cpu_us[nginx,$page]}" \
               'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')
    printf '| %-22s | %-18s | %9s | %9s | %11s | %8s | %8s | %10s |\n' "${server_label[$name]}" \
        "${page_label[$page]}" "${rps[$name,$page]}" "${p99[$name,$page]}" "${cpu_us[$name,$page]}" \
        "$ratio" "$per_core" "${unscreened[$name,$page]}"
  done
done
