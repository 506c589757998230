#!/usr/bin/env bats
# The systemd stage's cases, run by scripts/ci/70-systemd.sh, which exports
# where they run: HESTROVANE_CI_PREFIX (the run's name, for every container),
# HESTROVANE_CI_WORK (its scratch directory), HESTROVANE_CI_DEB (the package),
# HESTROVANE_CI_ROOTFS (the nodes' root) and HESTROVANE_CI_CPUS (the usable
# CPUs numbered from 0, at least 2). One node serves every case but the
# last, which boots a node of its own with a cpuset that has a gap. A case
# whose good run is judged for its share holds the lowest CPUs alone
# (cpus_alone), the others share them (lib/cpu_lock.bash).

cd "$BATS_TEST_DIRNAME/../.." || exit 1
set -o pipefail
source scripts/ci/lib/stage.sh
source scripts/ci/lib/readme_recipe.sh
source scripts/ci/lib/systemd_node.sh
source scripts/ci/lib/cpu_lock.bash

node=$HESTROVANE_CI_PREFIX-node
gap=$HESTROVANE_CI_PREFIX-gap
work=$HESTROVANE_CI_WORK
cpus=$HESTROVANE_CI_CPUS
# The runs last seconds instead of ten minutes; everything else is the
# recipes' own text.
seconds=4
dropin_dir=/etc/systemd/system/hestrovane-run@.service.d

# Lines for the stage's report, shown whether the case passes or not.
note() { printf 'note: %s\n' "$@" >&3; }

recipe() { readme_recipe "$1" || fail "docs/fleet.md has no $1 recipe"; }

# ---- the systemd-run recipe ------------------------------------------------------

# Runs recipe $2 in container $1 in the background; its standard output and
# error go to $work/run.out and its status to $work/run.status. It holds no
# descriptor of bats', so that a case that fails before it ends is not kept.
run_recipe() {
  rm -f "$work/run.status"
  { sd_exec "$1" bash -c "$2" >"$work/run.out" 2>&1 && echo 0 >"$work/run.status" || echo $? >"$work/run.status"; } 3>&- &
  runner=$!
}
# Waits for the recipe of run_recipe to end; its status goes to $run_status.
finish_recipe() {
  wait "$runner" || true
  run_status=$(cat "$work/run.status")
  run_output=$(cat "$work/run.out")
}
# The journal's position now, in container $1, to read a run's lines from.
journal_cursor() {
  sd_exec "$1" journalctl -q -n 1 --show-cursor -o cat --no-pager | sed -n 's/^-- cursor: //p'
}
# The lines of unit $2 in container $1's journal after cursor $3.
journal_since() {
  sd_exec "$1" journalctl -q -u "$2" --after-cursor="$3" -o cat --no-pager
}
# Those lines hold one matching the extended expression $4; else they are
# printed.
journal_holds() {
  local lines
  lines=$(journal_since "$1" "$2" "$3")
  grep -Eq -- "$4" <<<"$lines" || {
    printf '%s\n' "$lines"
    return 1
  }
}
# Waits, at most 10 s, until the journal of unit $2 after cursor $3 holds a
# line matching $4; the lines go to $journal.
wait_journal() {
  wait_until 10 "$1: a line matching '$4' in $2's journal" journal_holds "$@" || fail "$1: $2's journal"
  journal=$(journal_since "$1" "$2" "$3")
}

check_unit_gone() {
  local state
  state=$(sd_exec "$1" systemctl show -p LoadState --value hestrovane-load.service)
  [ "$state" = not-found ] || fail "$1: hestrovane-load.service is left, $state:
$(sd_exec "$1" systemctl status --no-pager hestrovane-load.service 2>&1)"
}
# The recipe's systemd-run ended as success, its main process by $1, and
# nothing of it is left.
check_recipe_success() {
  [ "$run_status" -eq 0 ] || fail "systemd-run --wait exits with $run_status:
$run_output"
  grep -qx 'Finished with result: success' <<<"$run_output" || fail "no success:
$run_output"
  grep -qx "Main processes terminated with: $1" <<<"$run_output" || fail "not ended by $1:
$run_output"
  sd_check_no_tool "$node"
  check_unit_gone "$node"
}
# The systemd-run recipe, its quota CPUQuota=$1: $2 workers, core i on CPU
# i, until its time is up and then success with hestrovane-run's ok.
quota_row() {
  local quota=$1 want=$2 text cursor
  ((cpus >= want)) || skip "it needs CPUs 0 to $((want - 1)); this machine's affinity gives $cpus"
  text=$(sd_substitute "$(recipe systemd-run)" "s/--for 10m /--for ${seconds}s /")
  [ "$quota" = 200% ] || text=$(sd_substitute "$text" "s/CPUQuota=200%/CPUQuota=$quota/")
  cursor=$(journal_cursor "$node")
  run_recipe "$node" "$text"
  sd_wait_workers "$node" "$want"
  sd_check_workers "$node" "$want"
  finish_recipe
  # The verdict's lines, shown should the run not end well.
  journal=$(journal_since "$node" hestrovane-load.service "$cursor")
  [ "$run_status" -eq 0 ] || fail "systemd-run --wait exits with $run_status; the journal:
$journal"
  check_recipe_success code=exited/status=0
  wait_journal "$node" hestrovane-load.service "$cursor" '^hestrovane-load.service: Deactivated successfully.$'
  grep -qx 'hestrovane-run: ok' <<<"$journal" || fail "the journal has no 'hestrovane-run: ok':
$journal"
}

# ---- the packaged template unit --------------------------------------------------

# Standard input to file $2 in container $1.
write_file() { "${sd_podman[@]}" exec -i "$1" tee "$2" >/dev/null; }
# The recipe's own drop-in, then the unit installed by the recipe's own
# lines up to its start. systemd unloads an instance that ended well, and
# with it how its main process ended, so a drop-in of the stage's own keeps
# that in a file (after the run, the same for every row).
install_unit() {
  sd_exec "$1" mkdir -p "$dropin_dir"
  recipe systemd-unit-dropin | write_file "$1" "$dropin_dir/load.conf"
  write_file "$1" "$dropin_dir/ci-result.conf" <<'EOF'
[Service]
ExecStopPost=/bin/sh -c 'echo "$$SERVICE_RESULT $$EXIT_CODE $$EXIT_STATUS" >/run/hestrovane-ci-result.%i'
EOF
  sd_exec "$1" bash -c "$(recipe systemd-unit | grep -v 'systemctl start')" >"$work/install.out" 2>&1 ||
    fail "$1: installing the unit: $(cat "$work/install.out")"
}
# A row's own settings, one a line: a drop-in after the recipe's, read by
# every instance; none removes it.
row_dropin() {
  if [ $# -eq 0 ]; then
    sd_exec "$node" rm -f "$dropin_dir/zz-row.conf"
  else
    printf '[Service]\n%s\n' "$@" | write_file "$node" "$dropin_dir/zz-row.conf"
  fi
  sd_exec "$node" systemctl daemon-reload
}
# The file where the stage's drop-in keeps how unit $1 ended.
result_file() {
  local file=/run/hestrovane-ci-result.${1#hestrovane-run@}
  echo "${file%.service}"
}
# How unit $2 of container $1 ended, once it has.
unit_result() {
  local ended
  ended=$(sd_exec "$1" cat "$(result_file "$2")" 2>/dev/null) || true
  if [ -z "$ended" ]; then
    echo "$2 has no result yet"
    return 1
  fi
  echo "$ended"
}
# Waits, at most 60 s, until unit $2 has ended; its result and how its main
# process ended go to $result ("SERVICE_RESULT EXIT_CODE EXIT_STATUS", as
# systemd hands them to ExecStopPost=: "success exited 0").
wait_unit_end() {
  wait_until 60 "$1: $2 ended" unit_result "$1" "$2" ||
    fail "$1: $2 has not ended: $(sd_exec "$1" systemctl status --no-pager "$2" 2>&1)"
  result=$(unit_result "$1" "$2")
}
# Starts unit $2 in container $1 by the recipe's own start line (its duration
# is the unit's instance); the journal's position before it goes to $cursor.
start_unit() {
  local line
  line=$(sd_substitute "$(recipe systemd-unit | grep 'systemctl start')" "s/hestrovane-run@10m.service/$2/")
  sd_exec "$1" systemctl reset-failed "$2" 2>/dev/null || true
  sd_exec "$1" rm -f "$(result_file "$2")"
  cursor=$(journal_cursor "$1")
  sd_exec "$1" bash -c "$line" >"$work/start.out" 2>&1 || fail "$1: $line: $(cat "$work/start.out")"
}
# Unit $2 of container $1 ended failed with hestrovane-run's status 3, its
# journal names the fault matching $3 and the count, and nothing is left.
check_unit_fault() {
  wait_unit_end "$1" "$2"
  [ "$result" = "exit-code exited 3" ] || fail "$2 ended as '$result', not failed with status 3:
$(journal_since "$1" "$2" "$cursor")"
  wait_journal "$1" "$2" "$cursor" '^hestrovane-run: FAILED, [0-9]+ fault'
  grep -Eq -- "^hestrovane-run: FAULT: $3" <<<"$journal" || fail "$2's journal names no fault '$3':
$journal"
  sd_check_no_tool "$1"
  grep '^hestrovane-run: FAULT: ' <<<"$journal" | while IFS= read -r line; do note "$line"; done
}
# A fault row: instance $1 (its duration: only a bound where the fault ends
# the run early), the fault $2 that its journal names, and the row's unit
# settings.
fault_row() {
  local unit=hestrovane-run@$1.service fault=$2
  shift 2
  row_dropin "$@"
  start_unit "$node" "$unit"
  check_unit_fault "$node" "$unit" "$fault"
}

setup_file() {
  cpus_shared
  sd_boot "$node" "$HESTROVANE_CI_ROOTFS" "$HESTROVANE_CI_DEB" --network none ||
    fail "podman run $node: $(cat "$work/boot.err")"
  install_unit "$node"
  cpus_released
}

setup() { cpus_shared; }

# What a case that failed left running ends before the next case starts.
teardown() {
  sd_exec "$node" systemctl stop hestrovane-load.service 'hestrovane-run@*.service' \
    hestrovane-rival.service >/dev/null 2>&1 || true
  # A failed transient unit stays loaded, and its name with it.
  sd_exec "$node" systemctl reset-failed hestrovane-load.service >/dev/null 2>&1 || true
  cpus_released
}

# Waits, at most 5 s, until nothing of the tool is left in container $1.
wait_no_tool() {
  wait_until 5 "$1: nothing of the tool left" sd_tool_gone "$1" || sd_check_no_tool "$1"
}
sd_tool_gone() { sd_process_table "$1" | nothing_of_the_tool; }

# The PID of the worker for CPU $2 of unit $1's run in $node, once its
# workers ($3 of them) are up.
worker_of() {
  sd_wait_workers "$node" "$3"
  sd_workers | awk -v cpu="$2" '$7 == cpu { print $1 }'
}

teardown_file() {
  cpus_shared
  sd_containers=("$node" "$gap")
  sd_cleanup
}

@test "systemd runs as PID 1, the package is installed" {
  [ "$(sd_exec "$node" cat /proc/1/comm)" = systemd ] || fail "PID 1 of $node is no systemd"
  [[ $(sd_exec "$node" systemctl is-system-running) =~ ^(running|degraded)$ ]] || fail "systemd of $node is not up"
  # shellcheck disable=SC2016 # dpkg-query's own field
  [ "$(sd_exec "$node" dpkg-query -W -f '${Status}' hestrovane)" = "install ok installed" ] ||
    fail "$node has no hestrovane installed"
}

@test "the systemd-stop recipe ends the run at once as success, no process or unit left" {
  run_recipe "$node" "$(sd_substitute "$(recipe systemd-run)" "s/--for 10m /--for ${seconds}s /")"
  sd_wait_workers "$node" 2
  sd_exec "$node" bash -c "$(recipe systemd-stop)" >"$work/stop.out" 2>&1 || fail "systemd-stop: $(cat "$work/stop.out")"
  finish_recipe
  check_recipe_success code=killed/status=TERM
}

@test "systemctl stop of the template unit ends the run at once as success by SIGTERM, no process left" {
  local unit=hestrovane-run@60s.service
  row_dropin
  start_unit "$node" "$unit"
  sd_wait_workers "$node" 2
  sd_exec "$node" bash -c "$(sd_substitute "$(recipe systemd-unit-stop)" "s/hestrovane-run@10m.service/$unit/")" \
    >"$work/stop.out" 2>&1 || fail "systemd-unit-stop: $(cat "$work/stop.out")"
  wait_unit_end "$node" "$unit"
  # Killed by SIGTERM, which systemd counts as a clean end.
  [ "$result" = "success killed TERM" ] || fail "$unit ended as '$result', not success by SIGTERM"
  sd_check_no_tool "$node"
}

# The fault rows: the unit fails with status 3 and the fault in its journal,
# nothing left. Under the system call filter each worker dies by SIGSYS at
# its start, reaped by the launcher before anyone else could see it, so the
# fault names the CPU that was not loaded. A worker that ends early is named
# with its signal when hestrovane-run sees it before the launcher reaps it;
# its CPU time under LimitCPU= grows as the machine's load allows. The
# recipe's quota would cut `count 4` to 2 workers, so the row for TasksMax=
# lifts it.

@test "CPUAffinity= without CPU 0: the unit fails with status 3, CPU 0 outside the run's CPUs" {
  local low=$((cpus >= 4 ? 2 : 1))
  fault_row "${seconds}s" "CPU 0 is outside this run's CPUs" \
    "CPUAffinity=$low-$((cpus - 1))" "Environment=\"HESTROVANE_COMMAND=count $low\""
}

@test "SystemCallFilter=~sched_setaffinity: the unit fails with status 3, CPU 0 not loaded" {
  fault_row 60s "CPU 0 not loaded" \
    "SystemCallFilter=~sched_setaffinity" "Environment=\"HESTROVANE_COMMAND=count 2\""
}

@test "LimitCPU=1:30: the unit fails with status 3, a worker's early end named with its SIGXCPU" {
  fault_row 60s "the worker for CPU [0-9]+ ended early by SIGXCPU after" \
    "LimitCPU=1:30" "Environment=\"HESTROVANE_COMMAND=count 2\""
}

# Soft equal to hard: the kernel ends a worker by SIGKILL at its limit.
@test "LimitCPU=3, soft and hard alike: the unit fails with status 3, a worker's early end named with the kernel's SIGKILL" {
  fault_row 60s "the worker for CPU [0-9]+ ended early by SIGKILL after" \
    "LimitCPU=3" "Environment=\"HESTROVANE_COMMAND=count 2\""
}

# The unit's tasks are the runner's two threads, its guard and the launcher,
# then one a worker: its TasksMax= leaves room for all workers but the last.
@test "TasksMax= below the count: the unit fails with status 3, a CPU not loaded" {
  local count=$((cpus < 4 ? cpus : 4))
  fault_row 60s "CPU $((count - 1)) not loaded: the tool ended" \
    "TasksMax=$((4 + count - 1))" "CPUQuota=" "Environment=\"HESTROVANE_COMMAND=count $count\""
}

@test "a worker killed mid-run: the unit fails with status 3, the worker's early end named, nothing left" {
  local unit=hestrovane-run@8s.service victim
  row_dropin "Environment=\"HESTROVANE_COMMAND=count 2\""
  start_unit "$node" "$unit"
  sd_wait_workers "$node" 2
  victim=$(sd_workers | awk '$7 == 0 { print $1 }')
  [ -n "$victim" ] || fail "no worker for CPU 0:
$processes"
  sd_exec "$node" bash -c "kill -KILL $victim"
  check_unit_fault "$node" "$unit" "the worker for CPU 0 ended early by SIGKILL after"
}

# A fault row whose fault is made mid-run: instance $1 of `count 2`, the
# node's shell command $2 run with $victim the worker for CPU 1, and the
# fault $3 that the unit's journal names.
mid_run_row() {
  local unit=hestrovane-run@$1.service victim
  row_dropin "Environment=\"HESTROVANE_COMMAND=count 2\""
  start_unit "$node" "$unit"
  victim=$(worker_of "$unit" 1 2)
  [ -n "$victim" ] || fail "no worker for CPU 1 in $unit"
  sd_exec "$node" bash -c "victim=$victim; $2" >/dev/null
  check_unit_fault "$node" "$unit" "$3"
}

# shellcheck disable=SC2016 # $victim is the node's shell's
@test "a worker stopped for a while mid-run: the unit fails with status 3, the stop named with when and for how long" {
  mid_run_row 10s 'kill -STOP $victim && sleep 3 && kill -CONT $victim' \
    "the worker for CPU 1 was stopped at [0-9.]+ s for [0-9.]+ s"
}

# shellcheck disable=SC2016 # $victim is the node's shell's
@test "a worker's affinity widened mid-run: the unit fails with status 3, the worker named no longer pinned, with when" {
  mid_run_row 8s 'taskset -pc 0-1 $victim' \
    "the worker for CPU 1 was no longer pinned to it at [0-9.]+ s \\(it may run on CPUs 0-1\\)"
}

@test "a second load on CPU 0: the unit fails with status 3, the starved CPU's share named with where the rest went" {
  local unit=hestrovane-run@6s.service
  row_dropin "Environment=\"HESTROVANE_COMMAND=count 2\""
  sd_exec "$node" systemd-run --quiet --unit=hestrovane-rival --collect /usr/bin/Hestrovane core 0
  start_unit "$node" "$unit"
  wait_unit_end "$node" "$unit"
  # The rival is the tool too: it goes before the check that nothing is left.
  sd_exec "$node" systemctl stop hestrovane-rival.service
  check_unit_fault "$node" "$unit" "CPU 0 gave its worker [0-9.]+ % of its time, below 90.0 %: other tasks [0-9.]+ %"
}

@test "a CPU named that the tool skips: the unit fails with status 3, the CPU named" {
  fault_row "${seconds}s" 'CPU "99" was named but is not loaded: not a valid index here' \
    "Environment=\"HESTROVANE_COMMAND=cores 0 99\""
}

# KillMode=process leaves the load to the runner: systemd ends only it.
@test "the runner killed by SIGKILL, KillMode=process: its guard ends the load, nothing of the run left" {
  local unit=hestrovane-run@60s.service main
  row_dropin "KillMode=process" "Environment=\"HESTROVANE_COMMAND=count 2\""
  start_unit "$node" "$unit"
  sd_wait_workers "$node" 2
  main=$(sd_exec "$node" systemctl show -p MainPID --value "$unit")
  sd_exec "$node" bash -c "kill -KILL $main"
  wait_unit_end "$node" "$unit"
  [ "$result" = "signal killed KILL" ] || fail "$unit ended as '$result', not by SIGKILL"
  wait_no_tool "$node"
}

@test "the runner sent SIGUSR1, KillMode=process: it ends the load, then itself by SIGUSR1, nothing of the run left" {
  local unit=hestrovane-run@60s.service main
  row_dropin "KillMode=process" "Environment=\"HESTROVANE_COMMAND=count 2\""
  start_unit "$node" "$unit"
  sd_wait_workers "$node" 2
  main=$(sd_exec "$node" systemctl show -p MainPID --value "$unit")
  sd_exec "$node" bash -c "kill -USR1 $main"
  wait_unit_end "$node" "$unit"
  [ "$result" = "signal killed USR1" ] || fail "$unit ended as '$result', not by SIGUSR1"
  sd_check_no_tool "$node"
  wait_journal "$node" "$unit" "$cursor" '^hestrovane-run: stopped by SIGUSR1 after '
}

# A machine whose cpuset has a gap, 0,2-3: `count all` under the recipe's
# quota of 2 asks for CPUs 0 and 1, and the worker for CPU 1 can never run.
# Where there are fewer CPUs, a cpuset without CPU 0 shows the same fault
# for CPU 0.
@test "a node whose cpuset has a gap: the template unit fails with status 3, the CPU's fault and its worker's report in the journal, as systemctl status shows" {
  local cpuset=0,2-3 missing=1 unit=hestrovane-run@${seconds}s.service report
  if ((cpus < 4)); then
    cpuset=1 missing=0
    note "a cpuset with a gap (0,2-3) needs 4 CPUs; this machine's $cpus give the cpuset 1 instead"
  fi
  sd_boot "$gap" "$HESTROVANE_CI_ROOTFS" "$HESTROVANE_CI_DEB" --network none --cpuset-cpus "$cpuset" ||
    fail "podman run --cpuset-cpus $cpuset: $(cat "$work/boot.err")"
  install_unit "$gap"
  start_unit "$gap" "$unit"
  check_unit_fault "$gap" "$unit" "CPU $missing not loaded"
  grep -q '^Unhandled Exception: .*sched_setaffinity: Invalid argument$' <<<"$journal" ||
    fail "the journal holds no worker's report:
$journal"
  report=$(sd_exec "$gap" systemctl status --no-pager "$unit" 2>&1) || true
  if ! { grep -q 'Active: failed (Result: exit-code)' <<<"$report" &&
    grep -q 'Main PID: .*(code=exited, status=3)' <<<"$report"; }; then
    fail "systemctl status of the failed unit:
$report"
  fi
}

@test "CPUQuota=50%: 1 worker, core i on CPU i, success with hestrovane-run's ok after its time, nothing left" {
  cpus_alone
  quota_row 50% 1
}

@test "CPUQuota=200%: 2 workers, core i on CPU i, success with hestrovane-run's ok after its time, nothing left" {
  cpus_alone
  quota_row 200% 2
}

@test "CPUQuota=250%: 3 workers, core i on CPU i, success with hestrovane-run's ok after its time, nothing left" {
  cpus_alone
  quota_row 250% 3
}

@test "the template unit, as shipped with the recipe's drop-in, loads CPUs 0-1 for its time and ends as success with 'hestrovane-run: ok'" {
  local unit=hestrovane-run@${seconds}s.service
  cpus_alone
  row_dropin
  start_unit "$node" "$unit"
  sd_wait_workers "$node" 2
  sd_check_workers "$node" 2
  wait_unit_end "$node" "$unit"
  [ "$result" = "success exited 0" ] || fail "$unit ended as '$result', not success with status 0:
$(journal_since "$node" "$unit" "$cursor")"
  wait_journal "$node" "$unit" "$cursor" '^hestrovane-run: ok$'
  grep -qx 'hestrovane-run: loaded CPUs 0-1 of 0-1 asked, .* allowed' <<<"$journal" ||
    fail "the journal shows no load of CPUs 0-1:
$journal"
  sd_check_no_tool "$node"
}
