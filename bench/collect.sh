#!/usr/bin/env bash
# The collector process's ingest side by side with its ceiling, in one run,
# with the stores on disk:
#  1. `boxwarden _collect` over an event file of 200,000 file-system lines into
#     a fresh store, as a whole process (start-up included), against a minimal
#     C program making the same inserts with the same pragmas and indexes,
#     (a) one autocommit INSERT OR IGNORE per row, (b) 1,000 rows per transaction;
#  2. a drain of 1,000,000 lines that are all in the store already, against
#     (b) inserting the same 1,000,000 rows into a fresh store.
# The collector runs without a proxy container, so it makes its one pass over
# the event file and ends (with status 1, which is ignored here).
set -euo pipefail
cd "$(dirname "$0")/.."

bin=$PWD/bin/boxwarden
[[ -x $bin ]] || { echo "build first: make" >&2; exit 1; }
work=$(mktemp -d /var/tmp/boxwarden-collect-bench.XXXXXX)  # on disk, not in memory
trap 'rm -rf "$work"' EXIT
sandbox=collect-bench-$$

gcc -O2 -o "$work/peer" bench/collect_peer.c -lsqlite3

# The same events as event lines (what the supervisor writes) and as rows (what
# the store keeps), for the peer.
python3 - "$work" <<'PY'
import datetime, json, sys
work = sys.argv[1]
start = datetime.datetime(2026, 10, 18, 22, 41, 37)
def write(count, name):
    with open(f"{work}/{name}.jsonl", "w") as lines, open(f"{work}/{name}.tsv", "w") as rows:
        for i in range(1, count + 1):
            second = (start + datetime.timedelta(seconds=i // 1000)).strftime("%Y-%m-%dT%H:%M:%S")
            millis = i % 1000
            frac = ("%03d" % millis).rstrip("0")
            ts = second + (f".{frac}" if frac else "") + "Z"
            op = "open_w" if i % 7 == 0 else "open_r"
            path = f"/work/project/src/module{i % 97}/file{i}.cpp"
            result = "permission denied" if i % 50 == 0 else "ok"
            lines.write(json.dumps({"ts": ts, "type": "fs", "sandbox": "bench",
                                    "run": "0123456789abcdef", "seq": i, "op": op, "path": path,
                                    "result": result}, separators=(",", ":")) + "\n")
            rows.write(f"{second}.{millis:03d}000000Z\tbench\t{op}\t{path}\t\t{result}\t"
                       f"0123456789abcdef\t{i}\n")
write(200_000, "small")
write(1_000_000, "large")
PY

# An empty store of the current schema, copied for every run.
BOXWARDEN_DATA_DIR=$work/template "$bin" logs >/dev/null
sqlite3 "$work/template/boxwarden.db" 'PRAGMA wal_checkpoint(TRUNCATE);' >/dev/null
fresh() {  # fresh STORE-SOURCE EVENTS
    echo "rm -rf $work/data && mkdir -p $work/data/fsevents && cp $1 $work/data/boxwarden.db &&" \
        "ln -s $work/$2.jsonl $work/data/fsevents/$sandbox.jsonl && sync"
}
# A store that holds the large file's events already.
cp "$work/template/boxwarden.db" "$work/full.db"
"$work/peer" tx1000 "$work/full.db" "$work/large.tsv"
sqlite3 "$work/full.db" 'PRAGMA wal_checkpoint(TRUNCATE);' >/dev/null

collect="env BOXWARDEN_DATA_DIR=$work/data $bin _collect --sandbox $sandbox"
store=$work/data/boxwarden.db
hyperfine -i --runs 3 --export-json "$work/runs.json" \
    --prepare "$(fresh "$work/template/boxwarden.db" small)" -n collect-200k "$collect" \
    --prepare "$(fresh "$work/template/boxwarden.db" small)" -n peer-autocommit-200k \
    "$work/peer autocommit $store $work/small.tsv" \
    --prepare "$(fresh "$work/template/boxwarden.db" small)" -n peer-tx1000-200k \
    "$work/peer tx1000 $store $work/small.tsv" \
    --prepare "$(fresh "$work/full.db" large)" -n drain-stored-1m "$collect" \
    --prepare "$(fresh "$work/template/boxwarden.db" large)" -n peer-tx1000-1m \
    "$work/peer tx1000 $store $work/large.tsv" >&2

# What the last run (the peer's 1,000,000 rows) left, as a check of the setup.
[[ $(sqlite3 "$store" 'SELECT count(*) FROM fs_log') == 1000000 ]] || { echo "rows missing" >&2; exit 1; }
# And what the collector stores: every line, once.
bash -c "$(fresh "$work/template/boxwarden.db" small)"
$collect >/dev/null 2>&1 || true
[[ $(sqlite3 "$store" 'SELECT count(*) FROM fs_log') == 200000 ]] || { echo "collector lost rows" >&2; exit 1; }

python3 - "$work/runs.json" <<'PY'
import json, sys
t = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
print(f"200,000 lines into a fresh store (on disk), mean of 3 runs:")
print(f"  _collect process           {t['collect-200k']:7.2f} s  {200000 / t['collect-200k']:9.0f} rows/s")
print(f"  (a) C, autocommit          {t['peer-autocommit-200k']:7.2f} s  {200000 / t['peer-autocommit-200k']:9.0f} rows/s")
print(f"  (b) C, 1,000 per tx        {t['peer-tx1000-200k']:7.2f} s  {200000 / t['peer-tx1000-200k']:9.0f} rows/s")
print(f"  _collect / (a)             {t['peer-autocommit-200k'] / t['collect-200k']:7.2f}x throughput")
print(f"  _collect / (b)             {t['peer-tx1000-200k'] / t['collect-200k']:7.2f}x throughput (goal >= 0.5)")
print(f"1,000,000 lines already stored:")
print(f"  drain (_collect, one pass) {t['drain-stored-1m']:7.2f} s (goal <= 5 s)")
print(f"  (b) C, 1,000,000 new rows  {t['peer-tx1000-1m']:7.2f} s")
print(f"  drain / (b)                {t['drain-stored-1m'] / t['peer-tx1000-1m']:7.2f}x time")
PY
