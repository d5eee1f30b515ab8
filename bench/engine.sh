#!/usr/bin/env bash
# One container inspection through the program's Docker client against the
# docker program's `docker inspect`, in one run (bench/engine_bench.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build out --target engine_bench >/dev/null
scripts/with-docker.sh out/bench/engine_bench --benchmark_min_time=2
