#!/usr/bin/env bash
# Search that scales with its hits: one account with $SEEDED (10,000) small
# dashboards, searched by texts with 1 and with 10 hits, with wrk at 64
# connections, first on our document server and then, beside it, on a real
# RethinkDB (RETHINKDB, else /work/shared/rethinkdb/rethinkdb; left out when
# there is none). For each: requests/s, p50, p99 and the CPU time per search
# of the web server and of the database. Every process started here is
# stopped by its PID.
#
#   BUILD=build bench/search_load.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
duration=${DURATION:-10s}
seeded=${SEEDED:-10000}
rethinkdb=${RETHINKDB:-/work/shared/rethinkdb/rethinkdb}

source bench/lib.sh
require_tools wrk curl python3
make_scratch plexora-search-load
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks_per_s=$(getconf CLK_TCK)

# start_web DB_PORT: our server against the database on DB_PORT.
start_web() {
  web_port=$(free_port)
  PORT=$web_port PLEXORA_DB_ADDRESS=127.0.0.1:$1 \
    PLEXORA_SESSION_KEY=load-run-signing-key-0123456789abcdef \
    "$build/plexora" >/dev/null 2>"$tmp/plexora.err" &
  plexora_pid=$!
  pids+=($plexora_pid)
  wait_port "$web_port"
  base="http://127.0.0.1:$web_port"
}

login() {
  local body="{\"email\":\"$1\",\"password\":\"load-run password\"}" reply
  reply=$(curl -s -X POST -H 'Content-Type: application/json' -d "$body" "$base/api/register/user")
  [[ "$reply" == '{"status":"ok"}' ]] || { echo "registration of $1 failed: $reply" >&2; return 1; }
  curl -s -o /dev/null -D - -X POST -H 'Content-Type: application/json' -d "$body" "$base/login" |
    awk 'tolower($1) == "set-cookie:" {sub(/;.*/, "", $2); print $2; exit}'
}

hits_of() {
  curl -s -H "Cookie: $reader" "$base/api/search/?q=$1" |
    python3 -c 'import json,sys; print(len(json.load(sys.stdin)))'
}

# measure LABEL DB_PID: seeds the account, checks the hit counts, runs wrk.
measure() {
  local label=$1 db_pid=$2 q want out web0 web1 db0 db1 requests
  reader=$(login "reader-$label@example.org")
  [[ -n "$reader" ]] || { echo "no session cookie" >&2; exit 1; }
  seq 1 "$seeded" | xargs -P16 -I{} sh -c '
    n=$(printf "%05d" {})
    curl -s -o /dev/null -w "%{http_code}\n" -X POST -H "Content-Type: application/json" \
      -H "Cookie: $1" -d "{\"dashboard\":{\"title\":\"Board $n Ops\",\"rows\":[{\"panels\":[1,2,3]}]}}" \
      "$2/api/dashboard"' _ "$reader" "$base" >"$tmp/seed.codes"
  ok=$(grep -c '^200$' "$tmp/seed.codes" || true)
  [[ "$ok" == "$seeded" ]] || { echo "seeding stored $ok of $seeded dashboards" >&2; exit 1; }
  # "Board 00042 Ops" alone; "Board 00040 Ops" to "Board 00049 Ops".
  for q in "board+00042:1" "board+0004:10"; do
    want=${q#*:}
    q=${q%:*}
    [[ "$(hits_of "$q")" == "$want" ]] || { echo "$label: ?q=$q does not find $want" >&2; exit 1; }
    web0=$(cpu_ticks "$plexora_pid")
    db0=$(cpu_ticks "$db_pid")
    out=$(PLEXORA_COOKIE="$reader" wrk -c64 -t4 -d"$duration" --latency -s bench/dashboards_cookie.lua \
      "$base/api/search/?q=$q")
    web1=$(cpu_ticks "$plexora_pid")
    db1=$(cpu_ticks "$db_pid")
    requests=$(awk '/requests in/ {print $1}' <<<"$out")
    read -r f_rate f_p50 f_p99 f_errors <<<"$(wrk_fields "$out")"
    local note="CPU server $(( (web1 - web0) * 1000000 / ticks_per_s / requests )) µs, database $(( (db1 - db0) * 1000000 / ticks_per_s / requests )) µs per search"
    local row="search over $seeded dashboards ($want hit$([[ $want == 1 ]] || echo s)), 64 connections"
    [[ "$label" == docserver ]] || row="RethinkDB 2.4.4: $row"
    printf '%-70s %10s/s p50 %-9s p99 %-9s %s\n' "$row" "$f_rate" "$f_p50" "$f_p99" "$note"
    emit_row "$row" "$f_rate" "$f_p50" "$f_p99" "$f_errors" "$note"
  done
}

echo "search: wrk -c64 -t4 -d$duration, $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg)"
db_port=$(free_port)
mkdir -p "$tmp/db"
"$build/docserver" --bind 127.0.0.1 --driver-port "$db_port" --directory "$tmp/db" >"$tmp/docserver.log" 2>&1 &
docserver_pid=$!
pids+=($docserver_pid)
wait_port "$db_port"
start_web "$db_port"
measure docserver "$docserver_pid"
kill -TERM "$plexora_pid" "$docserver_pid"
wait "$plexora_pid" "$docserver_pid" 2>/dev/null || true

if [[ ! -x "$rethinkdb" ]]; then
  echo "no RethinkDB at $rethinkdb: its rows are left out" >&2
  exit 0
fi
rt_port=$(free_port)
rt_cluster=$(free_port)
"$rethinkdb" --bind 127.0.0.1 --driver-port "$rt_port" --cluster-port "$rt_cluster" --no-http-admin \
  --directory "$tmp/rethinkdb" >"$tmp/rethinkdb.log" 2>&1 &
rethinkdb_pid=$!
pids+=($rethinkdb_pid)
wait_port "$rt_port"
start_web "$rt_port"
measure rethinkdb "$rethinkdb_pid"
