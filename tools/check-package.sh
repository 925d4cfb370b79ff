#!/usr/bin/env bash
# The release check: builds the package tarball as CRAN gets it (vignettes included), installs
# it into a library of its own, and runs `R CMD check --as-cran` on it with the manual. Fails on
# every ERROR and WARNING, and on every NOTE but those listed in ACCEPTED_NOTES (the README's
# developer notes say why each is accepted).
#
# The tests and examples run as on CRAN's machines: under the check's core limit, with no
# network (in a network namespace of their own that has only the loopback device, where the
# machine allows one), and with the installed package read-only (its files are made
# unwritable, and, since the superuser may write them all the same, listed before and after:
# any change fails the check).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/check"
# The checks whose NOTE CRAN accepts for this package: the shared library of a compiled
# package of this size, with its debugging information, is above the 5 MB that the check
# notes.
ACCEPTED_NOTES=("installed package size")

rm -rf "$out"
mkdir -p "$out/lib"
cd "$out"
# The package as `make install` left it must not stand in for the one under check.
R_LIBS=$(printf '%s' "${R_LIBS:-}" | tr ':' '\n' | grep -vxF "$root/build/Rlib" | paste -sd: -) || true
export R_LIBS
export MAKEFLAGS="-j${JOBS:-$(nproc 2> /dev/null || echo 2)}"

started=$SECONDS
echo "== Building the package tarball (vignettes included)"
R CMD build "$root" > build.log 2>&1 || { cat build.log; exit 1; }
tarball=$(ls velmorar_*.tar.gz)
echo "   $tarball in $((SECONDS - started)) s"

# Installed here as the check itself would install it (its options, and the symbol tables
# of the objects that its look at the compiled code needs), so that the library can be locked
# before the examples and tests run.
echo "== Installing it into $out/lib"
_R_SHLIB_BUILD_OBJECTS_SYMBOL_TABLES_=TRUE _R_CHECK_INSTALL_DEPENDS_=TRUE \
  R CMD INSTALL -l lib --no-html --no-multiarch "$tarball" > install.out 2>&1 ||
  { cat install.out; exit 1; }
listing() { find lib -printf '%p %s %T@ %m\n' | LC_ALL=C sort; }
chmod -R a-w lib
listing > lib-before.txt

# Offline, the check would ask CRAN's servers and the clock service and note what no code
# change can fix. The PDF manual uses Times and the standard monospace font: the inconsolata
# font that the check asks for by default comes only with the largest TeX font collection.
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_SYSTEM_CLOCK_=false
export R_RD4PDF="times,hyper"
check=(R CMD check --as-cran --install="check:$out/install.out" --library="$out/lib" "$tarball")
isolated=()
if [ "$(id -u)" -eq 0 ] && command -v unshare > /dev/null && command -v ip > /dev/null &&
  unshare -n true 2> /dev/null; then
  isolated=(unshare -n sh -c 'ip link set lo up && exec "$@"' sh)
  echo "== R CMD check --as-cran (no network: loopback only)"
else
  echo "== R CMD check --as-cran (with the network: no network namespace can be made here)"
fi
status=0
"${isolated[@]}" "${check[@]}" > check.log 2>&1 || status=$?

chmod -R u+w lib
listing > lib-after-raw.txt
# Permission bits differ only by the unlocking just done.
sed 's/ [0-7]*$//' lib-before.txt > lib-before-files.txt
sed 's/ [0-7]*$//' lib-after-raw.txt > lib-after-files.txt

grep -E '^\* (checking|DONE)|^Status' check.log | grep -vE ' \.\.\. OK$' || true
failed=0
if [ $status -ne 0 ]; then
  echo "R CMD check exited with status $status"
  failed=1
fi
if ! diff lib-before-files.txt lib-after-files.txt > lib-changes.txt; then
  echo "The check changed the installed package (it must hold in a read-only library):"
  cat lib-changes.txt
  failed=1
fi
accepted=$(printf '%s\n' "${ACCEPTED_NOTES[@]}")
ACCEPTED="$accepted" Rscript -e '
  details <- tools:::check_packages_in_dir_details(".")
  accepted <- strsplit(Sys.getenv("ACCEPTED"), "\n")[[1]]
  bad <- details[details$Status %in% c("ERROR", "WARNING") |
                 (details$Status == "NOTE" & !details$Check %in% accepted), ]
  for (i in seq_len(nrow(bad))) {
    cat("\n", bad$Status[i], ": ", bad$Check[i], "\n", bad$Output[i], "\n", sep = "")
  }
  left <- details$Check[details$Status == "NOTE" & details$Check %in% accepted]
  if (length(left)) cat("Accepted notes:", paste(left, collapse = "; "), "\n")
  quit(status = if (nrow(bad)) 1 else 0)
' || failed=1
if [ $failed -ne 0 ]; then
  echo "The release check failed: see $out/check.log and $out/velmorar.Rcheck/"
  exit 1
fi
echo "The release check passed in $((SECONDS - started)) s"
