#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR, starts the installed document
# server and the installed web server from a working directory of their own
# (nothing of the checkout in reach), and loads the app: the page, every
# script and style sheet it names, the health check; then stops both by
# SIGTERM and checks they ended by it.
#
#   tests/install/install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)

scratch=$(mktemp -d /tmp/plexora-install-XXXXXX)
source "$(dirname "$0")/../fixtures/live.sh"

root="$scratch/root"
prefix=/usr/local
DESTDIR="$root" cmake --install "$build" --prefix "$prefix" >"$scratch/install.log"
p="$root$prefix"

# What the install must hold.
for f in bin/plexora bin/plexora-docserver bin/plexora-render share/plexora/_vendor/phantomjs/phantomjs; do
  [[ -x "$p/$f" ]] || fail "$f is not installed as an executable"
done
for f in share/plexora/views/index.html share/plexora/public lib/systemd/system/plexora.service \
         lib/systemd/system/plexora-docserver.service lib/sysusers.d/plexora.conf etc/plexora/plexora.env; do
  [[ -e "$p/$f" ]] || fail "$f is not installed"
done
grep -qx "ExecStart=$prefix/bin/plexora" "$p/lib/systemd/system/plexora.service" ||
  fail "the unit does not start $prefix/bin/plexora"
grep -qx "Environment=PLEXORA_HOME=$prefix/share/plexora" "$p/lib/systemd/system/plexora.service" ||
  fail "the unit does not name the installed assets"
[[ $(stat -c %a "$p/etc/plexora/plexora.env") == 600 ]] || fail "the settings file is readable by others"
key=$(sed -n 's/^PLEXORA_DB_AUTH_KEY=//p' "$p/etc/plexora/plexora.env")
[[ $key =~ ^[0-9a-f]{48}$ ]] || fail "the settings file holds no database password of its own: '$key'"
for f in bin/plexora bin/plexora-docserver bin/plexora-render; do
  if readelf -S "$p/$f" | grep -qE '\.(symtab|debug_info)'; then fail "$f is installed with its symbols"; fi
done
# The web server orders itself after the document server without pulling
# it in (it stays disabled against a real RethinkDB); both report ready.
grep -q '^Wants=.*plexora-docserver' "$p/lib/systemd/system/plexora.service" &&
  fail "the web server's unit starts the document server"
for u in plexora plexora-docserver; do
  grep -qx 'Type=notify' "$p/lib/systemd/system/$u.service" || fail "$u.service is not Type=notify"
done
# A second install keeps the operator's settings, and its password.
DESTDIR="$root" cmake --install "$build" --prefix "$prefix" >>"$scratch/install.log"
[[ $(sed -n 's/^PLEXORA_DB_AUTH_KEY=//p' "$p/etc/plexora/plexora.env") == "$key" ]] ||
  fail "a second install replaced the settings file"
if command -v systemd-analyze >/dev/null; then
  # Syntax and settings of the units, on copies that name the staged files.
  mkdir -p "$scratch/units"
  for u in plexora plexora-docserver; do
    sed "s|$prefix/|$p/|g" "$p/lib/systemd/system/$u.service" >"$scratch/units/$u.service"
  done
  systemd-analyze verify --man=no "$scratch/units/"*.service >"$scratch/verify.log" 2>&1 ||
    fail "systemd-analyze verify: $(cat "$scratch/verify.log")"
fi

# Run the installed programs from elsewhere.
work="$scratch/elsewhere"
mkdir -p "$work"
cd "$work"
db_port=$(free_port)
# Both with the settings file's password, as the units give it them.
PLEXORA_DB_AUTH_KEY=$key "$p/bin/plexora-docserver" --bind 127.0.0.1 --driver-port "$db_port" \
  --directory "$scratch/state/db" >"$scratch/docserver.log" 2>&1 &
db_pid=$!
pids+=("$db_pid")
wait_port "$db_port" || fail "the installed document server does not answer"

web_port=$(free_port)
PORT=$web_port PLEXORA_DB_ADDRESS="127.0.0.1:$db_port" PLEXORA_DB_AUTH_KEY=$key PLEXORA_HOME="$p/share/plexora" \
  PLEXORA_DATA="$scratch/state" "$p/bin/plexora" >"$scratch/web.log" 2>&1 &
web_pid=$!
pids+=("$web_pid")
wait_port "$web_port" || fail "the installed server does not answer"

get() { curl -s -o "$scratch/body" -w '%{http_code}' "http://127.0.0.1:$web_port$1"; }
[[ $(get /login/) == 200 ]] || fail "GET /login/ is not 200"
grep -qi '<html' "$scratch/body" || fail "GET /login/ is not the page"
cp "$scratch/body" "$scratch/page.html"
assets=$(grep -oE '(src|href)="/(public|app|img)/[^"]+"' "$scratch/page.html" | sed -E 's/^[a-z]+="//; s/"$//' | sort -u)
[[ -n "$assets" ]] || fail "the page names no scripts or style sheets"
for a in $assets; do
  [[ $(get "$a") == 200 ]] || fail "GET $a is not 200"
done
[[ $(get /api/health) == 200 ]] || fail "GET /api/health is not 200"
[[ $(cat "$scratch/body") == '{"database":"ok"}' ]] || fail "health says $(cat "$scratch/body")"
[[ -s "$scratch/state/session.key" ]] || fail "no session key under PLEXORA_DATA"
# Without the password the document server lets nobody in.
nokey=0
PORT=$(free_port) PLEXORA_DB_ADDRESS="127.0.0.1:$db_port" PLEXORA_HOME="$p/share/plexora" \
  PLEXORA_DATA="$scratch/nokey" timeout 30 "$p/bin/plexora" >"$scratch/nokey.log" 2>&1 || nokey=$?
[[ $nokey == 2 ]] || fail "a server without the password was not refused (status $nokey): $(tail -3 "$scratch/nokey.log")"
[[ -z "$(ls -A "$work")" ]] || fail "the server wrote into its working directory: $(ls -A "$work")"

kill -TERM "$web_pid"
set +e
wait "$web_pid"
web_status=$?
kill -TERM "$db_pid"
wait "$db_pid"
db_status=$?
set -e
pids=()
[[ $web_status == 143 ]] || fail "the server ended with $web_status, not by SIGTERM (143)"
[[ $db_status == 0 || $db_status == 143 ]] || fail "the document server ended with $db_status"
echo "install test passed: $(echo "$assets" | wc -l) assets loaded from $prefix under DESTDIR"
