#!/usr/bin/env bash
# Upstream benchmark on loopback: quillhost --upstream (every protection on,
# and every switch off) against nginx proxy_pass with kept-alive upstream
# connections, both in front of the same application: an nginx serving the
# peer benchmark's folder, pinned to a core of its own. Each front server is
# pinned to one core (quillhost with one event loop, nginx with one worker
# and no master); wrk runs on other cores. The set is measured BENCH_REPEATS
# times, the front servers taking turns in each round, and each round's
# figures are compared with that round's nginx: requests per second and
# requests per CPU-second of the front server (its user + system time from
# /proc), printed as median (lowest-highest). Every server it starts is
# stopped on exit.
#
#   scripts/bench-upstream.sh   (installs wrk and nginx with apt-get when missing)
#
# Environment: BENCH_BUILD (default build-release, configured Release and
# built here), BENCH_DURATION (wrk -d, default 5s), BENCH_REPEATS (default 5),
# BENCH_PORT (first of four ports, default 18281), BENCH_SERVER_CPU (default
# 2), BENCH_APP_CPU (default 6), BENCH_WRK_CPUS (default 4,5).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BENCH_BUILD:-$root/build-release}
duration=${BENCH_DURATION:-5s}
repeats=${BENCH_REPEATS:-5}
port=${BENCH_PORT:-18281}
server_cpu=${BENCH_SERVER_CPU:-2}
app_cpu=${BENCH_APP_CPU:-6}
wrk_cpus=${BENCH_WRK_CPUS:-4,5}
wrk_args=(-t2 -c50 -d"$duration" --latency -H "Host: www.example.com")
host=127.0.0.1
ticks=$(getconf CLK_TCK)

if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null; then
  scripts/install-deps.sh peers
fi

# shellcheck source=bench/peers/setup.sh
. bench/peers/setup.sh
bench_setup quill-upstream

app_port=$((port + 3))
declare -A server_port=([quill_on]=$port [quill_off]=$((port + 1)) [nginx]=$((port + 2)))
declare -A server_label=([quill_on]="quillhost --upstream, all on" [quill_off]="quillhost --upstream, all off"
                         [nginx]="nginx proxy_pass")
servers=(quill_on quill_off nginx)

start_nginx() {  # name port cpu serve-lines
  sed -e "s|@WORK@|$work|g" -e "s|@NAME@|$1|g" -e "s|@PORT@|$2|" -e "s|@APP_PORT@|$app_port|" \
      -e "s|@SERVE@|$4|" bench/peers/nginx-proxy.conf.in >"$work/$1.conf"
  taskset -c "$3" nginx -c "$work/$1.conf" -p "$work" >"$work/$1.out" 2>&1 &
  server_pids+=($!)
  eval "pid_$1=$!"
}

start_quillhost() {  # name modules port
  taskset -c "$server_cpu" "$quillhost" --modules "$2" --root "$site" --listen "$host:$3" \
      --upstream "http://$host:$app_port" --io-threads 1 --workers 4 >"$work/$1.out" 2>&1 &
  server_pids+=($!)
  eval "pid_$1=$!"
}

start_nginx app "$app_port" "$app_cpu" "root $site;"
start_quillhost quill_on "$work/modules-on" "${server_port[quill_on]}"
start_quillhost quill_off "$work/modules-off" "${server_port[quill_off]}"
start_nginx nginx "${server_port[nginx]}" "$server_cpu" \
    'location / { proxy_pass http://application; proxy_http_version 1.1; proxy_set_header Connection ""; proxy_set_header Host $host; }'

pages=("/page4k.htm?id=1024&page=3" "/page64k.htm")
declare -A page_label=(["/page4k.htm?id=1024&page=3"]="4 KB page + query" ["/page64k.htm"]="64 KB HTML")

for name in app "${servers[@]}"; do
  p=${server_port[$name]:-$app_port}
  url="http://$host:$p${pages[0]}"
  if ! bench_wait_ok "$url"; then
    echo "$name does not answer 200 on $url (got $code):"; cat "$work/$name.out"; exit 1
  fi
done

cpu_ticks() {  # pid: user + system ticks of the whole process, every thread
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

to_ms() {  # wrk latency text (850.00us, 1.20ms, 2.00s) to milliseconds
  awk -v t="$1" 'BEGIN {
    v = t + 0
    if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v = v; else if (t ~ /m$/) v *= 60000; else if (t ~ /s$/) v *= 1000
    printf "%.2f", v }'
}

runs=$work/runs.txt
: >"$runs"
for round in $(seq 1 "$repeats"); do
  for page in "${pages[@]}"; do
    for name in "${servers[@]}"; do
      url="http://$host:${server_port[$name]}$page"
      pid_var=pid_$name
      pid=${!pid_var}
      taskset -c "$wrk_cpus" wrk -t2 -c50 -d1s -H "Host: www.example.com" "$url" >/dev/null  # warm-up
      before=$(cpu_ticks "$pid")
      app_before=$(cpu_ticks "$pid_app")
      out=$(taskset -c "$wrk_cpus" wrk "${wrk_args[@]}" "$url")
      after=$(cpu_ticks "$pid")
      app_after=$(cpu_ticks "$pid_app")
      requests=$(echo "$out" | awk '/requests in/ { print $1 }')
      rps=$(echo "$out" | awk '/Requests\/sec/ { printf "%.0f", $2 }')
      p99=$(to_ms "$(echo "$out" | awk '$1 == "99%" { print $2 }')")
      bad=$(echo "$out" | awk '/Non-2xx/ { print $NF }')
      sock=$(echo "$out" | awk '/Socket errors/ { print "socket-errors" }')
      cpu=$(awk -v d=$((after - before)) -v n="$requests" -v t="$ticks" \
            'BEGIN { printf "%.1f", (n > 0 ? d * 1e6 / t / n : 0) }')
      app_cpu_us=$(awk -v d=$((app_after - app_before)) -v n="$requests" -v t="$ticks" \
            'BEGIN { printf "%.1f", (n > 0 ? d * 1e6 / t / n : 0) }')
      echo "$round ${page_label[$page]// /_} $name $rps $p99 $cpu $app_cpu_us ${bad:+non-2xx:$bad}${sock}" >>"$runs"
      printf 'round %s  %-30s %-18s %9s req/s  p99 %8s ms  %8s us CPU/req  (application %6s us) %s\n' "$round" \
          "${server_label[$name]}" "${page_label[$page]}" "$rps" "$p99" "$cpu" "$app_cpu_us" "${bad:+non-2xx $bad}${sock}"
    done
  done
done

echo
echo "wrk ${wrk_args[*]} pinned to CPUs $wrk_cpus; front servers pinned to CPU $server_cpu, the application"
echo "to CPU $app_cpu; $repeats rounds. Medians of the rounds, ratios to the same round's nginx as"
echo "median (lowest-highest): x nginx = throughput; x/core = requests per CPU-second of the front server."
python3 - "$runs" "${servers[@]}" <<'PY'
import statistics, sys
runs, servers = sys.argv[1], sys.argv[2:]
labels = {"quill_on": "quillhost --upstream, all on", "quill_off": "quillhost --upstream, all off",
          "nginx": "nginx proxy_pass"}
rows = {}
for line in open(runs):
    rnd, page, name, rps, p99, cpu, app = line.split()[:7]
    rows.setdefault((page, name), {})[rnd] = (float(rps), float(p99), float(cpu), float(app))
def spread(values, fmt):
    return f"{fmt % statistics.median(values)} ({fmt % min(values)}-{fmt % max(values)})"
print("| front server | page | req/s | p99 ms | CPU us/req | x nginx | x/core |")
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
