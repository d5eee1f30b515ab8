#!/usr/bin/env bash
# Installs the Debian packages that a purpose needs, and only the missing ones:
#
#   scripts/deps.sh [--dry-run] GROUP...
#
#   build   compile and install the program (make, make install, make deb)
#   test    the tests that need no Docker engine: GoogleTest, FUSE, curl,
#           openssl, sqlite3, man and zsh (make check-unit)
#   docker  what the Docker tests and the demo add (make check, make demo):
#           busybox for their images, and Debian's docker.io when no Docker
#           is present at all
#   bench   the benchmark library and the peer programs (make bench)
#   fuzz    clang 16 with its sanitizer runtime (fuzz/*.sh)
#
# Every group includes build. Installing needs root: as another user the
# script asks sudo.
#
# It never removes a package. docker.io conflicts with Docker CE, so apt would
# replace the user's Docker to install it: it is chosen only when neither a
# Docker package nor a docker or dockerd program is found. apt's plan is
# simulated first; when it would remove anything, nothing is installed and
# the script stops and says what.
#
# --dry-run prints what would be installed and apt's simulated plan; nothing
# changes. BOXWARDEN_DPKG_ADMINDIR names another dpkg database (a folder
# holding a "status" file) to decide against, for dry runs only.
set -euo pipefail

build=(
    build-essential cmake ninja-build pkg-config
    libsqlite3-dev libyaml-dev nlohmann-json3-dev libboost-dev libfmt-dev
    libfuse3-dev libssl-dev libre2-dev
)
test=(libgtest-dev libgmock-dev fuse3 curl openssl sqlite3 man-db zsh)
docker=(busybox-static)
bench=(libbenchmark-dev hyperfine sqlite3 fuse3 curl nginx tinyproxy squid wrk)
fuzz=(clang-16 libclang-rt-16-dev)

# Packages that bring a Docker engine or its command-line program.
docker_packages=(docker.io docker-ce docker-ce-cli docker-ee docker-ee-cli moby-engine moby-cli
    docker-cli podman-docker)

die() {
    echo "deps: $*" >&2
    exit 1
}

dry_run=0
groups=()
for arg in "$@"; do
    case "$arg" in
    --dry-run) dry_run=1 ;;
    build | test | docker | bench | fuzz) groups+=("$arg") ;;
    *) die "unknown group \"$arg\" (build, test, docker, bench or fuzz)" ;;
    esac
done
((${#groups[@]})) || die "usage: scripts/deps.sh [--dry-run] build|test|docker|bench|fuzz..."

admindir=${BOXWARDEN_DPKG_ADMINDIR:-/var/lib/dpkg}
if [[ "$admindir" != /var/lib/dpkg ]] && ((!dry_run)); then
    die "BOXWARDEN_DPKG_ADMINDIR is for --dry-run only"
fi

installed() {
    local status
    status=$(dpkg-query --admindir="$admindir" -W -f='${Status}' "$1" 2>/dev/null) || return 1
    [[ "$status" == *" ok installed" ]]
}

has_docker() {
    command -v docker >/dev/null || command -v dockerd >/dev/null && return 0
    local p
    for p in "${docker_packages[@]}"; do
        installed "$p" && return 0
    done
    return 1
}

wanted=("${build[@]}")
for g in "${groups[@]}"; do
    case "$g" in
    test) wanted+=("${test[@]}") ;;
    docker)
        wanted+=("${docker[@]}")
        has_docker || wanted+=(docker.io)
        ;;
    bench) wanted+=("${bench[@]}") ;;
    fuzz) wanted+=("${fuzz[@]}") ;;
    esac
done

missing=()
for p in "${wanted[@]}"; do
    installed "$p" || [[ " ${missing[*]} " == *" $p "* ]] || missing+=("$p")
done
((${#missing[@]})) || exit 0

sudo=()
if ((dry_run)); then
    echo "deps: would install ${missing[*]}"
elif ((EUID != 0)); then
    command -v sudo >/dev/null ||
        die "installing ${missing[*]} needs root: run this as root, or install sudo"
    echo "deps: installing needs root; asking sudo" >&2
    sudo=(sudo)
fi
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -q
    -o "Dir::State::status=$admindir/status")

if ((!dry_run)); then
    echo "deps: installing ${missing[*]}" >&2
    "${apt[@]}" -qq update || die "apt-get update failed (see above)"
fi

# apt's own plan, before anything changes: every package that it would remove.
plan=$("${apt[@]}" -s install --no-install-recommends "${missing[@]}" 2>&1) || {
    echo "$plan" >&2
    die "apt cannot install ${missing[*]} (see above)"
}
removed=$(sed -n 's/^Remv \([^ ]*\).*/\1/p' <<<"$plan" | tr '\n' ' ')
if [[ -n "$removed" ]]; then
    die "installing ${missing[*]} would remove ${removed% }; nothing was changed. Install the packages yourself if that is what you want."
fi
if ((dry_run)); then
    grep '^Inst ' <<<"$plan" || true
    exit 0
fi

# --no-remove: should the plan change between the simulation and now, apt
# stops instead of removing anything.
"${apt[@]}" install -y --no-install-recommends --no-remove "${missing[@]}" ||
    die "apt-get install failed (see above); nothing was removed"
