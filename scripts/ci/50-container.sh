#!/usr/bin/env bash
# Container stage: builds the image once with scripts/image.sh from the run's
# one Debian package and runs it with podman and runc as users do, with
# hestrovane-run as PID 1: its verdicts and the tool's refusals through
# `podman run`, `count all` under CPU limits and cpusets (the workers started
# and their CPUs seen from the host), a cpuset with a gap, `podman stop`, and
# the Kubernetes manifests' own commands run the way a kubelet runs them (on a
# node's shared CPUs, on the exclusive CPUs of a static CPU manager, in a
# shared pool without CPU 1). The cases are scripts/ci/50-container.bats;
# this script finds what they take as given and whether a container can
# start here at all.
#
# Usage: scripts/ci/50-container.sh BUILD_DIR
# needs: podman runc tini uidmap coreutils binutils cmake g++ make pkg-config libicu-dev nlohmann-json3-dev libgtest-dev libgmock-dev nodejs npm bats
# needs-root: podman sets CPU quotas and cpusets through cgroupfs, which only root may write on this host
# judges-shares: its good runs are judged with the default share of 90 %
# tier: environment
#
# Every container and image is removed when the stage ends, even on failure,
# each named after this run (hestrovane-ci-50-container-PID-...); every wait and
# command is bounded.
set -euo pipefail
cd "$(dirname "$0")/../.."
stage_started=$SECONDS
build=$(realpath -m "${1:?usage: $0 BUILD_DIR}")

source scripts/ci/lib/stage.sh
source scripts/ci/lib/artefacts.sh
source scripts/ci/lib/sweep.sh
source scripts/ci/lib/bats_stage.sh

# Named as scripts/ci/lib/sweep.sh names a run of this stage, so that the
# sweep before the next run removes what a killed one left.
label=$(run_label 50-container)
mkdir -p "$build"
work=$(mktemp -d "${TMPDIR:-/tmp}/$label.XXXXXX")
probe=localhost/$label-probe:latest
# crun refuses hybrid cgroup layouts, and without CAP_SYS_RESOURCE podman
# cannot raise the limits it would copy from the host, so both are explicit.
pod() { timeout -s KILL 60 podman --runtime runc --cgroup-manager cgroupfs "$@"; }
# podman 5 warns on standard error about a cgroup v1 host, which the checks
# of an empty standard error would take for the tool's own words.
export PODMAN_IGNORE_CGROUPSV1_WARNING=1
run_options=(--ulimit nofile=1024:1024 --ulimit nproc=1024:1024 --network none)

cleanup() {
  pod rm -f -t 0 "$label-probe" >/dev/null 2>&1 || true
  pod rmi -f "$probe" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the manifests' reader ---------------------------------------------------------

# The validator reads the manifests' commands and fields; it and its locked
# dependencies are installed once for every stage that reads them
# (lib/artefacts.sh).
manifests=$(artefact_validator) || fail "the manifests' validator"

# ---- can a container start here at all? -------------------------------------------

# A probe image of tini alone (only for this probe), independent of the
# tool's build, tells a host that runs no container from an image of the tool
# that fails.
mkdir -p "$work/probe"
cp /usr/bin/tini-static "$work/probe/tini"
printf 'FROM scratch\nCOPY tini /tini\nENTRYPOINT ["/tini", "--version"]\n' >"$work/probe/Containerfile"
pod build --layers=false --network none --pull=never --tag "$probe" "$work/probe" >"$work/probe.log" 2>&1 || {
  cat "$work/probe.log" >&2
  fail "podman build of a probe image"
}
if ! pod run --rm --name "$label-probe" "${run_options[@]}" "$probe" >"$work/probe.out" 2>&1; then
  echo "SKIP: no container can start on this host, the container checks are skipped:"
  sed 's/^/  /' "$work/probe.out"
  exit 0
fi
pod rmi -f "$probe" >/dev/null

# ---- the cases -------------------------------------------------------------------------

deb=$(artefact_deb) || fail "the run's Debian package (artefacts.sh)"
export HESTROVANE_CI_LABEL=$label HESTROVANE_CI_DEB=$deb HESTROVANE_CI_MANIFESTS=$manifests
# bats keeps its own files under TMPDIR, here inside the run's directory, so
# that the sweep finds them too when the run is killed.
export TMPDIR=$work
run_bats_stage scripts/ci/50-container.bats
echo "== container checks passed in $((SECONDS - stage_started)) s"
