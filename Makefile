# The front door: `make` builds bin/boxwarden, `make check` runs every test,
# `make demo` runs a sandbox and shows its audit log.
# Each target first installs the Debian packages that it needs, and only
# those (scripts/deps.sh GROUP...; as root, or through sudo).
BUILD_DIR ?= out
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=

CONFIGURE = cmake -S . -B $(BUILD_DIR) -G Ninja >/dev/null

.PHONY: all build check check-unit install deb demo bench clean

all: build

build:
	@scripts/deps.sh build
	@$(CONFIGURE)
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target boxwarden

check:
	@scripts/deps.sh test docker
	@$(CONFIGURE)
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@scripts/with-docker.sh ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The tests that need neither a Docker engine nor FUSE.
check-unit:
	@scripts/deps.sh test
	@$(CONFIGURE)
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) -LE 'docker|fuse'

install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

deb: build
	@cd $(BUILD_DIR) && cpack -G DEB

demo:
	@scripts/deps.sh docker
	@$(CONFIGURE)
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target boxwarden
	@scripts/with-docker.sh scripts/demo.sh

bench:
	@scripts/deps.sh bench
	@$(CONFIGURE)
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target boxwarden benchmarks
	@bench/run.sh

clean:
	rm -rf $(BUILD_DIR) bin
