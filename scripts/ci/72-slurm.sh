#!/usr/bin/env bash
# tier: environment
# needs: podman runc containernetworking-plugins mmdebstrap cmake g++ make pkg-config libicu-dev
# needs-root: podman runs a privileged container with systemd as PID 1 and makes a network, and mmdebstrap makes its root filesystem
#
# Slurm stage: README's burn-in batch job and its submission, exactly as
# README writes them but for the duration and the node names, on a
# single-node Slurm cluster in a container (slurmctld, slurmd and munge under
# systemd, jobs confined to their CPUs by task/affinity and task/cgroup). The
# whole-node job loads every CPU of the node, core i on CPU i, and ends
# COMPLETED with nothing left; the same job sharing the node, on CPUs that do
# not start at 0, ends FAILED with the workers' reports.
set -euo pipefail
started=$(date +%s)
# The stage's own build directory, taken before the move to the tree's root.
build=$(realpath -m "${1:-build-$(basename "$0" .sh)}")
cd "$(dirname "$0")/../.."

source scripts/ci/lib/rootfs.sh
source scripts/ci/lib/readme_recipe.sh
source scripts/ci/lib/systemd_node.sh

name_prefix=hestrovane-sd-$$
work=$(mktemp -d "${TMPDIR:-/tmp}/hestrovane-slurm.XXXXXX")
trap 'sd_cleanup; rm -rf "$work"' EXIT

source scripts/ci/lib/stage.sh

script=$(readme_recipe slurm-script) || fail "README has no slurm-script recipe"
submit=$(readme_recipe slurm-submit) || fail "README has no slurm-submit recipe"
# The job lasts seconds instead of ten minutes, its bound is cut with it, and
# the one node here is named in place of sixteen; everything else is README's
# text.
seconds=4
script=$(sd_substitute "$script" "s/ 10m / ${seconds}s /" 's/^#SBATCH --time=15$/#SBATCH --time=1/')
submit=$(sd_substitute "$submit" "s/'node\[01-16\]'/'node01'/")

deb=$(sd_package "$build")
rootfs=$(sd_rootfs "$deb")

# The node: CPUs 0 to 3, or fewer on a smaller machine, so that a job can
# hold the low half while another gets the high half.
usable=$(sd_usable_cpus)
cpus=$((usable < 4 ? usable : 4))
echo "note: the node has CPUs 0 to $((cpus - 1)) ($usable usable CPUs numbered from 0)"
mkdir -p "$work/etc" "$work/jobs" "$work/shared"
cat >"$work/etc/slurm.conf" <<EOF
ClusterName=hestrovane
SlurmctldHost=node01
AuthType=auth/munge
SlurmUser=slurm
StateSaveLocation=/var/lib/slurm/slurmctld
SlurmdSpoolDir=/var/lib/slurm/slurmd
SlurmctldLogFile=/var/log/slurm/slurmctld.log
SlurmdLogFile=/var/log/slurm/slurmd.log
MpiDefault=none
ProctrackType=proctrack/cgroup
TaskPlugin=task/affinity,task/cgroup
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
NodeName=node01 CPUs=$cpus Boards=1 SocketsPerBoard=1 CoresPerSocket=$cpus ThreadsPerCore=1 State=UNKNOWN
PartitionName=main Nodes=node01 Default=YES MaxTime=INFINITE State=UP
EOF
echo "ConstrainCores=yes" >"$work/etc/cgroup.conf"

# slurmd refuses a node whose address is loopback; an internal network gives
# it one that nothing outside this machine can reach.
network=$name_prefix-net
sd_networks+=("$network")
"${sd_podman[@]}" network create --internal "$network" >/dev/null 2>"$work/network.err" || {
  echo "SKIP: podman can make no network on this host:"
  sed 's/^/  /' "$work/network.err"
  exit 0
}
node=$name_prefix-node01
if ! sd_boot "$node" "$rootfs" "$deb" --network "$network" --hostname node01 --cpuset-cpus "0-$((cpus - 1))" \
  -v "$work/etc/slurm.conf:/etc/slurm/slurm.conf:ro" -v "$work/etc/cgroup.conf:/etc/slurm/cgroup.conf:ro" \
  -v "$work/jobs:/mnt/jobs" -v "$work/shared:/mnt/shared"; then
  echo "SKIP: no container with systemd as PID 1 can start on this host:"
  sed 's/^/  /' "$work/boot.err"
  exit 0
fi

node_state=""
for ((tenths = 0; tenths < 300; tenths++)); do
  node_state=$(sd_exec "$node" sinfo -h -n node01 -o %T 2>/dev/null) || true
  [ "$node_state" = idle ] && break
  sleep 0.1
done
[ "$node_state" = idle ] || fail "node01 is '$node_state' after 30 s:
$(sd_exec "$node" tail -n 20 /var/log/slurm/slurmd.log /var/log/slurm/slurmctld.log 2>&1)"
pass "slurmctld and slurmd run in $node, node01 is idle with $cpus CPUs, the package is installed"

# ---- job helpers ------------------------------------------------------------------

# Submits the batch script $2 by README's loop, in directory $1 of the node;
# the job's number goes to $job.
submit_job() {
  printf '%s\n' "$2" >"$work/${1#/mnt/}/hestrovane-burn-in.sbatch"
  local out
  out=$(sd_exec "$node" bash -c "cd $1 && $submit" 2>&1) || fail "README's submission fails: $out"
  job=$(sed -n 's/^Submitted batch job \([0-9]*\)$/\1/p' <<<"$out")
  [ -n "$job" ] || fail "README's submission submits no job: $out"
}
job_field() { sed -n "s/.*[[:space:]]$2=\([^[:space:]]*\).*/\1/p" <<<"$(sd_exec "$node" scontrol show job -d "$1")" | head -n 1; }
# Waits, at most 30 s, until job $1 has left state $2.
wait_job_leaves() {
  local state tenths
  for ((tenths = 0; tenths < 300; tenths++)); do
    state=$(job_field "$1" JobState)
    [[ ! $state =~ ^($2)$ ]] && return 0
    sleep 0.1
  done
  fail "job $1 is still $state after 30 s"
}
# The job's end as README says scontrol shows it: state, reason, exit code.
check_ended() {
  local job=$1 state=$2 reason=$3 exit_code=$4
  wait_job_leaves "$job" "PENDING|CONFIGURING|RUNNING|COMPLETING"
  if [ "$(job_field "$job" JobState)" != "$state" ] || [ "$(job_field "$job" Reason)" != "$reason" ] ||
    [ "$(job_field "$job" ExitCode)" != "$exit_code" ]; then
    fail "job $job: not $state ($reason) with $exit_code:
$(sd_exec "$node" scontrol show job "$job")
$(cat "$work"/*/hestrovane-burn-in-node01-"$job".out 2>/dev/null)"
  fi
}

# ---- a whole node -----------------------------------------------------------------

submit_job /mnt/jobs "$script"
sd_wait_workers "$node" "$cpus"
sd_check_workers "$node" "$cpus"
check_ended "$job" COMPLETED None 0:0
output=$work/jobs/hestrovane-burn-in-node01-$job.out
if [ ! -f "$output" ] || [ -s "$output" ]; then fail "job $job's output is not empty: $(cat "$output" 2>&1)"; fi
sd_check_no_tool "$node"
pass "the whole-node job: $cpus workers, core i on CPU i, COMPLETED with 0:0 after $seconds s, empty output, no process left"

# ---- a shared node ----------------------------------------------------------------

# The same job beside another that holds the low CPUs: the recipe with its
# --exclusive replaced by a share of the node, which Slurm places on the
# CPUs left over.
if ((cpus < 2)); then
  echo "skip: a shared node needs 2 CPUs; this machine's affinity gives $usable"
else
  low=$((cpus / 2))
  holder=$(sd_exec "$node" sbatch --parsable --nodelist=node01 --cpus-per-task="$low" --job-name=hestrovane-hold \
    --output=/dev/null --wrap 'sleep 60')
  wait_job_leaves "$holder" "PENDING|CONFIGURING"
  [ "$(job_field "$holder" JobState)" = RUNNING ] || fail "the job holding CPUs 0 to $((low - 1)) does not run"
  shared=$(sd_substitute "$script" "s/^#SBATCH --exclusive$/#SBATCH --cpus-per-task=$((cpus - low))/")
  submit_job /mnt/shared "$shared"
  wait_job_leaves "$job" "PENDING|CONFIGURING"
  cpu_ids=$(job_field "$job" CPU_IDs)
  [ "$cpu_ids" = "$low-$((cpus - 1))" ] || [ "$cpu_ids" = "$low" ] || fail "the sharing job has CPUs $cpu_ids, not from $low"
  check_ended "$job" FAILED NonZeroExitCode 252:0
  output=$work/shared/hestrovane-burn-in-node01-$job.out
  reports=$(grep -c '^Unhandled Exception: .*sched_setaffinity: Invalid argument$' "$output" || true)
  [ "$reports" -eq $((cpus - low)) ] || fail "job $job's output holds $reports reports, not $((cpus - low)):
$(cat "$output")"
  sd_exec "$node" scancel "$holder"
  wait_job_leaves "$holder" "RUNNING|COMPLETING"
  sd_check_no_tool "$node"
  pass "the job sharing the node (CPU_IDs=$cpu_ids): FAILED with 252:0 and one report per worker in its output"
fi

echo "== Slurm checks passed in $(($(date +%s) - started)) s"
