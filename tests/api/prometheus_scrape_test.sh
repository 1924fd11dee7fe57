#!/usr/bin/env bash
# Debian's Prometheus scrapes the built server: a free port, a half-second
# scrape interval, two jobs (one with the bearer token the server asks for,
# one without). Prometheus's own HTTP API must then say that the first is
# up and the second is not, and the request counter it scraped must rise by
# exactly the requests this test sent.
#
#   tests/api/prometheus_scrape_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
command -v prometheus >/dev/null || { echo "prometheus is not installed (scripts/install-deps.sh --test)" >&2; exit 1; }

scratch=$(mktemp -d /tmp/plexora-prometheus-XXXXXX)
source "$(dirname "$0")/../fixtures/live.sh"

db_port=$(free_port)
"$build/docserver" --bind 127.0.0.1 --driver-port "$db_port" --directory "$scratch/db" >"$scratch/docserver.log" 2>&1 &
pids+=($!)
wait_port "$db_port" || fail "the document server does not answer"

token="scrape-$RANDOM-$RANDOM-token"
web_port=$(free_port)
PORT=$web_port PLEXORA_DB_ADDRESS="127.0.0.1:$db_port" PLEXORA_HOME="$source_dir" PLEXORA_DATA="$scratch/data" \
  PLEXORA_METRICS_TOKEN=$token \
  "$build/plexora" >"$scratch/web.log" 2>&1 &
pids+=($!)
wait_port "$web_port" || fail "the server does not answer"

prom_port=$(free_port)
cat >"$scratch/prometheus.yml" <<YAML
global:
  scrape_interval: 500ms
  scrape_timeout: 500ms
scrape_configs:
  - job_name: plexora
    static_configs: [{targets: ["127.0.0.1:$web_port"]}]
    authorization: {type: Bearer, credentials: "$token"}
  - job_name: plexora-no-token
    static_configs: [{targets: ["127.0.0.1:$web_port"]}]
YAML
prometheus --config.file="$scratch/prometheus.yml" --storage.tsdb.path="$scratch/tsdb" \
  --web.listen-address="127.0.0.1:$prom_port" >"$scratch/prometheus.log" 2>&1 &
pids+=($!)
wait_port "$prom_port" || fail "prometheus does not answer"
# Its port opens before its storage is loaded; until then the API answers
# 503 in plain text. /-/ready says when it serves queries.
deadline=$((SECONDS + 60))
until [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$prom_port/-/ready") == 200 ]]; do
  ((SECONDS < deadline)) || fail "prometheus is not ready 60 s after its port opened"
  sleep 0.1
done

# The single value of an instant query, "none" when it has no sample, or
# "no answer: ..." with what came back when that was not a successful query.
query() {
  { curl -s --get "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1" || true; } |
    python3 -c '
import json, sys
text = sys.stdin.read()
try:
    r = json.loads(text)["data"]["result"]
    print(r[0]["value"][1] if r else "none")
except (ValueError, KeyError, IndexError, TypeError):
    print("no answer: " + " ".join(text.split())[:200])
'
}
# Waits until a query gives `want`; the bound (20 s) only turns a value that
# never comes into a failure that says what the query gave last.
await() {
  local got until=$((SECONDS + 20))
  for ((;;)); do
    got=$(query "$1")
    [[ $got == "$2" ]] && return 0
    ((SECONDS < until)) || fail "$1 is $got, not $2"
    sleep 0.2
  done
}

await 'up{job="plexora"}' 1
await 'up{job="plexora-no-token"}' 0
series='sum(plexora_http_requests_total{job="plexora",group="login",code="2xx"})'
await "$series" 0

sent=25
for _ in $(seq 1 $sent); do
  [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$web_port/login/") == 200 ]] || fail "GET /login/ failed"
done
await "$series" $sent
# The other families arrive too, as Prometheus parsed them.
for family in plexora_http_request_duration_seconds_bucket plexora_http_requests_in_flight \
              plexora_db_connections_open plexora_db_query_duration_seconds_count plexora_renders_running \
              plexora_password_hashes_waiting plexora_log_queue_full_waits_total \
              process_resident_memory_bytes process_open_fds; do
  got=$(query "count(${family}{job=\"plexora\"})")
  [[ $got =~ ^[1-9][0-9]*$ ]] || fail "$family was not scraped: count is $got"
done
echo "prometheus scraped the server: up, and the login counter rose by $sent"
