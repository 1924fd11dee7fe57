#!/usr/bin/env bash
# Load run of the dashboard endpoints against the live stack (server plus
# document server) with wrk at 64 connections: load by slug, search over an
# account with 1,000 dashboards (every hit, and a selective text), and save;
# a small static file in the same run as the yardstick. For each: requests/s,
# p50 and p99, and the CPU time per request of the server and of the
# document server (from /proc/<pid>/stat before and after). Everything runs
# on 127.0.0.1; every process started here is stopped by its PID.
#
#   BUILD=build bench/dashboards_load.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
duration=${DURATION:-10s}
seeded=${SEEDED:-1000}
small=/public/img/logo.svg

source bench/lib.sh
require_tools wrk curl python3
make_scratch plexora-dashboards-load
# CPU time (user + system) of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks_per_s=$(getconf CLK_TCK)

start_stack

# A registered, logged-in account; prints its cookie ("name=value").
login() {
  local body="{\"email\":\"$1\",\"password\":\"load-run password\"}" reply
  reply=$(curl -s -X POST -H 'Content-Type: application/json' -d "$body" "$base/api/register/user")
  [[ "$reply" == '{"status":"ok"}' ]] || { echo "registration of $1 failed: $reply" >&2; return 1; }
  curl -s -o /dev/null -D - -X POST -H 'Content-Type: application/json' -d "$body" "$base/login" |
    awk 'tolower($1) == "set-cookie:" {sub(/;.*/, "", $2); print $2; exit}'
}
reader=$(login reader@example.org)
writer=$(login writer@example.org)
[[ -n "$reader" && -n "$writer" ]] || { echo "no session cookie" >&2; exit 1; }

# The reader's account gets $seeded dashboards, eight saves at a time.
seq 1 "$seeded" | xargs -P8 -I{} sh -c '
  n=$(printf "%04d" {})
  curl -s -o /dev/null -w "%{http_code}\n" -X POST -H "Content-Type: application/json" \
    -H "Cookie: $1" -d "{\"dashboard\":{\"title\":\"Board $n Ops\",\"n\":{},\"rows\":[{\"panels\":[1,2,3]}]}}" \
    "$2/api/dashboard"' _ "$reader" "$base" >"$tmp/seed.codes"
ok=$(grep -c '^200$' "$tmp/seed.codes" || true)
[[ "$ok" == "$seeded" ]] || { echo "seeding stored $ok of $seeded dashboards" >&2; exit 1; }
hits=$(curl -s -H "Cookie: $reader" "$base/api/search/" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
[[ "$hits" == "$seeded" ]] || { echo "the search sees $hits of $seeded dashboards" >&2; exit 1; }
curl -s -f -o /dev/null -H "Cookie: $reader" "$base/api/dashboards/board-0042-ops" ||
  { echo "the seeded dashboard does not load" >&2; exit 1; }

run() {  # name cookie script url [rate-variable [row]]
  local out rps p50 p99 requests bad web0 web1 db0 db1
  web0=$(cpu_ticks "$plexora_pid")
  db0=$(cpu_ticks "$docserver_pid")
  out=$(PLEXORA_COOKIE="$2" wrk -c64 -t4 -d"$duration" --latency ${3:+-s "$3"} "$4")
  web1=$(cpu_ticks "$plexora_pid")
  db1=$(cpu_ticks "$docserver_pid")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
  printf '%-34s %10s req/s  p50 %-9s p99 %-9s cpu/req: server %7s us, docserver %7s us%s\n' \
    "$1" "$rps" "$p50" "$p99" \
    "$(( (web1 - web0) * 1000000 / ticks_per_s / requests ))" \
    "$(( (db1 - db0) * 1000000 / ticks_per_s / requests ))" \
    "${bad:+   NON-2xx: $bad}"
  eval "rate_${5:-x}=\${rps%.*}"
  if [[ -n "${6:-}" ]]; then
    read -r f_rate f_p50 f_p99 f_errors <<<"$(wrk_fields "$out")"
    emit_row "$6" "$f_rate" "$f_p50" "$f_p99" "$f_errors" \
      "CPU server $(( (web1 - web0) * 1000000 / ticks_per_s / requests )) µs, document server $(( (db1 - db0) * 1000000 / ticks_per_s / requests )) µs per request"
  fi
}

echo "dashboards: wrk -c64 -t4 -d$duration, $(nproc) cores, $seeded dashboards in the searched account"
run "static $small" "" "" "$base$small" static
run "index page, logged in" "$reader" bench/dashboards_cookie.lua "$base/" index \
  "index page, logged in, 64 connections"
run "load by slug" "$reader" bench/dashboards_cookie.lua "$base/api/dashboards/board-0042-ops" load \
  "load by slug, 64 connections"
run "search, no text ($seeded hits)" "$reader" bench/dashboards_cookie.lua "$base/api/search/" search_all \
  "search over $seeded dashboards (all hit), 64 connections"
run "search ?q=board+0042 (1 hit)" "$reader" bench/dashboards_cookie.lua "$base/api/search/?q=board+0042" search_one \
  "search over $seeded dashboards (1 hit), 64 connections"
run "save (replace, 64 keys)" "$writer" bench/dashboards_save.lua "$base/api/dashboard" save \
  "save, 64 connections"
# The row's verdict is the table's (against nginx's small-file rate); this
# is our own static file beside it, for the log.
echo "load by slug / our static file: $rate_load / $rate_static req/s"
