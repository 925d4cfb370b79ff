#!/usr/bin/env bash
# Installs what one of the make targets needs, and only what is missing, from the system's
# packages where it can:
#   demo    what the package needs to build and run: R with its development headers, a C++17
#           compiler and Rcpp (what `make demo` installs);
#   test    the demo's, and CMake and GoogleTest for the C++ tree, testthat, knitr and
#           rmarkdown (with pandoc) for the vignette, future and future.apply, and the optional
#           tidymodels packages (parsnip, tune, dials, workflows, rsample, recipes, textrecipes,
#           yardstick) that the engine for them is tested with (what `make test` installs);
#   check   the tests', and what the release check adds: LaTeX for the PDF manual, HTML Tidy
#           and qpdf for the checks of the manual and the vignette, clang-format, and roxygen2
#           at least at the version that DESCRIPTION names (what `make check` installs).
# Further arguments name more of the system's packages (the fuzzing and valgrind targets).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

level=test
case ${1:-} in
  demo | test | check)
    level=$1
    shift
    ;;
esac
at_least() {
  case $level in
    demo) [ "$1" = demo ] ;;
    test) [ "$1" != check ] ;;
    check) true ;;
  esac
}

missing=()
have() { command -v "$1" > /dev/null 2>&1; }
has_deb() { dpkg -s "$1" > /dev/null 2>&1; }
has_r() { Rscript -e "quit(status = !nzchar(system.file(package = '$1')))" > /dev/null 2>&1; }

have R || missing+=(r-base-dev)
if have Rscript; then
  include_dir=$(Rscript -e 'cat(R.home("include"))' 2> /dev/null || true)
  [ -f "$include_dir/R.h" ] || missing+=(r-base-dev)
  has_r Rcpp || missing+=(r-cran-rcpp)
  if at_least test; then
    has_r testthat || missing+=(r-cran-testthat)
    has_r knitr || missing+=(r-cran-knitr)
    has_r rmarkdown || missing+=(r-cran-rmarkdown)
    # future and future.apply: the tests send models to future workers.
    has_r future.apply || missing+=(r-cran-future r-cran-future.apply)
    # The system's builds of the tidymodels packages are older than the current ones need, but
    # many of the leaves below them are recent enough and save most of the compiling.
    { has_r tune && has_r textrecipes; } ||
      missing+=(r-cran-data.table r-cran-rcpparmadillo r-cran-clock r-cran-lubridate
        r-cran-timechange r-cran-tzdb r-cran-timedate r-cran-gower r-cran-ipred
        r-cran-prodlim r-cran-lava r-cran-squarem r-cran-numderiv r-cran-shape
        r-cran-warp r-cran-snowballc r-cran-tokenizers r-cran-isoband r-cran-farver
        r-cran-labeling r-cran-rcolorbrewer r-cran-viridislite r-cran-future
        r-cran-future.apply r-cran-globals r-cran-listenv r-cran-parallelly
        r-cran-progressr r-cran-furrr)
  fi
  # The system's roxygen2 brings the packages below it built; a newer one from the R package
  # repository goes on top when DESCRIPTION asks for it.
  if at_least check; then
    has_r roxygen2 || missing+=(r-cran-roxygen2)
  fi
fi
have g++ || missing+=(g++)
if at_least test; then
  have cmake || missing+=(cmake)
fi
if have dpkg; then
  if at_least test; then
    has_deb libgtest-dev || missing+=(libgtest-dev)
  fi
  if at_least check; then
    for deb in texlive-latex-base texlive-latex-recommended texlive-fonts-recommended tidy qpdf; do
      has_deb "$deb" || missing+=("$deb")
    done
    have clang-format || missing+=(clang-format)
  fi
  for extra in "$@"; do has_deb "$extra" || missing+=("$extra"); done
fi

if [ ${#missing[@]} -gt 0 ]; then
  if have apt-get; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
      $(printf '%s\n' "${missing[@]}" | sort -u) > /dev/null
  else
    echo "Please install: ${missing[*]}" >&2
  fi
fi

# Where the system packages could not provide them, take R packages from the R package
# repository this machine is configured with.
r_packages=(Rcpp)
if at_least test; then
  r_packages+=(testthat knitr rmarkdown future future.apply)
fi
Rscript -e 'for (p in commandArgs(TRUE)) if (!requireNamespace(p, quietly = TRUE)) install.packages(p)' \
  "${r_packages[@]}"
if at_least test; then
  Rscript "$here/install-suggests.R"
fi
if at_least check; then
  roxygen=$(sed -n 's/^Config\/roxygen2\/version: *//p' "$here/../DESCRIPTION")
  Rscript "$here/install-suggests.R" "roxygen2>=${roxygen:-0}"
fi
