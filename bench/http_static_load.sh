#!/usr/bin/env bash
# Load run: a small static file and the index page, on our server and on
# nginx serving the same tree, with wrk (64 connections, 4 threads, 10 s),
# and the resident memory of our server when idle. Everything runs on
# 127.0.0.1; every process started here is stopped by its PID.
#
#   BUILD=build bench/http_static_load.sh
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=${BUILD:-build}
duration=${DURATION:-10s}
small=/public/img/logo.svg

for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
[[ -x "$build/plexora" && -x "$build/docserver" ]] || { echo "build $build/plexora and $build/docserver first" >&2; exit 1; }

tmp=$(mktemp -d /tmp/plexora-load.XXXXXX)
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
sleep 1
idle_rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$plexora_pid/status")

ng_port=$(free_port)
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  access_log /dev/null;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$ng_port;
    location /public/ { alias $repo/public/; }
    location = /login/ { root $repo/views; default_type text/html; try_files /index.html =404; }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=($!)
wait_port "$ng_port"

run() {  # name url
  local out rps p99 status
  status=$(curl -s -o /dev/null -w '%{http_code}' "$2")
  [[ "$status" == 200 ]] || { echo "$1: $2 answers $status, not 200" >&2; return 1; }
  out=$(wrk -c64 -t4 -d"$duration" --latency "$2")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-30s %12s req/s   p99 %s\n' "$1" "$rps" "$p99"
}

echo "wrk -c64 -t4 -d$duration, $(nproc) cores"
run "plexora  $small" "http://127.0.0.1:$web_port$small"
run "nginx    $small" "http://127.0.0.1:$ng_port$small"
run "plexora  /login/ (index page)" "http://127.0.0.1:$web_port/login/"
run "nginx    /login/ (the page file)" "http://127.0.0.1:$ng_port/login/"
echo "plexora idle RSS: $((idle_rss_kb / 1024)).$(( (idle_rss_kb % 1024) * 10 / 1024 )) MB (${idle_rss_kb} kB)"
