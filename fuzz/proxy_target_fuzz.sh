#!/usr/bin/env bash
# Fuzzes the proxy's target and rule parsing.
#   fuzz/proxy_target_fuzz.sh [seconds]    (default 600)
# The corpus lives in out/fuzz/proxy_target_fuzz_corpus, seeded from fuzz/proxy_target.seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
out=out/fuzz
corpus=$out/proxy_target_fuzz_corpus
mkdir -p "$corpus"
# One seed per line of the seed file: a rule, a tab, a target.
n=0
while IFS=$'\t' read -r rule target; do
    [[ -z "$rule" || "$rule" == \#* ]] && continue
    printf '%s\n%s' "$rule" "$target" >"$corpus/seed-$((n++))"
done <fuzz/proxy_target.seeds

exec fuzz/build_and_run.sh proxy_target_fuzz "$seconds" \
    "fuzz/proxy_target_fuzz.cpp src/proxy/host.cpp src/proxy/address.cpp src/proxy/target.cpp src/proxy/server.cpp src/proxy/log.cpp src/audit/event.cpp src/audit/event_line.cpp $(echo src/base/*.cpp)" \
    "" -malloc_limit_mb=256 -max_len=512 -dict=fuzz/proxy_target.dict -artifact_prefix="$out/"
