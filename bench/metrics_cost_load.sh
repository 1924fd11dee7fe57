#!/usr/bin/env bash
# Load run: what counting for /metrics costs per request. The same small
# static file from two servers side by side, one built as usual and one with
# PLEXORA_METRICS=OFF (every bump compiled away), with wrk in turns (three
# rounds each, 64 connections, 4 threads); for each server the requests per
# second and the server's CPU time per request (from /proc, so a busy
# machine blurs it less than throughput).
#
#   BUILD=build BUILD_OFF=build-nometrics bench/metrics_cost_load.sh
# BUILD_OFF is configured and built here when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
build_off=${BUILD_OFF:-build-nometrics}
duration=${DURATION:-5s}
rounds=${ROUNDS:-3}
small=/public/img/logo.svg

source bench/lib.sh
require_tools wrk python3
if [[ ! -x "$build_off/plexora" ]]; then
  cmake -S . -B "$build_off" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLEXORA_TESTS=OFF \
    -DPLEXORA_BENCH=OFF -DPLEXORA_METRICS=OFF >/dev/null
  cmake --build "$build_off" -j "$(nproc)" --target plexora >/dev/null
fi
make_scratch plexora-metrics-cost

start_stack  # the usual build: db_port, web_port, plexora_pid
on_port=$web_port
on_pid=$plexora_pid
off_port=$(free_port)
PORT=$off_port PLEXORA_DB_ADDRESS=127.0.0.1:$db_port PLEXORA_SESSION_KEY=load-run-signing-key-0123456789abcdef \
  "$build_off/plexora" >/dev/null 2>"$tmp/plexora-off.err" &
off_pid=$!
pids+=($off_pid)
wait_port "$off_port"
curl -sf "http://127.0.0.1:$on_port/metrics" | grep -q '^plexora_http_requests_total' ||
  { echo "the usual build shows no counters" >&2; exit 1; }

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
tick=$(getconf CLK_TCK)

declare -A rps_sum cpu_sum req_sum
for name in on off; do rps_sum[$name]=0; cpu_sum[$name]=0; req_sum[$name]=0; done
for round in $(seq 1 "$rounds"); do
  for name in on off; do
    port_var=${name}_port; pid_var=${name}_pid
    port=${!port_var}; pid=${!pid_var}
    before=$(cpu_ticks "$pid")
    out=$(wrk -c64 -t4 -d"$duration" "http://127.0.0.1:$port$small")
    after=$(cpu_ticks "$pid")
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    reqs=$(awk '/requests in/ {print $1}' <<<"$out")
    rps_sum[$name]=$(python3 -c "print(${rps_sum[$name]} + $rps)")
    cpu_sum[$name]=$((cpu_sum[$name] + after - before))
    req_sum[$name]=$((req_sum[$name] + reqs))
    printf 'round %d  metrics %-3s %12s req/s\n' "$round" "$name" "$rps"
  done
done
echo "wrk -c64 -t4 -d$duration x $rounds rounds, $(nproc) cores, GET $small"
for name in on off; do
  python3 - "$name" "${rps_sum[$name]}" "$rounds" "${cpu_sum[$name]}" "$tick" "${req_sum[$name]}" <<'PY'
import sys
name, rps, rounds, ticks, tick, reqs = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
print(f"metrics {name:3}  {rps / rounds:12.0f} req/s   {ticks / tick / reqs * 1e6:7.2f} µs CPU per request")
PY
done
