#!/usr/bin/env bash
# End-to-end training benchmark, run by hand (not part of CI).
#
# Trains skipgram, cbow and supervised models with the command-line front end, once on one
# thread and once on every core, and reports words/sec/thread (from the final progress line),
# wall time and peak resident memory of each run.
#
# Usage: bench/train/run.sh [path/to/velmora] [data dir]
#   The binary defaults to build-bench/velmora (built here with the default flags if missing);
#   the data directory defaults to ../shared/data next to the repository.
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

plain="$data/austen.txt"
labelled="$work/sotu_party.train.txt"
xz -dc "$data/classify/sotu_party.train.txt.xz" > "$labelled"

# name | command | input | extra options
runs=(
  "skipgram|skipgram|$plain|-dim 100 -epoch 5 -minCount 5"
  "cbow|cbow|$plain|-dim 100 -epoch 5 -minCount 5"
  "supervised|supervised|$labelled|-dim 100 -epoch 5 -wordNgrams 2 -bucket 2000000"
)

printf '%-11s %7s %18s %10s %12s\n' model threads words/sec/thread wall_s peak_MB
for run in "${runs[@]}"; do
  IFS='|' read -r name command input extra <<< "$run"
  for threads in 1 "$cores"; do
    out="$work/$name-$threads"
    # shellcheck disable=SC2086
    /usr/bin/time -f '%e %M' -o "$out.time" \
      "$bin" "$command" -input "$input" -output "$out" -thread "$threads" -verbose 2 $extra \
      > "$out.log"
    # The final progress line is the last one the carriage returns separate.
    wps="$(tr '\r' '\n' < "$out.log" | grep 'Progress: 100.0%' | tail -1 |
           sed -E 's/.*words\/sec\/thread: *([0-9]+).*/\1/')"
    read -r wall peak_kb < "$out.time"
    printf '%-11s %7s %18s %10s %12s\n' "$name" "$threads" "$wps" "$wall" \
      "$((peak_kb / 1024))"
    rm -f "$out.bin" "$out.vec"
  done
done
