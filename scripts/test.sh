#!/usr/bin/env bash
# The test command, which CI runs as well: installs what the stages need in
# one step (scripts/install-deps.sh), then runs the stages
# scripts/ci/NN-name.sh, each handed a build directory of its own, and ends
# with each stage's result and time in the order of their numbers, then the
# reasons the tests skipped inside them were skipped, each reason once, and
# the names of the tests that failed. After a stage fails no other starts,
# and the summary names every stage that failed and every one that never
# started. Stages run side by side on a machine with enough CPUs, the
# longest first (see below).
#
#   scripts/test.sh                 every stage, as CI runs it (before a push)
#   scripts/test.sh --quick         the core tier: style, builds, suites, package (a change to src/)
#   scripts/test.sh TIER...         the stages of a tier: core or environment
#   scripts/test.sh STAGE...        only the stages given, by number or name (20, 20-build-release)
#
# Every stage names its tier on a "# tier:" line near its top. A stage with
# a "# needs-root:" line is skipped, for the reason given there, when the
# command does not run as root; a stage that finds its host unfit prints
# "SKIP: reason" and ends. Either counts as skipped, never as passed, and
# when every chosen stage was skipped the command says "no stage ran" and
# fails. A stage reports each test it skips as "skipped: TEST: REASON",
# which the summary lists under the stage.
#
# Before each stage, what a killed earlier run of it left (containers,
# networks, temporary directories, control groups named after its run) is
# swept away (scripts/ci/lib/sweep.sh). The build directories lie under
# $HESTROVANE_BUILD_ROOT, by default build-<user>/ci in the repository, so
# that runs by different users (root among them) share no file.
set -euo pipefail
cd "$(dirname "$0")/.."
# The style stage checks the library on its own.
# shellcheck disable=SC1091
source scripts/ci/lib/sweep.sh

tiers=(core environment)
stages=(scripts/ci/[0-9][0-9]-*.sh)
duplicates=$(printf '%s\n' "${stages[@]#scripts/ci/}" | cut -c1-2 | uniq -d)
if [ -n "$duplicates" ]; then
  echo "FAIL: more than one stage has the number $duplicates" >&2
  exit 1
fi

tier_of() { sed -n '1,30s/^# tier:[[:space:]]*//p' "$1" | head -n 1; }
root_only() { sed -n 's/^# needs-root:[[:space:]]*//p' "$1" | head -n 1; }
# A stage whose cases load the lowest CPUs, most of them because they judge
# the share of its CPU that each worker of a good run gets, says so on a
# "# judges-shares:" line. Side by side, every stage runs at the lowest
# priority, so that none takes a worker's CPU time, and such a stage runs
# its cases at the normal priority again (lib/bats_stage.sh), each holding
# those CPUs through the lock file $HESTROVANE_CI_CPU_LOCK: alone for a
# judged good run, shared for the others (lib/cpu_lock.bash).
judges_shares() { grep -q '^# judges-shares:' "$1"; }

for stage in "${stages[@]}"; do
  tier=$(tier_of "$stage")
  if [[ " ${tiers[*]} " != *" $tier "* ]]; then
    echo "FAIL: $stage names no tier (${tiers[*]}) on a '# tier:' line near its top" >&2
    exit 1
  fi
done

# The chosen stages, in the order of their numbers whatever the order of
# the arguments.
if [ $# -gt 0 ]; then
  declare -A wanted_stage=()
  for wanted in "$@"; do
    [ "$wanted" != --quick ] || wanted=core
    found=false
    for stage in "${stages[@]}"; do
      name=$(basename "$stage" .sh)
      if [ "$wanted" = "$name" ] || [ "$wanted" = "${name%%-*}" ] || [ "$wanted" = "$(tier_of "$stage")" ]; then
        wanted_stage[$stage]=1
        found=true
      fi
    done
    $found || {
      echo "FAIL: no stage or tier $wanted in scripts/ci/ (tiers: ${tiers[*]}, or --quick for core)" >&2
      exit 1
    }
  done
  chosen=()
  for stage in "${stages[@]}"; do
    [ -z "${wanted_stage[$stage]-}" ] || chosen+=("$stage")
  done
  stages=("${chosen[@]}")
fi

build_root=${HESTROVANE_BUILD_ROOT:-$PWD/build-$(id -un)/ci}
export HESTROVANE_BUILD_ROOT=$build_root
summary=()
ran=0 passed=0 skipped_stages=0 skipped_tests=0 # ran: started, passed or not
started_all=$SECONDS

# Every process of this run carries its mark in its environment. A guard in
# a session of its own, so that a kill of this command's process group
# spares it, waits for this command to end, however it ends (SIGKILL
# included, as a cancelled CI job is ended), and then kills whatever still
# carries the mark: what timeout and the test runs put in process groups of
# their own (builds, tests, the tool). Containers are not marked; the sweep
# at each stage's next start removes them.
HESTROVANE_TEST_RUN="$$-$(date +%s%N)"
export HESTROVANE_TEST_RUN
# shellcheck disable=SC2016 # expanded by the guard's own shell
env -u HESTROVANE_TEST_RUN setsid bash -c '
  tail --pid="$1" -f /dev/null 2>/dev/null
  for _ in 1 2 3 4 5; do
    found=0
    for environ in /proc/[0-9]*/environ; do
      if grep -qzx "HESTROVANE_TEST_RUN=$2" "$environ" 2>/dev/null; then
        pid=${environ#/proc/}
        kill -KILL "${pid%/environ}" 2>/dev/null && found=1
      fi
    done
    [ "$found" -eq 1 ] || break
    sleep 0.2
  done' run-guard "$$" "$HESTROVANE_TEST_RUN" </dev/null >/dev/null 2>&1 &

# A summary line is NAME|RESULT|TIME|LOG, LOG empty for a stage not run.
# After the stages, each reason a test was skipped for, once, with the
# tests skipped for it and the stages they were skipped in ("skipped: TEST:
# REASON" lines of the logs); then the failed tests ("failed: TEST" lines,
# which lib/ctest.sh writes for CTest's and GoogleTest's cases and
# lib/bats_stage.sh for bats' cases), under their stage.
print_summary() {
  local line name result seconds log count logs=()
  echo "== summary ($((SECONDS - started_all)) s in all; build directories under $build_root)"
  for line in "${summary[@]}"; do
    IFS='|' read -r name result seconds log <<<"$line"
    if [ -n "$log" ]; then
      logs+=("$log")
      count=$(grep '^skipped: ' "$log" | awk '!seen[$0]++' | grep -c . || true)
      [ "$count" -eq 0 ] || result+=", $count test(s) skipped inside"
    fi
    printf '   %-22s %6s  %s\n' "$name" "$seconds" "$result"
  done
  [ ${#logs[@]} -gt 0 ] || return 0
  awk '
    FNR == 1 { stage = FILENAME; sub(/.*\//, "", stage); sub(/-.*/, "", stage) }
    /^skipped: / {
      line = substr($0, 10)
      at = index(line, ": ")
      test = at ? substr(line, 1, at - 1) : line
      reason = at ? substr(line, at + 2) : "no reason given"
      if (!(reason in tests)) order[++reasons] = reason
      if (!((reason, test) in seen)) { seen[reason, test] = 1; tests[reason] = tests[reason] (tests[reason] == "" ? "" : ", ") test }
      if (!((reason, stage) in in_stage)) { in_stage[reason, stage] = 1; stages[reason] = stages[reason] " " stage }
    }
    END {
      if (reasons) print "== tests skipped, each reason once (the stages in brackets):"
      for (i = 1; i <= reasons; i++) print "   " order[i] " [" substr(stages[order[i]], 2) "]: " tests[order[i]]
    }' "${logs[@]}"
  awk '
    FNR == 1 { stage = FILENAME; sub(/.*\//, "", stage); sub(/\.log$/, "", stage) }
    /^failed: / && !seen[stage, $0]++ { failed[++count] = "   " stage ": " substr($0, 9) }
    END {
      if (count) print "== failed tests:"
      for (i = 1; i <= count; i++) print failed[i]
    }' "${logs[@]}"
}

count_skipped_tests() {
  local count
  count=$(grep '^skipped: ' "$1" | awk '!seen[$0]++' | grep -c . || true)
  skipped_tests=$((skipped_tests + count))
}

runnable=()
for stage in "${stages[@]}"; do
  if [ "$(id -u)" -eq 0 ] || [ -z "$(root_only "$stage")" ]; then runnable+=("$stage"); fi
done
if [ ${#runnable[@]} -gt 0 ]; then
  scripts/install-deps.sh --stages "${runnable[@]}"
  mkdir -p "$build_root"
fi

# Stages run side by side, $HESTROVANE_STAGE_JOBS at a time (by default
# one per two CPUs, at least one and at most eight): the artefacts they
# share are built once, under a lock (scripts/ci/lib/artefacts.sh), by the
# first stage that asks. Side by side, the longest stages start first, so
# that the run is not left waiting for one started last; a stage's length
# is its time when it last passed here ($build_root/stage-seconds), else
# its estimate in scripts/ci/stage-seconds (on 15 CPUs, stages side by
# side), else 60 s. Side by side, each build runs $HESTROVANE_BUILD_JOBS
# jobs and each CTest run as many tests at once, by default the CPUs' share
# of one stage, twice over (at least two), so that the stages together keep
# the CPUs busy without each compiling on every CPU at once. One at a time,
# the stages run in the order of their numbers and a stage's output is shown
# as it runs; side by side, each stage's log is shown whole when it ends.
# After a failure no stage is started, the running ones are waited for, and
# the command fails.
cpus=$(nproc)
stage_jobs=${HESTROVANE_STAGE_JOBS:-$((cpus / 2))}
if ! [[ $stage_jobs =~ ^[0-9]+$ ]]; then
  echo "FAIL: HESTROVANE_STAGE_JOBS is no number: $stage_jobs" >&2
  exit 1
fi
((stage_jobs >= 1)) || stage_jobs=1
((stage_jobs <= 8)) || stage_jobs=8
# Side by side, the stages that judge no share run at the lowest priority
# and, as root, in a control group of a low CPU weight (a thirty-second of a
# container's: a judged worker keeps 97 % of its CPU, the tests beside it
# still make progress), which holds
# every process of theirs (new sessions too, whose autogroups would
# otherwise weigh as much as a container): together they weigh least
# against the containers of the stages that judge shares. The group is
# named after this run, removed at its end, and swept after a killed one.
low_group=
if ((stage_jobs > 1)) && [ "$(id -u)" -eq 0 ]; then
  sweep_stale hestrovane-ci-low >/dev/null 2>&1 || true
  for base in /sys/fs/cgroup/cpu /sys/fs/cgroup/cpu,cpuacct /sys/fs/cgroup; do
    if [ -f "$base/cpu.shares" ]; then
      low_group=$base/hestrovane-ci-low-$$
      { mkdir -p "$low_group" && echo 32 >"$low_group/cpu.shares"; } 2>/dev/null || low_group=
      break
    elif [ -f "$base/cgroup.subtree_control" ] && grep -qw cpu "$base/cgroup.subtree_control"; then
      low_group=$base/hestrovane-ci-low-$$
      { mkdir -p "$low_group" && echo 3 >"$low_group/cpu.weight"; } 2>/dev/null || low_group=
      break
    fi
  done
fi
# Runs a stage's command in the low group, where there is one.
in_low_group() {
  # shellcheck disable=SC2016 # expanded by the stage's own shell
  bash -c '[ -z "$1" ] || echo $$ 2>/dev/null >"$1/cgroup.procs"; shift; exec "$@"' in-low-group "$low_group" "$@"
}
if ((stage_jobs > 1)) && [ -z "${HESTROVANE_BUILD_JOBS-}" ]; then
  HESTROVANE_BUILD_JOBS=$((2 * cpus / stage_jobs))
  ((HESTROVANE_BUILD_JOBS >= 2)) || HESTROVANE_BUILD_JOBS=2
  export HESTROVANE_BUILD_JOBS
fi
declare -A result_of=() name_of=() started_of=() seconds_of=()
failed_stages=()

remembered=$build_root/stage-seconds
# The expected length of the stage $1 (a name), in seconds.
expected_seconds() {
  local seconds
  seconds=$(awk -v name="$1" '$1 == name && $2 ~ /^[0-9]+$/ { print $2; exit }' "$remembered" 2>/dev/null || true)
  [ -n "$seconds" ] ||
    seconds=$(awk -v number="${1%%-*}" '$1 == number && $2 ~ /^[0-9]+$/ { print $2; exit }' scripts/ci/stage-seconds 2>/dev/null || true)
  echo "${seconds:-60}"
}
start_order=("${stages[@]}")
if ((stage_jobs > 1)) && [ ${#stages[@]} -gt 1 ]; then
  mapfile -t start_order < <(
    for stage in "${stages[@]}"; do
      printf '%s %s\n' "$(expected_seconds "$(basename "$stage" .sh)")" "$stage"
    done | sort -k1,1nr -k2,2 | cut -d' ' -f2-
  )
fi

# Records the end of the stage $1 with status $2.
stage_ended() {
  local name=$1 status=$2 log=$build_root/$1.log seconds self_skip
  seconds="$((SECONDS - ${started_of[$name]})) s"
  ran=$((ran + 1))
  count_skipped_tests "$log"
  if [ "$status" -ne 0 ]; then
    result_of[$name]="$name|FAIL (status $status; the log is $log)|$seconds|$log"
    failed_stages+=("$name")
    return
  fi
  self_skip=$(grep -m 1 '^SKIP:' "$log" || true)
  if [ -n "$self_skip" ]; then
    result_of[$name]="$name|skipped: ${self_skip#SKIP: }|$seconds|$log"
    skipped_stages=$((skipped_stages + 1))
  else
    result_of[$name]="$name|passed|$seconds|$log"
    seconds_of[$name]=$((SECONDS - ${started_of[$name]}))
    passed=$((passed + 1))
  fi
}

# Waits for one of the running stages, shows its log when stages run side by
# side, and records its end.
wait_for_a_stage() {
  local pid status=0 name
  wait -n -p pid "${!name_of[@]}" || status=$?
  name=${name_of[$pid]}
  unset "name_of[$pid]"
  if ((stage_jobs > 1)); then
    echo "== $name ended (status $status after $((SECONDS - ${started_of[$name]})) s); its log:"
    sed 's/^/   /' "$build_root/$name.log"
  fi
  stage_ended "$name" "$status"
}

for stage in "${start_order[@]}"; do
  name=$(basename "$stage" .sh)
  reason=$(root_only "$stage")
  if [ "$(id -u)" -ne 0 ] && [ -n "$reason" ]; then
    echo "== $name: SKIPPED, it needs root: $reason"
    result_of[$name]="$name|skipped, needs root: $reason|-|"
    skipped_stages=$((skipped_stages + 1))
    continue
  fi
  while ((${#name_of[@]} >= stage_jobs)); do wait_for_a_stage; done
  [ ${#failed_stages[@]} -eq 0 ] || break
  echo "== $name"
  sweep_stale "hestrovane-ci-$name"
  log=$build_root/$name.log
  started_of[$name]=$SECONDS
  if ((stage_jobs == 1)); then
    status=0
    bash "$stage" "$build_root/$name" 2>&1 | tee "$log" || status=$?
    stage_ended "$name" "$status"
  else
    lock=
    ! judges_shares "$stage" || lock=$build_root/cpus.lock
    if [ -n "$lock" ]; then
      HESTROVANE_CI_CPU_LOCK=$lock nice -n 19 bash "$stage" "$build_root/$name" >"$log" 2>&1 </dev/null &
    else
      in_low_group nice -n 19 bash "$stage" "$build_root/$name" >"$log" 2>&1 </dev/null &
    fi
    name_of[$!]=$name
  fi
done
while ((${#name_of[@]} > 0)); do wait_for_a_stage; done
[ -z "$low_group" ] || rmdir "$low_group" 2>/dev/null || true

# The times of the stages that passed, for the next run's start order.
if [ ${#seconds_of[@]} -gt 0 ]; then
  {
    for name in "${!seconds_of[@]}"; do echo "$name ${seconds_of[$name]}"; done
    awk 'NR == FNR { fresh[$1] = 1; next } !($1 in fresh)' <(printf '%s\n' "${!seconds_of[@]}") "$remembered" 2>/dev/null || true
  } | sort >"$remembered.new" && mv "$remembered.new" "$remembered"
fi

summary=()
not_started=()
for stage in "${stages[@]}"; do
  name=$(basename "$stage" .sh)
  if [ -n "${result_of[$name]-}" ]; then
    summary+=("${result_of[$name]}")
  else
    summary+=("$name|not started, as ${failed_stages[0]-a stage} failed|-|")
    not_started+=("$name")
  fi
done
if [ ${#failed_stages[@]} -gt 0 ]; then
  print_summary
  never=
  [ ${#not_started[@]} -eq 0 ] || never="; not started: ${not_started[*]}"
  echo "FAIL: ${failed_stages[*]}$never" >&2
  exit 1
fi
print_summary
inside=
[ "$skipped_tests" -eq 0 ] || inside=", $skipped_tests test(s) skipped inside them"
if [ "$passed" -eq 0 ]; then
  echo "== no stage ran: the ${#stages[@]} chosen stage(s) were all skipped" >&2
  exit 1
elif [ "$skipped_stages" -eq 0 ]; then
  echo "== all $passed stage(s) passed$inside"
else
  echo "== $passed of ${#stages[@]} stage(s) ran and passed$inside; $skipped_stages skipped ($((${#stages[@]} - ran)) not run, $((ran - passed)) ended early as unfit for this host)"
fi
