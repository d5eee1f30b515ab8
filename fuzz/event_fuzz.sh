#!/usr/bin/env bash
# Fuzzes the audit event line reader: fuzz/event_fuzz.sh [seconds]    (default 600)
# The corpus is seeded with a line of each kind.
set -euo pipefail
cd "$(dirname "$0")/.."
corpus=out/fuzz/event_fuzz_corpus
mkdir -p "$corpus"
printf '%s' '{"ts":"2026-10-18T22:41:37.123456Z","type":"net","sandbox":"demo","run":"0123456789abcdef","seq":1,"verdict":"ALLOW","host":"api.example.com","port":443}' \
    >"$corpus/net"
printf '%s' '{"ts":"2026-10-18T22:41:37+02:00","type":"fs","sandbox":"demo","run":"0123456789abcdef","seq":2,"op":"rename","path":"/w/a\u2028<b>","detail":"/w/c","result":"ok"}' \
    >"$corpus/fs"
exec fuzz/build_and_run.sh event_fuzz "${1:-600}" \
    "fuzz/event_fuzz.cpp src/audit/event_line.cpp src/base/error.cpp src/base/text.cpp src/base/time.cpp" \
    "" -max_len=4096
