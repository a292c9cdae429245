# The two commands of the README, plus the package, the sanitizer passes, fuzzers and
# benchmarks.
#   make demo  - install what the programs need, build the programs (not the tests), and
#                run a batch against simulated tokens
#   make test  - install, build, and run every test: the default build, the Windows suite
#                under Wine, then the unit, integration, reliability and umockdev suites under
#                ASan + UBSan, the threaded suites under TSan, and each fuzzer briefly
#   make demo-station - station mode: eight simulated tokens plugged at once, provisioned
#                concurrently by `kovctl station --count 8`, each checked with `kovsim dump`
#   make gui-demo - the demo batch with the GUI (needs a display)
#   make package - the Debian package build/default/kovformat_<version>_amd64.deb, checked
#                with lintian
#   make fuzz  - run every fuzzer for FUZZ_SECONDS each (default 600)
#   make bench - run the benchmarks (Release) and regenerate docs/performance.md
PRESET ?= default
FUZZ_SECONDS ?= 600
SANITIZER_LABELS := unit|integration|reliability|umockdev|postgres

.PHONY: deps deps-demo deps-package build programs package test test-asan test-tsan \
	fuzz-build fuzz-short fuzz bench demo demo-station gui-demo clean

# Everything (`make test`); the smaller sets serve the demo and the package.
deps:
	scripts/install-deps test

deps-demo:
	scripts/install-deps demo

deps-package:
	scripts/install-deps package

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

# The programs, the engine and the package's files, without the tests: the `programs`
# preset is the default build (same folder, same flags) with KOV_BUILD_TESTS off, so a
# later `make test` reuses what it compiled.
programs: deps-demo
	cmake --preset programs
	cmake --build --preset programs

package: deps-package programs
	rm -f build/default/kovformat_*_amd64.deb
	cpack --preset programs
	lintian --fail-on error build/default/kovformat_*_amd64.deb

test: build
	ctest --preset $(PRESET)
	$(if $(filter default,$(PRESET)),scripts/test-windows)
ifeq ($(PRESET),default)
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) fuzz-short
endif

# The GUI is not built under the sanitizers (KOV_BUILD_GUI is off in both presets).
test-asan: deps
	cmake --preset asan
	cmake --build --preset asan
	KOV_FAULT_SWEEP_STRIDE=3 ctest --preset asan -L '$(SANITIZER_LABELS)'

# Only the suites that run threads are built (kov_threaded_tests); the labels select among
# what was built. The fault sweeps take every n-th index under the sanitizers (they are
# 30 to 100 times slower there, and what they look for does not depend on the index).
test-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan --target kov_threaded_tests
	KOV_FAULT_SWEEP_STRIDE=10 ctest --preset tsan -L '$(SANITIZER_LABELS)'

fuzz-build: deps
	cmake --preset fuzz
	cmake --build --preset fuzz --target kov_fuzzers

# Each fuzzer for 20 seconds (KOV_FUZZ_SECONDS in the fuzz build).
fuzz-short: fuzz-build
	ctest --preset fuzz

fuzz: fuzz-build
	scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

bench: deps
	cmake --preset bench
	cmake --build --preset bench --target kov_bench
	build/bench/bench/kov_bench --benchmark_out=bench/results.json --benchmark_out_format=json
	scripts/bench-report bench/results.json docs/performance.md

demo: programs
	scripts/demo build/default

demo-station: programs
	scripts/demo-station build/default

gui-demo: programs
	scripts/gui-demo build/default

clean:
	rm -rf build
