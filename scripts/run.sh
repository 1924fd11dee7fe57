#!/usr/bin/env bash
# Runs the web server from the repository root. When nothing answers on
# 127.0.0.1:28015 it first starts our document server on data/db. A stop
# (^C, SIGTERM) goes to the web server as SIGTERM, which finishes the
# requests in progress; then the document server is stopped, by PID, and the
# script ends with the web server's status.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

answers() { (exec 3<>/dev/tcp/127.0.0.1/28015) 2>/dev/null; }

docserver_pid=""
plexora_pid=""
stop_docserver() {
  if [[ -n "$docserver_pid" ]]; then
    kill -TERM "$docserver_pid" 2>/dev/null || true
    wait "$docserver_pid" 2>/dev/null || true
    docserver_pid=""
  fi
}
stop_plexora() {
  if [[ -n "$plexora_pid" ]]; then kill -TERM "$plexora_pid" 2>/dev/null || true; fi
}
trap stop_docserver EXIT
trap 'stop_plexora; [[ -n "$plexora_pid" ]] || exit 130' INT
trap 'stop_plexora; [[ -n "$plexora_pid" ]] || exit 143' TERM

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
"$build/plexora" &
plexora_pid=$!
# `wait` returns early when a trapped signal arrives; the server is waited
# for again until it has really ended.
status=0
while :; do
  set +e
  wait "$plexora_pid"
  status=$?
  set -e
  kill -0 "$plexora_pid" 2>/dev/null || break
done
plexora_pid=""
stop_docserver
exit $status
