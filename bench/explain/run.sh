#!/usr/bin/env bash
# Explanation benchmark, run by hand (not part of CI): see run.R for what it measures.
#
# Usage: bench/explain/run.sh [data dir]
#   RLIB: the package library to measure (default build/Rlib, as `make install` leaves it).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
data="${1:-$root/../shared/data}"
rlib="${RLIB:-$root/build/Rlib}"
keep="$root/build/bench-explain"
mkdir -p "$keep"
for part in train test; do
  if [[ ! -f "$keep/debian_section.$part.txt" ]]; then
    xz -dc "$data/classify/debian_section.$part.txt.xz" > "$keep/debian_section.$part.txt"
  fi
done
R_LIBS="$rlib${R_LIBS:+:$R_LIBS}" Rscript "$root/bench/explain/run.R" \
  "$keep/debian_section.train.txt" "$keep/debian_section.test.txt"
