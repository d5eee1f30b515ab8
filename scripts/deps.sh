#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks use.
# Idempotent: only what is missing is installed, so a warm machine pays one dpkg query.
set -euo pipefail

packages=(
    build-essential cmake ninja-build g++ pkg-config
    clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libsqlite3-dev sqlite3
    libyaml-dev nlohmann-json3-dev libboost-dev libfmt-dev
    libfuse3-dev fuse3
    libssl-dev libre2-dev
    curl docker.io busybox-static iproute2 hyperfine
)

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
    echo "deps: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null
    apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi
