#!/usr/bin/env bash
# Builds the proxy's target and rule fuzz target with clang (libFuzzer, ASan,
# UBSan) and runs it.
#   fuzz/proxy_target_fuzz.sh [seconds]    (default 600)
# The corpus lives in out/fuzz/proxy_target_corpus, seeded from fuzz/proxy_target.seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
out=out/fuzz
corpus=$out/proxy_target_corpus
mkdir -p "$corpus" "$out/tmp"
# The compiler's temporary objects stay beside the build, out of a shared /tmp.
export TMPDIR="$PWD/$out/tmp"
# One seed per line of the seed file: a rule, a tab, a target.
n=0
while IFS=$'\t' read -r rule target; do
    [[ -z "$rule" || "$rule" == \#* ]] && continue
    printf '%s\n%s' "$rule" "$target" >"$corpus/seed-$((n++))"
done <fuzz/proxy_target.seeds

# libstdc++ 12 hides std::expected from compilers that do not announce C++20
# concepts in full; clang 16 implements what it needs.
sources=(fuzz/proxy_target_fuzz.cpp src/proxy/host.cpp src/proxy/address.cpp src/proxy/target.cpp
    src/proxy/server.cpp src/proxy/log.cpp src/audit/event.cpp src/base/*.cpp)
stale=0
for f in "${sources[@]}" src/proxy/*.h src/audit/*.h src/base/*.h; do
    [[ "$f" -nt "$out/proxy_target_fuzz" ]] && stale=1
done
((stale)) && clang++-16 -std=c++2b -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Wno-macro-redefined -D__cpp_concepts=202002L -DFMT_HEADER_ONLY -Isrc \
    "${sources[@]}" -o "$out/proxy_target_fuzz"

exec "$out/proxy_target_fuzz" -max_total_time="$seconds" -rss_limit_mb=512 -malloc_limit_mb=256 \
    -max_len=512 -dict=fuzz/proxy_target.dict -print_final_stats=1 -artifact_prefix="$out/" "$corpus"
