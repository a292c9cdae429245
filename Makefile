# The two commands of the README, plus the sanitizer passes.
#   make demo  - install, build, and run a batch against simulated tokens
#   make test  - install, build, and run every test
#   make gui-demo - the demo batch with the GUI (needs a display)
PRESET ?= default

.PHONY: deps build test test-asan test-tsan demo gui-demo clean

deps:
	scripts/install-deps

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

test: build
	ctest --preset $(PRESET)
	$(if $(filter default,$(PRESET)),scripts/test-windows)

test-asan:
	$(MAKE) test PRESET=asan

test-tsan:
	$(MAKE) test PRESET=tsan

demo: build
	scripts/demo build/$(PRESET)

gui-demo: build
	scripts/gui-demo build/$(PRESET)

clean:
	rm -rf build
