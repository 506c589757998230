#!/usr/bin/env bash
# The test command, which CI runs as well: installs what the stages need in
# one step (scripts/install-deps.sh), then runs every stage
# scripts/ci/NN-name.sh in the order of its number, each handed a build
# directory of its own, and ends with each stage's result and time. It stops
# at the first stage that fails.
#
#   scripts/test.sh [STAGE...]   only the stages given, by number or name (20, 20-build)
#
# A stage with a "# needs-root:" line is skipped, for the reason given there,
# when the command does not run as root. The build directories lie under
# $HESTROVANE_BUILD_ROOT, by default build-<user>/ci in the repository, so
# that runs by different users (root among them) share no file.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=(scripts/ci/[0-9][0-9]-*.sh)
duplicates=$(printf '%s\n' "${stages[@]#scripts/ci/}" | cut -c1-2 | uniq -d)
if [ -n "$duplicates" ]; then
  echo "FAIL: more than one stage has the number $duplicates" >&2
  exit 1
fi

if [ $# -gt 0 ]; then
  chosen=()
  for wanted in "$@"; do
    found=false
    for stage in "${stages[@]}"; do
      name=$(basename "$stage" .sh)
      if [ "$wanted" = "$name" ] || [ "$wanted" = "${name%%-*}" ]; then
        chosen+=("$stage")
        found=true
      fi
    done
    $found || { echo "FAIL: no stage $wanted in scripts/ci/" >&2; exit 1; }
  done
  stages=("${chosen[@]}")
fi

root_only() { sed -n 's/^# needs-root:[[:space:]]*//p' "$1" | head -n 1; }

runnable=()
for stage in "${stages[@]}"; do
  if [ "$(id -u)" -eq 0 ] || [ -z "$(root_only "$stage")" ]; then runnable+=("$stage"); fi
done
scripts/install-deps.sh --stages "${runnable[@]}"

build_root=${HESTROVANE_BUILD_ROOT:-$PWD/build-$(id -un)/ci}
export HESTROVANE_BUILD_ROOT=$build_root
mkdir -p "$build_root"
summary=()
started_all=$SECONDS

print_summary() {
  local line
  echo "== summary ($((SECONDS - started_all)) s in all; build directories under $build_root)"
  for line in "${summary[@]}"; do
    IFS='|' read -r name result seconds <<<"$line"
    printf '   %-22s %6s  %s\n' "$name" "$seconds" "$result"
  done
}

for stage in "${stages[@]}"; do
  name=$(basename "$stage" .sh)
  reason=$(root_only "$stage")
  if [ "$(id -u)" -ne 0 ] && [ -n "$reason" ]; then
    echo "== $name: SKIPPED, it needs root: $reason"
    summary+=("$name|skipped, needs root: $reason|-")
    continue
  fi
  echo "== $name"
  log=$build_root/$name.log
  started=$SECONDS
  status=0
  bash "$stage" "$build_root/$name" 2>&1 | tee "$log" || status=$?
  seconds="$((SECONDS - started)) s"
  if [ "$status" -ne 0 ]; then
    summary+=("$name|FAIL (status $status; the log is $log)|$seconds")
    print_summary
    echo "FAIL: $name" >&2
    exit 1
  fi
  skipped=$(grep -m 1 '^SKIP:' "$log" || true)
  summary+=("$name|${skipped:-passed}|$seconds")
done
print_summary
echo "== all stages passed"
