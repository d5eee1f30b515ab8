#!/usr/bin/env bash
# Builds the Parse fuzz target with clang (libFuzzer, ASan, UBSan) and runs it.
#   fuzz/parse_fuzz.sh [seconds]    (default 600)
# The corpus lives in out/fuzz/parse_corpus, seeded from the golden definitions.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
out=out/fuzz
mkdir -p "$out/parse_corpus" "$out/tmp"
# The compiler's temporary objects stay beside the build, out of a shared /tmp.
export TMPDIR="$PWD/$out/tmp"
cp -n tests/config/testdata/*.yaml tests/config/testdata/*.golden "$out/parse_corpus/" 2>/dev/null || true

# libstdc++ 12 hides std::expected from compilers that do not announce C++20
# concepts in full; clang 16 implements what it needs.
sources=(fuzz/parse_fuzz.cpp src/config/*.cpp src/base/error.cpp src/base/text.cpp src/base/files.cpp)
stale=0
for f in "${sources[@]}" src/config/*.h src/base/*.h; do
    [[ "$f" -nt "$out/parse_fuzz" ]] && stale=1
done
((stale)) && clang++-16 -std=c++2b -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Wno-macro-redefined -D__cpp_concepts=202002L -DFMT_HEADER_ONLY -Isrc \
    "${sources[@]}" \
    -lyaml -o "$out/parse_fuzz"

exec "$out/parse_fuzz" -max_total_time="$seconds" -rss_limit_mb=512 -malloc_limit_mb=256 -max_len=16384 \
    -dict=fuzz/yaml.dict -print_final_stats=1 "$out/parse_corpus"
