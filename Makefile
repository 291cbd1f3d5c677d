# The two set-up commands: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build deps unit blackbox bench fuzz clean

run: build
	./$(BUILD)/oauth-voq

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

deps:
	scripts/install-deps build

# scripts/run-tests checks the format first and then makes the same Release build in $(BUILD)
# itself, failing on a warning; building it here too would configure and compile it twice.
test:
	scripts/install-deps build test
	scripts/run-tests

bench:
	scripts/install-deps build bench
	$(MAKE) build
	bench/run

fuzz:
	scripts/install-deps build fuzz
	fuzz/run $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) build-*
