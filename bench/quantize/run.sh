#!/usr/bin/env bash
# Quantization benchmark, run by hand (not part of CI).
#
# Trains a supervised model of 100000 input rows (words plus buckets) at dimension 100 on the
# State of the Union set, then quantizes it with the command-line front end: plain, with -qnorm,
# and pruned to half the rows with retraining. Reports wall time and peak resident memory of
# each command (loading and saving included; the dump line shows what loading alone costs) and
# the size of each .vqz file against the .bin file.
#
# Usage: bench/quantize/run.sh [path/to/velmora] [data dir]
#   The binary defaults to build-bench/velmora (built here with the default flags if missing);
#   the data directory defaults to ../shared/data next to the repository.
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/../common.sh"
rows=100000
work="$(mktemp -d "${TMPDIR:-/tmp}/velmora-quant-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

train="$work/sotu_party.train.txt"
xz -dc "$data/classify/sotu_party.train.txt.xz" > "$train"
common=(-input "$train" -dim 100 -wordNgrams 2 -thread "$cores")

# A run of no epochs only builds the vocabulary: it tells how many buckets make up the rows.
"$bin" supervised "${common[@]}" -output "$work/probe" -epoch 0 -bucket 1000 -verbose 1 \
  > "$work/probe.log"
words="$(grep 'Number of words' "$work/probe.log" | sed -E 's/[^0-9]*([0-9]+).*/\1/')"
bucket=$((rows - words))
"$bin" supervised "${common[@]}" -output "$work/model" -epoch 5 -bucket "$bucket" -verbose 0 \
  > /dev/null
bin_bytes="$(stat -c %s "$work/model.bin")"
echo "model: $words words + $bucket buckets = $rows rows, dim 100; .bin $bin_bytes bytes"

# name | command and options
runs=(
  "load only (dump args)|dump $work/model.bin args"
  "quantize|quantize -input $train -output $work/model"
  "quantize -qnorm|quantize -input $train -output $work/model -qnorm"
  "quantize -qnorm -cutoff 50000 -retrain|quantize -input $train -output $work/model -qnorm -cutoff 50000 -retrain -epoch 1 -thread $cores -verbose 0"
)

printf '%-40s %8s %9s %11s\n' run wall_s peak_MB vqz/bin
for run in "${runs[@]}"; do
  IFS='|' read -r name command <<< "$run"
  rm -f "$work/model.vqz"
  # shellcheck disable=SC2086
  /usr/bin/time -f '%e %M' -o "$work/run.time" "$bin" $command > "$work/run.log"
  read -r wall peak_kb < "$work/run.time"
  ratio="-"
  if [[ -f "$work/model.vqz" ]]; then
    ratio="$(awk -v a="$(stat -c %s "$work/model.vqz")" -v b="$bin_bytes" \
      'BEGIN { printf "%.4f", a / b }')"
  fi
  printf '%-40s %8s %9s %11s\n' "$name" "$wall" "$((peak_kb / 1024))" "$ratio"
done
