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

source bench/lib.sh
require_tools wrk nginx python3
make_scratch plexora-load

start_stack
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
