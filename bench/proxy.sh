#!/usr/bin/env bash
# The egress proxy side by side with tinyproxy and squid, in one run, all on
# loopback with the same one-destination allow-list and an nginx upstream:
#   plain http (absolute form, 1 KiB replies) with wrk at 1, 16, 256 connections;
#   a 100 MiB reply forwarded as a plain http request, and the same through a
#   CONNECT tunnel, against the transfer without a proxy;
#   CONNECT set-up rate at 16 clients (connect, tunnel, one small request, close;
#   the load generator is the origin here, see bench/proxy_load.c);
#   memory with 1,000 open idle tunnels, and each proxy's peak over the whole run.
# Figures are printed with their ratios; nothing here is a pass/fail test.
#
# Placement: on a machine with two or more processors, every proxy runs on
# processor 0 and everything else (nginx, wrk, curl, the load generators) on
# processor 1, so each contender gets one processor of its own and the same
# load side; BENCH_PIN=0 leaves placement to the scheduler. Each figure is the
# median of BENCH_ROUNDS runs (default 3), the proxies taking turns within a
# round so that a burst of load elsewhere hits them all alike. BENCH_PARTS
# picks the parts to run (default "plain bulk setup memory"); the peak memory
# covers the parts that ran.
set -euo pipefail
cd "$(dirname "$0")/.."

BIN="$PWD/bin/boxwarden"
DURATION="${BENCH_DURATION:-8}"
ROUNDS="${BENCH_ROUNDS:-3}"
PARTS=" ${BENCH_PARTS:-plain bulk setup memory} "
part() { [[ "$PARTS" == *" $1 "* ]]; }
if [[ "${BENCH_PIN:-1}" == 1 && $(nproc) -ge 2 ]]; then
    pinProxy=(taskset -c 0)
    pinLoad=(taskset -c 1)
    upstreamWorkers=1
else
    pinProxy=()
    pinLoad=()
    upstreamWorkers=2
fi
[[ -x "$BIN" ]] || { echo "build first: make" >&2; exit 1; }

scripts/deps.sh bench

work=$(mktemp -d /tmp/boxwarden-proxy-bench.XXXXXX)
chmod 755 "$work"
gcc -O2 -o "$work/load" bench/proxy_load.c
# Resident memory counts the program's own pages as mapped from the page
# cache, and a file just written by the linker sits there in larger pieces
# than a copied one (as an image layer would be): a fresh copy runs instead,
# so the figure does not depend on how the build wrote the file.
cp "$BIN" "$work/boxwarden"
BIN="$work/boxwarden"
if [[ -n "${BENCH_BASELINE:-}" ]]; then
    cp "$BENCH_BASELINE" "$work/baseline"
    BENCH_BASELINE="$work/baseline"
fi
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    echo "nothing listens on port $1" >&2
    return 1
}

# --- upstream ---------------------------------------------------------------
origin=$(free_port)
mkdir -p "$work/www"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
head -c $((100 << 20)) /dev/urandom >"$work/www/100m.bin"
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes $upstreamWorkers;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 8192; }
http {
    access_log off;
    sendfile on;
    open_file_cache max=16;
    keepalive_requests 1000000;
    server { listen 127.0.0.1:$origin; root $work/www; }
}
CONF
"${pinLoad[@]}" nginx -c "$work/nginx.conf" & pids+=($!)
wait_port "$origin"
allowed="127.0.0.1:$origin"
# The set-up load is its own origin (bench/proxy_load.c): a second destination
# allowed by every proxy.
quick=$(free_port)

# --- the three proxies ------------------------------------------------------
bw=$(free_port)
"${pinProxy[@]}" "$BIN" proxy --listen "127.0.0.1:$bw" --sandbox bench --run 0000000000000000 --allow "$allowed" \
    --allow "127.0.0.1:$quick" >/dev/null 2>"$work/boxwarden.err" & pids+=($!)
bw_pid=$!

tp=$(free_port)
printf '^127\\.0\\.0\\.1$\n' >"$work/tinyproxy.filter"
cat >"$work/tinyproxy.conf" <<CONF
Port $tp
Listen 127.0.0.1
Timeout 600
MaxClients 4096
LogFile "/dev/null"
LogLevel Critical
Filter "$work/tinyproxy.filter"
FilterExtended On
FilterDefaultDeny Yes
ConnectPort $origin
ConnectPort $quick
DisableViaHeader Yes
CONF
"${pinProxy[@]}" tinyproxy -d -c "$work/tinyproxy.conf" >/dev/null 2>&1 & pids+=($!)
tp_pid=$!

sq=$(free_port)
mkdir -p "$work/squid"
chown proxy "$work/squid" 2>/dev/null || true
cat >"$work/squid.conf" <<CONF
http_port 127.0.0.1:$sq
acl dest dst 127.0.0.1
acl destport port $origin $quick
http_access allow dest destport
http_access deny all
access_log none
cache_log /dev/null
cache deny all
cache_mem 8 MB
max_filedescriptors 16384
pid_filename $work/squid/squid.pid
coredump_dir $work/squid
shutdown_lifetime 0 seconds
via off
forwarded_for delete
CONF
"${pinProxy[@]}" squid -N -f "$work/squid.conf" >/dev/null 2>&1 & pids+=($!)
sq_pid=$!

wait_port "$bw"; wait_port "$tp"; wait_port "$sq"
names=(boxwarden tinyproxy squid)
declare -A port=([boxwarden]=$bw [tinyproxy]=$tp [squid]=$sq)
declare -A pid=([boxwarden]=$bw_pid [tinyproxy]=$tp_pid [squid]=$sq_pid)

# BENCH_BASELINE=path/to/boxwarden adds another build as a fourth contender
# ("baseline"), to weigh a change side by side with what it replaces.
if [[ -n "${BENCH_BASELINE:-}" ]]; then
    base=$(free_port)
    "${pinProxy[@]}" "$BENCH_BASELINE" proxy --listen "127.0.0.1:$base" --sandbox bench \
        --run 0000000000000000 --allow "$allowed" --allow "127.0.0.1:$quick" \
        >/dev/null 2>"$work/baseline.err" & pids+=($!)
    pid[baseline]=$!
    port[baseline]=$base
    names+=(baseline)
    wait_port "$base"
fi

echo "placement: ${BENCH_PIN:-1} (1: proxies on cpu 0, load and upstream on cpu 1);" \
    "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}' if b else 'n/a')" "$1" "$2"; }
median() { python3 -c "import sys, statistics; print(statistics.median(float(x) for x in sys.argv[1:]))" "$@"; }

# CPU time (utime + stime, in clock ticks) of a process and its descendants,
# for the cost of one operation where the shared machine's load blurs rates.
cpu_ticks() {
    python3 - "$1" <<'PY'
import os, sys
root = int(sys.argv[1])
children, ticks = {}, {}
for p in os.listdir('/proc'):
    if p.isdigit():
        try:
            fields = open(f'/proc/{p}/stat').read().rsplit(')', 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(p))
        ticks[int(p)] = int(fields[11]) + int(fields[12])
total, todo = 0, [root]
while todo:
    p = todo.pop()
    total += ticks.get(p, 0)
    todo += children.get(p, [])
print(total)
PY
}
TICK_US=$((1000000 / $(getconf CLK_TCK)))
per_op_us() { python3 -c "import sys; t,n=float(sys.argv[1]),float(sys.argv[2]); print(round(t*$TICK_US/n) if n else 'n/a')" "$1" "$2"; }

# Each figure is the median of its rounds: values are gathered per contender
# as space-separated lists and reduced at the end.
add() { printf '%s %s' "${1:-}" "$2"; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

# --- plain http with wrk ------------------------------------------------------
if part plain; then
cat >"$work/absolute.lua" <<LUA
wrk.path = "http://$allowed/1k.bin"
LUA
# Latency in ms from wrk's "99%" line (units us, ms or s).
to_ms() { python3 -c "
import re,sys
v,u=re.match(r'([0-9.]+)(us|ms|s)',sys.argv[1]).groups()
print(float(v)*{'us':0.001,'ms':1,'s':1000}[u])" "$1"; }

echo "== plain http, 1 KiB replies, ${DURATION}s per run, median of $ROUNDS"
printf '%-6s %-10s %12s %10s %12s\n' conns proxy req/s p99_ms cpu_us/req
for c in 1 16 256; do
    # One wrk thread drives a whole processor; a second only helps unpinned.
    threads=$((c < 2 || ${BENCH_PIN:-1} == 1 ? 1 : 2))
    declare -A rps=() p99=() cost=()
    for _ in $(seq "$ROUNDS"); do
        for n in "${names[@]}"; do
            before=$(cpu_ticks "${pid[$n]}")
            out=$("${pinLoad[@]}" wrk -t"$threads" -c"$c" -d"${DURATION}s" --latency \
                -s "$work/absolute.lua" "http://127.0.0.1:${port[$n]}/")
            spent=$(($(cpu_ticks "${pid[$n]}") - before))
            if grep -q "Non-2xx" <<<"$out"; then echo "$n answered with errors" >&2; fi
            r=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
            l=$(to_ms "$(awk '$1=="99%" {print $2}' <<<"$out")")
            u=$(per_op_us "$spent" "$(awk '/requests in/ {print $1}' <<<"$out")")
            rps[$n]=$(add "${rps[$n]:-}" "$r")
            p99[$n]=$(add "${p99[$n]:-}" "$l")
            cost[$n]=$(add "${cost[$n]:-}" "$u")
        done
    done
    for n in "${names[@]}"; do
        echo "   $n c=$c rounds: req/s${rps[$n]}; p99_ms${p99[$n]}"
        rps[$n]=$(median ${rps[$n]})
        p99[$n]=$(median ${p99[$n]})
        cost[$n]=$(median ${cost[$n]})
    done
    for n in "${names[@]}"; do
        printf '%-6s %-10s %12s %10s %12s\n' "$c" "$n" "${rps[$n]}" "${p99[$n]}" "${cost[$n]}"
    done
    echo "   c=$c boxwarden/squid req/s $(ratio "${rps[boxwarden]}" "${rps[squid]}")," \
        "p99 $(ratio "${p99[boxwarden]}" "${p99[squid]}") (lower is better);" \
        "boxwarden/tinyproxy req/s $(ratio "${rps[boxwarden]}" "${rps[tinyproxy]}")," \
        "p99 $(ratio "${p99[boxwarden]}" "${p99[tinyproxy]}"); load average $(loadavg)"
done
fi

# --- 100 MiB replies ----------------------------------------------------------
if part bulk; then
transfer() {  # curl arguments; prints bytes per second
    "${pinLoad[@]}" curl -sS -o /dev/null -w '%{speed_download}' "$@" "http://$allowed/100m.bin"
}
mbs() { python3 -c "print(f'{float(__import__(\"sys\").argv[1])/1e6:.1f}')" "$1"; }
declare -A plain=() tunnelled=()
direct=
for _ in $(seq "$ROUNDS"); do
    direct=$(add "$direct" "$(transfer)")
    for n in "${names[@]}"; do
        plain[$n]=$(add "${plain[$n]:-}" "$(transfer -x "http://127.0.0.1:${port[$n]}")")
        tunnelled[$n]=$(add "${tunnelled[$n]:-}" "$(transfer -p -x "http://127.0.0.1:${port[$n]}")")
    done
done
direct=$(median $direct)
for n in "${names[@]}"; do
    plain[$n]=$(median ${plain[$n]})
    tunnelled[$n]=$(median ${tunnelled[$n]})
done
echo "== 100 MiB reply (median of $ROUNDS, MB/s; direct: $(mbs "$direct"))"
printf '%-10s %10s %8s %10s %8s\n' proxy plain ratio CONNECT ratio
for n in "${names[@]}"; do
    printf '%-10s %10s %8s %10s %8s\n' "$n" "$(mbs "${plain[$n]}")" \
        "$(ratio "${plain[$n]}" "$direct")" "$(mbs "${tunnelled[$n]}")" \
        "$(ratio "${tunnelled[$n]}" "$direct")"
done
echo "   ratios are to the direct transfer; load average $(loadavg)"
fi

# --- CONNECT set-up rate ----------------------------------------------------
# Busy share of each processor between two snapshots of /proc/stat, as
# "cpu0 NN% cpu1 NN%": a rate is the proxy's only while the proxy's processor
# is the one that is full.
cpu_snapshot() { grep '^cpu[0-9]' /proc/stat | tr '\n' ' '; }
cpu_busy() {
    python3 - "$1" "$2" <<'PY'
import sys
def parse(text):
    f, out = text.split(), {}
    for i, w in enumerate(f):
        if w.startswith('cpu'):
            v = [int(x) for x in f[i + 1:i + 9]]
            out[w] = (sum(v) - v[3] - v[4], sum(v))
    return out
a, b = parse(sys.argv[1]), parse(sys.argv[2])
print(' '.join(f'{c} {100 * (b[c][0] - a[c][0]) / max(1, b[c][1] - a[c][1]):.0f}%' for c in sorted(b)))
PY
}
if part setup; then
CLIENTS="${BENCH_CLIENTS:-16}"
echo "== CONNECT set-up rate, $CLIENTS clients, ${DURATION}s per run, median of $ROUNDS" \
    "(each: connect, tunnel, one 1 KiB request, close)"
declare -A setup=() setupCost=() failed=()
for _ in $(seq "$ROUNDS"); do
    for n in "${names[@]}"; do
        before=$(cpu_ticks "${pid[$n]}")
        cpus=$(cpu_snapshot)
        read -r rate failures loadUs < <("${pinLoad[@]}" "$work/load" "${port[$n]}" "$quick" \
            "$CLIENTS" "$DURATION")
        busy=$(cpu_busy "$cpus" "$(cpu_snapshot)")
        spent=$(($(cpu_ticks "${pid[$n]}") - before))
        tunnels=$(python3 -c "print($rate*$DURATION)")
        cost=$(per_op_us "$spent" "$tunnels")
        echo "   $n: $rate tunnels/s, cpu_us/tunnel: proxy $cost, load and origin $loadUs; $busy"
        setup[$n]=$(add "${setup[$n]:-}" "$rate")
        setupCost[$n]=$(add "${setupCost[$n]:-}" "$cost")
        failed[$n]=$((${failed[$n]:-0} + failures))
        sleep 2  # let the closed connections leave TIME_WAIT's way
    done
done
for n in "${names[@]}"; do
    echo "   $n rounds: tunnels/s${setup[$n]}"
    setup[$n]=$(median ${setup[$n]})
    setupCost[$n]=$(median ${setupCost[$n]})
done
for n in "${names[@]}"; do
    printf '%-10s %10s tunnels/s %8s cpu_us/tunnel  (%s failed)\n' "$n" "${setup[$n]}" \
        "${setupCost[$n]}" "${failed[$n]}"
done
echo "   boxwarden/tinyproxy ratio $(ratio "${setup[boxwarden]}" "${setup[tinyproxy]}")," \
    "boxwarden/squid $(ratio "${setup[boxwarden]}" "${setup[squid]}"); load average $(loadavg)"
fi

# --- memory with 1,000 idle tunnels -------------------------------------------
rss_tree() {  # resident KiB of a process and its descendants (VmHWM: their peaks)
    python3 - "$1" "${2:-VmRSS}" <<'PY'
import os, sys
root, field = int(sys.argv[1]), sys.argv[2] + ':'
children = {}
for p in os.listdir('/proc'):
    if p.isdigit():
        try:
            ppid = int(open(f'/proc/{p}/stat').read().rsplit(')', 1)[1].split()[1])
        except OSError:
            continue
        children.setdefault(ppid, []).append(int(p))
total, todo = 0, [root]
while todo:
    p = todo.pop()
    try:
        for line in open(f'/proc/{p}/status'):
            if line.startswith(field):
                total += int(line.split()[1])
    except OSError:
        pass
    todo += children.get(p, [])
print(total)
PY
}
cat >"$work/hold.py" <<'PY'
# Opens 1000 tunnels through the proxy on argv[1], then holds them idle.
import resource, socket, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
port, target, ready = int(sys.argv[1]), sys.argv[2], sys.argv[3]
socks = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
    socks.append(s)
ok = 0
for s in socks:
    s.settimeout(30)
    try:
        ok += s.recv(4096).split(b"\r\n")[0].split(b" ")[1:2] == [b"200"]
    except OSError:
        pass
with open(ready, "w") as f:
    f.write(str(ok))
time.sleep(60)
PY
if part memory; then
echo "== memory with 1000 idle tunnels (resident KiB of the process tree)"
declare -A mem=()
for n in "${names[@]}"; do
    before=$(rss_tree "${pid[$n]}")
    "${pinLoad[@]}" python3 "$work/hold.py" "${port[$n]}" "$allowed" "$work/ready.$n" & holder=$!
    for _ in $(seq 600); do [[ -s "$work/ready.$n" ]] && break; sleep 0.1; done
    sleep 1
    mem[$n]=$(rss_tree "${pid[$n]}")
    kill "$holder"; wait "$holder" 2>/dev/null || true
    printf '%-10s idle %8s KiB   with %s tunnels open %8s KiB\n' "$n" "$before" \
        "$(cat "$work/ready.$n")" "${mem[$n]}"
    sleep 1
done
echo "   boxwarden/tinyproxy memory ratio $(ratio "${mem[boxwarden]}" "${mem[tinyproxy]}")," \
    "boxwarden/squid $(ratio "${mem[boxwarden]}" "${mem[squid]}")"

fi

echo "== peak memory over the parts run: $PARTS (VmHWM of the process tree, KiB)"
declare -A peak=()
for n in "${names[@]}"; do
    peak[$n]=$(rss_tree "${pid[$n]}" VmHWM)
    printf '%-10s %10s\n' "$n" "${peak[$n]}"
done
echo "   boxwarden/tinyproxy peak ratio $(ratio "${peak[boxwarden]}" "${peak[tinyproxy]}")," \
    "boxwarden/squid $(ratio "${peak[boxwarden]}" "${peak[squid]}"); load average $(loadavg)"
