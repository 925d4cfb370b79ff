#!/usr/bin/env bash
# The cost of recording the training history, run by hand (not part of CI): the same runs
# with a binary built before the history existed and with this one, taken in turns so that
# the machine's load falls on both alike; words/sec/thread of each run's final progress line.
#
# Usage: bench/continue/history-cost.sh path/to/velmora-before [path/to/velmora] [data dir]
set -euo pipefail

before="$1"
shift
# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-history.XXXXXX")"
trap 'rm -rf "$work"' EXIT
xz -dc "$data/classify/sotu_party.train.txt.xz" > "$work/sotu.txt"

rate() {
  "$1" $2 -output "$work/m" -verbose 2 > "$work/log"
  tr '\r' '\n' < "$work/log" | grep 'Progress: 100.0%' | tail -1 |
    sed -E 's/.*words\/sec\/thread: *([0-9]+).*/\1/'
}

runs=(
  "skipgram -input $data/austen.txt -dim 100 -epoch 3 -thread 1 -seed 1"
  "supervised -input $work/sotu.txt -dim 100 -epoch 5 -wordNgrams 2 -bucket 2000000 -thread 8 -seed 1"
)
for run in "${runs[@]}"; do
  echo "== $run"
  a=()
  b=()
  for i in 1 2 3 4 5; do
    a+=("$(rate "$before" "$run")")
    b+=("$(rate "$bin" "$run")")
  done
  median() { printf '%s\n' "$@" | sort -n | sed -n 3p; }
  echo "before: ${a[*]} (median $(median "${a[@]}"))"
  echo "after:  ${b[*]} (median $(median "${b[@]}"))"
done
