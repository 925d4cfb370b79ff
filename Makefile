# Quick start:
#   make demo   set up, install the package, and run the main job
#   make test   set up, then run every test: the C++ tree, then the R tests
.PHONY: demo test setup install cpp-test cpp-asan r-test check-sources clean

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
RLIB := $(CURDIR)/build/Rlib
export R_LIBS := $(RLIB)$(if $(R_LIBS),:$(R_LIBS))

demo: install
	Rscript tools/quickstart.R

test: setup check-sources cpp-test r-test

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

r-test: install
	cd tests && Rscript testthat.R

# The package build lists its objects by hand; every source must be on that list.
check-sources:
	bash tools/check-sources.sh

clean:
	rm -rf build velmorar.Rcheck velmorar_*.tar.gz
	find src -name '*.o' -delete
	rm -f src/*.so
