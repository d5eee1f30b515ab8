#!/usr/bin/env bash
# Shared by the fuzz scripts: builds one libFuzzer target with clang (ASan,
# UBSan) when any of its sources is newer than it, then runs it.
#   fuzz/build_and_run.sh NAME SECONDS "SOURCES..." "LIBS..." [FUZZER OPTIONS...]
# The corpus lives in out/fuzz/NAME_corpus; the compiler's temporary objects
# stay beside the build, out of a shared /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh fuzz

name=$1 seconds=$2
read -r -a sources <<<"$3"
read -r -a libs <<<"$4"
shift 4
out=out/fuzz
mkdir -p "$out/${name}_corpus" "$out/tmp"
export TMPDIR="$PWD/$out/tmp"

stale=0
for f in "${sources[@]}" src/*/*.h; do
    [[ "$f" -nt "$out/$name" ]] && stale=1
done
# libstdc++ 12 hides std::expected from compilers that do not announce C++20
# concepts in full; clang 16 implements what it needs.
((stale)) && clang++-16 -std=c++2b -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Wno-macro-redefined -D__cpp_concepts=202002L -DFMT_HEADER_ONLY -Isrc \
    "${sources[@]}" "${libs[@]}" -o "$out/$name"

exec "$out/$name" -max_total_time="$seconds" -rss_limit_mb=512 -print_final_stats=1 "$@" \
    "$out/${name}_corpus"
