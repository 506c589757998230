#!/usr/bin/env bash
# tier: environment
# needs: podman runc containernetworking-plugins mmdebstrap cmake g++ make pkg-config libicu-dev nlohmann-json3-dev bats
# needs-root: podman runs privileged containers with systemd as PID 1 and makes a network, and mmdebstrap makes their root filesystem
# judges-shares: its good runs are judged with the default share of 90 %
#
# Slurm stage: the batch script that the package ships, submitted by the
# docs' loop, and the docs' bare srun, on a three-node Slurm cluster in
# containers (slurmctld, slurmdbd with MariaDB, slurmd and munge under
# systemd; jobs confined to their CPUs by task/affinity and task/cgroup).
# What a job ends as is read from scontrol and from the accounting that sacct
# shows. A whole node's run loads every CPU of it, core i on CPU i, and ends
# COMPLETED 0:0 with its verdict in the output; scancel ends it and every
# worker; and each way a real cluster falls short (tasks that share a node, a
# job whose CPUs have a gap or do not start at 0, a CPU-time limit, a worker
# killed) ends FAILED 3:0 with the fault named. Nothing of a run is left.
#
# The cases are scripts/ci/72-slurm.bats, which boots the cluster once for
# all of them. This script finds what they run (the package, the docs'
# recipes, the nodes' root filesystem) and whether this host can run
# containers with systemd on a network of their own at all.
set -euo pipefail
started=$(date +%s)
cd "$(dirname "$0")/../.."

source scripts/ci/lib/rootfs.sh
source scripts/ci/lib/readme_recipe.sh
source scripts/ci/lib/artefacts.sh
source scripts/ci/lib/systemd_node.sh
source scripts/ci/lib/checks.bash
source scripts/ci/lib/bats_stage.sh
source scripts/ci/lib/stage.sh

# Named as scripts/ci/lib/sweep.sh names a run of this stage, so that the
# sweep before the next run removes what a killed one left. The cases'
# teardown removes the cluster; the trap is for a bats run killed before it
# got there.
name_prefix=hestrovane-ci-72-slurm-$$
work=$(mktemp -d "${TMPDIR:-/tmp}/$name_prefix.XXXXXX")
sd_containers=("$name_prefix-node01" "$name_prefix-node02" "$name_prefix-node03")
sd_networks=("$name_prefix-net")
trap 'sd_cleanup; rm -rf "$work"' EXIT

shipped=packaging/examples/hestrovane-burn-in.sbatch
script=$(readme_recipe slurm-script) || fail "docs/fleet.md has no slurm-script recipe"
submit=$(readme_recipe slurm-submit) || fail "docs/fleet.md has no slurm-submit recipe"
bare=$(readme_recipe slurm-srun) || fail "docs/fleet.md has no slurm-srun recipe"
records=$(readme_recipe slurm-records) || fail "docs/fleet.md has no slurm-records recipe"
report=$(readme_recipe slurm-report) || fail "docs/fleet.md has no slurm-report recipe"
# Runs last seconds instead of ten minutes, on the three nodes here in place
# of sixteen; everything else is the docs' text.
seconds=10
submit=$(sd_substitute "$submit" "s/'node\[01-16\]'/'node[01-03]'/" "s/ 10m$/ ${seconds}s/")
bare=$(sd_substitute "$bare" "s/ -N16 / -N3 /" "s/ 10m / ${seconds}s /")
records=$(sd_substitute "$records" "s/'node\[01-16\]'/'node[01-03]'/" "s/ --for 10m / --for ${seconds}s /")

deb=$(artefact_deb) || fail "no Debian package"
# One root for the three nodes, with the accounting daemon and its database
# beside what systemd_node.sh's nodes hold.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (|].*//' | sed '/^$/d')
# shellcheck disable=SC2086 # one package name a word
rootfs=$(hestrovane_rootfs bookworm systemd systemd-sysv dbus sudo slurm-wlm munge slurmdbd mariadb-server $depends) ||
  fail "no Debian 12 root filesystem"

# Each node: CPUs 0 to 3, or fewer on a smaller machine, so that a job can
# hold some CPUs while another gets the rest. The nodes share the host's
# CPUs, those numbered from 0 without a gap in this shell's affinity.
usable=$(sd_usable_cpus)
cpus=$((usable < 4 ? usable : 4))
((cpus > 0)) || fail "this shell may not run on CPU 0: $(usable_cpus self)"
echo "note: each node has CPUs 0 to $((cpus - 1)) ($usable usable CPUs numbered from 0)"

# slurmd refuses a node whose address is loopback, so the nodes need an
# internal network of their own, and systemd as PID 1 a privileged container
# with its own cgroup namespace: the cluster's cases need both.
probe_net=$name_prefix-probe-net
sd_networks+=("$probe_net")
"${sd_podman[@]}" network create --internal "$probe_net" >/dev/null 2>"$work/network.err" || {
  echo "SKIP: podman can make no network on this host:"
  sed 's/^/  /' "$work/network.err"
  exit 0
}
if ! sd_boot "$name_prefix-probe" "$rootfs" "$deb" --network "$probe_net" --cpuset-cpus "0-$((cpus - 1))"; then
  echo "SKIP: no container with systemd as PID 1 can start on this host:"
  sed 's/^/  /' "$work/boot.err"
  exit 0
fi
sd_cleanup

export SLURM_RUN=$name_prefix SLURM_WORK=$work SLURM_DEB=$deb SLURM_ROOTFS=$rootfs
export SLURM_CPUS=$cpus SLURM_USABLE=$usable SLURM_SECONDS=$seconds
export SLURM_SHIPPED=$shipped SLURM_SCRIPT_RECIPE=$script SLURM_SUBMIT=$submit SLURM_SRUN=$bare \
  SLURM_RECORDS=$records SLURM_REPORT=$report
# bats keeps its own scratch files under TMPDIR: in the run's directory they
# go with it, even when bats is killed before it can remove them.
mkdir "$work/bats"
TMPDIR=$work/bats run_bats_stage scripts/ci/72-slurm.bats
echo "== Slurm checks passed in $(($(date +%s) - started)) s"
