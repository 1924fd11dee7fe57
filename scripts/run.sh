#!/usr/bin/env bash
# Runs the web server from the repository root. When nothing answers on
# 127.0.0.1:28015 it first starts our document server on data/db and stops it
# again, by PID, when the web server ends.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

answers() { (exec 3<>/dev/tcp/127.0.0.1/28015) 2>/dev/null; }

docserver_pid=""
cleanup() {
  if [[ -n "$docserver_pid" ]]; then
    kill -TERM "$docserver_pid" 2>/dev/null || true
    wait "$docserver_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT INT TERM

if ! answers; then
  mkdir -p data/db
  "$build/docserver" --directory data/db &
  docserver_pid=$!
  for _ in $(seq 1 100); do
    answers && break
    if ! kill -0 "$docserver_pid" 2>/dev/null; then echo "the document server did not start" >&2; exit 1; fi
    sleep 0.1
  done
fi

mkdir -p data/png
set +e
"$build/plexora"
status=$?
exit $status
