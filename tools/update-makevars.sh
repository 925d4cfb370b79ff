#!/usr/bin/env bash
# Rewrites the OBJECTS list of src/Makevars from the C++ sources under src/.
set -euo pipefail
cd "$(dirname "$0")/../src"
objects=$(find . -name '*.cpp' | sed 's|^\./||; s/\.cpp$/.o/' | sort -t/ -k1,1 | awk '
  { dir = ($0 ~ /\//) ? substr($0, 1, index($0, "/") - 1) : ""
    if (dir != last && NR > 1) printf " \\\n "
    printf " %s", $0; last = dir }')
awk -v objects="$objects" '
  /^OBJECTS *=/ { print "OBJECTS =" objects; skip = 1; next }
  skip && /^$/ { skip = 0 }
  !skip { print }' Makevars > Makevars.new
mv Makevars.new Makevars
