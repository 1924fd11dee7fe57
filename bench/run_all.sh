#!/usr/bin/env bash
# Runs every benchmark and load run in bench/ against the build in $1 and
# writes bench/RESULTS.md: one table of every load row (requests/s, p50, p99,
# errors, and the ratio to nginx's small-file rate of the same run), with
# each row's aim and verdict. Each load script starts (and stops, by PID)
# the processes it measures.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
status=0
export RESULTS_ROWS
RESULTS_ROWS=$(mktemp /tmp/plexora-results.XXXXXX)
log=$(mktemp /tmp/plexora-bench-log.XXXXXX)
# The rows stay beside the log, so the table can be made again from them.
cp_rows() { cp "$RESULTS_ROWS" "$log.rows.tsv" 2>/dev/null; rm -f "$RESULTS_ROWS"; }
trap cp_rows EXIT
started=$(date -u '+%Y-%m-%d %H:%M UTC')

{
  for exe in "$build"/bench/*_bench; do
    [[ -x "$exe" ]] || continue
    # The table's rows come from the load runs; the document server's load
    # generator has its own run for them, beside the real RethinkDB.
    echo "== $exe"
    RESULTS_ROWS= "$exe" || status=1
  done
  echo "== bench/http_static_load.sh"
  CONNECTIONS="64 512" BUILD="$build" bash bench/http_static_load.sh || status=1
  for script in bench/*_load.sh bench/*_load.mjs bench/*_draw.mjs; do
    [[ -e "$script" && "$script" != bench/http_static_load.sh ]] || continue
    echo "== $script"
    case "$script" in
      *.sh) BUILD="$build" bash "$script" || status=1 ;;
      *.mjs) BUILD="$build" node "$script" || status=1 ;;
    esac
  done
} > >(tee "$log") 2>&1

python3 bench/results_table.py "$RESULTS_ROWS" "$started" "$build" >bench/RESULTS.md || status=1
echo "== bench/RESULTS.md written (the full output: $log)"
exit $status
