# Quick start:
#   make demo   set up, install the package, and run the main job
#   make test   set up, then run every test: the C++ tree, then the R tests
# Before a release (and in CI after the tests):
#   make check  the package tarball through R CMD check --as-cran, and the generated files
#               (man/, NAMESPACE) and the C++ formatting as their tools write them
.PHONY: demo test setup setup-demo setup-check install cpp-test cpp-asan cpp-tsan r-test \
  check check-package check-docs check-format check-sources fuzz valgrind clean

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
RLIB := $(CURDIR)/build/Rlib
export R_LIBS := $(RLIB)$(if $(R_LIBS),:$(R_LIBS))

demo: install
	Rscript tools/quickstart.R

test: setup check-sources cpp-test cpp-asan r-test

# What each target installs (see tools/setup.sh): the demo only R, a compiler and Rcpp; the
# tests also CMake, GoogleTest, testthat, the vignette's tools and the tidymodels packages; the
# release check also LaTeX, HTML Tidy, qpdf, clang-format and roxygen2.
setup-demo:
	bash tools/setup.sh demo

setup:
	bash tools/setup.sh test

setup-check:
	bash tools/setup.sh check

install: setup-demo
	mkdir -p $(RLIB)
	MAKEFLAGS=-j$(JOBS) R CMD INSTALL --preclean --no-test-load -l $(RLIB) . > build/install.log 2>&1 || \
	  { cat build/install.log; exit 1; }
	@echo "velmorar installed into $(RLIB)"

cpp-test:
	cmake -S . -B build/cpp -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
	cmake --build build/cpp -j$(JOBS)
	cd build/cpp && ctest --output-on-failure -j$(JOBS)

# The same C++ tests built with AddressSanitizer and UndefinedBehaviorSanitizer; any report of
# either (leaks included) fails its test.
cpp-asan:
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=ON > /dev/null
	cmake --build build/asan -j$(JOBS) --target velmora_tests
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j$(JOBS)

# The threaded tests under ThreadSanitizer (not part of `test`: slow, and the time-boxed
# autotune tests need more time than the sanitizer leaves them). The lock-free row updates of
# training are intended races and suppressed; every other report fails.
TSAN_TESTS ?= Training*:TrainCommand*:Quantize*:NumericsDense*:Commands*:Inference*:LossTraining*
cpp-tsan:
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TSAN=ON > /dev/null
	cmake --build build/tsan -j$(JOBS) --target velmora_tests
	TSAN_OPTIONS="suppressions=$(CURDIR)/tests/cpp/tsan.supp halt_on_error=1" \
	  build/tsan/velmora_tests --gtest_filter='$(TSAN_TESTS)'

r-test: install
	cd tests && Rscript testthat.R

# The release check. check-package builds the tarball (vignettes included) and runs
# R CMD check --as-cran on it, failing on any error, warning or note but those the README's
# developer notes accept; check-docs fails when roxygen2 would change man/ or NAMESPACE,
# check-format when clang-format would change a C++ file (both on a copy of the tree).
check: setup-check check-format check-docs check-package

check-package:
	JOBS=$(JOBS) bash tools/check-package.sh

check-docs:
	bash tools/check-generated.sh docs

check-format:
	bash tools/check-generated.sh format

# The package build lists its objects by hand; every source must be on that list.
check-sources:
	bash tools/check-sources.sh

# Fuzzing (not part of `test`): builds every libFuzzer target with clang and runs them all at
# once for FUZZ_SECONDS each; fails when any of them finds a crash, hang, leak or memory blow-up.
FUZZ_SECONDS ?= 600
fuzz:
	bash tools/setup.sh clang libclang-rt-dev
	bash fuzz/run.sh $(FUZZ_SECONDS)

# Damaged models loaded and queried through R under valgrind (not part of `test`: slow).
valgrind: install
	bash tools/setup.sh valgrind
	DAMAGED=$${DAMAGED:-400} bash tools/valgrind-damaged.sh

clean:
	rm -rf build velmorar.Rcheck velmorar_*.tar.gz
	find src -name '*.o' -delete
	rm -f src/*.so
