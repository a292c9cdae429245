# The two commands of the README, plus the sanitizer passes, fuzzers and benchmarks.
#   make demo  - install, build, and run a batch against simulated tokens
#   make test  - install, build, and run every test: the default build, the Windows suite
#                under Wine, then the unit, integration, reliability and umockdev suites under
#                ASan + UBSan, the threaded suites under TSan, and each fuzzer briefly
#   make gui-demo - the demo batch with the GUI (needs a display)
#   make fuzz  - run every fuzzer for FUZZ_SECONDS each (default 600)
#   make bench - run the benchmarks (Release) and regenerate docs/performance.md
PRESET ?= default
FUZZ_SECONDS ?= 600
SANITIZER_LABELS := unit|integration|reliability|umockdev

.PHONY: deps build test test-asan test-tsan fuzz-build fuzz-short fuzz bench demo gui-demo clean

deps:
	scripts/install-deps

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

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

demo: build
	scripts/demo build/$(PRESET)

gui-demo: build
	scripts/gui-demo build/$(PRESET)

clean:
	rm -rf build
