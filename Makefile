# Quick start:
#   make demo   set up, install the package, and run the main job
#   make test   set up, then run every test: the C++ tree, then the R tests
.PHONY: demo test setup install cpp-test cpp-asan cpp-tsan r-test check-sources fuzz valgrind clean

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
RLIB := $(CURDIR)/build/Rlib
export R_LIBS := $(RLIB)$(if $(R_LIBS),:$(R_LIBS))

demo: install
	Rscript tools/quickstart.R

test: setup check-sources cpp-test cpp-asan r-test

setup:
	bash tools/setup.sh

install: setup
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
