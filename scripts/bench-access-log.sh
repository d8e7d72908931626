#!/usr/bin/env bash
# What --access-log costs on the 4 KB page with a query, every protection on:
# quillhost without the log, with the combined log and with the JSON log, all
# three running at once on the same folder, each pinned to the same core
# (taskset) with one event loop and measured one after another in each
# round with the same wrk settings (wrk on other cores). Each round's figures
# are compared with that round's quillhost without the log, and the ratios
# printed as median (lowest-highest): throughput, and requests per
# CPU-second (CPU time of the server process from /proc). Every server it
# starts is stopped on exit.
#
#   scripts/bench-access-log.sh
#
# Environment: BENCH_BUILD (default build-release, configured Release and
# built here), BENCH_DURATION (wrk -d, default 5s), BENCH_REPEATS (default
# 5), BENCH_PORT (first of three ports, default 18191), BENCH_SERVER_CPU
# (default 2), BENCH_WRK_CPUS (default 4,5).
#
# Each round starts with another of the three servers.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BENCH_BUILD:-$root/build-release}
duration=${BENCH_DURATION:-5s}
repeats=${BENCH_REPEATS:-5}
port=${BENCH_PORT:-18191}
server_cpu=${BENCH_SERVER_CPU:-2}
wrk_cpus=${BENCH_WRK_CPUS:-4,5}
wrk_args=(-t2 -c50 -d"$duration" -H "Host: www.example.com")
host=127.0.0.1
ticks=$(getconf CLK_TCK)
page="/page4k.htm?id=1024&page=3"

command -v wrk >/dev/null || scripts/install-deps.sh peers

# shellcheck source=bench/peers/setup.sh
. bench/peers/setup.sh
bench_setup quill-access-log

servers=(off combined json)
declare -A server_port=([off]=$port [combined]=$((port + 1)) [json]=$((port + 2)))
declare -A server_args=([off]="" [combined]="--access-log $work/combined.log"
                        [json]="--access-log $work/json.log --access-log-format json")
for name in "${servers[@]}"; do
  # shellcheck disable=SC2086
  taskset -c "$server_cpu" "$quillhost" --modules "$work/modules-on" --root "$site" \
      --listen "$host:${server_port[$name]}" --io-threads 1 --workers 4 ${server_args[$name]} \
      >"$work/$name.out" 2>&1 &
  server_pids+=($!)
  eval "pid_$name=$!"
  if ! bench_wait_ok "http://$host:${server_port[$name]}$page"; then
    echo "$name does not answer 200 (got $code):"; cat "$work/$name.out"; exit 1
  fi
done

cpu_ticks() {  # pid: user + system ticks of the whole process, every thread
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}

runs=$work/runs.txt
: >"$runs"
for round in $(seq 1 "$repeats"); do
  # Each round starts with another server, so that none is always first.
  shift_by=$((round % ${#servers[@]}))
  for name in "${servers[@]:$shift_by}" "${servers[@]:0:$shift_by}"; do
    url="http://$host:${server_port[$name]}$page"
    pid_var=pid_$name
    pid=${!pid_var}
    taskset -c "$wrk_cpus" wrk -t2 -c50 -d1s -H "Host: www.example.com" "$url" >/dev/null  # warm-up
    before=$(cpu_ticks "$pid")
    out=$(taskset -c "$wrk_cpus" wrk "${wrk_args[@]}" "$url")
    after=$(cpu_ticks "$pid")
    requests=$(echo "$out" | awk '/requests in/ { print $1 }')
    rps=$(echo "$out" | awk '/Requests\/sec/ { printf "%.0f", $2 }')
    cpu=$(awk -v d=$((after - before)) -v n="$requests" -v t="$ticks" \
          'BEGIN { printf "%.2f", (n > 0 ? d * 1e6 / t / n : 0) }')
    echo "$round $name $rps $cpu" >>"$runs"
    printf 'round %s  %-9s %9s req/s  %7s us CPU/req\n' "$round" "$name" "$rps" "$cpu"
  done
done
for name in combined json; do
  printf '%s log: %s lines\n' "$name" "$(wc -l <"$work/$name.log")"
done

echo
echo "wrk ${wrk_args[*]} pinned to CPUs $wrk_cpus; servers pinned to CPU $server_cpu; $repeats rounds."
echo "Ratios to the same round's quillhost without the log, median (lowest-highest):"
python3 - "$runs" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    rnd, name, rps, cpu = line.split()
    rows.setdefault(name, {})[rnd] = (float(rps), float(cpu))
def spread(values):
    return "%.3f (%.3f-%.3f)" % (statistics.median(values), min(values), max(values))
print("| quillhost, all on | req/s | CPU us/req | x throughput | x/core |")
print("|---|---:|---:|---:|---:|")
base = rows["off"]
for name in ("off", "combined", "json"):
    r = rows[name]
    ratio = [r[k][0] / base[k][0] for k in r if base[k][0] > 0]
    core = [base[k][1] / r[k][1] for k in r if r[k][1] > 0]
    print("| %s | %.0f | %.2f | %s | %s |" % ("no access log" if name == "off" else name + " access log",
          statistics.median(v[0] for v in r.values()), statistics.median(v[1] for v in r.values()),
          spread(ratio), spread(core)))
PY
