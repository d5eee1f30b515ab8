#!/usr/bin/env bash
# The program's Docker client against the docker program and against curl on
# the raw Engine API, per operation, and the source hash of a 50 MB build
# folder against sha256sum (bench/engine_bench.cpp). Repetitions of all of
# them run interleaved in one run, so that the machine's load falls on each
# alike; the table gives medians and ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build out --target engine_bench >/dev/null
json=out/bench/engine_bench.json
scripts/with-docker.sh out/bench/engine_bench --benchmark_min_time=0.5 \
    --benchmark_repetitions="${REPETITIONS:-7}" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_out="$json" --benchmark_out_format=json \
    >/dev/null
python3 - "$json" <<'PY'
import json, sys
runs = {b["run_name"].removeprefix("BM_").split("/")[0]: b["real_time"]
        for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
print(f"{'operation':<12} {'client':>10} {'curl':>10} {'docker':>10} {'client/curl':>12} {'client/docker':>14}")
for op in ["Inspect", "Container", "Network", "ImageList"]:
    c, u, d = runs[op + "Client"], runs[op + "Curl"], runs[op + "DockerCLI"]
    print(f"{op:<12} {c:>8.2f}ms {u:>8.2f}ms {d:>8.2f}ms {c/u:>11.2f}x {c/d:>13.2f}x")
c, u = runs["PingClient"], runs["PingCurl"]
print(f"{'Ping':<12} {c:>8.2f}ms {u:>8.2f}ms {'':>10} {c/u:>11.2f}x   (curl: mostly its own start)")
print(f"{'fresh client inspect':<22} {runs['InspectClientFresh']:.2f}ms")
h, s = runs["SourceHash"], runs["Sha256sum"]
print(f"sourceHash 50 MB: {h:.1f}ms, sha256sum: {s:.1f}ms, ratio {h/s:.2f}x")
PY
