#!/usr/bin/env bash
# Fuzzes the definition parser: fuzz/parse_fuzz.sh [seconds]    (default 600)
# The corpus is seeded from the golden definitions.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p out/fuzz/parse_fuzz_corpus
cp -n tests/config/testdata/*.yaml tests/config/testdata/*.golden out/fuzz/parse_fuzz_corpus/ 2>/dev/null || true
exec fuzz/build_and_run.sh parse_fuzz "${1:-600}" \
    "fuzz/parse_fuzz.cpp $(echo src/config/*.cpp) src/base/error.cpp src/base/text.cpp src/base/files.cpp src/base/path.cpp src/base/trim.cpp" \
    "-lyaml" -malloc_limit_mb=256 -max_len=16384 -dict=fuzz/yaml.dict
