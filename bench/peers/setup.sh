# The common start of the peer benchmarks, sourced by scripts/bench-peers.sh,
# scripts/bench-tls.sh and scripts/bench-connections.sh from the repository
# root with `root` and `build` set. bench_setup PREFIX builds quillhost and
# the modules (Release) in $build, makes the work folder $work (named
# PREFIX-XXXXXX; removed on exit, after every server whose pid is in
# server_pids has been stopped), the site folder $site with its pages and
# $work/dict.dat, and one modules folder per set-up: $work/modules-on (every
# protection) and $work/modules-off (every switch off). Sets quillhost, gate,
# post, work, site and server_pids; bench_wait_ok and bench_stop_servers serve
# the scripts' own start and stop of servers.

# Stops every server in server_pids and empties the list.
bench_stop_servers() {
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  server_pids=()
}

# Asks URL (curl with the extra ARGS) up to 100 times, 0.1 s apart, until it
# answers 200; returns 1 when it never does. The last status is left in `code`.
bench_wait_ok() {  # url [curl args...]
  local url=$1
  shift
  for _ in $(seq 1 100); do
    code=$(curl -s "$@" -o /dev/null -w '%{http_code}' -H 'Host: www.example.com' "$url" || true)
    [ "$code" = 200 ] && return 0
    sleep 0.1
  done
  return 1
}

bench_cleanup() {
  bench_stop_servers
  rm -rf "$work"
}

# One modules folder: both modules, system.ini and the data files it names.
bench_modules() {  # folder ini
  mkdir -p "$1/bastfile"
  cp "$gate" "$post" "$1/"
  cp "bench/peers/$2" "$1/system.ini"
  cp bench/peers/ad.txt bench/peers/ccurl.txt bench/peers/injection.txt "$work/dict.dat" "$1/"
  : >"$1/bastfile/normal.db"
}

bench_setup() {  # work folder prefix
  echo "==== building quillhost and the modules (Release) in $build"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUILL_TESTS=OFF >/dev/null
  cmake --build "$build" -j4 --target quillhost Quillgate Quillpost >/dev/null
  quillhost=$(find "$build" -type f -name quillhost -perm -u+x | head -n1)
  gate=$(find "$build" -type f -name 'Quillgate.so' | head -n1)
  post=$(find "$build" -type f -name 'Quillpost.so' | head -n1)
  [ -x "$quillhost" ] && [ -f "$gate" ] && [ -f "$post" ] || { echo "quillhost or a module is missing"; exit 1; }

  work=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
  server_pids=()
  trap bench_cleanup EXIT INT TERM

  site=$work/site
  python3 bench/peers/make_fixture.py "$site" "$work/dict.dat" "$root"
  bench_modules "$work/modules-on" system-on.ini
  bench_modules "$work/modules-off" system-off.ini
}
