#!/usr/bin/env bash
# tier: environment
# Debian releases stage: the one Debian package that the project builds here
# must install and run on every Debian release it supports. The release
# build's package (scripts/ci/lib/artefacts.sh) is installed with apt-get
# into a fresh root filesystem of Debian 11, 12 and 13 each (mmdebstrap,
# Debian's own packages only), where `hestrovane count` starts its pinned,
# computing workers and ends by timeout with no process left, the manual page
# renders, and a few answers that come from the locale rules are those of
# this host: a locale's minus sign, a full-width and ignorable "all", and a
# refusal.
#
# Debian 11 is tried while Debian's archive still serves it; every container
# is removed when the stage ends, even on failure. This script makes the
# root filesystems; the cases are scripts/ci/80-debian-releases.bats.
# needs: podman runc mmdebstrap dpkg-dev bats
# needs-root: makes root filesystems with mmdebstrap and runs containers in them
# judges-shares: none of its own, but its workers load the lowest CPUs, so its cases never run beside a judged one
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -m "${1:?usage: $0 BUILD_DIR}")
started=$SECONDS
mkdir -p "$build"
# The style stage checks the libraries on their own.
# shellcheck disable=SC1091
source scripts/ci/lib/rootfs.sh
# shellcheck disable=SC1091
source scripts/ci/lib/stage.sh
# shellcheck disable=SC1091
source scripts/ci/lib/sweep.sh
# shellcheck disable=SC1091
source scripts/ci/lib/artefacts.sh
# shellcheck disable=SC1091
source scripts/ci/lib/checks.bash
# shellcheck disable=SC1091
source scripts/ci/lib/bats_stage.sh

# Podman 5 warns on standard error, at every command, that cgroup v1 is
# deprecated; this host's layout is what it is.
export PODMAN_IGNORE_CGROUPSV1_WARNING=1
label=$(run_label "$(basename "$0" .sh)")
sweep_stale "${label%-*}"
work=$(mktemp -d "${TMPDIR:-/tmp}/$label.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ---- the package ---------------------------------------------------------------

deb=$(artefact_deb) || fail "the release build's package"
cp "$deb" "$work/hestrovane.deb"
depends=$(dpkg-deb -f "$work/hestrovane.deb" Depends)
echo "note: $(basename "$deb"), Depends: ${depends:-nothing}"

# ---- the releases that can be tried ----------------------------------------------

# CPUs 0 and 1 when this shell may use both, so that `count 2` can start.
usable=" $(usable_cpus $$) "
if [[ $usable == *" 0 "* && $usable == *" 1 "* ]]; then cpuset=0-1 workers=2; else cpuset=0 workers=1; fi

# Whether Debian's archive serves the release $1 at all. The request is
# written by the inner shell.
served() {
  # shellcheck disable=SC2016
  timeout 20 bash -c 'exec 3<>/dev/tcp/deb.debian.org/80 &&
    printf "HEAD /debian/dists/%s/Release HTTP/1.0\r\nHost: deb.debian.org\r\n\r\n" "$1" >&3 &&
    head -n 1 <&3' _ "$1" 2>/dev/null | grep -q ' 200 '
}

# The cases find each release's root filesystem in HESTROVANE_ROOTFS_<number>,
# and skip a release that has none.
for entry in "11|bullseye" "12|bookworm" "13|trixie"; do
  number=${entry%%|*} suite=${entry#*|}
  if ! dir=$(hestrovane_rootfs "$suite" man-db 2>"$build/rootfs-$suite.log"); then
    if ! served "$suite"; then
      if ((number == 11)); then
        echo "note: Debian's archive no longer serves $suite; Debian $number is not tried"
        continue
      fi
      echo "SKIP: Debian's archive does not serve $suite here: $(tail -n 3 "$build/rootfs-$suite.log")"
      exit 0
    fi
    cat "$build/rootfs-$suite.log" >&2
    fail "no root filesystem of Debian $number"
  fi
  export "HESTROVANE_ROOTFS_$number=$dir"
done

export label work cpuset workers
run_bats_stage scripts/ci/80-debian-releases.bats || fail "the package fails on a Debian release"
echo "Debian releases stage: $((SECONDS - started)) s"
