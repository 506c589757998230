#!/usr/bin/env bats
# The cases of the Slurm stage, run by scripts/ci/72-slurm.sh with what they
# need in SLURM_* (the run's name and scratch directory, the package, the
# nodes' root filesystem and CPUs, the docs' recipes). setup_file boots one
# three-node cluster for all of them and teardown_file removes it; a case
# that fails cancels what it left running, so that the next finds idle nodes.
# Every name starts with the run's, as scripts/ci/lib/sweep.sh sweeps them.
# A case whose good run is judged for its share holds the lowest CPUs alone
# (cpus_alone), the others share them (lib/cpu_lock.bash).

# shellcheck source=scripts/ci/lib/stage.sh
source "$BATS_TEST_DIRNAME/lib/stage.sh"
# shellcheck source=scripts/ci/lib/systemd_node.sh
source "$BATS_TEST_DIRNAME/lib/systemd_node.sh"
# shellcheck source=scripts/ci/lib/checks.bash
source "$BATS_TEST_DIRNAME/lib/checks.bash"
# shellcheck source=scripts/ci/lib/cpu_lock.bash
source "$BATS_TEST_DIRNAME/lib/cpu_lock.bash"

run=$SLURM_RUN
work=$SLURM_WORK
cpus=$SLURM_CPUS
seconds=$SLURM_SECONDS
nodes=(node01 node02 node03)
ctl=$run-node01
network=$run-net
shipped=$SLURM_SHIPPED
installed=/usr/share/doc/hestrovane/examples/hestrovane-burn-in.sbatch
all_cpus=0-$((cpus - 1))
# A job beside one that holds the low half of a node's CPUs gets the rest.
low=$((cpus / 2))
high=$([ $((cpus - low)) -eq 1 ] && echo "$low" || echo "$low-$((cpus - 1))")
# The worker that the killed-worker case ends.
victim=$((cpus - 1))

# ---- the cluster ------------------------------------------------------------------

write_cluster_config() {
  mkdir -p "$work/etc" "$work/jobs"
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
}

# Fixed addresses on an internal network, so that each node can name the
# others before they start.
boot_nodes() {
  local subnet i
  local -a hosts=()
  "${sd_podman[@]}" network create --internal "$network" >/dev/null || fail "podman network create $network"
  subnet=$("${sd_podman[@]}" network inspect -f '{{range .Subnets}}{{.Subnet}}{{end}}' "$network")
  [[ $subnet =~ ^([0-9]+\.[0-9]+\.[0-9]+)\.0/24$ ]] || fail "$network's subnet $subnet is no /24"
  for i in "${!nodes[@]}"; do hosts+=(--add-host "${nodes[i]}:${BASH_REMATCH[1]}.$((101 + i))"); done
  for i in "${!nodes[@]}"; do
    sd_boot "$run-${nodes[i]}" "$SLURM_ROOTFS" "$SLURM_DEB" --network "$network" --ip "${BASH_REMATCH[1]}.$((101 + i))" \
      "${hosts[@]}" --hostname "${nodes[i]}" --cpuset-cpus "$all_cpus" \
      -v "$work/etc/slurm.conf:/etc/slurm/slurm.conf:ro" -v "$work/etc/cgroup.conf:/etc/slurm/cgroup.conf:ro" \
      -v "$work/jobs:/mnt/jobs" || fail "${nodes[i]} does not start: $(cat "$work/boot.err")"
    simulated_node_runner | "${sd_podman[@]}" exec -i "$run-${nodes[i]}" \
      sh -c 'cat >/usr/local/bin/hestrovane-run && chmod 755 /usr/local/bin/hestrovane-run' ||
      fail "${nodes[i]}: no runner for a simulated node"
  done
}

# A database user for slurmdbd, slurmdbd itself, the cluster in it, and
# slurmctld started again to register with it.
start_accounting() {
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
    systemctl restart slurmdbd' >"$work/dbd.log" 2>&1 || fail "slurmdbd does not start: $(cat "$work/dbd.log")"
  wait_until 30 "slurmdbd answers" sd_exec "$ctl" sacctmgr -n list cluster ||
    fail "slurmdbd does not answer: $(sd_exec "$ctl" tail -n 20 /var/log/slurm/slurmdbd.log 2>&1)"
  sd_exec "$ctl" sacctmgr -i add cluster hestrovane >"$work/dbd.log" 2>&1 ||
    fail "the cluster is not accounted: $(cat "$work/dbd.log")
$(sd_exec "$ctl" tail -n 20 /var/log/slurm/slurmdbd.log 2>&1)"
  sd_exec "$ctl" systemctl restart slurmctld
}

setup_file() {
  cpus_shared
  write_cluster_config
  boot_nodes
  start_accounting
  cpus_released
}

setup() { cpus_shared; }

teardown_file() {
  cpus_shared
  sd_containers=("$run-node01" "$run-node02" "$run-node03")
  sd_networks=("$network")
  sd_cleanup
}

teardown() {
  end_background
  if [ -z "${BATS_TEST_COMPLETED:-}" ]; then
    sd_exec "$ctl" scancel --quiet --user=root || true
    wait_until 30 "the nodes idle again" nodes_idle || true
  fi
  cpus_released
}

nodes_idle() {
  local states
  states=$(sd_exec "$ctl" sinfo -h -N -o '%N %T' | sort -u | tr '\n' ' ') || return 1
  echo "the nodes are '$states'"
  [ "$states" = "node01 idle node02 idle node03 idle " ]
}

# ---- the tool's processes on a node -----------------------------------------------

node_table() { sd_process_table "$run-$1"; }

# Node $1 runs one launcher of count all whose children are the workers of
# every CPU of the node, each allowed its own CPU alone, and no other worker
# runs there (lib/systemd_node.sh).
wait_workers() {
  sd_wait_workers "$run-$1" "$SLURM_CPUS"
  sd_check_workers "$run-$1" "$SLURM_CPUS"
}

nothing_left() {
  local node table
  for node in "${nodes[@]}"; do
    table=$(node_table "$node") || fail "$node: no process table"
    nothing_of_the_tool <<<"$table" || fail "$node: processes of the run are left"
  done
}

# Kills node $1's worker for CPU $2.
kill_worker() {
  local pid
  pid=$(node_table "$1" | awk -v cpu="$2" '$5 == "Hestrovane" && $7 == "core" && $8 == cpu && NF == 8 { print $1 }')
  [[ $pid =~ ^[0-9]+$ ]] || fail "$1: not one worker for CPU $2: '$pid'"
  sd_exec "$run-$1" kill -KILL "$pid"
}

# ---- jobs -------------------------------------------------------------------------

job_field() { sed -n "s/.*[[:space:]]$2=\([^[:space:]]*\).*/\1/p" <<<"$(sd_exec "$ctl" scontrol show job -d "$1")" | head -n 1; }

job_left() {
  local state
  state=$(job_field "$1" JobState)
  echo "job $1 is $state"
  [[ -n $state && ! $state =~ ^($2)$ ]]
}
wait_job_leaves() { wait_until 30 "job $1 leaves $2" job_left "$1" "$2" || fail "job $1 stays $2"; }

accounted_as() {
  local accounted
  accounted=$(sd_exec "$ctl" sacct -X -n -P -j "$1" -o State,ExitCode) || return 1
  echo "sacct shows '$accounted'"
  [[ $accounted == "$2"?(" by "+([0-9]))"|$3" ]]
}

# Job $1's end as scontrol and the accounting show it: state $2, reason $3
# and exit code $4, in sacct $5 when given (a cancelled job's signal is not
# accounted); sacct's state may name who cancelled.
check_ended() {
  local job=$1 state=$2 reason=$3 exit_code=$4 accounted_code=${5:-$4}
  wait_job_leaves "$job" "PENDING|CONFIGURING|RUNNING|COMPLETING"
  if [ "$(job_field "$job" JobState)" != "$state" ] || [ "$(job_field "$job" Reason)" != "$reason" ] ||
    [ "$(job_field "$job" ExitCode)" != "$exit_code" ]; then
    fail "job $job: not $state ($reason) with $exit_code:
$(sd_exec "$ctl" scontrol show job "$job")
$(cat "$work"/jobs/*-"$job".out 2>/dev/null)"
  fi
  # slurmctld hands the end to slurmdbd a moment later.
  wait_until 30 "job $job accounted as $state with $accounted_code" accounted_as "$job" "$state" "$accounted_code" ||
    fail "job $job: not accounted as $state with $accounted_code"
}

# Succeeds when node01's command $@ prints one job id, which it keeps for
# the caller: wait_until keeps no output of a command that succeeded.
knows_one_job() {
  local id
  id=$(sd_exec "$ctl" "$@") || return 1
  echo "'$id'"
  [[ $id =~ ^[0-9]+$ ]] && echo "$id" >"$BATS_TEST_TMPDIR/job"
}
# The one job that the accounting knows by name $1, or that runs by it, as
# $job; a job that fails at once may never be seen running.
accounted_job() {
  wait_until 30 "the accounting knows one job $1" knows_one_job sacct -X -n -P --name="$1" -o JobID || fail "no job $1"
  job=$(cat "$BATS_TEST_TMPDIR/job")
}
running_job() {
  wait_until 30 "one job $1 runs" knows_one_job squeue -h -t RUNNING -n "$1" -o %i ||
    fail "no running job $1: $(sd_exec "$ctl" squeue 2>&1)"
  job=$(cat "$BATS_TEST_TMPDIR/job")
}

# Submits the shipped script for node $1 and duration $2 from /mnt/jobs of
# node01, under the commands $3... (prlimit), as $job.
submit_job() {
  job=$(sd_exec "$ctl" bash -c "cd /mnt/jobs && ${*:3} sbatch --parsable --nodelist=$1 $installed $2") ||
    fail "sbatch --nodelist=$1 $installed $2 under '${*:3}'"
}
job_output() { echo "$work/jobs/hestrovane-burn-in-$1-$2.out"; }

# Submits by the docs' loop; the three jobs go to $jobs.
submit_recipe() {
  local out
  out=$(sd_exec "$ctl" bash -c "cd /mnt/jobs && $SLURM_SUBMIT" 2>&1) || fail "the docs' submission fails: $out"
  mapfile -t jobs < <(sed -n 's/^Submitted batch job \([0-9]*\)$/\1/p' <<<"$out")
  [ "${#jobs[@]}" -eq 3 ] || fail "the docs' submission does not submit three jobs: $out"
}

# Holds $2 CPUs of node $1 with a job of its own, as $holder.
hold() {
  holder=$(sd_exec "$ctl" sbatch --parsable --nodelist="$1" --cpus-per-task="$2" --job-name="$run-hold" \
    --output=/dev/null --wrap 'sleep 120')
  wait_job_leaves "$holder" "PENDING|CONFIGURING"
  [ "$(job_field "$holder" JobState)" = RUNNING ] || fail "the job holding $2 CPUs of $1 does not run"
}
release() {
  sd_exec "$ctl" scancel "$1"
  wait_job_leaves "$1" "RUNNING|COMPLETING"
}

# Runs command $2 on node $1 in its own process group, in the background;
# its output goes to $work/run.out and run.err. finish_background sets
# $status; teardown ends the group should a case fail before.
run_background() {
  setsid "${sd_podman[@]}" exec "$run-$1" bash -c "cd /mnt/jobs && $2" >"$work/run.out" 2>"$work/run.err" 3>&- &
  background=$!
}
finish_background() {
  status=0
  wait "$background" || status=$?
  background=""
}
end_background() {
  [ -z "${background:-}" ] || kill -KILL -- "-$background" 2>/dev/null || true
  background=""
}

# Runs the runner for count all by srun with options $2 (from node01), as
# job $1 of the run, and expects it to end with status 3; its job is $job.
srun_fails() {
  status=0
  sd_exec "$ctl" bash -c "cd /mnt/jobs && srun $2 --job-name=$run-$1 hestrovane-run --for ${seconds}s count all" \
    >"$work/run.out" 2>"$work/run.err" || status=$?
  accounted_job "$run-$1"
  [ "$status" -eq 3 ] || fail "srun $2 exits $status: $(cat "$work/run.out" "$work/run.err")"
}

# ---- what a run says --------------------------------------------------------------

# Text $1 (a run's output) holds a verdict of CPUs 0 to N-1 loaded of those
# asked and allowed, one line per worker, and ends with "ok".
check_verdict_ok() {
  local text=$1 list
  list=$([ "$cpus" -eq 1 ] && echo 0 || echo "$all_cpus")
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

# Job $1 ran on node $2, ended COMPLETED 0:0 and says every CPU was loaded.
completed_on() {
  check_ended "$1" COMPLETED None 0:0
  [ "$(job_field "$1" NodeList)" = "$2" ] || fail "job $1 ran on $(job_field "$1" NodeList), not $2"
  check_verdict_ok "$(cat "$(job_output "$2" "$1")" 2>&1)"
}

# A row of the FAILED 3:0 table: job $1 ends FAILED with 3:0 in scontrol and
# sacct, file $2 (its output) names fault $3, and nothing of it is left.
ends_failed_with() {
  check_ended "$1" FAILED NonZeroExitCode 3:0
  check_fault "$(cat "$2" 2>&1)" "$3"
  nothing_left
}

# The worker that a job's CPUs do not allow says so before it ends.
worker_reported() {
  grep -q '^Unhandled Exception: .*sched_setaffinity: Invalid argument$' "$work/run.err" ||
    fail "no worker's report: $(cat "$work/run.err")"
}

# ---- the cases, in the order they run -----------------------------------------------

@test "slurmctld, slurmdbd and three slurmds run, node01 to node03 idle with $cpus CPUs each, the script installed as shipped and as docs/fleet.md shows it" {
  [ "$SLURM_SCRIPT_RECIPE" = "$(cat "$shipped")" ] || fail "docs/fleet.md's slurm-script is not $shipped:
$(diff <(printf '%s\n' "$SLURM_SCRIPT_RECIPE") "$shipped")"
  dpkg-deb -c "$SLURM_DEB" | grep " \.$installed$" >/dev/null || fail "$(basename "$SLURM_DEB") does not ship $installed"
  wait_until 30 "node01 to node03 idle" nodes_idle || fail "$(sd_exec "$ctl" tail -n 20 /var/log/slurm/slurmctld.log 2>&1)"
  [ "$(sd_exec "$ctl" cat "$installed")" = "$(cat "$shipped")" ] || fail "node01's $installed is not $shipped"
}

@test "scancel of a running job: CANCELLED, 0:15 in scontrol and 0:0 in sacct, the runner and every worker ended" {
  submit_job node02 5m
  wait_workers node02
  sd_exec "$ctl" scancel "$job"
  check_ended "$job" CANCELLED None 0:15 0:0
  nothing_left
}

@test "srun -N1 -n3 -c1: srun 3 with the faults of the tasks whose worker is on CPU 0, FAILED 3:0 in scontrol and sacct, nothing left" {
  ((cpus >= 3)) || skip "three one-CPU tasks on a node need 3 CPUs; this machine's affinity gives $SLURM_USABLE"
  srun_fails tasks "-N1 -n3 -c1"
  ends_failed_with "$job" "$work/run.err" "CPU 0 "
}

@test "a job on CPUs $high beside one on the low CPUs: FAILED 3:0 in scontrol and sacct, 'CPU 0 not loaded' and the worker's report, nothing left" {
  ((cpus >= 2)) || skip "a job on high CPUs needs 2 CPUs; this machine's affinity gives $SLURM_USABLE"
  hold node02 "$low"
  srun_fails share-node02 "--nodelist=node02 -c$((cpus - low))"
  [ "$(job_field "$job" CPU_IDs)" = "$high" ] || fail "the sharing job had CPUs $(job_field "$job" CPU_IDs), not $high"
  worker_reported
  # The launcher collects worker 0 at once, before any look sees it; its
  # failure report tells how it ended.
  ends_failed_with "$job" "$work/run.err" "CPU 0 not loaded: its worker ended by SIGABRT after "
  release "$holder"
}

@test "a job on CPUs 0,2-3: FAILED 3:0 in scontrol and sacct, 'CPU 1 not loaded' and the worker's report, nothing left" {
  ((cpus >= 4)) || skip "a job on CPUs with a gap needs 4 CPUs; this machine's affinity gives $SLURM_USABLE"
  # The job after CPU 0 is given back and CPU 1 is still held gets 0 and 2-3.
  hold node03 1
  first=$holder
  hold node03 1
  release "$first"
  srun_fails share-node03 "--nodelist=node03 -c3"
  [ "$(job_field "$job" CPU_IDs)" = 0,2-3 ] || fail "the sharing job had CPUs $(job_field "$job" CPU_IDs), not 0,2-3"
  worker_reported
  ends_failed_with "$job" "$work/run.err" "CPU 1 not loaded: its worker ended by SIGABRT after "
  release "$holder"
}

@test "the shipped script under prlimit --cpu=1: FAILED 3:0 in scontrol and sacct, 'ended early by SIGXCPU', nothing left" {
  # Slurm carries the submitting shell's soft limits over to the job: each
  # worker reaches its one second of CPU time long before the minute is up.
  submit_job node01 1m prlimit --cpu=1
  ends_failed_with "$job" "$(job_output node01 "$job")" "the worker for CPU [0-9]+ ended early by SIGXCPU after "
}

@test "a worker SIGKILLed mid-run: FAILED 3:0 in scontrol and sacct, 'the worker for CPU $victim ended early by SIGKILL', nothing left" {
  submit_job node02 8s
  wait_workers node02
  kill_worker node02 "$victim"
  ends_failed_with "$job" "$(job_output node02 "$job")" "the worker for CPU $victim ended early by SIGKILL after "
}

@test "the shipped script by the docs' loop: on each node $cpus workers, core i on CPU i, COMPLETED 0:0 in scontrol and sacct, the verdict and 'ok' in each output, nothing left" {
  cpus_alone
  submit_recipe
  for node in "${nodes[@]}"; do wait_workers "$node"; done
  for i in "${!nodes[@]}"; do completed_on "${jobs[i]}" "${nodes[i]}"; done
  nothing_left
}

@test "the docs' bare srun on three whole nodes: every CPU loaded, three verdicts 'ok', srun 0, COMPLETED 0:0 in scontrol and sacct, nothing left" {
  cpus_alone
  run_background node01 "$SLURM_SRUN"
  running_job hestrovane-run
  for node in "${nodes[@]}"; do wait_workers "$node"; done
  finish_background
  [ "$status" -eq 0 ] || fail "the docs' srun exits $status: $(cat "$work/run.out" "$work/run.err")"
  [ "$(grep -cx 'hestrovane-run: ok' "$work/run.out")" -eq 3 ] || fail "srun's output holds not three 'ok': $(cat "$work/run.out")"
  check_ended "$job" COMPLETED None 0:0
  nothing_left
}

@test "the docs' records of three whole nodes and the fleet report over them: COMPLETED 0:0, each node 'ok' in the report, which exits 0" {
  local out i
  cpus_alone
  out=$(sd_exec "$ctl" bash -c "cd /mnt/jobs && rm -f hestrovane-run-*.jsonl && $SLURM_RECORDS" 2>&1) ||
    fail "the docs' records fail: $out"
  mapfile -t jobs < <(sed -n 's/^Submitted batch job \([0-9]*\)$/\1/p' <<<"$out")
  [ "${#jobs[@]}" -eq 3 ] || fail "the docs' records do not submit three jobs: $out"
  for i in "${!nodes[@]}"; do check_ended "${jobs[i]}" COMPLETED None 0:0; done
  out=$(sd_exec "$ctl" bash -c "cd /mnt/jobs && $SLURM_REPORT" 2>&1) || fail "the report exits $?: $out"
  for node in "${nodes[@]}"; do
    grep -Eq "^$node +[0-9]+/[0-9]+ .* ok$" <<<"$out" || fail "the report has no good line of $node: $out"
  done
  nothing_left
}
