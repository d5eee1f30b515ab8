#!/usr/bin/env bash
# Runs every side-by-side comparison under bench/ (each bench/*.sh), one after
# the other so that they do not disturb each other.
set -uo pipefail
cd "$(dirname "$0")/.."
rc=0
for script in bench/*.sh; do
    [[ "$script" == bench/run.sh ]] && continue
    echo "== $script"
    bash "$script" || rc=1
done
exit "$rc"
