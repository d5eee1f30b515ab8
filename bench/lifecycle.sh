#!/usr/bin/env bash
# `boxwarden run -d` until the agent runs, and `boxwarden stop`, against the
# same Docker steps done (a) by a shell script with the docker program and
# (b) as raw Engine API requests with curl on the daemon's socket. Each side
# makes the same objects: an internal network, the proxy container
# (created, connected to "bridge", started and awaited) and the supervised
# agent container (created and started); each stop stops the agent with a
# 5 s grace and removes the proxy and the network. Repetitions run
# interleaved in one run, so that the machine's load falls on each alike;
# the table gives medians and ratios. Ours also checks both images, stages
# its Linux build, drains the audit trail and starts the collector.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="$PWD/bin/boxwarden"
[[ -x "$bin" ]] || { echo "lifecycle.sh: build bin/boxwarden first (make)" >&2; exit 1; }
reps=${REPETITIONS:-7}

work=$(mktemp -d)
tag="bwbench-agent:$$"
name="bench$$"
cleanup() {
    for side in ours cli curl; do
        docker rm -f "boxwarden-$side-$name" "boxwarden-proxy-$side-$name" >/dev/null 2>&1 || true
        docker network rm "boxwarden-net-$side-$name" >/dev/null 2>&1 || true
        docker volume rm -f "boxwarden-home-$side-$name" >/dev/null 2>&1 || true
    done
    docker rmi -f "$tag" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
export BOXWARDEN_DATA_DIR="$work/data" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$work/project" "$HOME/.config" "$work/rootfs/bin"

# The agent image, and the proxy's base image when the daemon has none: a
# static busybox FROM scratch (no registry is needed).
cp /bin/busybox "$work/rootfs/bin/busybox"
for applet in sh sleep; do ln -s busybox "$work/rootfs/bin/$applet"; done
printf 'FROM scratch\nCOPY rootfs /\nCMD ["/bin/sh"]\n' >"$work/Dockerfile"
docker build -q -t "$tag" "$work" >/dev/null 2>&1
docker image inspect alpine:3.22 >/dev/null 2>&1 || docker build -q -t alpine:3.22 "$work" >/dev/null 2>&1

gateway=$(docker network inspect bridge -f '{{(index .IPAM.Config 0).Gateway}}')
cat >"$work/sandbox.yaml" <<YAML
apiVersion: boxwarden/v1
kind: Sandbox
metadata: {name: ours-$name}
spec:
  image: $tag
  agent:
    command: [sleep, "600"]
    workdir: /work
  filesystem:
    grants: [{hostPath: $work/project, mountPath: /work, mode: rw, log: full}]
  network:
    default: deny
    grants: [{host: "$gateway", ports: [8080]}]
YAML
linux="$PWD/bin/boxwarden-linux"
events="$work/events.jsonl"
: >"$events"

runid() { od -An -tx1 -N8 /dev/urandom | tr -d ' \n'; }

# The agent's command line and environment, as the program gives them.
agent_cmd() { # sandbox run
    printf '"/usr/local/bin/boxwarden","fsagent","--sandbox","%s","--run","%s","--events","/run/boxwarden/events.jsonl","--uid","1000","--gid","1000","--workdir","/work","--grant","/run/boxwarden/g0:/work:rw:full","--","sleep","600"' "$1" "$2"
}
proxy_env='"HTTP_PROXY=http://proxy:3128","http_proxy=http://proxy:3128","HTTPS_PROXY=http://proxy:3128","https_proxy=http://proxy:3128","NO_PROXY=localhost,127.0.0.1","no_proxy=localhost,127.0.0.1"'

# (a) the docker program.
cli_run() {
    local sb="cli-$name" run; run=$(runid)
    local net="boxwarden-net-$sb" proxy="boxwarden-proxy-$sb" agent="boxwarden-$sb"
    docker rm -f "$agent" "$proxy" >/dev/null 2>&1 || true
    docker network rm "$net" >/dev/null 2>&1 || true
    docker network create --internal --label "boxwarden.sandbox=$sb" --label "boxwarden.run=$run" "$net" >/dev/null
    docker create --name "$proxy" --user 1000:1000 --label "boxwarden.sandbox=$sb" --label "boxwarden.run=$run" \
        -v "$linux:/usr/local/bin/boxwarden:ro" --restart unless-stopped --cap-drop ALL --read-only \
        --security-opt no-new-privileges:true --network "$net" --network-alias proxy alpine:3.22 \
        /usr/local/bin/boxwarden proxy --listen :3128 --sandbox "$sb" --run "$run" --allow "$gateway:8080" >/dev/null
    docker network connect bridge "$proxy"
    docker start "$proxy" >/dev/null
    until [[ $(docker inspect -f '{{.State.Running}}' "$proxy") == true ]]; do sleep 0.15; done
    : >"$events"
    docker create --name "$agent" -t -i --init --hostname "$sb" --user 0:0 -w / \
        --label "boxwarden.sandbox=$sb" --label "boxwarden.run=$run" --network "$net" --dns 127.0.0.1 \
        -e HTTP_PROXY=http://proxy:3128 -e http_proxy=http://proxy:3128 -e HTTPS_PROXY=http://proxy:3128 \
        -e https_proxy=http://proxy:3128 -e NO_PROXY=localhost,127.0.0.1 -e no_proxy=localhost,127.0.0.1 \
        --mount "type=volume,source=boxwarden-home-$sb,target=/home/node" \
        --mount "type=bind,source=$work/project,target=/run/boxwarden/g0" \
        --mount "type=bind,source=$linux,target=/usr/local/bin/boxwarden,readonly" \
        --mount "type=bind,source=$events,target=/run/boxwarden/events.jsonl" \
        --cap-drop ALL --cap-add SYS_ADMIN --cap-add SETUID --cap-add SETGID --cap-add DAC_OVERRIDE \
        --cap-add CHOWN --cap-add FOWNER --cap-add KILL --device /dev/fuse:/dev/fuse:rwm \
        --security-opt no-new-privileges:true "$tag" \
        /usr/local/bin/boxwarden fsagent --sandbox "$sb" --run "$run" --events /run/boxwarden/events.jsonl \
        --uid 1000 --gid 1000 --workdir /work --grant /run/boxwarden/g0:/work:rw:full -- sleep 600 >/dev/null 2>&1
    docker start "$agent" >/dev/null
}
cli_stop() {
    local sb="cli-$name"
    docker stop -t 5 "boxwarden-$sb" >/dev/null
    docker rm -f "boxwarden-proxy-$sb" >/dev/null
    docker network rm "boxwarden-net-$sb" >/dev/null
}

# (b) raw Engine API requests.
sock=/var/run/docker.sock
[[ ${DOCKER_HOST:-} == unix://* ]] && sock=${DOCKER_HOST#unix://}
api() { # method path [body]
    if [[ $# -gt 2 ]]; then
        curl -sf --unix-socket "$sock" -X "$1" -H 'Content-Type: application/json' -d "$3" "http://docker/v1.41$2"
    else
        curl -sf --unix-socket "$sock" -X "$1" "http://docker/v1.41$2"
    fi
}
curl_run() {
    local sb="curl-$name" run; run=$(runid)
    local net="boxwarden-net-$sb" proxy="boxwarden-proxy-$sb" agent="boxwarden-$sb"
    local labels="{\"boxwarden.sandbox\":\"$sb\",\"boxwarden.run\":\"$run\"}"
    api DELETE "/containers/$agent?force=1" >/dev/null 2>&1 || true
    api DELETE "/containers/$proxy?force=1" >/dev/null 2>&1 || true
    api DELETE "/networks/$net" >/dev/null 2>&1 || true
    api POST /networks/create "{\"Name\":\"$net\",\"Driver\":\"bridge\",\"Internal\":true,\"Labels\":$labels}" >/dev/null
    api POST "/containers/create?name=$proxy" "{\"Image\":\"alpine:3.22\",\"User\":\"1000:1000\",\"Labels\":$labels,
        \"Cmd\":[\"/usr/local/bin/boxwarden\",\"proxy\",\"--listen\",\":3128\",\"--sandbox\",\"$sb\",\"--run\",\"$run\",\"--allow\",\"$gateway:8080\"],
        \"HostConfig\":{\"Binds\":[\"$linux:/usr/local/bin/boxwarden:ro\"],\"RestartPolicy\":{\"Name\":\"unless-stopped\"},
        \"CapDrop\":[\"ALL\"],\"ReadonlyRootfs\":true,\"SecurityOpt\":[\"no-new-privileges:true\"]},
        \"NetworkingConfig\":{\"EndpointsConfig\":{\"$net\":{\"Aliases\":[\"proxy\"]}}}}" >/dev/null
    api POST /networks/bridge/connect "{\"Container\":\"$proxy\"}" >/dev/null
    api POST "/containers/$proxy/start" >/dev/null
    until api GET "/containers/$proxy/json" | grep -q '"Running":true'; do sleep 0.15; done
    : >"$events"
    api POST "/containers/create?name=$agent" "{\"Image\":\"$tag\",\"Cmd\":[$(agent_cmd "$sb" "$run")],
        \"WorkingDir\":\"/\",\"User\":\"0:0\",\"Hostname\":\"$sb\",\"Tty\":true,\"OpenStdin\":true,
        \"Env\":[$proxy_env],\"Labels\":$labels,
        \"HostConfig\":{\"NetworkMode\":\"$net\",\"Init\":true,\"Dns\":[\"127.0.0.1\"],
        \"Mounts\":[{\"Type\":\"volume\",\"Source\":\"boxwarden-home-$sb\",\"Target\":\"/home/node\"},
          {\"Type\":\"bind\",\"Source\":\"$work/project\",\"Target\":\"/run/boxwarden/g0\"},
          {\"Type\":\"bind\",\"Source\":\"$linux\",\"Target\":\"/usr/local/bin/boxwarden\",\"ReadOnly\":true},
          {\"Type\":\"bind\",\"Source\":\"$events\",\"Target\":\"/run/boxwarden/events.jsonl\"}],
        \"CapDrop\":[\"ALL\"],\"CapAdd\":[\"SYS_ADMIN\",\"SETUID\",\"SETGID\",\"DAC_OVERRIDE\",\"CHOWN\",\"FOWNER\",\"KILL\"],
        \"Devices\":[{\"PathOnHost\":\"/dev/fuse\",\"PathInContainer\":\"/dev/fuse\",\"CgroupPermissions\":\"rwm\"}],
        \"SecurityOpt\":[\"no-new-privileges:true\"]}}" >/dev/null
    api POST "/containers/$agent/start" >/dev/null
}
curl_stop() {
    local sb="curl-$name"
    api POST "/containers/boxwarden-$sb/stop?t=5" >/dev/null
    api DELETE "/containers/boxwarden-proxy-$sb?force=1" >/dev/null
    api DELETE "/networks/boxwarden-net-$sb" >/dev/null
}

ours_run() { "$bin" run -d -f "$work/sandbox.yaml" >/dev/null; }
ours_stop() { "$bin" stop "ours-$name" >/dev/null; }

now() { date +%s%N; }
declare -A times
for ((i = 0; i < reps; i++)); do
    for side in ours cli curl; do
        start=$(now); "${side}_run"; mid=$(now)
        # The agent runs; give it a moment to settle before it is stopped.
        sleep 1
        mid2=$(now); "${side}_stop"; end=$(now)
        times[$side.run]+="$(((mid - start) / 1000)) "
        times[$side.stop]+="$(((end - mid2) / 1000)) "
    done
done

python3 - "${times[ours.run]}" "${times[cli.run]}" "${times[curl.run]}" \
    "${times[ours.stop]}" "${times[cli.stop]}" "${times[curl.stop]}" <<'PY'
import statistics, sys
med = [statistics.median(int(x) for x in a.split()) / 1000 for a in sys.argv[1:]]
print(f"{'':<8} {'boxwarden':>10} {'docker CLI':>11} {'curl API':>10} {'/docker':>8} {'/curl':>7}")
for label, (o, c, u) in (("run -d", med[0:3]), ("stop", med[3:6])):
    print(f"{label:<8} {o:>8.0f}ms {c:>9.0f}ms {u:>8.0f}ms {o/c:>7.2f}x {o/u:>6.2f}x")
PY
