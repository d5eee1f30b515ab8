#!/usr/bin/env bash
# Runs a command with a Docker engine answering. When none answers, starts
# dockerd from Debian's docker.io with its own log, waits for it, and stops it
# again afterwards; an engine that was already running is left alone.
set -uo pipefail

started=""
if ! docker info >/dev/null 2>&1; then
    log=${BOXWARDEN_DOCKERD_LOG:-/tmp/boxwarden-dockerd.log}
    echo "with-docker: starting dockerd (log: $log)" >&2
    dockerd >"$log" 2>&1 &
    started=$!
    for _ in $(seq 1 120); do
        docker info >/dev/null 2>&1 && break
        kill -0 "$started" 2>/dev/null || break
        sleep 0.5
    done
    if ! docker info >/dev/null 2>&1; then
        echo "with-docker: dockerd does not answer; tests that need it will fail (see $log)" >&2
    fi
fi

"$@"
rc=$?

if [[ -n "$started" ]]; then
    kill "$started" 2>/dev/null
    wait "$started" 2>/dev/null
fi
exit "$rc"
