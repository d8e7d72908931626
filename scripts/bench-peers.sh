#!/usr/bin/env bash
# Peer benchmark on loopback: quillhost with every protection on, quillhost
# with every switch off and Debian's nginx (one worker), optionally nginx with
# ModSecurity and the OWASP Core Rule Set, all serving the same folder, each
# measured with the same wrk settings on a 4 KB page with a query, a 64 KB
# HTML page and a 1 MB file. Every server is pinned to one core (taskset),
# quillhost with one event loop; wrk runs on other cores. The whole set is
# measured BENCH_REPEATS times; each round's figures are compared with that
# round's nginx, and the ratios are printed as median (lowest-highest).
# Figures: requests per second, p99 latency, the server's CPU time per
# request (from /proc before and after each run) and requests per
# CPU-second relative to nginx; each round's lines also give the wake-up
# interrupts (rescheduling and call-function) that wrk's CPUs took per
# request, which the server's CPU time pays for on a virtual machine. Then quillhost holds BENCH_KEEPALIVE idle
# keep-alive connections and its memory per connection is printed. Every
# server it starts is stopped on exit.
#
#   scripts/bench-peers.sh            (installs wrk and nginx, and with
#                                      BENCH_MODSEC=1 ModSecurity and the CRS,
#                                      with apt-get when missing)
#
# Environment: BENCH_BUILD (default build-release, configured Release and
# built here), BENCH_DURATION (wrk -d, default 5s), BENCH_REPEATS (default 3),
# BENCH_PORT (first of six ports, default 18181), BENCH_SERVER_CPU (default
# 2), BENCH_WRK_CPUS (default 4,5), BENCH_MODSEC (0), BENCH_QUILL_NGINX (1
# adds nginx with the quill module, every switch off and every protection
# on; needs nginx-dev), BENCH_KEEPALIVE
# (connections, default 14000: the descriptor limit here allows about 19,900
# connections per process, and past three quarters of that quillhost ends
# idle connections after 2 s; scripts/bench-connections.sh holds more over
# several processes).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BENCH_BUILD:-$root/build-release}
duration=${BENCH_DURATION:-5s}
repeats=${BENCH_REPEATS:-3}
port=${BENCH_PORT:-18181}
server_cpu=${BENCH_SERVER_CPU:-2}
wrk_cpus=${BENCH_WRK_CPUS:-4,5}
with_modsec=${BENCH_MODSEC:-0}
with_quill_nginx=${BENCH_QUILL_NGINX:-0}
keepalive=${BENCH_KEEPALIVE:-14000}
wrk_args=(-t2 -c50 -d"$duration" --latency -H "Host: www.example.com")
host=127.0.0.1
ticks=$(getconf CLK_TCK)

if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null || [ "$with_modsec" = 1 ]; then
  scripts/install-deps.sh peers
fi

# shellcheck source=bench/peers/setup.sh
. bench/peers/setup.sh
bench_setup quill-peers
if [ "$with_quill_nginx" = 1 ]; then
  cmake --build "$build" -j4 --target nginx_module >/dev/null
  quill_module=$build/nginx/ngx_http_quill_module.so
  [ -f "$quill_module" ] || { echo "the quill module was not built (nginx-dev missing?)"; exit 1; }
fi

start_quillhost() {  # name modules port
  taskset -c "$server_cpu" "$quillhost" --modules "$2" --root "$site" --listen "$host:$3" \
      --io-threads 1 --workers 4 --max-connections 30000 >"$work/$1.out" 2>&1 &
  server_pids+=($!)
  eval "pid_$1=$!"
}

start_nginx() {  # name port modsecurity(0/1) [quill modules folder]
  local load="" modsec="" modules=""
  if [ "$3" = 1 ]; then
    load="load_module /usr/lib/nginx/modules/ngx_http_modsecurity_module.so;"
    modsec="modsecurity on; modsecurity_rules_file $root/bench/peers/modsecurity.conf;"
  fi
  if [ -n "${4:-}" ]; then
    # nginx with the quill module: the filter and the extension on every request.
    load="load_module $quill_module;"
    modsec="quill on; quill_extension on;"
    modules="quill_modules $4; output_buffers 2 16k;"
  fi
  sed -e "s|@LOAD_MODULE@|$load|" -e "s|@MODSECURITY@|$modsec|" -e "s|@WORK@|$work|g" \
      -e "s|@NAME@|$1|g" -e "s|@PORT@|$2|" -e "s|@ROOT@|$site|" \
      -e "s|^http {|http {\n    $modules|" \
      bench/peers/nginx.conf.in >"$work/$1.conf"
  taskset -c "$server_cpu" nginx -c "$work/$1.conf" -p "$work" >"$work/$1.out" 2>&1 &
  server_pids+=($!)
  eval "pid_$1=$!"
}

servers=(quill_on quill_off nginx)
[ "$with_modsec" = 1 ] && servers+=(modsec)
[ "$with_quill_nginx" = 1 ] && servers+=(ngx_quill_off ngx_quill_on)
declare -A server_port=([quill_on]=$port [quill_off]=$((port + 1)) [nginx]=$((port + 2)) [modsec]=$((port + 3))
                        [ngx_quill_off]=$((port + 4)) [ngx_quill_on]=$((port + 5)))
declare -A server_label=([quill_on]="quillhost, all on" [quill_off]="quillhost, all off"
                         [nginx]="nginx" [modsec]="nginx+ModSecurity+CRS"
                         [ngx_quill_off]="nginx+quill, all off" [ngx_quill_on]="nginx+quill, all on")
start_quillhost quill_on "$work/modules-on" "${server_port[quill_on]}"
start_quillhost quill_off "$work/modules-off" "${server_port[quill_off]}"
start_nginx nginx "${server_port[nginx]}" 0
[ "$with_modsec" = 1 ] && start_nginx modsec "${server_port[modsec]}" 1
if [ "$with_quill_nginx" = 1 ]; then
  start_nginx ngx_quill_off "${server_port[ngx_quill_off]}" 0 "$work/modules-off"
  start_nginx ngx_quill_on "${server_port[ngx_quill_on]}" 0 "$work/modules-on"
fi

pages=("/page4k.htm?id=1024&page=3" "/page64k.htm" "/file1m.bin")
declare -A page_label=(["/page4k.htm?id=1024&page=3"]="4 KB page + query" ["/page64k.htm"]="64 KB HTML"
                       ["/file1m.bin"]="1 MB file")

# Waits until every server answers the 4 KB page with 200.
for name in "${servers[@]}"; do
  url="http://$host:${server_port[$name]}${pages[0]}"
  if ! bench_wait_ok "$url"; then
    echo "$name does not answer 200 on $url (got $code):"; cat "$work/$name.out"; exit 1
  fi
done

cpu_ticks() {  # pid: user + system ticks of the whole process, every thread
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

wake_ipis() {  # rescheduling and call-function interrupts so far on wrk's CPUs (a comma list)
  awk -v cpus="$wrk_cpus" 'BEGIN { n = split(cpus, c, ",") }
    /^ *(RES|CAL):/ { for (i = 1; i <= n; i++) s += $(c[i] + 2) } END { print s + 0 }' /proc/interrupts
}

to_ms() {  # wrk latency text (850.00us, 1.20ms, 2.00s) to milliseconds
  awk -v t="$1" 'BEGIN {
    v = t + 0
    if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v = v; else if (t ~ /m$/) v *= 60000; else if (t ~ /s$/) v *= 1000
    printf "%.2f", v }'
}

# One line per run: round page server req/s p99-ms cpu-us-per-request errors
runs=$work/runs.txt
: >"$runs"
for round in $(seq 1 "$repeats"); do
  for page in "${pages[@]}"; do
    for name in "${servers[@]}"; do
      url="http://$host:${server_port[$name]}$page"
      pid_var=pid_$name
      pid=${!pid_var}
      taskset -c "$wrk_cpus" wrk -t2 -c50 -d1s -H "Host: www.example.com" "$url" >/dev/null  # warm-up
      ipis_before=$(wake_ipis)
      before=$(cpu_ticks "$pid")
      out=$(taskset -c "$wrk_cpus" wrk "${wrk_args[@]}" "$url")
      after=$(cpu_ticks "$pid")
      ipis_after=$(wake_ipis)
      requests=$(echo "$out" | awk '/requests in/ { print $1 }')
      rps=$(echo "$out" | awk '/Requests\/sec/ { printf "%.0f", $2 }')
      p99=$(to_ms "$(echo "$out" | awk '$1 == "99%" { print $2 }')")
      bad=$(echo "$out" | awk '/Non-2xx/ { print $NF }')
      sock=$(echo "$out" | awk '/Socket errors/ { print "socket-errors" }')
      cpu=$(awk -v d=$((after - before)) -v n="$requests" -v t="$ticks" \
            'BEGIN { printf "%.1f", (n > 0 ? d * 1e6 / t / n : 0) }')
      ipis=$(awk -v d=$((ipis_after - ipis_before)) -v n="$requests" 'BEGIN { printf "%.2f", (n > 0 ? d / n : 0) }')
      echo "$round ${page_label[$page]// /_} $name $rps $p99 $cpu ${bad:+non-2xx:$bad}${sock}" >>"$runs"
      printf 'round %s  %-22s %-20s %9s req/s  p99 %8s ms  %8s us CPU/req  %5s wake-ups/req %s\n' "$round" \
          "${server_label[$name]}" "${page_label[$page]}" "$rps" "$p99" "$cpu" "$ipis" "${bad:+non-2xx $bad}${sock}"
    done
  done
done

echo
echo "wrk ${wrk_args[*]} pinned to CPUs $wrk_cpus; servers pinned to CPU $server_cpu; $repeats rounds."
echo "Medians of the rounds, ratios to the same round's nginx as median (lowest-highest):"
echo "x nginx = throughput ratio; x/core = requests per CPU-second ratio (nginx CPU/req / server CPU/req)."
python3 - "$runs" "${servers[@]}" <<'PY'
import statistics, sys
runs, servers = sys.argv[1], sys.argv[2:]
labels = {"quill_on": "quillhost, all on", "quill_off": "quillhost, all off", "nginx": "nginx",
          "modsec": "nginx+ModSecurity+CRS", "ngx_quill_off": "nginx+quill, all off",
          "ngx_quill_on": "nginx+quill, all on"}
rows = {}
for line in open(runs):
    parts = line.split()
    rnd, page, name, rps, p99, cpu = parts[:6]
    rows.setdefault((page, name), {})[rnd] = (float(rps), float(p99), float(cpu))
def spread(values, fmt):
    return f"{fmt % statistics.median(values)} ({fmt % min(values)}-{fmt % max(values)})"
print("| server | page | req/s | p99 ms | CPU us/req | x nginx | x/core |")
print("|---|---|---|---|---|---|---|")
pages = []
for page, _ in rows:
    if page not in pages:
        pages.append(page)
for page in pages:
    base = rows[(page, "nginx")]
    for name in servers:
        r = rows[(page, name)]
        rounds = sorted(r)
        ratio = [r[k][0] / base[k][0] for k in rounds if base[k][0] > 0]
        core = [base[k][2] / r[k][2] for k in rounds if r[k][2] > 0]
        print(f"| {labels[name]} | {page.replace('_', ' ')} | {statistics.median(v[0] for v in r.values()):.0f} "
              f"| {statistics.median(v[1] for v in r.values()):.2f} "
              f"| {statistics.median(v[2] for v in r.values()):.1f} "
              f"| {spread(ratio, '%.2f')} | {spread(core, '%.2f')} |")
PY

echo
echo "==== $keepalive idle keep-alive connections (4 KB page once each)"
for name in quill_off nginx; do
  [ "$name" = nginx ] && continue  # nginx here holds at most its worker_connections
  pid_var=pid_$name
  python3 bench/peers/hold_connections.py "${server_port[$name]}" "$keepalive" "${pages[0]}" "${!pid_var}" --hold 5
done
