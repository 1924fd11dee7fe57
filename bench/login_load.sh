#!/usr/bin/env bash
# Load run: logins (POST /login with a correct password, so each one costs a
# password verification) against the live stack, with wrk at 1 and at 64
# concurrent clients; logins/s, p99 latency, failed replies, and the server's
# resident memory idle and at its peak under the 64-client burst. Everything
# runs on 127.0.0.1; every process started here is stopped by its PID.
#
#   BUILD=build bench/login_load.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
duration=${DURATION:-10s}

source bench/lib.sh
require_tools wrk curl python3
make_scratch plexora-login-load
rss_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
mib() { echo "$(($1 / 1024)).$(( ($1 % 1024) * 10 / 1024 )) MiB"; }

start_stack

reply=$(curl -s -X POST -H 'Content-Type: application/json' \
  -d '{"email":"load@example.org","password":"load-run password"}' "$base/api/register/user")
[[ "$reply" == '{"status":"ok"}' ]] || { echo "registration failed: $reply" >&2; exit 1; }
sleep 1
idle_rss=$(rss_kb "$plexora_pid" VmRSS)

run() {  # clients threads
  local out rps p99 bad errors
  # A login waits its turn for a hashing slot, so a 64-client queue runs
  # well past wrk's default 2 s time-out; those would drop out of the
  # latency figures instead of counting in them.
  out=$(wrk -c"$1" -t"$2" -d"$duration" --timeout 60s --latency -s bench/login_post.lua "$base/login")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
  errors=$(awk '/Socket errors:/ {sub(/^ *Socket errors: */, ""); print}' <<<"$out")
  printf '%3s clients: %10s logins/s   p99 %-10s failed %s%s\n' "$1" "$rps" "$p99" "${bad:-0}" \
    "${errors:+   socket errors: $errors}"
  read -r f_rate f_p50 f_p99 f_errors <<<"$(wrk_fields "$out")"
  emit_row "login, $1 client$( (( $1 > 1 )) && echo s)" "$f_rate" "$f_p50" "$f_p99" "$f_errors"
}

echo "logins: wrk -d$duration, $(nproc) cores"
run 1 1
before_burst=$(rss_kb "$plexora_pid" VmRSS)
peak=0
( while kill -0 "$plexora_pid" 2>/dev/null; do
    r=$(rss_kb "$plexora_pid" VmRSS); echo "$r"; sleep 0.1
  done ) >"$tmp/rss.samples" &
sampler=$!
pids+=($sampler)
run 64 4
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
peak=$(sort -n "$tmp/rss.samples" | tail -1)
echo "plexora RSS: idle $(mib "$idle_rss"), before the burst $(mib "$before_burst"), peak during 64 clients $(mib "${peak:-0}"), lifetime peak (VmHWM) $(mib "$(rss_kb "$plexora_pid" VmHWM)")"
