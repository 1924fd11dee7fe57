#!/usr/bin/env bash
# Prints, after a CTest run in BUILD, why each skipped test was skipped: the
# reason line a suite printed ("no real RethinkDB: ..."), one line per test.
set -euo pipefail
log="${1:-build}/Testing/Temporary/LastTest.log"
[[ -f "$log" ]] || exit 0
awk '
  /^[0-9]+\/[0-9]+ Testing: / { name = $3; shown = 0; next }
  /^no real RethinkDB: / && !shown { reasons[++n] = name ": " $0; shown = 1 }
  END {
    if (n == 0) exit
    print "Skipped, with the reason:"
    for (i = 1; i <= n; i++) print "  " reasons[i]
  }' "$log"
