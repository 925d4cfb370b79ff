#!/usr/bin/env bash
# Fails when a generated or formatted file is not what its tool writes: `docs` when
# roxygen2::roxygenise() would change man/ or NAMESPACE, `format` when clang-format (with the
# repository's .clang-format) would change a C++ file. Both work on a copy of the work tree
# (its tracked and untracked files, ignored ones left out) and leave the tree as it is.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
what=${1:-all}

copy_tree() {
  local dest=$1
  mkdir -p "$dest"
  git ls-files -z --cached --others --exclude-standard |
    xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
    tar --null -T - -cf - | tar -xf - -C "$dest"
}

check_docs() {
  local work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  copy_tree "$work/pkg"
  local wanted installed
  wanted=$(sed -n 's/^Config\/roxygen2\/version: *//p; s/^RoxygenNote: *//p' DESCRIPTION)
  installed=$(Rscript -e 'cat(as.character(packageVersion("roxygen2")))')
  # The sources are read without compiling anything; the pages are the same as with the
  # compiled package loaded.
  if ! (cd "$work/pkg" && Rscript -e 'roxygen2::roxygenise(load_code = roxygen2::load_source)') \
    > "$work/roxygen.log" 2>&1; then
    cat "$work/roxygen.log"
    echo "roxygen2 failed on the sources" >&2
    return 1
  fi
  local changed
  changed=$(diff -rq man "$work/pkg/man"; diff -q NAMESPACE "$work/pkg/NAMESPACE") || true
  if [ -n "$changed" ]; then
    diff -ru man "$work/pkg/man" || true
    diff -u NAMESPACE "$work/pkg/NAMESPACE" || true
    echo "man/ or NAMESPACE differ from what roxygen2 $installed writes from R/: run" >&2
    echo "  Rscript -e 'roxygen2::roxygenise(load_code = roxygen2::load_source)'" >&2
    if [ "$wanted" != "$installed" ]; then
      echo "(the pages were written by roxygen2 $wanted, as DESCRIPTION says)" >&2
    fi
    return 1
  fi
  echo "docs: man/ and NAMESPACE are what roxygen2 $installed writes"
}

check_format() {
  local files bad=0
  mapfile -t files < <(git ls-files --cached --others --exclude-standard \
    '*.cpp' '*.cc' '*.h' '*.hpp' | while read -r f; do [ -e "$f" ] && echo "$f"; done)
  if ! clang-format --dry-run -Werror "${files[@]}" > /dev/null 2>&1; then
    for f in "${files[@]}"; do
      if ! clang-format --dry-run -Werror "$f" > /dev/null 2>&1; then
        echo "not formatted: $f"
        clang-format "$f" | diff -u "$f" - | head -40 || true
        bad=1
      fi
    done
  fi
  if [ $bad -ne 0 ]; then
    echo "C++ files differ from what clang-format writes: run clang-format -i on them" >&2
    return 1
  fi
  echo "format: all ${#files[@]} C++ files are as $(clang-format --version | sed 's/ *(.*//') writes them"
}

case $what in
  docs) check_docs ;;
  format) check_format ;;
  all) check_format && check_docs ;;
  *) echo "usage: $0 [docs|format|all]" >&2; exit 2 ;;
esac
