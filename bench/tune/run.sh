#!/usr/bin/env bash
# Runs the tuning benchmark: bench/tune/run.R for each set, then the linear SVM peer on the
# same splits, all in one run. Installs the package into build/Rlib-bench first, so that work
# on the tree during the run does not touch the installed copy.
#
# Usage: bash bench/tune/run.sh [threads] [sets...]   (output on stdout)
#   LIMITS=120,300 and PARTS=defaults,tune,autotune choose what runs; SVM_ONLY=1 runs the peer
#   alone on splits written before.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
threads="${1:-8}"
shift || true
sets=("$@")
if [[ ${#sets[@]} -eq 0 ]]; then
  sets=(sotu_party debian_section brown_genre spamassassin finefoods_sentiment)
fi
lib="$root/build/Rlib-bench"
splits="$root/build/bench-tune"
mkdir -p "$lib" "$splits"
[[ -n "${SVM_ONLY:-}" ]] || MAKEFLAGS=-j4 R CMD INSTALL --no-test-load -l "$lib" "$root" > "$root/build/install-bench.log" 2>&1
data="${DATA:-$root/../shared/data}"
[[ -d "$data" ]] || data="$root/../../shared/data"
if [[ -z "${SVM_ONLY:-}" ]]; then
  R_LIBS="$lib" Rscript "$root/bench/tune/run.R" "$data" "$threads" "$splits" "${sets[@]}"
fi
echo
# The peer: Debian's python3-sklearn, for Debian's own python3 (another python3 may come
# first on the PATH), installed when missing.
python="${PYTHON:-/usr/bin/python3}"
if [[ -z "${PYTHON:-}" ]] && ! "$python" -c "import sklearn" 2>/dev/null; then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    python3-sklearn > /dev/null
fi
if ! "$python" -c "import sklearn" 2>/dev/null; then
  echo "no scikit-learn for $python: install python3-sklearn, or set PYTHON" >&2
  exit 1
fi
"$python" "$root/bench/tune/svm.py" "$splits" "${sets[@]}"
