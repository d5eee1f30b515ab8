#!/usr/bin/env bash
# The audit pipeline side by side with its ceilings, in one run:
#  1. ingest: 200,000 event lines through the collector's Drain into a real
#     store, against a bare SQLite loop doing the same autocommit inserts;
#  2. `logs -n 50` as a whole process on a store with 1,000,000 rows in each
#     audit table, against the same command on an empty store.
# Prints both figures of each and their ratio.
set -euo pipefail
cd "$(dirname "$0")/.."

bench=out/bench/collector_bench
bin=$PWD/bin/boxwarden
[[ -x $bench && -x $bin ]] || { echo "build first: make && cmake --build out --target benchmarks" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "-- ingest: collector Drain into the store vs a bare insert loop (200,000 lines)"
"$bench" --benchmark_format=csv 2>/dev/null >"$work/ingest.csv"
rate() { awk -F, -v name="\"$1" 'index($1, name) == 1 { print $7 }' "$work/ingest.csv"; }
raw=$(rate BM_RawInsertLoop)
drain=$(rate BM_CollectorDrainIntoStore)
decode=$(rate BM_DecodeLine)
awk -v raw="$raw" -v drain="$drain" -v decode="$decode" 'BEGIN {
    printf "raw insert loop     %10.0f rows/s\n", raw
    printf "collector Drain     %10.0f events/s\n", drain
    printf "ratio               %10.2fx of the raw ceiling\n", drain / raw
    printf "decoding one line   %10.2f us, %.3f of one raw insert\n", 1e6 / decode, raw / decode
}'

echo "-- logs -n 50: 1,000,000 rows in each table vs an empty store"
mkdir -p "$work/empty" "$work/full"
BOXWARDEN_DATA_DIR="$work/empty" "$bin" logs >/dev/null
BOXWARDEN_DATA_DIR="$work/full" "$bin" logs >/dev/null
sqlite3 "$work/full/boxwarden.db" >/dev/null <<'SQL'
PRAGMA journal_mode=WAL;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)
INSERT INTO net_log (ts, sandbox, verdict, host, port, run, seq)
SELECT strftime('%Y-%m-%dT%H:%M:%S', 1792363297 + i, 'unixepoch') || '.000000000Z',
       'sb' || (i % 10), CASE WHEN i % 3 = 0 THEN 'DENY' ELSE 'ALLOW' END,
       'host' || (i % 1000) || '.example', 443, 'run', i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)
INSERT INTO fs_log (ts, sandbox, op, path, detail, result, run, seq)
SELECT strftime('%Y-%m-%dT%H:%M:%S', 1792363297 + i, 'unixepoch') || '.500000000Z',
       'sb' || (i % 10), 'open_r', '/work/file' || i, '', 'ok', 'run', i FROM n;
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
SQL

hyperfine -N --warmup 3 --runs 40 --export-csv "$work/logs.csv" \
    -n empty "env BOXWARDEN_DATA_DIR=$work/empty $bin logs -n 50" \
    -n full "env BOXWARDEN_DATA_DIR=$work/full $bin logs -n 50" \
    -n full-one-sandbox "env BOXWARDEN_DATA_DIR=$work/full $bin logs -n 50 sb3" >/dev/null
awk -F, 'NR > 1 { mean[$1] = $2 } END {
    printf "empty store         %8.2f ms\n", mean["empty"] * 1000
    printf "1M rows per table   %8.2f ms (%.2fx the empty store)\n", mean["full"] * 1000, mean["full"] / mean["empty"]
    printf "  one sandbox       %8.2f ms (%.2fx the empty store)\n", mean["full-one-sandbox"] * 1000,
        mean["full-one-sandbox"] / mean["empty"]
}' "$work/logs.csv"
