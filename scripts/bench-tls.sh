#!/usr/bin/env bash
# https benchmark on loopback: quillhost with every protection on, quillhost
# with every switch off, and Debian's nginx (one worker), all over TLS with
# the same certificate (scripts/make-test-cert.sh, P-256) and the same TLS
# settings, serving the same folder as scripts/bench-peers.sh. The servers are
# pinned to one core (quillhost with one event loop) and wrk to two others;
# they take turns cell by cell, so that each ratio compares runs made seconds
# apart, and the whole round is repeated. Two loads:
#
#   keep-alive     wrk -t2 -c50: 50 connections, each handshaking once
#   new connection the same with "Connection: close": one full handshake
#                  per request (wrk does not resume sessions)
#
# Prints requests per second and the server's CPU time per request (user +
# system from /proc) per run, then the medians over the rounds and each
# server's ratios to nginx: throughput, and requests per CPU-second (less
# moved by other load on the machine); median, and lowest-highest of the
# rounds. Every server it starts is stopped on exit.
#
#   scripts/bench-tls.sh       (installs wrk and nginx with apt-get when missing)
#
# Environment: BENCH_BUILD (default build-release), BENCH_DURATION (wrk -d,
# default 5s), BENCH_ROUNDS (default 3), BENCH_PORT (first of three ports,
# default 18281), BENCH_SERVER_CPU (default 2), BENCH_WRK_CPUS (default 4,5).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BENCH_BUILD:-$root/build-release}
duration=${BENCH_DURATION:-5s}
rounds=${BENCH_ROUNDS:-3}
port=${BENCH_PORT:-18281}
server_cpu=${BENCH_SERVER_CPU:-2}
wrk_cpus=${BENCH_WRK_CPUS:-4,5}
host=127.0.0.1

scripts/install-deps.sh peers

# shellcheck source=bench/peers/setup.sh
. bench/peers/setup.sh
bench_setup quill-tls-bench
scripts/make-test-cert.sh "$work/tls"
cert=$work/tls/localhost.pem
key=$work/tls/localhost.key

servers=(quill_on quill_off nginx)
declare -A server_port=([quill_on]=$port [quill_off]=$((port + 1)) [nginx]=$((port + 2)))
declare -A server_label=([quill_on]="quillhost, all on" [quill_off]="quillhost, all off"
                         [nginx]="nginx (1 worker)")

start_server() {  # name
  local name=$1 p=${server_port[$1]}
  case "$name" in
    quill_on|quill_off)
      local modules=$work/modules-on
      [ "$name" = quill_off ] && modules=$work/modules-off
      taskset -c "$server_cpu" "$quillhost" --modules "$modules" --root "$site" --io-threads 1 \
          --listen "$host:$p" --tls-cert "$cert" --tls-key "$key" >"$work/$name.out" 2>&1 &
      ;;
    nginx)
      sed -e "s|@WORK@|$work|g" -e "s|@NAME@|$name|g" -e "s|@PORT@|$p|" -e "s|@ROOT@|$site|" \
          -e "s|@CERT@|$cert|" -e "s|@KEY@|$key|" bench/peers/nginx-tls.conf.in >"$work/$name.conf"
      taskset -c "$server_cpu" nginx -c "$work/$name.conf" -p "$work" >"$work/$name.out" 2>&1 &
      ;;
  esac
  server_pids+=($!)
  eval "pid_$name=$!"
  local url="https://$host:$p/page4k.htm" code=""
  bench_wait_ok "$url" -k && return 0
  echo "$name does not answer 200 on $url (got $code):"; cat "$work/$name.out"; exit 1
}

loads=(keepalive close)
declare -A load_label=([keepalive]="keep-alive" [close]="new connection")
pages=("/page4k.htm?id=1024&page=3" "/page64k.htm")
declare -A page_label=(["/page4k.htm?id=1024&page=3"]="4 KB page + query" ["/page64k.htm"]="64 KB HTML")

for name in "${servers[@]}"; do start_server "$name"; done
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

declare -A rps cpu  # name,load,page,round
for round in $(seq 1 "$rounds"); do
  for load in "${loads[@]}"; do
    for page in "${pages[@]}"; do
      for name in "${servers[@]}"; do
        url="https://$host:${server_port[$name]}$page"
        pid_var=pid_$name
        extra=()
        [ "$load" = close ] && extra=(-H "Connection: close")
        taskset -c "$wrk_cpus" wrk -t2 -c50 -d1s -H "Host: www.example.com" "${extra[@]}" "$url" >/dev/null
        before=$(cpu_ticks "${!pid_var}")
        out=$(taskset -c "$wrk_cpus" wrk -t2 -c50 -d"$duration" -H "Host: www.example.com" "${extra[@]}" "$url")
        after=$(cpu_ticks "${!pid_var}")
        requests=$(echo "$out" | awk '/requests in/ { print $1 }')
        rps[$name,$load,$page,$round]=$(echo "$out" | awk '/Requests\/sec/ { printf "%.0f", $2 }')
        cpu[$name,$load,$page,$round]=$(awk -v d=$((after - before)) -v n="$requests" -v t="$ticks" \
                                        'BEGIN { printf "%.1f", (n > 0 ? d * 1e6 / t / n : 0) }')
        bad=$(echo "$out" | awk '/Non-2xx/ { print "non-2xx " $NF }')
        printf 'round %s  %-20s %-15s %-18s %9s req/s %9s us CPU/req %s\n' "$round" "${server_label[$name]}" \
            "${load_label[$load]}" "${page_label[$page]}" "${rps[$name,$load,$page,$round]}" \
            "${cpu[$name,$load,$page,$round]}" "$bad"
      done
    done
  done
done

median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
spread() {  # values: "median (lowest-highest)"
  local values m lo hi
  values=$(echo "$1" | xargs)
  m=$(echo "$values" | median)
  lo=$(echo "$values" | tr ' ' '\n' | sort -g | head -n1)
  hi=$(echo "$values" | tr ' ' '\n' | sort -g | tail -n1)
  printf '%.2f (%s-%s)' "$m" "$lo" "$hi"
}

echo
echo "wrk -t2 -c50 -d$duration over TLS, $rounds rounds; servers on CPU $server_cpu, wrk on CPUs $wrk_cpus;"
echo "medians, and ratios to nginx: median (lowest-highest of the rounds)"
printf '| %-20s | %-15s | %-18s | %9s | %10s | %-18s | %-18s |\n' server load page "req/s" "CPU us/req" \
    "x nginx" "x nginx per core"
printf '|%s|%s|%s|%s|%s|%s|%s|\n' "----------------------" "-----------------" "--------------------" \
    "----------:" "-----------:" "--------------------" "--------------------"
for load in "${loads[@]}"; do
  for page in "${pages[@]}"; do
    for name in "${servers[@]}"; do
      values="" cpus="" ratios="" core_ratios=""
      for round in $(seq 1 "$rounds"); do
        key=$name,$load,$page,$round
        base=nginx,$load,$page,$round
        values+="${rps[$key]} "
        cpus+="${cpu[$key]} "
        ratios+="$(awk -v a="${rps[$key]}" -v b="${rps[$base]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }') "
        core_ratios+="$(awk -v a="${cpu[$key]}" -v b="${cpu[$base]}" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }') "
      done
      printf '| %-20s | %-15s | %-18s | %9.0f | %10.1f | %-18s | %-18s |\n' "${server_label[$name]}" \
          "${load_label[$load]}" "${page_label[$page]}" "$(echo "$values" | xargs | median)" \
          "$(echo "$cpus" | xargs | median)" "$(spread "$ratios")" "$(spread "$core_ratios")"
    done
  done
done
