#!/usr/bin/env bash
# Loads a few hundred damaged models through R under valgrind (tools/valgrind-damaged.R) and
# fails when valgrind reports any error. Needs the package installed (make install) and
# valgrind. DAMAGED sets the number of damaged models (default 400).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
logs="$(mktemp -d "${TMPDIR:-/tmp}/velmora-valgrind.XXXXXX")"
trap 'rm -rf "$logs"' EXIT
R -d "valgrind --track-origins=yes --log-file=$logs/vg.%p.log" --vanilla \
  -f "$root/tools/valgrind-damaged.R"
# Every process valgrind followed wrote a summary; R's own helpers (sh, uname) have none to tell.
errors=$(grep -h "ERROR SUMMARY" "$logs"/vg.*.log | awk '{ s += $4 } END { print s + 0 }')
if [[ "$errors" != 0 ]]; then
  grep -l "ERROR SUMMARY: [1-9]" "$logs"/vg.*.log | xargs cat
  echo "valgrind found $errors errors"
  exit 1
fi
echo "valgrind: no errors"
