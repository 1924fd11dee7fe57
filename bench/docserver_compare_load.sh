#!/usr/bin/env bash
# Load run: the document server's binary and the real RethinkDB 2.4.4 of
# /work/shared/rethinkdb (or RETHINKDB), one after the other on fresh data
# directories, under the same load generator (build/bench/docserver_load_bench
# in its external mode: a process of its own, a thread and a connection per
# client): durable single inserts, get_all by a secondary index and counter
# updates at 1, 8 and 64 clients. Every process started here is stopped by
# its PID.
#
#   BUILD=build bench/docserver_compare_load.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
rethinkdb=${RETHINKDB:-/work/shared/rethinkdb/rethinkdb}
export PLEXORA_BENCH_SECONDS=${PLEXORA_BENCH_SECONDS:-2}

source bench/lib.sh
require_tools python3
[[ -x "$build/bench/docserver_load_bench" ]] || { echo "build $build/bench/docserver_load_bench first (PLEXORA_BENCH=ON)" >&2; exit 1; }
make_scratch plexora-docserver-compare

load() {  # label port pid
  PLEXORA_BENCH_LABEL="$1" PLEXORA_BENCH_PORT="$2" PLEXORA_BENCH_SERVER_PID="$3" \
    "$build/bench/docserver_load_bench"
}

db_port=$(free_port)
mkdir -p "$tmp/docserver"
"$build/docserver" --bind 127.0.0.1 --driver-port "$db_port" --directory "$tmp/docserver" >"$tmp/docserver.log" 2>&1 &
ds_pid=$!
pids+=($ds_pid)
wait_port "$db_port"
load "document server" "$db_port" "$ds_pid"
kill -TERM "$ds_pid"; wait "$ds_pid" 2>/dev/null || true

if [[ ! -x "$rethinkdb" ]]; then
  echo "no RethinkDB at $rethinkdb: its rows are left out" >&2
  exit 0
fi
rt_port=$(free_port)
rt_cluster=$(free_port)
"$rethinkdb" --bind 127.0.0.1 --driver-port "$rt_port" --cluster-port "$rt_cluster" --no-http-admin \
  --directory "$tmp/rethinkdb" >"$tmp/rethinkdb.log" 2>&1 &
rt_pid=$!
pids+=($rt_pid)
wait_port "$rt_port"
load "RethinkDB 2.4.4" "$rt_port" "$rt_pid"
