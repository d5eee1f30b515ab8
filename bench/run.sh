#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark programs (out/bench/*_bench), then
# every side-by-side comparison script (bench/*.sh), one after the other so
# that they do not disturb each other.
set -uo pipefail
cd "$(dirname "$0")/.."
rc=0
for program in out/bench/*_bench; do
    [[ -x "$program" ]] || continue
    echo "== $program"
    "$program" || rc=1
done
for script in bench/*.sh; do
    [[ "$script" == bench/run.sh ]] && continue
    echo "== $script"
    bash "$script" || rc=1
done
exit "$rc"
