#!/usr/bin/env bash
# Definition handling side by side with libyaml's bare event reading of the
# same text, in one run; prints the times and their ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
json=$(mktemp)
trap 'rm -f "$json"' EXIT
out/bench/config_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_format=json >"$json"
python3 - "$json" <<'PY'
import json, sys
# CPU time: the machine is shared, and wall time there measures the neighbours.
runs = {b["run_name"]: b["cpu_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
ours = {n: runs[f"ParseValidateWrite/{n}"] for n in (0, 1000)}
floor = {n: runs[f"LibyamlEventsOnly/{n}"] for n in (0, 1000)}
for n, label in ((0, "typical definition"), (1000, "1,000 network grants")):
    print(f"{label:22} parse+validate+write {ours[n]:9.1f} us   libyaml events only {floor[n]:9.1f} us"
          f"   ratio {ours[n] / floor[n]:.2f}")
print(f"1,000 grants / typical: ours {ours[1000] / ours[0]:.0f}x, libyaml {floor[1000] / floor[0]:.0f}x "
      f"(libyaml's reading is linear in the size of the file)")
PY
