#!/usr/bin/env bash
# Logins under a flood: 2,000 logins (FLOOD) whose clients send the request
# and hang up at once, 200 at a time, while a genuine client logs in once a
# second and wrk asks for the index page at 64 connections. Reports the
# genuine logins' worst time, the index page's p99 and the web server's
# peak resident memory. Every process started here is stopped by its PID.
#
#   BUILD=build bench/login_flood_load.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
flood=${FLOOD:-2000}

source bench/lib.sh
require_tools wrk curl python3
make_scratch plexora-login-flood
start_stack

body='{"email":"flood@example.org","password":"load-run password"}'
reply=$(curl -s -X POST -H 'Content-Type: application/json' -d "$body" "$base/api/register/user")
[[ "$reply" == '{"status":"ok"}' ]] || { echo "registration failed: $reply" >&2; exit 1; }
cookie=$(curl -s -o /dev/null -D - -X POST -H 'Content-Type: application/json' -d "$body" "$base/login" |
  awk 'tolower($1) == "set-cookie:" {sub(/;.*/, "", $2); print $2; exit}')

peak_file=$tmp/peak
awk '/VmRSS/ {print $2}' "/proc/$plexora_pid/status" >"$peak_file"
( while :; do
    now=$(awk '/VmRSS/ {print $2}' "/proc/$plexora_pid/status")
    (( now > $(cat "$peak_file") )) && echo "$now" >"$peak_file"
    sleep 0.02
  done ) &
sampler=$!

PORT=$web_port FLOOD=$flood BODY=$body python3 - <<'PY' &
import os, socket, time
port, n, body = int(os.environ["PORT"]), int(os.environ["FLOOD"]), os.environ["BODY"].encode()
req = (b"POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
       b"Content-Length: %d\r\n\r\n" % len(body)) + body
sent = 0
while sent < n:
    socks = []
    for _ in range(min(200, n - sent)):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(req)
        socks.append(s)
    for s in socks:
        s.close()
    sent += len(socks)
    time.sleep(0.05)
PY
flooder=$!

genuine=()
( sleep 0.2; PLEXORA_COOKIE="$cookie" wrk -c64 -t4 -d5s --latency -s bench/dashboards_cookie.lua "$base/" >"$tmp/index.out" ) &
index_run=$!
for _ in 1 2 3 4 5; do
  sleep 0.5
  t=$(curl -s -o "$tmp/genuine" -w '%{http_code} %{time_total}' -X POST \
    -H 'Content-Type: application/json' -d "$body" "$base/login")
  genuine+=("$t")
done
wait "$flooder" "$index_run"
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true

worst=0
codes=""
for g in "${genuine[@]}"; do
  codes+="${g%% *} "
  worst=$(awk -v a="$worst" -v b="${g#* }" 'BEGIN {print (b > a) ? b : a}')
done
# kB from /proc to MB (10^6 bytes), the unit of the aim.
peak_mb=$(awk '{printf "%.1f", $1 * 1024 / 1e6}' "$peak_file")
metrics=$(curl -s "$base/metrics")
dropped=$(awk '$1 == "plexora_password_hashes_dropped_total" {print $2}' <<<"$metrics")
refused=$(awk '$1 == "plexora_password_hashes_refused_total" {print $2}' <<<"$metrics")
read -r f_rate f_p50 f_p99 f_errors <<<"$(wrk_fields "$(cat "$tmp/index.out")")"
echo "flood of $flood hung-up logins: genuine logins ${codes}worst ${worst}s; index page p99 $f_p99 ($f_rate/s); peak RSS $peak_mb MB; hashes dropped $dropped, refused $refused"
emit_row "genuine login during a flood of $flood hung-up logins" "" "${worst}s" "${worst}s" \
  "$(grep -vc '^200 ' <<<"$(printf '%s\n' "${genuine[@]}")" || true)" \
  "worst of 5; peak RSS $peak_mb MB; hashes dropped $dropped, refused $refused"
emit_row "index page during a flood of $flood hung-up logins, 64 connections" "$f_rate" "$f_p50" \
  "$f_p99" "$f_errors" "peak RSS $peak_mb MB"
