#!/usr/bin/env bash
# The audited mount side by side with its peer, in one run: boxwarden's
# audited mount (log "full" and "metadata", through `boxwarden fsagent`, under
# an open-file limit of 1,024), libfuse's own passthrough_ll example built from
# the installed examples with -o cache=never and the highest open-file limit
# this machine allows, and the native folder as the limit. All four work on
# one disk-backed file system inside a private mount namespace, round after
# round, so that they share whatever else the machine is doing.
#
# Workloads, in each round and configuration:
# - sequential write of SIZE_MIB MiB (1 MiB calls), a rewrite of it in place,
#   and a sequential read;
# - the metadata run over FILES files (create + write 4 KiB + close, then
#   stat, rename and unlink each);
# - trees: unpacking a tar of all of /usr/include, then one of a synthetic
#   tree of TREE_FILES small files, then `find` and `rm -rf` over both. Once
#   at SMALL_TREE_FILES files without /usr/include/boost, sizes the peer can
#   hold a descriptor for every entry of, and once at full size.
# Each workload is timed, and its CPU seconds (the workload's own and the
# FUSE server's) are counted as "cpu-" rows: on a shared machine those vary
# far less than the elapsed times. After each workload the FUSE server's
# open descriptors are counted. Each figure is the median over ROUNDS
# rounds; ratios are against the peer, and against the native folder where
# the peer could not finish.
#
# Needs root and /dev/fuse. Usage: bench/fsaudit.sh (after `make`).
set -euo pipefail

ROUNDS=${ROUNDS:-3}
SIZE_MIB=${SIZE_MIB:-1024}
FILES=${FILES:-10000}
TREE_FILES=${TREE_FILES:-200000}
SMALL_TREE_FILES=${SMALL_TREE_FILES:-5000}
# Which groups of workloads to run: io (write, rewrite, read), meta, small
# and full (the trees); a long run may be taken in parts.
PARTS=${PARTS:-io meta small full}
export PARTS
# Which of the configurations to run: native, peer, full and metadata.
CONFIGS=${CONFIGS:-native peer full metadata}
OUR_FILE_LIMIT=1024
EXAMPLES=/usr/share/doc/libfuse3-dev/examples
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$ROOT/bin/boxwarden
SELF=$ROOT/bench/fsaudit.sh

case "${1:-}" in
--workload)
    # One round of every workload in folder $3, served by process $4 (none
    # for the native folder); prints "figure value" lines and appends the
    # messages of failed steps to file $5.
    work=$2 dir=$3 server=$4 errors=$5
    fds() { if [[ -n $server ]]; then ls "/proc/$server/fd" | wc -l; else echo 0; fi; }
    ticks=$(getconf CLK_TCK)
    # The CPU seconds that the server has used so far, all its threads.
    serverCpu() {
        if [[ -n $server ]]; then awk -v t="$ticks" '{ print ($14 + $15) / t }' "/proc/$server/stat"; else echo 0; fi
    }
    # step NAME COMMAND...: runs one workload and prints its time, the one
    # the load program prints or else the elapsed time, or "fail"; then
    # "cpu-NAME" with the CPU seconds of the workload and the server
    # together, which the other users of a shared machine disturb far less
    # than the elapsed time.
    step() {
        local name=$1 before start took report rc=0
        shift
        before=$(serverCpu)
        start=$(date +%s.%N)
        report=$({ time "$@" >"$work/step.out" 2>>"$errors"; } 2>&1) || rc=$?
        report=${report##*$'\n'} # after the shell's word on a crash, if any
        took=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.3f", e - s }')
        [[ -s $work/step.out ]] && took=$(<"$work/step.out")
        ((rc == 0)) || took=fail
        echo "$name $took"
        awk -v r="$report" -v b="$before" -v a="$(serverCpu)" -v n="$name" \
            'BEGIN { split(r, t, " "); printf "cpu-%s %.3f\n", n, t[1] + t[2] + a - b }'
    }
    TIMEFORMAT='%3U %3S'
    findAll() { find "$dir/include" "$dir/synthetic" >/dev/null; }
    # Each workload starts with the disk's dirty data written out, so that
    # none pays for the one before it.
    settle() { sync -f "$work"; }
    wanted() { [[ " $PARTS " == *" $1 "* ]]; }
    if wanted io; then
        settle
        step write "$work/load" write "$dir/big" "$SIZE_MIB"
        settle
        step rewrite "$work/load" rewrite "$dir/big" "$SIZE_MIB"
        step read "$work/load" read "$dir/big"
        rm -f "$dir/big"
        echo "fds-io $(fds)"
    fi
    if wanted meta; then
        settle
        mkdir "$dir/meta"
        step meta "$work/load" meta "$dir/meta" "$FILES"
        rmdir "$dir/meta"
        echo "fds-meta $(fds)"
    fi
    for size in small full; do
        wanted "$size" || continue
        settle
        step "unpack-include-$size" tar xf "$work/include-$size.tar" -C "$dir"
        echo "fds-unpack-include-$size $(fds)"
        settle
        step "unpack-synthetic-$size" tar xf "$work/synthetic-$size.tar" -C "$dir"
        echo "fds-unpack-synthetic-$size $(fds)"
        settle
        step "find-$size" findAll
        echo "fds-find-$size $(fds)"
        step "rm-$size" rm -rf "$dir/include" "$dir/synthetic"
        echo "fds-rm-$size $(fds)"
        # A configuration that failed leaves what it could not remove.
        rm -rf "${dir:?}"/* 2>/dev/null || true
    done
    exit 0
    ;;
--inner)
    work=$2
    ;;
*)
    [[ $EUID -eq 0 ]] || { echo "bench/fsaudit.sh: needs root for FUSE mounts" >&2; exit 1; }
    [[ -x $BIN ]] || { echo "bench/fsaudit.sh: build first (make)" >&2; exit 1; }
    # On the disk, like the folders the agent works in.
    work=$(mktemp -d /var/tmp/fsaudit-bench.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    cp "$EXAMPLES/passthrough_ll.c" "$EXAMPLES/passthrough_helpers.h" "$work/"
    # shellcheck disable=SC2046
    gcc -O2 -o "$work/passthrough_ll" "$work/passthrough_ll.c" $(pkg-config fuse3 --cflags --libs)
    gcc -O2 -o "$work/load" "$ROOT/bench/fsaudit_load.c"
    echo "making the trees" >&2
    tar cf "$work/include-full.tar" -C /usr include
    tar cf "$work/include-small.tar" --exclude=include/boost -C /usr include
    # The synthetic trees are made in memory, where that is quick.
    scratch=$(mktemp -d /dev/shm/fsaudit-bench.XXXXXX 2>/dev/null || mktemp -d "$work/src.XXXXXX")
    for size in small full; do
        [[ " $PARTS " == *" $size "* ]] || continue
        files=$TREE_FILES
        [[ $size == small ]] && files=$SMALL_TREE_FILES
        mkdir -p "$scratch/$size/synthetic"
        "$work/load" tree "$scratch/$size/synthetic" "$files" >/dev/null
        tar cf "$work/synthetic-$size.tar" -C "$scratch/$size" synthetic
        rm -rf "${scratch:?}/$size"
    done
    rmdir "$scratch"
    unshare --mount --propagation private bash "$SELF" --inner "$work"
    exit $?
    ;;
esac

# Inside the private namespace from here on.
mount -t tmpfs tmpfs /run
mkdir -p /run/boxwarden /run/mnt-peer /run/mnt-audit "$work/native" "$work/peer" "$work/g0"
# Room for the events of a whole round (700,000 lines at full size).
mount -t tmpfs -o size=1g tmpfs /run/boxwarden
mkdir /run/boxwarden/g0
mount --bind "$work/g0" /run/boxwarden/g0

results=$work/results
: >"$results"

runNative() { bash "$SELF" --workload "$work" "$work/native" "" "$work/errors-native"; }

runPeer() {
    # The peer holds a descriptor for every inode the kernel knows.
    ulimit -n "$(ulimit -Hn)"
    "$work/passthrough_ll" -f -o source="$work/peer",cache=never,allow_other /run/mnt-peer &
    local pid=$! i=0
    until grep -q " /run/mnt-peer " /proc/self/mountinfo; do
        sleep 0.05
        ((++i < 200)) || { echo "peer did not mount" >&2; kill "$pid"; return 1; }
    done
    bash "$SELF" --workload "$work" /run/mnt-peer "$pid" "$work/errors-peer"
    umount /run/mnt-peer
    wait "$pid" || true
}

runAudited() (
    ulimit -n "$OUR_FILE_LIMIT"
    rm -f /run/boxwarden/events.jsonl
    # The workload runs as the agent; its parent is the supervisor, which
    # serves the mount.
    "$BIN" fsagent --sandbox bench --run 0000000000000000 --events /run/boxwarden/events.jsonl \
        --uid 0 --gid 0 --grant "/run/boxwarden/g0:/run/mnt-audit:rw:$1" \
        -- bash -c 'exec bash "$0" --workload "$1" /run/mnt-audit "$PPID" "$2"' "$SELF" "$work" \
        "$work/errors-$1" 2>/dev/null
)

label() { sed "s/^/$1 /"; }

# Each round starts with another configuration, so that none always runs
# right after the same neighbour.
read -ra configs <<<"$CONFIGS"
for ((round = 1; round <= ROUNDS; round++)); do
    echo "round $round/$ROUNDS" >&2
    for ((i = 0; i < ${#configs[@]}; i++)); do
        config=${configs[(round + i) % ${#configs[@]}]}
        case $config in
        native) runNative ;;
        peer) runPeer ;;
        *) runAudited "$config" ;;
        esac | label "$config" >>"$results"
    done
done

for errors in "$work"/errors-*; do
    [[ -s $errors ]] || continue
    echo "${errors##*/errors-}: $(wc -l <"$errors") messages of failed steps, the first ones:"
    head -3 "$errors" | sed 's/^/  /'
done
echo "open-file limits: peer $(ulimit -Hn), audited mount $OUR_FILE_LIMIT; trees: small $SMALL_TREE_FILES synthetic files" \
    "+ /usr/include without boost, full $TREE_FILES + all of /usr/include"
awk -v mib="$SIZE_MIB" '
function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    if (n == 0) return "-" # a configuration left out of this run
    for (i = 1; i <= n; i++) if (a[i] == "fail") return "fail"
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function show(v, rate) {
    if (v == "-") return v
    if (v == "fail" || v == "") return "fail"
    return sprintf(rate ? "%.0f" : "%.2f", rate ? mib / v : v)
}
function ratio(a, b, rate) {
    if (a == "fail" || b == "fail" || a == "-" || b == "-" || a == "" || b == "" || a == 0 || b == 0) return "-"
    return sprintf("%.2f", rate ? b / a : a / b)
}
{ v[$1, $2] = v[$1, $2] " " $3; if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 } }
END {
    printf "%-28s %9s %9s %9s %9s %10s %10s %10s\n", "workload", "native", "peer", "full", "metadata", "full/peer", "meta/peer", "full/native"
    for (k = 1; k <= n; k++) {
        w = order[k]
        rate = (w == "write" || w == "rewrite" || w == "read")
        fds = (w ~ /^fds-/)
        for (c = 1; c <= 4; c++) m[c] = median(v[cfg(c), w])
        name = rate ? w " (MiB/s)" : fds ? w : w " (s)"
        if (fds) {
            printf "%-28s %9s %9s %9s %9s\n", name, m[1], m[2], m[3], m[4]
        } else {
            printf "%-28s %9s %9s %9s %9s %10s %10s %10s\n", name, show(m[1], rate), show(m[2], rate), show(m[3], rate), show(m[4], rate), ratio(m[3], m[2], rate), ratio(m[4], m[2], rate), ratio(m[3], m[1], rate)
        }
    }
    print "ratios: ours over the peer (or the native folder); for rates higher is better, for times lower"
}
function cfg(c) { return c == 1 ? "native" : c == 2 ? "peer" : c == 3 ? "full" : "metadata" }' "$results"
