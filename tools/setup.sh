#!/usr/bin/env bash
# Installs what building and testing velmorar needs, and only what is missing: R with its
# development headers, a C++17 compiler, CMake, GoogleTest, Rcpp and testthat, knitr and
# rmarkdown (with pandoc) for the vignette, future and future.apply for the tests, and the
# optional tidymodels packages (parsnip, tune, dials, workflows, rsample, recipes, textrecipes,
# yardstick) that the engine for them is tested with.
set -euo pipefail

missing=()
have() { command -v "$1" >/dev/null 2>&1; }
has_deb() { dpkg -s "$1" >/dev/null 2>&1; }

have R || missing+=(r-base-dev)
if have Rscript; then
  include_dir=$(Rscript -e 'cat(R.home("include"))' 2>/dev/null || true)
  [ -f "$include_dir/R.h" ] || missing+=(r-base-dev)
  Rscript -e 'quit(status = !requireNamespace("Rcpp", quietly = TRUE))' >/dev/null 2>&1 ||
    missing+=(r-cran-rcpp)
  Rscript -e 'quit(status = !requireNamespace("testthat", quietly = TRUE))' >/dev/null 2>&1 ||
    missing+=(r-cran-testthat)
  Rscript -e 'quit(status = !requireNamespace("knitr", quietly = TRUE))' >/dev/null 2>&1 ||
    missing+=(r-cran-knitr)
  Rscript -e 'quit(status = !requireNamespace("rmarkdown", quietly = TRUE))' >/dev/null 2>&1 ||
    missing+=(r-cran-rmarkdown)
  # future and future.apply: the tests send models to future workers.
  Rscript -e 'quit(status = !requireNamespace("future.apply", quietly = TRUE))' >/dev/null 2>&1 ||
    missing+=(r-cran-future r-cran-future.apply)
  # The system's builds of the tidymodels packages are older than the current ones need, but
  # many of the leaves below them are recent enough and save most of the compiling.
  Rscript -e 'quit(status = !requireNamespace("tune", quietly = TRUE) ||
                           !requireNamespace("textrecipes", quietly = TRUE))' >/dev/null 2>&1 ||
    missing+=(r-cran-data.table r-cran-rcpparmadillo r-cran-clock r-cran-lubridate
              r-cran-timechange r-cran-tzdb r-cran-timedate r-cran-gower r-cran-ipred
              r-cran-prodlim r-cran-lava r-cran-squarem r-cran-numderiv r-cran-shape
              r-cran-warp r-cran-snowballc r-cran-tokenizers r-cran-isoband r-cran-farver
              r-cran-labeling r-cran-rcolorbrewer r-cran-viridislite r-cran-future
              r-cran-future.apply r-cran-globals r-cran-listenv r-cran-parallelly
              r-cran-progressr r-cran-furrr)
fi
have g++ || missing+=(g++)
have cmake || missing+=(cmake)
if have dpkg; then
  has_deb libgtest-dev || missing+=(libgtest-dev)
  for extra in "$@"; do has_deb "$extra" || missing+=("$extra"); done
fi

if [ ${#missing[@]} -gt 0 ]; then
  if have apt-get; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
      $(printf '%s\n' "${missing[@]}" | sort -u) >/dev/null
  else
    echo "Please install: ${missing[*]}" >&2
  fi
fi

# Where the system packages could not provide them, take R packages from the R package
# repository this machine is configured with.
Rscript -e 'for (p in c("Rcpp", "testthat", "knitr", "rmarkdown", "future", "future.apply")) if (!requireNamespace(p, quietly = TRUE)) install.packages(p)'
Rscript "$(dirname "$0")/install-suggests.R"
