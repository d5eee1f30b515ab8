#!/usr/bin/env bash
# The audited mount side by side with its peer, in one run: boxwarden's
# audited mount (log "full" and "metadata", through `boxwarden fsagent`),
# libfuse's own passthrough_ll example built from the installed examples with
# the same cache policy (every timeout 0), and the native folder as the
# limit. All four work on one tmpfs inside a private mount namespace, round
# after round, so that they share whatever else the machine is doing.
#
# Workloads: sequential write and read of SIZE_MIB MiB (1 MiB calls), a
# metadata run over FILES files (create + write 4 KiB + close, then stat,
# rename and unlink each), and unpacking a tar of /usr/include. Each figure
# is the median over ROUNDS rounds; ratios are against the peer.
#
# Needs root and /dev/fuse. Usage: bench/fsaudit.sh (after `make`).
set -euo pipefail

ROUNDS=${ROUNDS:-3}
SIZE_MIB=${SIZE_MIB:-1024}
FILES=${FILES:-10000}
EXAMPLES=/usr/share/doc/libfuse3-dev/examples
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$ROOT/bin/boxwarden
SELF=$ROOT/bench/fsaudit.sh

case "${1:-}" in
--workload)
    # One round of every workload in folder $3; prints four figures.
    work=$2 dir=$3
    w=$("$work/load" write "$dir/big" "$SIZE_MIB")
    r=$("$work/load" read "$dir/big")
    rm -f "$dir/big"
    mkdir "$dir/meta"
    m=$("$work/load" meta "$dir/meta" "$FILES")
    rmdir "$dir/meta"
    start=$(date +%s.%N)
    tar xf "$work/include.tar" -C "$dir"
    end=$(date +%s.%N)
    rm -rf "$dir/include"
    echo "$w $r $m $(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')"
    exit 0
    ;;
--inner)
    work=$2
    ;;
*)
    [[ $EUID -eq 0 ]] || { echo "bench/fsaudit.sh: needs root for FUSE mounts" >&2; exit 1; }
    [[ -x $BIN ]] || { echo "bench/fsaudit.sh: build first (make)" >&2; exit 1; }
    work=$(mktemp -d /tmp/fsaudit-bench.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    cp "$EXAMPLES/passthrough_ll.c" "$EXAMPLES/passthrough_helpers.h" "$work/"
    # shellcheck disable=SC2046
    gcc -O2 -o "$work/passthrough_ll" "$work/passthrough_ll.c" $(pkg-config fuse3 --cflags --libs)
    gcc -O2 -o "$work/load" "$ROOT/bench/fsaudit_load.c"
    # Both file systems hold one descriptor per inode the kernel knows; where
    # the hard limit of open files cannot hold all of /usr/include (24,000
    # entries), its largest part, boost, is left out for both.
    exclude=()
    if (($(ulimit -Hn) < 100000)); then
        exclude=(--exclude=include/boost)
        echo "open-file limit $(ulimit -Hn): unpacking /usr/include without boost" >&2
    fi
    tar cf "$work/include.tar" "${exclude[@]}" -C /usr include
    unshare --mount --propagation private bash "$SELF" --inner "$work"
    exit $?
    ;;
esac

# Inside the private namespace from here on.
# The peer keeps a descriptor per inode, as the audited mount does (which
# raises its own limit).
ulimit -n "$(ulimit -Hn)"
mount -t tmpfs tmpfs /run
mkdir -p /run/boxwarden /run/mnt-peer /run/mnt-audit
mount -t tmpfs -o size=8g tmpfs /run/boxwarden
mkdir -p /run/boxwarden/native /run/boxwarden/peer /run/boxwarden/g0

results=$work/results
: >"$results"

runNative() { bash "$SELF" --workload "$work" /run/boxwarden/native; }

runPeer() {
    "$work/passthrough_ll" -f -o source=/run/boxwarden/peer,timeout=0,allow_other /run/mnt-peer &
    local pid=$! i=0
    until grep -q " /run/mnt-peer " /proc/self/mountinfo; do
        sleep 0.05
        ((++i < 200)) || { echo "peer did not mount" >&2; kill "$pid"; return 1; }
    done
    bash "$SELF" --workload "$work" /run/mnt-peer
    umount /run/mnt-peer
    wait "$pid" || true
}

runAudited() {
    rm -f /run/boxwarden/events.jsonl
    "$BIN" fsagent --sandbox bench --run 0000000000000000 --events /run/boxwarden/events.jsonl \
        --uid 0 --gid 0 --grant "/run/boxwarden/g0:/run/mnt-audit:rw:$1" \
        -- bash "$SELF" --workload "$work" /run/mnt-audit 2>/dev/null
}

for ((round = 1; round <= ROUNDS; round++)); do
    echo "round $round/$ROUNDS" >&2
    echo "native $(runNative)" >>"$results"
    echo "peer $(runPeer)" >>"$results"
    echo "full $(runAudited full)" >>"$results"
    echo "metadata $(runAudited metadata)" >>"$results"
done

awk -v mib="$SIZE_MIB" -v files="$FILES" '
function median(list,    n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
{ for (k = 2; k <= 5; k++) v[$1, k] = v[$1, k] " " $k }
END {
    split("native peer full metadata", cfg, " ")
    name[2] = sprintf("seq write %d MiB (MiB/s)", mib); name[3] = sprintf("seq read %d MiB (MiB/s)", mib)
    name[4] = sprintf("metadata %d files (s)", files); name[5] = "unpack /usr/include (s)"
    printf "%-30s %10s %10s %10s %10s %11s %11s %11s\n", "workload", "native", "peer", "full", "metadata", "full/peer", "meta/peer", "peer/native"
    for (k = 2; k <= 5; k++) {
        for (c = 1; c <= 4; c++) {
            t = median(v[cfg[c], k])
            fig[c] = k <= 3 ? mib / t : t
        }
        printf "%-30s %10.1f %10.1f %10.1f %10.1f %11.2f %11.2f %11.2f\n", name[k], fig[1], fig[2], fig[3], fig[4], fig[3] / fig[2], fig[4] / fig[2], fig[2] / fig[1]
    }
    print "throughput ratios: higher is better (goal >= 0.90); time ratios: lower is better (goal <= 1.15)"
}' "$results"
