#!/usr/bin/env bash
# Load run: a small static file, a 1 MiB file and the index page, on our
# server and on nginx serving the same tree, with wrk (64 connections, or
# each count in CONNECTIONS, 10 s), the CPU time per request of each
# server, and the resident memory of our server when idle. Everything runs on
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
  sendfile on;  # as in Debian's own nginx.conf
  tcp_nopush on;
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

run() {  # name url pid [row]
  local out rps p99 status before after requests threads=4 cpu
  status=$(curl -s -o /dev/null -w '%{http_code}' "$2")
  [[ "$status" == 200 ]] || { echo "$1: $2 answers $status, not 200" >&2; return 1; }
  (( connections > 64 )) && threads=8
  before=$(cpu_ticks "$3")
  out=$(wrk -c"$connections" -t"$threads" -d"$duration" --latency "$2")
  after=$(cpu_ticks "$3")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  cpu=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$requests" 'BEGIN {printf "%.1f", t / hz / n * 1e6}')
  printf '%-34s %12s req/s   p99 %-8s CPU %s µs/request\n' "$1" "$rps" "$p99" "$cpu"
  if [[ -n "${4:-}" ]]; then
    read -r f_rate f_p50 f_p99 f_errors <<<"$(wrk_fields "$out")"
    emit_row "$4" "$f_rate" "$f_p50" "$f_p99" "$f_errors" "CPU $cpu µs/request"
  fi
}

ng_pid=$(cat "$tmp/nginx/nginx.pid" 2>/dev/null || echo "${pids[-1]}")
# A 1 MiB file in the served tree for the run (both servers serve public/).
big=/public/bench-1mb.bin
if [[ ! -e "public/bench-1mb.bin" ]]; then
  head -c 1048576 /dev/urandom >public/bench-1mb.bin
  scratch_files+=("$repo/public/bench-1mb.bin")
fi
for connections in ${CONNECTIONS:-64}; do
  echo "wrk -c$connections -d$duration, $(nproc) cores"
  run "plexora  $small" "http://127.0.0.1:$web_port$small" "$plexora_pid" \
    "small static file, $connections connections"
  run "nginx    $small" "http://127.0.0.1:$ng_port$small" "$ng_pid" \
    "nginx: small static file, $connections connections"
  run "plexora  $big" "http://127.0.0.1:$web_port$big" "$plexora_pid" \
    "1 MiB static file, $connections connections"
  run "nginx    $big" "http://127.0.0.1:$ng_port$big" "$ng_pid" \
    "nginx: 1 MiB static file, $connections connections"
  run "plexora  /login/ (index page)" "http://127.0.0.1:$web_port/login/" "$plexora_pid"
  run "nginx    /login/ (the page file)" "http://127.0.0.1:$ng_port/login/" "$ng_pid"
done
idle_mb="$((idle_rss_kb / 1024)).$(( (idle_rss_kb % 1024) * 10 / 1024 ))"
echo "plexora idle RSS: $idle_mb MB (${idle_rss_kb} kB)"
emit_row "web server resident memory, idle" "" "" "" 0 "$idle_mb MiB"
