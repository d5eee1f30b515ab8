#!/usr/bin/env bash
# The store side by side: an audit append through the store against the same
# insert straight on SQLite, and the "last 50" read of a million-row log
# against an empty one and one of 100 rows (the tail must not scan the table).
# Prints ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=out/bench/store_bench
[[ -x "$bin" ]] || cmake --build out --target store_bench >/dev/null
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bin" --benchmark_min_time=0.5 --benchmark_out="$json" --benchmark_out_format=json >&2
python3 - "$json" <<'PY'
import json, sys
# CPU time: on a shared machine the wall clock mostly measures the neighbours.
runs = {b["name"]: b["cpu_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
def ratio(label, a, b):
    print(f"{label}: {runs[a]:.0f} ns vs {runs[b]:.0f} ns CPU, ratio {runs[a] / runs[b]:.2f}")
ratio("AppendFs / raw SQLite insert", "BM_AppendFs", "BM_AppendFsRawSqlite")
for name in ("Nets", "Fss"):
    ratio(f"{name} last 50, 1,000,000 rows / empty", f"BM_{name}Last50/1000000", f"BM_{name}Last50/0")
    ratio(f"{name} last 50, 1,000,000 rows / 100 rows", f"BM_{name}Last50/1000000", f"BM_{name}Last50/100")
PY
