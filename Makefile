# The front door: `make` builds bin/boxwarden, `make check` runs every test,
# `make demo` runs a sandbox and shows its audit log. Each installs the Debian
# packages it needs first.
BUILD_DIR ?= out
JOBS ?= $(shell nproc)

.PHONY: all deps build check demo bench clean

all: build

deps:
	@scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

check: build
	@scripts/with-docker.sh ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

demo: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target boxwarden
	@scripts/with-docker.sh scripts/demo.sh

bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	@bench/run.sh

clean:
	rm -rf $(BUILD_DIR) bin
