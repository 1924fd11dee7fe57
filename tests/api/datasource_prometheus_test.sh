#!/usr/bin/env bash
# The data source proxy end to end on Debian's Prometheus, which scrapes the
# server under test: a data source is added and tested, the server's own
# request counter is queried through it and rises by the requests sent,
# autocomplete lists the job, and a bad PromQL expression comes back with
# Prometheus's own words.
#
#   tests/api/datasource_prometheus_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
command -v prometheus >/dev/null || { echo "prometheus is not installed (scripts/install-deps.sh --test)" >&2; exit 1; }

scratch=$(mktemp -d /tmp/plexora-datasource-XXXXXX)
source "$(dirname "$0")/../fixtures/live.sh"

db_port=$(free_port)
"$build/docserver" --bind 127.0.0.1 --driver-port "$db_port" --directory "$scratch/db" >"$scratch/docserver.log" 2>&1 &
pids+=($!)
wait_port "$db_port" || fail "the document server does not answer"

web_port=$(free_port)
PORT=$web_port PLEXORA_DB_ADDRESS="127.0.0.1:$db_port" PLEXORA_HOME="$source_dir" PLEXORA_DATA="$scratch/data" \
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
YAML
prometheus --config.file="$scratch/prometheus.yml" --storage.tsdb.path="$scratch/tsdb" \
  --web.listen-address="127.0.0.1:$prom_port" >"$scratch/prometheus.log" 2>&1 &
pids+=($!)
wait_port "$prom_port" || fail "prometheus does not answer"

web="http://127.0.0.1:$web_port"
jar="$scratch/cookies"
account='{"email":"ds@example.org","password":"pw"}'
curl -sf -c "$jar" -H 'Content-Type: application/json' -d "$account" "$web/api/register/user" >/dev/null || fail "register"
curl -sf -c "$jar" -b "$jar" -H 'Content-Type: application/json' -d "$account" "$web/login" >/dev/null || fail "login"
api() { curl -s -b "$jar" -H 'Content-Type: application/json' "$@"; }
json() { python3 -c "import json,sys; d=json.load(sys.stdin); print($1)"; }

id=$(api -d "{\"name\":\"Local\",\"kind\":\"prometheus\",\"url\":\"http://127.0.0.1:$prom_port\"}" "$web/api/datasources" | json 'd["id"]')
version=$(api -X POST "$web/api/datasources/$id/test" | json 'd["info"]["version"]')
[[ $version == 2.* ]] || fail "the test gave version '$version'"

# The login counter as the proxy answers it: the last value of the one series.
series='sum(plexora_http_requests_total{job="plexora",group="login",code="2xx"})'
value() {
  local now
  now=$(date +%s)
  api -d "$(python3 -c 'import json,sys; print(json.dumps({"queries":[{"refId":"A","expr":sys.argv[1]}],"from":int(sys.argv[2])-60,"to":int(sys.argv[2]),"step":1}))' "$series" "$now")" \
    "$web/api/datasources/$id/query" |
    json '(lambda s: int(s[0]["values"][-1]) if s else "none")(d["frames"][0].get("series", []))'
}
await() {
  local got
  for _ in $(seq 1 100); do
    got=$(value)
    [[ $got == "$1" ]] && return 0
    sleep 0.2
  done
  fail "the proxied counter is $got, not $1"
}
await 1   # the login above
for _ in $(seq 1 9); do
  curl -s -o /dev/null -H 'Content-Type: application/json' -d "$account" "$web/login"
done
await 10

jobs=$(api "$web/api/datasources/$id/labels/job/values" | json '",".join(d)')
[[ $jobs == plexora ]] || fail "the job values are '$jobs'"
names=$(api "$web/api/datasources/$id/metrics" | json '"plexora_http_requests_total" in d')
[[ $names == True ]] || fail "the metric names lack the request counter"
err=$(api -d '{"queries":[{"expr":"sum(rate(x[5m])"}],"from":0,"to":60,"step":15}' "$web/api/datasources/$id/query" |
  json 'd["frames"][0]["error"]')
[[ $err == *"unclosed left parenthesis"* ]] || fail "the bad expression gave '$err'"
echo "the proxy answered Prometheus $version: the counter rose to 10, the job was listed, and the parse error came through"
