#!/usr/bin/env bash
# Whether throttled downloads hold up an nginx worker's other clients: one
# nginx worker with the quill module (every protection on, pinned to one
# core) serves BENCH_DOWNLOADS throttled downloads of an 8 MB .zip (from
# five client addresses, the download cap allows four each) while wrk asks
# for the 4 KB page from other cores; the page's latency (p50, p99) is
# printed per round, and once more without downloads. The downloads stay
# in flight for the whole wrk run (50 KB/s each). Every server it starts is
# stopped on exit.
#
#   scripts/bench-nginx-throttle.sh
#
# Environment: BENCH_BUILD (default build-release), BENCH_REPEATS (3),
# BENCH_DURATION (wrk -d, 10s), BENCH_DOWNLOADS (20), BENCH_PORT (18191),
# BENCH_SERVER_CPU (2), BENCH_WRK_CPUS (4,5).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BENCH_BUILD:-$root/build-release}
repeats=${BENCH_REPEATS:-3}
duration=${BENCH_DURATION:-10s}
downloads=${BENCH_DOWNLOADS:-20}
port=${BENCH_PORT:-18191}
server_cpu=${BENCH_SERVER_CPU:-2}
wrk_cpus=${BENCH_WRK_CPUS:-4,5}
host=127.0.0.1

# shellcheck source=bench/peers/setup.sh
. bench/peers/setup.sh
bench_setup quill-nginx-throttle
cmake --build "$build" -j4 --target quill-nginx >/dev/null
launcher=$build/nginx/quill-nginx
[ -x "$launcher" ] || { echo "quill-nginx was not built (nginx-dev missing?)"; exit 1; }
head -c 8388608 /dev/urandom >"$site/big.zip"
# The example's rate, 50 KB/s per download: an 8 MB file outlasts every run.
sed -i 's/^\$download_speed_per_thread=.*/$download_speed_per_thread="50"/' "$work/modules-on/system.ini"

taskset -c "$server_cpu" "$launcher" --modules "$work/modules-on" --root "$site" \
    --listen "$host:$port" --io-threads 1 >"$work/nginx.out" 2>&1 &
server_pids+=($!)
page="http://$host:$port/page4k.htm?id=1024&page=3"
bench_wait_ok "$page" || { echo "nginx does not answer:"; cat "$work/nginx.out"; exit 1; }

latency() {  # label
  local out
  out=$(taskset -c "$wrk_cpus" wrk -t1 -c4 -d"$duration" --latency -H "Host: www.example.com" "$page")
  printf '%-28s p50 %8s  p99 %8s  %s req/s\n' "$1" "$(echo "$out" | awk '$1 == "50%" { print $2 }')" \
      "$(echo "$out" | awk '$1 == "99%" { print $2 }')" "$(echo "$out" | awk '/Requests\/sec/ { print $2 }')"
}

for round in $(seq 1 "$repeats"); do
  latency "round $round, no downloads"
  pids=()
  for i in $(seq 1 "$downloads"); do
    taskset -c "$wrk_cpus" curl -s -o /dev/null --max-time 60 --interface "127.0.1.$(( (i - 1) % 5 + 2 ))" \
        -H "Host: www.example.com" -e http://www.example.com/ "http://$host:$port/big.zip" &
    pids+=($!)
  done
  sleep 1
  latency "round $round, $downloads downloads"
  kill "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
  sleep 2
done
