#!/usr/bin/env bash
# Nearest-neighbour query benchmark, run by hand (not part of CI).
#
# 1,000 query words with k = 10 through nearest_neighbors() on one thread and on every core,
# beside tcrossprod() with order() or a partial sort in R, on two models: a skip-gram model
# trained on the shared corpus (dim 100, about 84,000 words) and 500,000 random rows of dim 300
# (an untrained classifier: its input rows are the uniform initialisation). Both are built once
# with the command-line front end and kept in build/bench-neighbours.
#
# Usage: bench/neighbours/run.sh [path/to/velmora] [data dir]
#   RLIB: the package library to measure (default build/Rlib, as `make install` leaves it).
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
keep="$root/build/bench-neighbours"
mkdir -p "$keep"
rlib="${RLIB:-$root/build/Rlib}"

if [[ ! -f "$keep/sg100.bin" ]]; then
  xz -dc "$data/corpus.txt.xz" > "$keep/corpus.txt"
  "$bin" skipgram -input "$keep/corpus.txt" -output "$keep/sg100" -dim 100 -thread "$cores" \
    -verbose 0
  rm -f "$keep/corpus.txt" "$keep/sg100.vec"
fi
if [[ ! -f "$keep/random500k.bin" ]]; then
  awk 'BEGIN { for (i = 0; i < 500000; i += 10) {
    printf "__label__x"; for (j = i; j < i + 10; j++) printf " r%d", j; printf "\n" } }' \
    > "$keep/random.txt"
  "$bin" supervised -input "$keep/random.txt" -output "$keep/random500k" -dim 300 -epoch 0 \
    -minCount 1 -bucket 0 -thread "$cores" -verbose 0
  rm -f "$keep/random.txt" "$keep/random500k.vec"
fi

R_LIBS="$rlib" Rscript "$root/bench/neighbours/run.R" "$keep/sg100.bin" "$keep/random500k.bin"
