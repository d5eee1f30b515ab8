#!/usr/bin/env bash
# Runs a command with a Docker engine answering. When none answers, starts
# dockerd from Debian's docker.io with its own log, waits for it, and stops it
# again afterwards; an engine that was already running is left alone.
#
# Several runs may overlap (two `make check` at once): one lock lets only one
# of them look for or start a daemon at a time; every run holds a second one
# shared while its command runs, and the run that started the daemon takes
# that one exclusively, waiting for the others, before it stops it.
set -uo pipefail

log=${BOXWARDEN_DOCKERD_LOG:-/tmp/boxwarden-dockerd.log}
lock=${BOXWARDEN_DOCKERD_LOCK:-/tmp/boxwarden-with-docker.lock}
started=""

answers() { timeout 20 docker info >/dev/null 2>&1; }

stop_started() {
    [[ -n "$started" ]] || return 0
    kill -TERM "$started" 2>/dev/null
    # dockerd stops its containers and its containerd first; give it time.
    for _ in $(seq 1 60); do
        kill -0 "$started" 2>/dev/null || break
        sleep 0.5
    done
    if kill -0 "$started" 2>/dev/null; then
        echo "with-docker: dockerd ($started) did not stop; killing it" >&2
        kill -KILL "$started" 2>/dev/null
    fi
    wait "$started" 2>/dev/null
    started=""
}

trap 'stop_started; exit 130' INT
trap 'stop_started; exit 143' TERM

exec 8>"$lock.start" 9>"$lock"
flock -x 8
# Taken before looking, so that a daemon seen answering stays up until this
# run's command has finished.
flock -s 9
if ! answers; then
    if ! command -v dockerd >/dev/null; then
        echo "with-docker: no Docker engine answers and dockerd is not installed (scripts/deps.sh installs docker.io)" >&2
    else
        echo "with-docker: starting dockerd (log: $log)" >&2
        dockerd >"$log" 2>&1 8>&- 9>&- &
        started=$!
        for _ in $(seq 1 120); do
            answers && break
            kill -0 "$started" 2>/dev/null || break
            sleep 0.5
        done
        if ! answers; then
            echo "with-docker: dockerd does not answer; tests that need it will fail (see $log)" >&2
        fi
    fi
fi
flock -u 8
exec 8>&-

"$@" 9>&-
rc=$?

if [[ -n "$started" ]]; then
    flock -x 9
    stop_started
fi
exit "$rc"
