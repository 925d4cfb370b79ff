#!/usr/bin/env bash
# Fails when a C++ source under src/ is missing from the object list of src/Makevars, or when
# the list names a source that does not exist, and when the committed glue of Rcpp attributes
# is not what Rcpp::compileAttributes() writes.
set -euo pipefail
cd "$(dirname "$0")/../src"
listed=$(sed -n '/^OBJECTS *=/,/^$/p' Makevars | tr ' \\' '\n\n' | grep '\.o$' | sed 's/\.o$/.cpp/' | sort)
present=$(find . -name '*.cpp' | sed 's|^\./||' | sort)
if [ "$listed" != "$present" ]; then
  echo "src/Makevars OBJECTS does not match the sources:" >&2
  diff <(echo "$listed") <(echo "$present") >&2 || true
  exit 1
fi
echo "src/Makevars lists all $(echo "$present" | wc -l) sources"

# The glue that Rcpp::compileAttributes() writes from the marked declarations of the top-level
# sources must be the committed one.
root=$(cd .. && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/src" "$scratch/R" "$scratch/inst/include"
cp "$root/DESCRIPTION" "$root/NAMESPACE" "$scratch/"
cp "$root"/src/*.cpp "$scratch/src/"
Rscript -e 'invisible(Rcpp::compileAttributes(commandArgs(TRUE)[1]))' "$scratch" > /dev/null
for generated in src/RcppExports.cpp R/RcppExports.R inst/include/velmorar.h \
  inst/include/velmorar_RcppExports.h; do
  if ! cmp -s "$scratch/$generated" "$root/$generated"; then
    echo "$generated is not what Rcpp::compileAttributes() writes; run it and commit the result" >&2
    exit 1
  fi
done
echo "The glue of Rcpp::compileAttributes() is up to date"
