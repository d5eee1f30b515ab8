#!/usr/bin/env bash
# The demo (`make demo`, run after the build under scripts/with-docker.sh): a
# sandbox whose agent works in a granted folder and tries one allowed and one
# refused destination, stopped again, and the audit log it left.
#
# Everything lives under out/demo (its own data directory, so a user's store
# is not touched). Images come from the local daemon or from the static
# busybox, so no registry is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="$PWD/bin/boxwarden"
demo="$PWD/out/demo"
export BOXWARDEN_DATA_DIR="$demo/data"

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

rm -rf "$demo/project" "$demo/www" "$demo/image"
mkdir -p "$demo/project" "$demo/www" "$demo/image/rootfs/bin"

# The demo agent: the static busybox and its applets, FROM scratch.
say "preparing images"
cp /bin/busybox "$demo/image/rootfs/bin/busybox"
for applet in $(/bin/busybox --list); do
    [[ "$applet" == busybox ]] || ln -sf busybox "$demo/image/rootfs/bin/$applet"
done
printf 'FROM scratch\nCOPY rootfs /\nCMD ["/bin/sh"]\n' >"$demo/image/Dockerfile"
docker build -q -t boxwarden-demo-agent:latest "$demo/image" >/dev/null 2>&1
echo "demo agent image: boxwarden-demo-agent:latest (static busybox FROM scratch)"
# The proxy runs the program itself, mounted in; of its base image it needs
# only a root file system. Pulled when it can be, else stood in for.
if docker image inspect alpine:3.22 >/dev/null 2>&1; then
    echo "proxy base image: alpine:3.22 (present)"
elif timeout 60 docker pull -q alpine:3.22 >/dev/null 2>&1; then
    echo "proxy base image: alpine:3.22 (pulled)"
else
    docker build -q -t alpine:3.22 "$demo/image" >/dev/null 2>&1
    echo "proxy base image: alpine:3.22 could not be pulled (no registry reachable);" \
        "tagged the busybox image as alpine:3.22 in its place"
fi

# An HTTP server on the host, reached through the proxy at the address of
# Docker's default bridge: the destination the definition allows.
gateway=$(docker network inspect bridge -f '{{(index .IPAM.Config 0).Gateway}}')
port=18080
echo "hello from the host" >"$demo/www/index.html"
busybox httpd -f -p "$gateway:$port" -h "$demo/www" &
httpd=$!
trap 'kill "$httpd" 2>/dev/null || true' EXIT

cat >"$demo/sandbox.yaml" <<YAML
apiVersion: boxwarden/v1
kind: Sandbox
metadata:
  name: demo
spec:
  image: boxwarden-demo-agent:latest
  agent:
    command:
      - sh
      - -c
      - |
        echo "notes of the agent" > notes.txt
        cat notes.txt > copy.txt
        wget -q -O fetched.html http://$gateway:$port/ && echo "allowed: fetched.html"
        wget -q -O - http://example.com/ || echo "refused: example.com"
        touch done
        sleep 600
    workdir: /work
  filesystem:
    grants:
      - {hostPath: $demo/project, mountPath: /work, mode: rw, log: full}
  network:
    default: deny
    grants:
      - {host: "$gateway", ports: [$port]}
YAML

say "boxwarden run -d -f out/demo/sandbox.yaml"
"$bin" run -d -f "$demo/sandbox.yaml"
for _ in $(seq 1 120); do
    [[ -e "$demo/project/done" ]] && break
    sleep 0.5
done
[[ -e "$demo/project/done" ]] || { echo "demo: the agent did not finish its work" >&2; exit 1; }
echo "the agent wrote: $(cd "$demo/project" && ls | tr '\n' ' ')"

say "boxwarden stop demo"
"$bin" stop demo

say "boxwarden logs demo"
"$bin" logs demo

say "done"
echo "The store is in $BOXWARDEN_DATA_DIR; look again with:"
echo "  BOXWARDEN_DATA_DIR=$BOXWARDEN_DATA_DIR bin/boxwarden logs demo"
