#!/usr/bin/env bash
# tier: environment
# needs: podman runc containernetworking-plugins mmdebstrap cmake g++ make pkg-config libicu-dev
# needs-root: podman runs privileged containers with systemd as PID 1 and makes a network, and mmdebstrap makes their root filesystem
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
set -euo pipefail
started=$(date +%s)
cd "$(dirname "$0")/../.."

source scripts/ci/lib/rootfs.sh
source scripts/ci/lib/readme_recipe.sh
source scripts/ci/lib/artefacts.sh
source scripts/ci/lib/systemd_node.sh

# Named as scripts/ci/lib/sweep.sh names a run of this stage, so that the
# sweep before the next run removes what a killed one left.
name_prefix=hestrovane-ci-72-slurm-$$
work=$(mktemp -d "${TMPDIR:-/tmp}/$name_prefix.XXXXXX")
trap 'sd_cleanup; rm -rf "$work"' EXIT

source scripts/ci/lib/stage.sh

shipped=packaging/examples/hestrovane-burn-in.sbatch
installed=/usr/share/doc/hestrovane/examples/hestrovane-burn-in.sbatch
script=$(readme_recipe slurm-script) || fail "docs/fleet.md has no slurm-script recipe"
[ "$script" = "$(cat "$shipped")" ] || fail "docs/fleet.md's slurm-script is not $shipped:
$(diff <(printf '%s\n' "$script") "$shipped")"
submit=$(readme_recipe slurm-submit) || fail "docs/fleet.md has no slurm-submit recipe"
bare=$(readme_recipe slurm-srun) || fail "docs/fleet.md has no slurm-srun recipe"
# Runs last seconds instead of ten minutes, on the three nodes here in place
# of sixteen; everything else is the docs' text.
seconds=10
submit=$(sd_substitute "$submit" "s/'node\[01-16\]'/'node[01-03]'/" "s/ 10m$/ ${seconds}s/")
bare=$(sd_substitute "$bare" "s/ -N16 / -N3 /" "s/ 10m / ${seconds}s /")

deb=$(artefact_deb) || fail "no Debian package"
dpkg-deb -c "$deb" | grep " \.$installed$" >/dev/null || fail "$(basename "$deb") does not ship $installed"
# One root for the three nodes, with the accounting daemon and its database
# beside what systemd_node.sh's nodes hold.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (|].*//' | sed '/^$/d')
# shellcheck disable=SC2086 # one package name a word
rootfs=$(hestrovane_rootfs bookworm systemd systemd-sysv dbus sudo slurm-wlm munge slurmdbd mariadb-server $depends) ||
  fail "no Debian 12 root filesystem"

# Each node: CPUs 0 to 3, or fewer on a smaller machine, so that a job can
# hold some CPUs while another gets the rest. The nodes share the host's CPUs.
usable=$(sd_usable_cpus)
cpus=$((usable < 4 ? usable : 4))
echo "note: each node has CPUs 0 to $((cpus - 1)) ($usable usable CPUs numbered from 0)"
mkdir -p "$work/etc" "$work/jobs"
nodes=(node01 node02 node03)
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
AccountingStorageType=accounting_storage/slurmdbd
AccountingStorageHost=node01
JobAcctGatherType=jobacct_gather/linux
NodeName=node[01-03] CPUs=$cpus Boards=1 SocketsPerBoard=1 CoresPerSocket=$cpus ThreadsPerCore=1 State=UNKNOWN
PartitionName=main Nodes=node[01-03] Default=YES MaxTime=INFINITE State=UP
EOF
echo "ConstrainCores=yes" >"$work/etc/cgroup.conf"

# slurmd refuses a node whose address is loopback; an internal network gives
# the nodes addresses that nothing outside this machine can reach, fixed
# ones, so that each node can name the others before they start.
network=$name_prefix-net
sd_networks+=("$network")
"${sd_podman[@]}" network create --internal "$network" >/dev/null 2>"$work/network.err" || {
  echo "SKIP: podman can make no network on this host:"
  sed 's/^/  /' "$work/network.err"
  exit 0
}
subnet=$("${sd_podman[@]}" network inspect -f '{{range .Subnets}}{{.Subnet}}{{end}}' "$network")
[[ $subnet =~ ^([0-9]+\.[0-9]+\.[0-9]+)\.0/24$ ]] || fail "$network's subnet $subnet is no /24"
hosts=()
for i in "${!nodes[@]}"; do hosts+=(--add-host "${nodes[i]}:${BASH_REMATCH[1]}.$((101 + i))"); done
for i in "${!nodes[@]}"; do
  if ! sd_boot "$name_prefix-${nodes[i]}" "$rootfs" "$deb" --network "$network" --ip "${BASH_REMATCH[1]}.$((101 + i))" \
    "${hosts[@]}" --hostname "${nodes[i]}" --cpuset-cpus "0-$((cpus - 1))" \
    -v "$work/etc/slurm.conf:/etc/slurm/slurm.conf:ro" -v "$work/etc/cgroup.conf:/etc/slurm/cgroup.conf:ro" \
    -v "$work/jobs:/mnt/jobs"; then
    echo "SKIP: no container with systemd as PID 1 can start on this host:"
    sed 's/^/  /' "$work/boot.err"
    exit 0
  fi
done
ctl=$name_prefix-node01

# The accounting: a database user for slurmdbd, slurmdbd itself, the cluster
# in it, and slurmctld started again to register with it.
# shellcheck disable=SC2016 # expanded in the container
sd_exec "$ctl" bash -ec '
  cat >/etc/slurm/slurmdbd.conf <<EOF
AuthType=auth/munge
DbdHost=node01
SlurmUser=slurm
LogFile=/var/log/slurm/slurmdbd.log
PidFile=/run/slurmdbd.pid
StorageType=accounting_storage/mysql
StorageHost=localhost
StorageUser=slurm
StoragePass=hestrovane-ci
StorageLoc=slurm_acct_db
EOF
  chown slurm:slurm /etc/slurm/slurmdbd.conf
  chmod 600 /etc/slurm/slurmdbd.conf
  systemctl start mariadb
  mysql -e "CREATE USER IF NOT EXISTS slurm@localhost IDENTIFIED BY \"hestrovane-ci\";
            GRANT ALL ON slurm_acct_db.* TO slurm@localhost;"
  systemctl restart slurmdbd
  for ((tenths = 0; tenths < 300; tenths++)); do
    sacctmgr -n list cluster >/dev/null 2>&1 && break
    sleep 0.1
  done
  sacctmgr -i add cluster hestrovane >/dev/null
  systemctl restart slurmctld' >"$work/dbd.log" 2>&1 ||
  fail "slurmdbd does not start: $(cat "$work/dbd.log")
$(sd_exec "$ctl" tail -n 20 /var/log/slurm/slurmdbd.log 2>&1)"

node_states=""
for ((tenths = 0; tenths < 300; tenths++)); do
  node_states=$(sd_exec "$ctl" sinfo -h -N -o '%N %T' 2>/dev/null | sort -u | tr '\n' ' ') || true
  [ "$node_states" = "node01 idle node02 idle node03 idle " ] && break
  sleep 0.1
done
[ "$node_states" = "node01 idle node02 idle node03 idle " ] || fail "the nodes are '$node_states' after 30 s:
$(sd_exec "$ctl" tail -n 20 /var/log/slurm/slurmctld.log 2>&1)"
[ "$(sd_exec "$ctl" cat "$installed")" = "$(cat "$shipped")" ] || fail "node01's $installed is not $shipped"
pass "slurmctld, slurmdbd and three slurmds run, node01 to node03 are idle with $cpus CPUs each, the package is installed with $installed as shipped and as docs/fleet.md shows it"

# ---- job helpers ------------------------------------------------------------------

job_field() { sed -n "s/.*[[:space:]]$2=\([^[:space:]]*\).*/\1/p" <<<"$(sd_exec "$ctl" scontrol show job -d "$1")" | head -n 1; }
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
# Job $1's end as scontrol and the accounting show it: state $2, reason $3
# and exit code $4, in sacct $5 when given (a cancelled job's signal is not
# accounted); sacct's state may name who cancelled.
check_ended() {
  local job=$1 state=$2 reason=$3 exit_code=$4 accounted_code=${5:-$4} accounted="" tenths
  wait_job_leaves "$job" "PENDING|CONFIGURING|RUNNING|COMPLETING"
  if [ "$(job_field "$job" JobState)" != "$state" ] || [ "$(job_field "$job" Reason)" != "$reason" ] ||
    [ "$(job_field "$job" ExitCode)" != "$exit_code" ]; then
    fail "job $job: not $state ($reason) with $exit_code:
$(sd_exec "$ctl" scontrol show job "$job")
$(cat "$work"/jobs/*-"$job".out 2>/dev/null)"
  fi
  # slurmctld hands the end to slurmdbd a moment later.
  for ((tenths = 0; tenths < 300; tenths++)); do
    accounted=$(sd_exec "$ctl" sacct -X -n -P -j "$job" -o State,ExitCode 2>/dev/null) || true
    [[ $accounted == "$state"?(" by "+([0-9]))"|$accounted_code" ]] && return 0
    sleep 0.1
  done
  fail "job $job: sacct shows '$accounted', not $state with $accounted_code"
}
# The processes of the run, the runner among them, on node $1, as
# "PID COMMAND" lines; read from comm, so that no probe counts itself.
run_processes() {
  # shellcheck disable=SC2016 # expanded in the container
  sd_exec "$name_prefix-$1" bash -c '
    for comm in /proc/[0-9]*/comm; do
      { read -r name <"$comm"; } 2>/dev/null || continue
      case $name in Hestrovane | hestrovane-run) pid=${comm#/proc/}; echo "${pid%/comm} $name" ;; esac
    done'
}
check_nothing_left() {
  local node left
  for node in "${nodes[@]}"; do
    left=$(run_processes "$node")
    [ -z "$left" ] || fail "$node: processes of the run are left: $left"
  done
}
# Runs command $2 on node $1 in the background; its standard output and error
# go to $work/run.out and run.err and its status to $work/run.status.
run_background() {
  rm -f "$work/run.status"
  { sd_exec "$name_prefix-$1" bash -c "cd /mnt/jobs && $2" >"$work/run.out" 2>"$work/run.err" &&
    echo 0 >"$work/run.status" || echo $? >"$work/run.status"; } &
  background=$!
}
finish_background() {
  wait "$background" || true
  status=$(cat "$work/run.status")
}
# The one job of name $1 that the accounting knows, waited for at most 30 s:
# a job that fails at once may never be seen running.
accounted_job() {
  local tenths id
  for ((tenths = 0; tenths < 300; tenths++)); do
    id=$(sd_exec "$ctl" sacct -X -n -P --name="$1" -o JobID 2>/dev/null) || true
    [[ $id =~ ^[0-9]+$ ]] && echo "$id" && return 0
    sleep 0.1
  done
  fail "the accounting knows no one job $1 after 30 s: '$id'"
}
# The one running job of name $1, waited for at most 30 s.
running_job() {
  local tenths id
  for ((tenths = 0; tenths < 300; tenths++)); do
    id=$(sd_exec "$ctl" squeue -h -t RUNNING -n "$1" -o %i 2>/dev/null) || true
    [[ $id =~ ^[0-9]+$ ]] && echo "$id" && return 0
    sleep 0.1
  done
  fail "no running job $1 after 30 s: $(sd_exec "$ctl" squeue 2>&1)"
}
# Text $1 (a run's output) holds a verdict of CPUs 0 to N-1 loaded of those
# asked and allowed, one line per worker, and ends with "ok".
check_verdict_ok() {
  local text=$1 last=$((cpus - 1)) list
  list=$([ "$last" -eq 0 ] && echo 0 || echo "0-$last")
  grep -qx "hestrovane-run: loaded CPUs $list of $list asked, $list allowed" <<<"$text" || fail "no verdict of CPUs $list:
$text"
  [ "$(grep -c '^hestrovane-run: CPU [0-9]*: ran ' <<<"$text")" -eq "$cpus" ] || fail "not $cpus workers' lines:
$text"
  [ "$(tail -n 1 <<<"$text")" = "hestrovane-run: ok" ] || fail "the run does not end ok:
$text"
  ! grep -q 'FAULT' <<<"$text" || fail "a good run shows a fault:
$text"
}
# Text $1 ends with the runner's failure and holds a fault line that the
# extended expression $2 matches.
check_fault() {
  grep -Eq "^hestrovane-run: FAULT: $2" <<<"$1" || fail "no fault '$2':
$1"
  grep -q '^hestrovane-run: FAILED, [0-9]* fault(s)$' <<<"$1" || fail "no FAILED line:
$1"
}
# Submits the shipped script by the docs' loop, from /mnt/jobs of node01,
# and waits until each node runs its workers; the jobs go to $jobs.
submit_recipe() {
  local out
  out=$(sd_exec "$ctl" bash -c "cd /mnt/jobs && $1" 2>&1) || fail "the docs' submission fails: $out"
  mapfile -t jobs < <(sed -n 's/^Submitted batch job \([0-9]*\)$/\1/p' <<<"$out")
  [ "${#jobs[@]}" -eq 3 ] || fail "the docs' submission does not submit three jobs: $out"
}
job_output() { cat "$work/jobs/hestrovane-burn-in-$1-$2.out" 2>&1; }

# ---- the shipped script on every node ---------------------------------------------

submit_recipe "$submit"
for i in "${!nodes[@]}"; do
  sd_wait_workers "$name_prefix-${nodes[i]}" "$cpus"
  sd_check_workers "$name_prefix-${nodes[i]}" "$cpus"
done
for i in "${!nodes[@]}"; do
  check_ended "${jobs[i]}" COMPLETED None 0:0
  [ "$(job_field "${jobs[i]}" NodeList)" = "${nodes[i]}" ] || fail "job ${jobs[i]} ran on $(job_field "${jobs[i]}" NodeList)"
  check_verdict_ok "$(job_output "${nodes[i]}" "${jobs[i]}")"
done
check_nothing_left
pass "the shipped script by the docs' loop: on each node $cpus workers, core i on CPU i, COMPLETED 0:0 in scontrol and sacct after $seconds s, the verdict and 'ok' in each output, nothing left"

# ---- bare srun on whole nodes -----------------------------------------------------

run_background node01 "$bare"
job=$(running_job hestrovane-run)
for node in "${nodes[@]}"; do
  sd_wait_workers "$name_prefix-$node" "$cpus"
  sd_check_workers "$name_prefix-$node" "$cpus"
done
finish_background
[ "$status" -eq 0 ] || fail "the docs' srun exits $status: $(cat "$work/run.out" "$work/run.err")"
[ "$(grep -cx 'hestrovane-run: ok' "$work/run.out")" -eq 3 ] || fail "srun's output holds not three 'ok': $(cat "$work/run.out")"
check_ended "$job" COMPLETED None 0:0
check_nothing_left
pass "the docs' bare srun on three whole nodes: every CPU loaded, three verdicts 'ok', srun 0, COMPLETED 0:0 in scontrol and sacct, nothing left"

# ---- scancel ----------------------------------------------------------------------

job=$(sd_exec "$ctl" bash -c "cd /mnt/jobs && sbatch --parsable --nodelist=node02 $installed 5m") || fail "sbatch 5m"
sd_wait_workers "$name_prefix-node02" "$cpus"
sd_exec "$ctl" scancel "$job"
check_ended "$job" CANCELLED None 0:15 0:0
check_nothing_left
pass "scancel of a running job: CANCELLED, 0:15 in scontrol and 0:0 in sacct, the runner and every worker ended"

# ---- several tasks on one node ----------------------------------------------------

if ((cpus < 3)); then
  echo "skip: three one-CPU tasks on a node need 3 CPUs; this machine's affinity gives $usable"
else
  run_background node01 "srun -N1 -n3 -c1 --job-name=$name_prefix-tasks hestrovane-run --for ${seconds}s count all"
  finish_background
  job=$(accounted_job "$name_prefix-tasks")
  [ "$status" -eq 3 ] || fail "srun -n3 -c1 exits $status: $(cat "$work/run.out" "$work/run.err")"
  check_fault "$(cat "$work/run.err")" "CPU 0 "
  check_ended "$job" FAILED NonZeroExitCode 3:0
  check_nothing_left
  pass "srun -N1 -n3 -c1: srun 3 with the faults of the tasks whose worker is on CPU 0 ($(grep -m 1 FAULT "$work/run.err")), FAILED 3:0 in scontrol and sacct, nothing left"
fi

# ---- CPUs that do not start at 0, or have a gap ------------------------------------

# Holds $2 CPUs of node $1 with a job of its own; its id goes to $holder.
hold() {
  holder=$(sd_exec "$ctl" sbatch --parsable --nodelist="$1" --cpus-per-task="$2" --job-name="$name_prefix-hold" \
    --output=/dev/null --wrap 'sleep 120')
  wait_job_leaves "$holder" "PENDING|CONFIGURING"
  [ "$(job_field "$holder" JobState)" = RUNNING ] || fail "the job holding $2 CPUs of $1 does not run"
}
release() {
  sd_exec "$ctl" scancel "$1"
  wait_job_leaves "$1" "RUNNING|COMPLETING"
}
# Runs the runner for count all as a job of $2 CPUs on node $1, beside the
# holders, and expects the fault $3 for CPUs $4.
run_sharing() {
  run_background node01 "srun --nodelist=$1 -c$2 --job-name=$name_prefix-share-$1 hestrovane-run --for ${seconds}s count all"
  finish_background
  job=$(accounted_job "$name_prefix-share-$1")
  cpu_ids=$(job_field "$job" CPU_IDs)
  [ "$cpu_ids" = "$4" ] || fail "the sharing job had CPUs $cpu_ids, not $4"
  [ "$status" -eq 3 ] || fail "the job on CPUs $cpu_ids exits $status: $(cat "$work/run.out" "$work/run.err")"
  check_fault "$(cat "$work/run.err")" "$3"
  grep -q '^Unhandled Exception: .*sched_setaffinity: Invalid argument$' "$work/run.err" ||
    fail "no worker's report: $(cat "$work/run.err")"
  check_ended "$job" FAILED NonZeroExitCode 3:0
}

if ((cpus < 2)); then
  echo "skip: a job on high CPUs needs 2 CPUs; this machine's affinity gives $usable"
else
  low=$((cpus / 2))
  hold node02 "$low"
  high=$([ $((cpus - low)) -eq 1 ] && echo "$low" || echo "$low-$((cpus - 1))")
  # The launcher waits for worker 0 first and may collect it before the
  # runner reads how it ended; the runner then says so instead.
  run_sharing node02 $((cpus - low)) \
    "CPU 0 not loaded: its worker (ended (by SIGABRT )?after |had ended before it could be checked)" "$high"
  release "$holder"
  check_nothing_left
  pass "a job on CPUs $high beside one on the low CPUs: FAILED 3:0 in scontrol and sacct, 'CPU 0 not loaded' and the worker's report, nothing left"
fi

if ((cpus < 4)); then
  echo "skip: a job on CPUs with a gap needs 4 CPUs; this machine's affinity gives $usable"
else
  # The job after CPU 0 is given back and CPU 1 is still held gets 0 and 2-3.
  hold node03 1
  first=$holder
  hold node03 1
  release "$first"
  run_sharing node03 3 "CPU 1 not loaded: its worker ended (by SIGABRT )?after " "0,2-3"
  release "$holder"
  check_nothing_left
  pass "a job on CPUs 0,2-3: FAILED 3:0 in scontrol and sacct, 'CPU 1 not loaded' and the worker's report, nothing left"
fi

# ---- a CPU-time limit ---------------------------------------------------------------

# Slurm carries the submitting shell's limits over to the job: each worker
# reaches its one second of CPU time long before the minute is up.
job=$(sd_exec "$ctl" bash -c "cd /mnt/jobs && prlimit --cpu=1 sbatch --parsable --nodelist=node01 $installed 1m") ||
  fail "sbatch under prlimit"
check_ended "$job" FAILED NonZeroExitCode 3:0
# Every worker meets its limit at once, and the launcher may collect one
# before the runner reads how it ended; the runner then names no signal.
check_fault "$(job_output node01 "$job")" "the worker for CPU [0-9]+ ended early (by SIGXCPU )?after "
check_nothing_left
pass "the shipped script under prlimit --cpu=1: FAILED 3:0 in scontrol and sacct, 'ended early by SIGXCPU', nothing left"

# ---- a worker killed ----------------------------------------------------------------

victim=$((cpus - 1))
job=$(sd_exec "$ctl" bash -c "cd /mnt/jobs && sbatch --parsable --nodelist=node02 $installed 8s") || fail "sbatch 8s"
sd_wait_workers "$name_prefix-node02" "$cpus"
pid=$(sd_workers | awk -v cpu="$victim" '$7 == cpu { print $1 }')
[ -n "$pid" ] || fail "no worker for CPU $victim: $processes"
sd_exec "$name_prefix-node02" kill -KILL "$pid"
check_ended "$job" FAILED NonZeroExitCode 3:0
# The worker for CPU 0 is the one the launcher waits for, and reaps itself
# before its signal can be read; any other is named with its signal.
how=$([ "$victim" -eq 0 ] && echo "(by SIGKILL )?" || echo "by SIGKILL ")
check_fault "$(job_output node02 "$job")" "the worker for CPU $victim ended early ${how}after "
check_nothing_left
pass "a worker SIGKILLed mid-run: FAILED 3:0 in scontrol and sacct, 'the worker for CPU $victim ended early by SIGKILL', nothing left"

echo "== Slurm checks passed in $(($(date +%s) - started)) s"
