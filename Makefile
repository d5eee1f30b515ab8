# The front door: `make` builds bin/boxwarden, `make check` runs every test.
# Both install the Debian packages they need first.
BUILD_DIR ?= out
JOBS ?= $(shell nproc)

.PHONY: all deps build check bench clean

all: build

deps:
	@scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

check: build
	@scripts/with-docker.sh ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	@bench/run.sh

clean:
	rm -rf $(BUILD_DIR) bin
