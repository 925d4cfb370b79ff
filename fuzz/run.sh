#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs every one of them at the same time for the given
# number of seconds (default 600). Each target starts from its seed corpus (fuzz/corpus/<target>)
# and its kept regression inputs (fuzz/regressions/<target>), grows a working corpus under the
# build directory and keeps going after a finding, so one run collects them all. Exits non-zero
# when any target left a crash, timeout, out-of-memory or leak input behind.
#
#   bash fuzz/run.sh [seconds]
#
# Settings: FUZZ_CXX (the compiler), FUZZ_BUILD (the build directory), FUZZ_TARGETS (a list of
# target names), FUZZ_WORKERS (processes per target).
set -euo pipefail

seconds=${1:-600}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build/fuzz}
cxx=${FUZZ_CXX:-$(command -v clang++ || command -v clang++-14 || true)}
if [ -z "$cxx" ]; then
  echo "fuzz: no clang++ found (install clang and libclang-rt-dev, or set FUZZ_CXX)" >&2
  exit 1
fi
targets=(${FUZZ_TARGETS:-model_file dictionary tokenizer corpus options vectors query})

CXX=$cxx cmake -S "$root/fuzz" -B "$build" > /dev/null
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" > "$build/build.log" 2>&1 ||
  { cat "$build/build.log"; exit 1; }

# Targets that go through training build a large vocabulary table per input and run slowly;
# they get a second worker unless FUZZ_WORKERS says otherwise.
workers() {
  if [ -n "${FUZZ_WORKERS:-}" ]; then
    echo "$FUZZ_WORKERS"
    return
  fi
  case $1 in
    corpus | vectors) echo 2 ;;
    *) echo 1 ;;
  esac
}
dictionary() {
  case $1 in
    options) echo "-dict=$root/fuzz/options.dict" ;;
    model_file | dictionary) echo "-dict=$root/fuzz/model_file.dict" ;;
    tokenizer | corpus | query) echo "-dict=$root/fuzz/text.dict" ;;
  esac
}

echo "fuzz: running ${#targets[@]} targets for $seconds s each, all at once"
pids=()
for t in "${targets[@]}"; do
  work=$build/work/$t
  artifacts=$build/artifacts/$t
  mkdir -p "$work" "$artifacts"
  seeds=("$root/fuzz/corpus/$t")
  [ -d "$root/fuzz/regressions/$t" ] && seeds+=("$root/fuzz/regressions/$t")
  (
    cd "$build"
    "$build/fuzz_$t" $(dictionary "$t") -fork="$(workers "$t")" -ignore_crashes=1 \
      -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$seconds" -timeout=20 \
      -rss_limit_mb=3072 -malloc_limit_mb=1024 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$work" "${seeds[@]}" > "$build/$t.log" 2>&1
  ) &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || true
done

found=0
printf '%-12s %12s %8s  %s\n' target executions findings "last status"
for t in "${targets[@]}"; do
  status=$(grep -E '^#[0-9]+' "$build/$t.log" | tail -1 || true)
  execs=$(printf '%s' "$status" | sed -E 's/^#([0-9]+).*/\1/')
  count=$(find "$build/artifacts/$t" -type f \( -name 'crash-*' -o -name 'timeout-*' -o \
    -name 'oom-*' -o -name 'leak-*' -o -name 'slow-unit-*' \) | wc -l)
  found=$((found + count))
  printf '%-12s %12s %8s  %s\n' "$t" "${execs:-?}" "$count" "$status"
done
if [ "$found" -gt 0 ]; then
  echo "fuzz: $found findings; inputs under $build/artifacts, logs in $build/<target>.log"
  exit 1
fi
echo "fuzz: no findings"
