#!/usr/bin/env bash
# tier: environment
# needs: podman runc mmdebstrap cmake g++ make pkg-config libicu-dev
# needs-root: podman runs privileged containers with systemd as PID 1, and mmdebstrap makes their root filesystem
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
# left.
set -euo pipefail
cd "$(dirname "$0")/../.."

source scripts/ci/lib/stage.sh
source scripts/ci/lib/rootfs.sh
source scripts/ci/lib/readme_recipe.sh
source scripts/ci/lib/systemd_node.sh

stage_started=$SECONDS
# Named as scripts/ci/lib/sweep.sh names a run of this stage, so that the
# sweep before the next run removes what a killed one left.
name_prefix=hestrovane-ci-70-systemd-$$
work=$(mktemp -d "${TMPDIR:-/tmp}/$name_prefix.XXXXXX")
trap 'sd_cleanup; rm -rf "$work"' EXIT

recipe=$(readme_recipe systemd-run) || fail "docs/fleet.md has no systemd-run recipe"
stop_recipe=$(readme_recipe systemd-stop) || fail "docs/fleet.md has no systemd-stop recipe"
unit_recipe=$(readme_recipe systemd-unit) || fail "docs/fleet.md has no systemd-unit recipe"
dropin_recipe=$(readme_recipe systemd-unit-dropin) || fail "docs/fleet.md has no systemd-unit-dropin recipe"
unit_stop_recipe=$(readme_recipe systemd-unit-stop) || fail "docs/fleet.md has no systemd-unit-stop recipe"
# The runs last seconds instead of ten minutes; everything else is the
# recipes' own text.
seconds=4
recipe=$(sd_substitute "$recipe" "s/--for 10m /--for ${seconds}s /")

deb=$(sd_package)
rootfs=$(sd_rootfs "$deb")
cpus=$(sd_usable_cpus)
echo "note: $cpus usable CPUs numbered from 0"
((cpus >= 2)) || fail "this stage needs 2 usable CPUs numbered from 0, this machine has $cpus"

node=$name_prefix-node
if ! sd_boot "$node" "$rootfs" "$deb" --network none; then
  echo "SKIP: no container with systemd as PID 1 can start on this host:"
  sed 's/^/  /' "$work/boot.err"
  exit 0
fi
pass "systemd runs as PID 1 in $node, the package is installed"

# Runs recipe $2 in container $1 in the background; its standard output and
# error go to $work/run.out and its status to $work/run.status.
run_recipe() {
  rm -f "$work/run.status"
  { sd_exec "$1" bash -c "$2" >"$work/run.out" 2>&1 && echo 0 >"$work/run.status" || echo $? >"$work/run.status"; } &
  runner=$!
}
# Waits for the recipe of run_recipe to end; its status goes to $status.
finish_recipe() {
  wait "$runner" || true
  status=$(cat "$work/run.status")
  output=$(cat "$work/run.out")
}
# The journal's position now, in container $1, to read a run's lines from.
journal_cursor() {
  sd_exec "$1" journalctl -q -n 1 --show-cursor -o cat --no-pager | sed -n 's/^-- cursor: //p'
}
# The lines of unit $2 in container $1's journal after cursor $3.
journal_since() {
  sd_exec "$1" journalctl -q -u "$2" --after-cursor="$3" -o cat --no-pager
}
# Waits, at most 10 s, until the journal of unit $2 after cursor $3 holds a
# line matching the extended expression $4; the lines go to $journal.
wait_journal() {
  local tries=100
  while ((tries-- > 0)); do
    journal=$(journal_since "$1" "$2" "$3")
    grep -Eq -- "$4" <<<"$journal" && return 0
    sleep 0.1
  done
  fail "$1: $2's journal holds no line matching '$4':
$journal"
}

# ---- the systemd-run recipe ------------------------------------------------------

check_unit_gone() {
  local state
  state=$(sd_exec "$1" systemctl show -p LoadState --value hestrovane-load.service)
  [ "$state" = not-found ] || fail "$1: hestrovane-load.service is left, $state:
$(sd_exec "$1" systemctl status --no-pager hestrovane-load.service 2>&1)"
}
check_recipe_success() {
  local how=$1
  [ "$status" -eq 0 ] || fail "$node, $row: systemd-run --wait exits with $status:
$output"
  grep -qx 'Finished with result: success' <<<"$output" || fail "$node, $row: no success:
$output"
  grep -qx "Main processes terminated with: $how" <<<"$output" || fail "$node, $row: not ended by $how:
$output"
  sd_check_no_tool "$node"
  check_unit_gone "$node"
}

# CPUQuota|workers expected
rows=("50%|1" "200%|2" "250%|3")
for entry in "${rows[@]}"; do
  IFS='|' read -r quota want <<<"$entry"
  row="CPUQuota=$quota"
  if ((cpus < want)); then
    echo "skip: $row needs CPUs 0 to $((want - 1)); this machine's affinity gives $cpus"
    continue
  fi
  quota_recipe=$recipe
  [ "$quota" = 200% ] || quota_recipe=$(sd_substitute "$recipe" "s/CPUQuota=200%/CPUQuota=$quota/")
  cursor=$(journal_cursor "$node")
  run_recipe "$node" "$quota_recipe"
  sd_wait_workers "$node" "$want"
  sd_check_workers "$node" "$want"
  finish_recipe
  check_recipe_success code=exited/status=0
  wait_journal "$node" hestrovane-load.service "$cursor" '^hestrovane-load.service: Deactivated successfully.$'
  grep -qx 'hestrovane-run: ok' <<<"$journal" || fail "$row: the journal has no 'hestrovane-run: ok':
$journal"
  pass "$row: $want worker(s), core i on CPU i, ended after ${seconds} s as success with hestrovane-run's ok, no process or unit left"
done

row="systemctl stop"
run_recipe "$node" "$recipe"
sd_wait_workers "$node" 2
sd_exec "$node" bash -c "$stop_recipe" >"$work/stop.out" 2>&1 || fail "$stop_recipe: $(cat "$work/stop.out")"
finish_recipe
check_recipe_success code=killed/status=TERM
pass "the systemd-stop recipe ends the run at once as success, no process or unit left"

# ---- the packaged template unit --------------------------------------------------

dropin_dir=/etc/systemd/system/hestrovane-run@.service.d
# Standard input to file $2 in container $1.
write_file() { "${sd_podman[@]}" exec -i "$1" tee "$2" >/dev/null; }
# The recipe's own drop-in, then the unit installed by the recipe's own
# lines up to its start. systemd unloads an instance that ended well, and
# with it how its main process ended, so a drop-in of the stage's own keeps
# that in a file (after the run, the same for every row).
install_unit() {
  sd_exec "$1" mkdir -p "$dropin_dir"
  printf '%s\n' "$dropin_recipe" | write_file "$1" "$dropin_dir/load.conf"
  write_file "$1" "$dropin_dir/ci-result.conf" <<'EOF'
[Service]
ExecStopPost=/bin/sh -c 'echo "$$SERVICE_RESULT $$EXIT_CODE $$EXIT_STATUS" >/run/hestrovane-ci-result.%i'
EOF
  sd_exec "$1" bash -c "$(grep -v 'systemctl start' <<<"$unit_recipe")" >"$work/install.out" 2>&1 ||
    fail "$1: installing the unit: $(cat "$work/install.out")"
}
# A row's own settings: a drop-in after the recipe's, read by every instance.
row_dropin() {
  local name=$1
  shift
  if [ $# -eq 0 ]; then
    sd_exec "$name" rm -f "$dropin_dir/zz-row.conf"
  else
    printf '[Service]\n' >"$work/row.conf"
    printf '%s\n' "$@" >>"$work/row.conf"
    write_file "$name" "$dropin_dir/zz-row.conf" <"$work/row.conf"
  fi
  sd_exec "$name" systemctl daemon-reload
}
# Waits, at most 60 s, until unit $2 has ended; its result and how its main
# process ended go to $result ("SERVICE_RESULT EXIT_CODE EXIT_STATUS", as
# systemd hands them to ExecStopPost=: "success exited 0").
wait_unit_end() {
  local tries=600 file=/run/hestrovane-ci-result.${2#hestrovane-run@}
  file=${file%.service}
  result=""
  while ((tries-- > 0)); do
    result=$(sd_exec "$1" cat "$file" 2>/dev/null) && [ -n "$result" ] && return 0
    sleep 0.1
  done
  fail "$1: $2 has not ended after 60 s: $(sd_exec "$1" systemctl status --no-pager "$2" 2>&1)"
}
# Starts unit $2 in container $1 by the recipe's own start line (its duration
# is the unit's instance); the journal's position before it goes to $cursor.
start_unit() {
  local line
  line=$(grep 'systemctl start' <<<"$unit_recipe")
  line=$(sd_substitute "$line" "s/hestrovane-run@10m.service/$2/")
  sd_exec "$1" systemctl reset-failed "$2" 2>/dev/null || true
  local file=/run/hestrovane-ci-result.${2#hestrovane-run@}
  sd_exec "$1" rm -f "${file%.service}"
  cursor=$(journal_cursor "$1")
  sd_exec "$1" bash -c "$line" >"$work/start.out" 2>&1 || fail "$1: $line: $(cat "$work/start.out")"
}
# Unit $2 of container $1 ended failed with hestrovane-run's status 3, its
# journal names the fault matching $3 and the count, and nothing is left.
check_unit_fault() {
  wait_unit_end "$1" "$2"
  [ "$result" = "exit-code exited 3" ] || fail "$row: $2 ended as '$result', not failed with status 3:
$(journal_since "$1" "$2" "$cursor")"
  wait_journal "$1" "$2" "$cursor" '^hestrovane-run: FAILED, [0-9]+ fault'
  grep -Eq -- "^hestrovane-run: FAULT: $3" <<<"$journal" || fail "$row: $2's journal names no fault '$3':
$journal"
  sd_check_no_tool "$1"
  grep '^hestrovane-run: FAULT: ' <<<"$journal" | sed 's/^/note: /'
}

install_unit "$node"
unit=hestrovane-run@${seconds}s.service
row="the template unit"
start_unit "$node" "$unit"
sd_wait_workers "$node" 2
sd_check_workers "$node" 2
wait_unit_end "$node" "$unit"
[ "$result" = "success exited 0" ] || fail "$row: $unit ended as '$result', not success with status 0:
$(journal_since "$node" "$unit" "$cursor")"
wait_journal "$node" "$unit" "$cursor" '^hestrovane-run: ok$'
grep -qx 'hestrovane-run: loaded CPUs 0-1 of 0-1 asked, .* allowed' <<<"$journal" ||
  fail "$row: the journal shows no load of CPUs 0-1:
$journal"
sd_check_no_tool "$node"
pass "$row, installed as shipped with the recipe's drop-in, loads CPUs 0-1 for ${seconds} s and ends as success with 'hestrovane-run: ok'"

row="systemctl stop of the template unit"
unit=hestrovane-run@60s.service
start_unit "$node" "$unit"
sd_wait_workers "$node" 2
line=$(sd_substitute "$unit_stop_recipe" "s/hestrovane-run@10m.service/$unit/")
sd_exec "$node" bash -c "$line" >"$work/stop.out" 2>&1 || fail "$line: $(cat "$work/stop.out")"
wait_unit_end "$node" "$unit"
# Killed by SIGTERM, which systemd counts as a clean end.
[ "$result" = "success killed TERM" ] || fail "$row: $unit ended as '$result', not success by SIGTERM"
sd_check_no_tool "$node"
pass "$row ends the run at once as success by SIGTERM, no process left"

# Each fault row: the unit's instance, its duration (only a bound where the
# fault ends the run early; a worker's CPU time under LimitCPU= grows as the
# machine's load allows)|its unit settings, one a line (\n)|the fault named.
# Under the system call filter each worker dies by SIGSYS at its start,
# reaped by the launcher before anyone else could see it, so the fault names
# the CPU that was not loaded. A worker that ends early is named with its
# signal when hestrovane-run sees it before the launcher reaps it. The
# recipe's quota would cut `count 4` to 2 workers, so the row for TasksMax=
# lifts it.
worker_count=$((cpus < 2 ? cpus : 2))
affinity_low=$((cpus >= 4 ? 2 : 1))
tasks=$((cpus < 4 ? cpus : 4))
fault_rows=(
  "${seconds}s|CPUAffinity=$affinity_low-$((cpus - 1))\nEnvironment=\"HESTROVANE_COMMAND=count $affinity_low\"|CPU 0 is outside this run's CPUs"
  "60s|SystemCallFilter=~sched_setaffinity\nEnvironment=\"HESTROVANE_COMMAND=count $worker_count\"|CPU 0 not loaded"
  "60s|LimitCPU=1:30\nEnvironment=\"HESTROVANE_COMMAND=count $worker_count\"|the worker for CPU [0-9]+ ended early( by SIGXCPU)? after"
  "60s|TasksMax=$tasks\nCPUQuota=\nEnvironment=\"HESTROVANE_COMMAND=count $tasks\"|CPU [0-9]+ not loaded: the tool ended"
)
for entry in "${fault_rows[@]}"; do
  IFS='|' read -r duration settings fault <<<"$entry"
  unit=hestrovane-run@$duration.service
  row=${settings%%\\n*}
  mapfile -t lines < <(printf '%b\n' "$settings")
  row_dropin "$node" "${lines[@]}"
  start_unit "$node" "$unit"
  check_unit_fault "$node" "$unit" "$fault"
  pass "$row ($(printf '%b' "${settings#*\\n}" | paste -sd' ')): the unit ends failed with status 3 and '$fault' in its journal, nothing left"
done

row="a worker killed mid-run"
row_dropin "$node" "Environment=\"HESTROVANE_COMMAND=count $worker_count\""
unit=hestrovane-run@8s.service
start_unit "$node" "$unit"
sd_wait_workers "$node" "$worker_count"
victim=$(sd_workers | awk '$7 == 0 { print $1 }')
[ -n "$victim" ] || fail "$row: no worker for CPU 0:
$processes"
sd_exec "$node" bash -c "kill -KILL $victim"
check_unit_fault "$node" "$unit" "the worker for CPU 0 ended early( by SIGKILL)? after"
pass "$row: the unit ends failed with status 3 and the worker's early end named, nothing left"
row_dropin "$node"

# ---- a cpuset with a gap --------------------------------------------------------

# A machine whose cpuset has a gap, 0,2-3: `count all` under the recipe's
# quota of 2 asks for CPUs 0 and 1, and the worker for CPU 1 can never run.
# Where there are fewer CPUs, a cpuset without CPU 0 shows the same fault
# for CPU 0.
if ((cpus >= 4)); then
  cpuset=0,2-3 missing=1
else
  cpuset=1 missing=0
  echo "note: a cpuset with a gap (0,2-3) needs 4 CPUs; this machine's $cpus give the cpuset 1 instead"
fi
row="a node with the cpuset $cpuset"
gap=$name_prefix-gap
sd_boot "$gap" "$rootfs" "$deb" --network none --cpuset-cpus "$cpuset" ||
  fail "podman run --cpuset-cpus $cpuset: $(cat "$work/boot.err")"
install_unit "$gap"
unit=hestrovane-run@${seconds}s.service
start_unit "$gap" "$unit"
check_unit_fault "$gap" "$unit" "CPU $missing not loaded"
grep -q '^Unhandled Exception: .*sched_setaffinity: Invalid argument$' <<<"$journal" ||
  fail "$row: the journal holds no worker's report:
$journal"
report=$(sd_exec "$gap" systemctl status --no-pager "$unit" 2>&1) || true
if ! { grep -q 'Active: failed (Result: exit-code)' <<<"$report" &&
  grep -q 'Main PID: .*(code=exited, status=3)' <<<"$report"; }; then
  fail "$row: systemctl status of the failed unit:
$report"
fi
pass "$row: the template unit ends failed with status 3, CPU $missing's fault and its worker's report in the journal, as systemctl status shows"

echo "== systemd checks passed in $((SECONDS - stage_started)) s"
