#!/usr/bin/env bash
# tier: environment
# needs: podman runc mmdebstrap cmake g++ make pkg-config libicu-dev nlohmann-json3-dev bats
# needs-root: podman runs privileged containers with systemd as PID 1, and mmdebstrap makes their root filesystem
# judges-shares: its good runs are judged with the default share of 90 %
#
# systemd stage: docs/fleet.md's systemd recipes, as written there but for
# their durations, in containers with systemd as PID 1 and the tool
# installed from the run's one Debian package. The systemd-run recipe under
# each quota gives that many workers, core i on CPU i, and ends at its time
# as success; `systemctl stop` ends it early. The packaged template unit,
# installed as shipped, ends a normal run as success and a stopped one too,
# and ends failed with status 3 and the fault named in its journal under
# each fault that a real fleet meets: a cpuset with a gap, CPUAffinity= that
# leaves out the asked CPUs, a SystemCallFilter= that kills on
# sched_setaffinity, LimitCPU=, a worker killed mid-run and TasksMax= below
# the count. After every run no process of the tool or of hestrovane-run is
# left. The cases are scripts/ci/70-systemd.bats; this script finds what
# they run on and whether this host can run them at all.
set -euo pipefail
cd "$(dirname "$0")/../.."

source scripts/ci/lib/stage.sh
source scripts/ci/lib/rootfs.sh
source scripts/ci/lib/systemd_node.sh
source scripts/ci/lib/bats_stage.sh

stage_started=$SECONDS
# Named as scripts/ci/lib/sweep.sh names a run of this stage, so that the
# sweep before the next run removes what a killed one left. The cases'
# containers carry the same name, so that this script removes them too when
# bats is killed before its teardown.
name_prefix=hestrovane-ci-70-systemd-$$
work=$(mktemp -d "${TMPDIR:-/tmp}/$name_prefix.XXXXXX")
sd_containers=("$name_prefix-probe" "$name_prefix-node" "$name_prefix-gap")
trap 'sd_cleanup; rm -rf "$work"' EXIT

deb=$(sd_package)
rootfs=$(sd_rootfs "$deb")
cpus=$(sd_usable_cpus)
echo "note: $cpus usable CPUs numbered from 0"
((cpus >= 2)) || fail "this stage needs 2 usable CPUs numbered from 0, this machine has $cpus"

# A container with systemd as PID 1 that cannot even start is this host's
# limit, not the tool's; one that starts and then fails is the cases' to
# report.
probe=$name_prefix-probe
if ! sd_boot "$probe" "$rootfs" "$deb" --network none; then
  echo "SKIP: no container with systemd as PID 1 can start on this host:"
  sed 's/^/  /' "$work/boot.err"
  exit 0
fi
"${sd_podman[@]}" rm -f -t 0 "$probe" >/dev/null

export HESTROVANE_CI_PREFIX=$name_prefix HESTROVANE_CI_WORK=$work HESTROVANE_CI_DEB=$deb
export HESTROVANE_CI_ROOTFS=$rootfs HESTROVANE_CI_CPUS=$cpus
# bats' own scratch directories go in the run's, which the sweep knows.
status=0
TMPDIR=$work run_bats_stage scripts/ci/70-systemd.bats || status=$?
echo "== systemd checks $( ((status == 0)) && echo passed || echo FAILED) in $((SECONDS - stage_started)) s"
exit "$status"
