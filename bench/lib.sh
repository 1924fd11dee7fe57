# Shared by the load scripts (sourced, not run): the checks for tools and
# binaries, a scratch directory removed on exit, free ports, and the live
# stack (document server plus our server) on 127.0.0.1. Every process a
# script starts goes into `pids` and is stopped by its PID on exit.
#
# Expects to be sourced from the repository root with `build` set.

# require_tools TOOL...: each tool on PATH, and the two binaries built.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
  done
  [[ -x "$build/plexora" && -x "$build/docserver" ]] || { echo "build $build/plexora and $build/docserver first" >&2; exit 1; }
}

# make_scratch NAME: sets `tmp` to a fresh directory and arranges the cleanup.
make_scratch() {
  tmp=$(mktemp -d "/tmp/$1.XXXXXX")
  pids=()
  trap cleanup EXIT INT TERM
}

cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
  rm -f "${scratch_files[@]}"
}
scratch_files=()

# emit_row NAME RATE P50 P99 ERRORS [NOTE]: one row of bench/RESULTS.md, when
# the run collects them (RESULTS_ROWS names the file, one row a line, TSV).
emit_row() {
  [[ -n "${RESULTS_ROWS:-}" ]] || return 0
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "${6:-}" >>"$RESULTS_ROWS"
}

# wrk_fields REPORT: "rate p50 p99 errors" from wrk --latency's report;
# errors count replies other than 2xx/3xx and every socket error.
wrk_fields() {
  awk '
    /^Requests\/sec:/ {rate = $2}
    $1 == "50%" {p50 = $2}
    $1 == "99%" {p99 = $2}
    /Non-2xx or 3xx responses:/ {errors += $NF}
    /Socket errors:/ {for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) errors += $i + 0}
    END {printf "%s %s %s %d\n", rate, p50, p99, errors}' <<<"$1"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# start_stack: the document server on a fresh data directory, then our
# server against it. Sets db_port, docserver_pid, web_port, plexora_pid and
# base (the server's URL).
start_stack() {
  db_port=$(free_port)
  mkdir -p "$tmp/db"
  "$build/docserver" --bind 127.0.0.1 --driver-port "$db_port" --directory "$tmp/db" >"$tmp/docserver.log" 2>&1 &
  docserver_pid=$!
  pids+=($docserver_pid)
  wait_port "$db_port"

  web_port=$(free_port)
  PORT=$web_port PLEXORA_DB_ADDRESS=127.0.0.1:$db_port \
    PLEXORA_SESSION_KEY=load-run-signing-key-0123456789abcdef \
    "$build/plexora" >/dev/null 2>"$tmp/plexora.err" &
  plexora_pid=$!
  pids+=($plexora_pid)
  wait_port "$web_port"
  base="http://127.0.0.1:$web_port"
}
