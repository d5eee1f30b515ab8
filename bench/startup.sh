#!/usr/bin/env bash
# Process start-up: `boxwarden version` against a static "hello world" built
# with the same compiler and flags, side by side in one hyperfine run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/hello.cpp" <<'CPP'
#include <cstdio>
int main() { std::puts("1.3.2"); }
CPP
g++ -std=c++23 -O2 -static -o "$work/hello" "$work/hello.cpp"
hyperfine -N --warmup 50 --runs 2000 --export-json "$work/startup.json" \
    "$work/hello" "bin/boxwarden version" >/dev/null
python3 - "$work/startup.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
hello, bw = r[0]["mean"], r[1]["mean"]
print(f"startup: hello {hello*1e6:.0f} us, boxwarden version {bw*1e6:.0f} us, ratio {bw/hello:.2f}x")
PY
