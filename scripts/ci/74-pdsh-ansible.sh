#!/usr/bin/env bash
# Fleet stage for pdsh and Ansible: takes the Debian package, starts three
# Debian nodes with sshd on a network of their own that only this machine
# reaches, and runs the docs' pdsh commands and playbook against them as
# written, with only the host list and the durations shortened. Two nodes
# have cpusets that start at CPU 0 without a gap and must end well (the load
# really pinned there, each node's verdict shown, nothing left afterwards);
# the third's cpuset is CPUs 0 and 2, so the worker for CPU 1 cannot load it,
# and pdsh's status and output and Ansible's output and recap must name that
# node and its fault. The cases are scripts/ci/74-pdsh-ansible.bats; this
# script finds the package and the nodes' root filesystem and finds out
# whether this machine can run them at all.
#
# Usage: scripts/ci/74-pdsh-ansible.sh BUILD_DIR
# needs: pdsh ansible openssh-client iproute2 podman runc mmdebstrap dpkg-dev bats
# needs-root: podman containers on a network of the stage's own, an address for this machine on that network's bridge, and mmdebstrap
# judges-shares: its good runs are judged with the default share of 90 %
# tier: environment
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$SECONDS
# The style stage checks these libraries on their own.
# shellcheck disable=SC1091
source scripts/ci/lib/rootfs.sh
# shellcheck disable=SC1091
source scripts/ci/lib/artefacts.sh
# shellcheck disable=SC1091
source scripts/ci/lib/checks.bash
# shellcheck disable=SC1091
source scripts/ci/lib/sweep.sh
# shellcheck disable=SC1091
source scripts/ci/lib/bats_stage.sh
# shellcheck disable=SC1091
source scripts/ci/lib/stage.sh

pod=(timeout -s KILL 60 podman --runtime runc --cgroup-manager cgroupfs)
# Everything of the run is named after its label, so that the sweep before
# the next run removes what a killed one left.
label=$(run_label 74-pdsh-ansible)
work=$(mktemp -d "${TMPDIR:-/tmp}/$label.XXXXXX")

# The cases' teardown_file removes the nodes and their network; this is for
# a run whose bats was killed before it got there.
cleanup() {
  local container
  while IFS= read -r container; do
    [[ $container != "$label"-* ]] || "${pod[@]}" rm -f -t 0 "$container" >/dev/null 2>&1 || true
  done < <("${pod[@]}" ps -a --format '{{.Names}}' 2>/dev/null || true)
  if "${pod[@]}" network exists "$label-net" 2>/dev/null; then
    "${pod[@]}" network rm -f "$label-net" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
  echo "duration: $((SECONDS - started)) s"
}
trap cleanup EXIT

deb=$(artefact_deb) || fail "no Debian package"

usable=" $(usable_cpus self) "
for cpu in 0 1 2; do
  if [[ $usable != *" $cpu "* ]]; then
    echo "SKIP: the nodes need CPUs 0 to 2, this stage may use only$usable"
    exit 0
  fi
done

# The nodes run the release of this machine, which the package was made for,
# with what its Depends names (first alternatives), sshd, sudo, Python and
# python3-apt for Ansible, and pdsh for pdcp's far end.
suite=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
mapfile -t depends < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/[[:space:]]//g; /^$/d')
rootfs=$(hestrovane_rootfs "$suite" openssh-server sudo python3 python3-apt pdsh "${depends[@]}") ||
  fail "no $suite root filesystem"

probe_err=$("${pod[@]}" run --rm --name "$label-probe" --ulimit nofile=1024:1024 --ulimit nproc=1024:1024 \
  --network none --rootfs "$rootfs:O" true 2>&1) || {
  echo "SKIP: no container starts on this machine:"
  echo "  $probe_err"
  exit 0
}

# bats' own files go to the run's directory as well.
export STAGE_LABEL=$label STAGE_WORK=$work STAGE_DEB=$deb STAGE_ROOTFS=$rootfs TMPDIR=$work
run_bats_stage scripts/ci/74-pdsh-ansible.bats
