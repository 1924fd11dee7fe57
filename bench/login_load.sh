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

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
[[ -x "$build/plexora" && -x "$build/docserver" ]] || { echo "build $build/plexora and $build/docserver first" >&2; exit 1; }

tmp=$(mktemp -d /tmp/plexora-login-load.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  return 1
}
rss_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
mib() { echo "$(($1 / 1024)).$(( ($1 % 1024) * 10 / 1024 )) MiB"; }

db_port=$(free_port)
mkdir -p "$tmp/db"
"$build/docserver" --bind 127.0.0.1 --driver-port "$db_port" --directory "$tmp/db" >"$tmp/docserver.log" 2>&1 &
pids+=($!)
wait_port "$db_port"

web_port=$(free_port)
PORT=$web_port PLEXORA_DB_ADDRESS=127.0.0.1:$db_port \
  PLEXORA_SESSION_KEY=load-run-signing-key-0123456789abcdef \
  "$build/plexora" >/dev/null 2>"$tmp/plexora.err" &
plexora_pid=$!
pids+=($plexora_pid)
wait_port "$web_port"

base="http://127.0.0.1:$web_port"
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
