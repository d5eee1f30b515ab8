#!/usr/bin/env bash
# Side by side, in one run: `boxwarden export` as a whole process against the
# sqlite3 program reading the same row from the same file, and `apply` of an
# unchanged definition against that export. Prints the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="$PWD/bin/boxwarden"
[[ -x "$bin" ]] || { echo "service.sh: build bin/boxwarden first (make)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "service.sh: hyperfine is missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export BOXWARDEN_DATA_DIR="$work/data" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
export DOCKER_HOST="unix://$work/no-docker.sock"
mkdir -p "$work/project" "$HOME"

cat >"$work/sandbox.yaml" <<YAML
apiVersion: boxwarden/v1
kind: Sandbox
metadata: {name: demo}
spec:
  image: busybox:latest
  agent:
    command: [sh, -c, "sleep 1"]
    workdir: /work
    env: {set: {LANG: C.UTF-8, TZ: UTC}, secrets: [API_KEY]}
  filesystem:
    grants: [{hostPath: $work/project, mountPath: /work}]
  network:
    default: deny
    grants: [{host: "*.example.com", ports: [443]}, {host: api.example.org, ports: [443, 8443]}]
  limits: {cpu: 2, memory: 4Gi}
YAML
"$bin" apply -f "$work/sandbox.yaml" >/dev/null
db="$BOXWARDEN_DATA_DIR/boxwarden.db"
# Both sides must print the same bytes, or the comparison means nothing.
cmp <("$bin" export demo) <(sqlite3 -noheader -list -newline '' "$db" "SELECT spec FROM sandboxes WHERE name = 'demo'")

hyperfine --style basic --warmup 20 --min-runs 300 -N --export-json "$work/result.json" \
    -n sqlite3 "sqlite3 -noheader -list -newline '' $db \"SELECT spec FROM sandboxes WHERE name = 'demo'\"" \
    -n export "$bin export demo" \
    -n apply-unchanged "$bin apply -f $work/sandbox.yaml" >/dev/null

python3 - "$work/result.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
ms = lambda n: r[n]["median"] * 1000
for n in ("sqlite3", "export", "apply-unchanged"):
    print(f"{n:16} median {ms(n):7.3f} ms  (mean {r[n]['mean']*1000:.3f} ± {r[n]['stddev']*1000:.3f})")
print(f"export / sqlite3          = {ms('export') / ms('sqlite3'):.2f}x  (goal <= 1.5x)")
print(f"apply-unchanged / export  = {ms('apply-unchanged') / ms('export'):.2f}x  (goal <= 2x)")
PY
