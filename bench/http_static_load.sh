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

# CPU time (user + system, clock ticks) of the given processes and their
# children (nginx's workers), for the CPU each request costs: on a shared
# machine that figure moves far less than the rate.
cpu_ticks() {
  local total=0 pid
  for pid in "$@" $(pgrep -P "$1" 2>/dev/null || true); do
    [[ -r /proc/$pid/stat ]] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}

run() {  # name url pid
  local out rps p99 status before after requests
  status=$(curl -s -o /dev/null -w '%{http_code}' "$2")
  [[ "$status" == 200 ]] || { echo "$1: $2 answers $status, not 200" >&2; return 1; }
  before=$(cpu_ticks "$3")
  out=$(wrk -c"$connections" -t4 -d"$duration" --latency "$2")
  after=$(cpu_ticks "$3")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  printf '%-34s %12s req/s   p99 %-8s CPU %s µs/request\n' "$1" "$rps" "$p99" \
    "$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$requests" 'BEGIN {printf "%.1f", t / hz / n * 1e6}')"
}

ng_pid=$(cat "$tmp/nginx/nginx.pid" 2>/dev/null || echo "${pids[-1]}")
big=/public/bench-1mb.bin
for connections in ${CONNECTIONS:-64}; do
  echo "wrk -c$connections -t4 -d$duration, $(nproc) cores"
  run "plexora  $small" "http://127.0.0.1:$web_port$small" "$plexora_pid"
  run "nginx    $small" "http://127.0.0.1:$ng_port$small" "$ng_pid"
  if [[ -e "public/${big#/public/}" ]]; then
    run "plexora  $big" "http://127.0.0.1:$web_port$big" "$plexora_pid"
    run "nginx    $big" "http://127.0.0.1:$ng_port$big" "$ng_pid"
  fi
  run "plexora  /login/ (index page)" "http://127.0.0.1:$web_port/login/" "$plexora_pid"
  run "nginx    /login/ (the page file)" "http://127.0.0.1:$ng_port/login/" "$ng_pid"
done
echo "plexora idle RSS: $((idle_rss_kb / 1024)).$(( (idle_rss_kb % 1024) * 10 / 1024 )) MB (${idle_rss_kb} kB)"
