#!/usr/bin/env bash
# Runs every benchmark and load run in bench/ against the build in $1.
# Each load script starts (and stops, by PID) the processes it measures.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
status=0
for exe in "$build"/bench/*_bench; do
  [[ -x "$exe" ]] || continue
  echo "== $exe"
  "$exe" || status=1
done
for script in bench/*_load.sh bench/*_load.mjs bench/*_draw.mjs; do
  [[ -e "$script" ]] || continue
  echo "== $script"
  case "$script" in
    *.sh) BUILD="$build" bash "$script" || status=1 ;;
    *.mjs) BUILD="$build" node "$script" || status=1 ;;
  esac
done
exit $status
