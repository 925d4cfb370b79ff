#!/usr/bin/env bash
# Fails when a C++ source under src/ is missing from the object list of src/Makevars, or when
# the list names a source that does not exist.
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
