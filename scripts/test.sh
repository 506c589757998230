#!/usr/bin/env bash
# The test command, which CI runs as well: installs what the stages need in
# one step (scripts/install-deps.sh), then runs the stages
# scripts/ci/NN-name.sh in the order of their numbers, each handed a build
# directory of its own, and ends with each stage's result and time and the
# tests skipped inside it. It stops at the first stage that fails.
#
#   scripts/test.sh                 every stage, as CI runs it (before a push)
#   scripts/test.sh --quick         the core tier: style, builds, suites, package (a change to src/)
#   scripts/test.sh TIER...         the stages of a tier: core or environment
#   scripts/test.sh STAGE...        only the stages given, by number or name (20, 20-build)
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

# A summary line is NAME|RESULT|TIME|LOG, LOG empty for a stage not run.
print_summary() {
  local line name result seconds log tests lines
  echo "== summary ($((SECONDS - started_all)) s in all; build directories under $build_root)"
  for line in "${summary[@]}"; do
    IFS='|' read -r name result seconds log <<<"$line"
    tests=
    [ -z "$log" ] || tests=$(grep '^skipped: ' "$log" | awk '!seen[$0]++' || true)
    if [ -n "$tests" ]; then result+=", $(grep -c . <<<"$tests") test(s) skipped inside:"; fi
    printf '   %-22s %6s  %s\n' "$name" "$seconds" "$result"
    if [ -n "$tests" ]; then
      mapfile -t lines <<<"$tests"
      printf '        %s\n' "${lines[@]}"
    fi
  done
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

for stage in "${stages[@]}"; do
  name=$(basename "$stage" .sh)
  reason=$(root_only "$stage")
  if [ "$(id -u)" -ne 0 ] && [ -n "$reason" ]; then
    echo "== $name: SKIPPED, it needs root: $reason"
    summary+=("$name|skipped, needs root: $reason|-|")
    skipped_stages=$((skipped_stages + 1))
    continue
  fi
  echo "== $name"
  sweep_stale "hestrovane-ci-$name"
  log=$build_root/$name.log
  started=$SECONDS
  status=0
  bash "$stage" "$build_root/$name" 2>&1 | tee "$log" || status=$?
  seconds="$((SECONDS - started)) s"
  ran=$((ran + 1))
  count_skipped_tests "$log"
  if [ "$status" -ne 0 ]; then
    summary+=("$name|FAIL (status $status; the log is $log)|$seconds|$log")
    print_summary
    echo "FAIL: $name" >&2
    exit 1
  fi
  self_skip=$(grep -m 1 '^SKIP:' "$log" || true)
  if [ -n "$self_skip" ]; then
    summary+=("$name|skipped: ${self_skip#SKIP: }|$seconds|$log")
    skipped_stages=$((skipped_stages + 1))
  else
    summary+=("$name|passed|$seconds|$log")
    passed=$((passed + 1))
  fi
done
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
