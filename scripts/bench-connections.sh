#!/usr/bin/env bash
# Many idle keep-alive connections on loopback, beyond what one process's
# descriptor limit allows: BENCH_SERVERS quillhost processes listen on one
# port with --reuse-port (one event loop each, the same modules folder), and
# bench/peers/hold_connections.py opens BENCH_CONNECTIONS keep-alive
# connections from several client processes, one request each on the 4 KB
# page, holds them BENCH_HOLD seconds, then checks that the servers still hold
# them and still serve on them, and times fresh requests meanwhile. It prints
# the servers' RSS and PSS summed before and while holding, per connection,
# and the kernel's socket memory. Run once with every switch off, once with
# every protection on (bench/peers/system-on.ini: the flood limits far above
# what the load generator sends), then nginx with as many workers and
# `reuseport` for comparison. Servers are pinned to BENCH_SERVER_CPUS, the
# clients to BENCH_CLIENT_CPUS. Every process it starts is stopped on exit.
#
#   scripts/bench-connections.sh        (installs nginx with apt-get when missing)
#
# Environment: BENCH_BUILD (default build-release, configured Release and
# built here), BENCH_CONNECTIONS (default 100000), BENCH_SERVERS (default 8;
# a quillhost process keeps idle connections only while it holds under three
# quarters of --max-connections, so each may hold about 14,000 here),
# BENCH_HOLD (seconds, default 60), BENCH_PROBES (fresh requests timed, default
# 50), BENCH_PORT (default 18291), BENCH_SERVER_CPUS (default 0-3),
# BENCH_CLIENT_CPUS (default 4-7), BENCH_SETS (default "off on nginx").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BENCH_BUILD:-$root/build-release}
connections=${BENCH_CONNECTIONS:-100000}
servers=${BENCH_SERVERS:-8}
hold=${BENCH_HOLD:-60}
probes=${BENCH_PROBES:-50}
port=${BENCH_PORT:-18291}
server_cpus=${BENCH_SERVER_CPUS:-0-3}
client_cpus=${BENCH_CLIENT_CPUS:-4-7}
sets=${BENCH_SETS:-off on nginx}
max_connections=19000  # under the descriptor limit of 20,000 per process
page="/page4k.htm?id=1024&page=3"

if [[ " $sets " == *" nginx "* ]] && ! command -v nginx >/dev/null; then
  scripts/install-deps.sh peers
fi

# Processes that share a port with --reuse-port join one group: make sure
# nothing else is on it.
if ss -Hltn "sport = :$port" | grep -q .; then
  echo "port $port is taken (BENCH_PORT picks another)"; exit 1
fi

# shellcheck source=bench/peers/setup.sh
. bench/peers/setup.sh
bench_setup quill-connections

wait_serving() {  # port
  local code
  bench_wait_ok "http://127.0.0.1:$1$page" && return 0
  echo "nothing answers 200 on port $1 (got $code)"; return 1
}

hold() {  # label pids...
  local label=$1
  shift
  echo
  echo "==== $label: $connections keep-alive connections, held $hold s"
  taskset -c "$client_cpus" python3 bench/peers/hold_connections.py "$port" "$connections" "$page" "$@" \
      --hold "$hold" --probes "$probes" --timeout 300
}

for set in $sets; do
  case $set in
    off | on)
      for i in $(seq 1 "$servers"); do
        taskset -c "$server_cpus" "$quillhost" --modules "$work/modules-$set" --root "$site" \
            --listen "127.0.0.1:$port" --reuse-port --io-threads 1 --workers 4 \
            --max-connections "$max_connections" --timeout $((hold + 300)) >"$work/quill-$set-$i.out" 2>&1 &
        server_pids+=($!)
      done
      wait_serving "$port"
      label="quillhost, every switch off"
      [ "$set" = on ] && label="quillhost, every protection on"
      hold "$label x $servers processes" "${server_pids[@]}"
      bench_stop_servers
      # Both processes wrote one log: every line must be whole.
      log=$work/modules-$set/Bastiel.log
      if [ -f "$log" ]; then
        python3 - "$log" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
lines = data.split(b"\r\r\n")
bad = [l for l in lines[:-1] if not l.startswith((b"Bast:datetime=", b"datetime="))]
print(f"shared log: {len(lines) - 1} lines, {len(bad)} torn" + ("" if lines[-1] == b"" else ", last line cut"))
PY
      fi
      ;;
    nginx)
      sed -e "s|@WORK@|$work|g" -e "s|@PORT@|$port|" -e "s|@ROOT@|$site|" -e "s|@WORKERS@|$servers|" \
          -e "s|@CONNECTIONS@|$max_connections|" -e "s|@TIMEOUT@|$((hold + 300))|" -e "s|@USER@|$(id -un) $(id -gn)|" \
          bench/peers/nginx-workers.conf.in >"$work/nginx-workers.conf"
      taskset -c "$server_cpus" nginx -c "$work/nginx-workers.conf" -p "$work" >"$work/nginx-workers.out" 2>&1 &
      server_pids+=($!)
      wait_serving "$port"
      master=${server_pids[0]}
      mapfile -t workers < <(pgrep -P "$master")
      hold "nginx, $servers workers (reuseport)" "$master" "${workers[@]}"
      bench_stop_servers
      ;;
    *)
      echo "unknown set $set (off, on, nginx)"; exit 1 ;;
  esac
done
