#!/usr/bin/env bash
# The document server's resident memory while 8 clients at once search one
# account through the web server, when the account holds 60 dashboards
# with 4 MB titles stored before titles were capped (and so without search
# grams), beside a few ordinary ones. The search text hits one ordinary
# dashboard. Every process started here is stopped by its PID.
#
#   BUILD=build bench/search_memory_load.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
huge=${SEARCH_HUGE:-60}
huge_mb=${SEARCH_HUGE_MB:-4}
rounds=${SEARCH_ROUNDS:-10}

source bench/lib.sh
require_tools curl node
make_scratch plexora-search-memory
# Each search reads every huge title; on a busy machine a round may take
# longer than the default query deadline, which is not what is measured.
export PLEXORA_DB_TIMEOUT=120
start_stack

body='{"email":"memory@example.org","password":"load-run password"}'
curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d "$body" "$base/api/register/user"
cookie=$(curl -s -o /dev/null -D - -X POST -H 'Content-Type: application/json' -d "$body" "$base/login" |
  awk 'tolower($1) == "set-cookie:" {sub(/;.*/, "", $2); print $2; exit}')
for n in 1 2 3 4 5 6 7 8 9; do
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -H "Cookie: $cookie" \
    -d "{\"dashboard\":{\"title\":\"Sales $n\"}}" "$base/api/dashboard"
done
# The huge ones straight into the table, as an older server stored them.
DB_PORT=$db_port HUGE=$huge HUGE_MB=$huge_mb node --input-type=module -e '
  import r from "rethinkdb";
  const c = await r.connect({ host: "127.0.0.1", port: Number(process.env.DB_PORT) });
  const [one] = await r.db("plexora").table("dashboards").limit(1).run(c).then((k) => k.toArray());
  const title = "Huge ".repeat(Math.round(Number(process.env.HUGE_MB) * 1024 * 1024 / 5));
  for (let i = 0; i < Number(process.env.HUGE); i++) {
    await r.db("plexora").table("dashboards").insert({ AccountId: one.AccountId, Slug: `huge-${i}`,
      Title: title + i, Tags: [], Data: { title: "huge" } }).run(c, { durability: "soft" });
  }
  await c.close();'
rss_mb() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$docserver_pid/status"; }
before=$(rss_mb)
peak_file=$tmp/peak
echo "$before" >"$peak_file"
( while :; do
    now=$(rss_mb)
    awk -v a="$now" -v b="$(cat "$peak_file")" 'BEGIN {exit !(a > b)}' && echo "$now" >"$peak_file"
    sleep 0.02
  done ) &
sampler=$!
t0=$(date +%s%N)
for _ in $(seq 1 "$rounds"); do
  searches=()
  for k in 1 2 3 4 5 6 7 8; do
    curl -s -H "Cookie: $cookie" "$base/api/search/?q=sales+7" >"$tmp/hits.$k" &
    searches+=($!)
  done
  wait "${searches[@]}"
done
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
failed=$(grep -L '"id":"sales-7"' "$tmp"/hits.* | wc -l)
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
peak=$(cat "$peak_file")
hits=$(curl -s -H "Cookie: $cookie" "$base/api/search/?q=sales+7")
[[ "$hits" == '[{"id":"sales-7","title":"Sales 7","slug":""}]' ]] || { echo "wrong hits: $hits" >&2; exit 1; }
rate=$(awk -v n=$((rounds * 8)) -v ms="$ms" 'BEGIN {printf "%.1f", n * 1000 / ms}')
note="peak $peak MB (before $before MB); $huge × $huge_mb MB titles without grams, 8 searches at once, $rounds rounds"
echo "document server memory, 8 searches at once over $huge dashboards with $huge_mb MB titles: $note; $rate searches/s"
emit_row "document server memory, 8 searches at once over $huge dashboards with $huge_mb MB titles" \
  "$rate" "" "" "$failed" "$note"
