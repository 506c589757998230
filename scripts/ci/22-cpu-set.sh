#!/usr/bin/env bash
# tier: core
# CPU-set stage: the unit and the integration suite of the release build
# (scripts/ci/lib/artefacts.sh, built once for stage 20 and this one), run
# under `taskset -c` with a set of the CPUs this stage may use that lacks
# CPU 0 and, where there are enough, has a gap after its two lowest CPUs
# and CPUs at or above its size (on 15 CPUs: 1,2,9-14, whose processor
# count is 8). A test that takes a CPU number for an index (9 is refused),
# pins to CPU 0, or takes for CPU N the index N without asking whether it is
# both valid and allowed fails here: the tests must choose indices below
# the processor count and pin only to CPUs this process may use. A host
# whose CPU set holds CPU 0 alone skips the stage.
# needs: python3 util-linux
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -m "${1:?usage: $0 BUILD_DIR}")
started=$SECONDS
mkdir -p "$build"
source scripts/ci/lib/stage.sh
source scripts/ci/lib/ctest.sh
source scripts/ci/lib/artefacts.sh
source scripts/ci/lib/preset_build.sh

# The CPUs this stage may use, as a list such as 0-14.
allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
cpus=()
for range in ${allowed//,/ }; do
  for ((cpu = ${range%-*}; cpu <= ${range#*-}; cpu++)); do
    [ "$cpu" -eq 0 ] || cpus+=("$cpu")
  done
done
if [ ${#cpus[@]} -eq 0 ]; then
  echo "SKIP: this stage may use CPU 0 alone ($allowed), so no CPU set without it can be had"
  exit 0
fi
# The two lowest and the highest h, for the largest h whose lowest CPU
# is at or above the set's size 2 + h; with fewer CPUs, all of them.
chosen=("${cpus[@]}")
count=${#cpus[@]}
for ((h = count - 2; h >= 1; h--)); do
  if ((cpus[count - h] >= 2 + h)); then
    chosen=("${cpus[0]}" "${cpus[1]}" "${cpus[@]:count-h}")
    break
  fi
done
set_list=$(printf '%s,' "${chosen[@]}")
set_list=${set_list%,}

release=$(artefact_build) || fail "the release build"
pass "the release build is up to date in $release"
# Its own JUnit files and logs beside stage 20's, which runs the same
# suites in the same build.
export HESTROVANE_CTEST_TAG=cpu-set
# This shell narrowed, so that every process it starts from here on has
# the set.
taskset -p -c "$set_list" $$ >/dev/null || fail "taskset cannot narrow this stage to the CPUs $set_list"
echo "note: the suites run on the CPUs $(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status) of $allowed, the processor count $(nproc)"
preset_suites "release (without CPU 0)" "$release"
echo "CPU-set stage: $((SECONDS - started)) s"
