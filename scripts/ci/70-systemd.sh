#!/usr/bin/env bash
# tier: environment
# needs: podman runc mmdebstrap cmake g++ make pkg-config libicu-dev
# needs-root: podman runs privileged containers with systemd as PID 1, and mmdebstrap makes their root filesystem
#
# systemd stage: README's systemd-run recipe, exactly as README writes it but
# for its duration and quota, in a container with systemd as PID 1 and the
# tool installed from its Debian package. The quota gives that many workers,
# core i on CPU i; the run ends at its time as success with no process and no
# unit left; `systemctl stop` ends it early; and a unit whose CPUs do not
# start at 0, where the tool can load nothing, ends as failed with the
# launcher's status 252.
set -euo pipefail
started=$(date +%s)
# The stage's own build directory, taken before the move to the tree's root.
build=$(realpath -m "${1:-build-$(basename "$0" .sh)}")
cd "$(dirname "$0")/../.."

source scripts/ci/lib/rootfs.sh
source scripts/ci/lib/readme_recipe.sh
source scripts/ci/lib/systemd_node.sh

name_prefix=hestrovane-sd-$$
work=$(mktemp -d "${TMPDIR:-/tmp}/hestrovane-systemd.XXXXXX")
trap 'sd_cleanup; rm -rf "$work"' EXIT

source scripts/ci/lib/stage.sh

recipe=$(readme_recipe systemd-run) || fail "README has no systemd-run recipe"
stop_recipe=$(readme_recipe systemd-stop) || fail "README has no systemd-stop recipe"
# The run lasts seconds instead of ten minutes, and its bound is cut with it;
# everything else is README's text.
seconds=4
recipe=$(sd_substitute "$recipe" "s/ 10min / ${seconds}s /" 's/RuntimeMaxSec=11min/RuntimeMaxSec=30s/')

deb=$(sd_package "$build")
rootfs=$(sd_rootfs "$deb")
cpus=$(sd_usable_cpus)
echo "note: $cpus usable CPUs numbered from 0"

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
# The unit is gone: a transient unit that ended well is unloaded.
check_unit_gone() {
  local state
  state=$(sd_exec "$1" systemctl show -p LoadState --value hestrovane-load.service)
  [ "$state" = not-found ] || fail "$1: hestrovane-load.service is left, $state:
$(sd_exec "$1" systemctl status --no-pager hestrovane-load.service 2>&1)"
}
check_success() {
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

# ---- the recipe, under each quota -------------------------------------------------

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
  run_recipe "$node" "$quota_recipe"
  sd_wait_workers "$node" "$want"
  sd_check_workers "$node" "$want"
  finish_recipe
  # timeout's 124 comes only when the time is up, so the run lasted it.
  check_success code=exited/status=124
  last=$(sd_exec "$node" journalctl -u hestrovane-load.service -o cat --no-pager -n 1)
  [ "$last" = "hestrovane-load.service: Deactivated successfully." ] || fail "$row: the journal ends with '$last'"
  pass "$row: $want worker(s), core i on CPU i, ended after ${seconds} s as success, no process or unit left"
done

# ---- stopped early -----------------------------------------------------------------

row="systemctl stop"
run_recipe "$node" "$recipe"
sd_wait_workers "$node" $((cpus < 2 ? cpus : 2))
sd_exec "$node" bash -c "$stop_recipe" >"$work/stop.out" 2>&1 || fail "$stop_recipe: $(cat "$work/stop.out")"
finish_recipe
check_success code=killed/status=TERM
pass "README's systemctl stop ends the run at once as success, no process or unit left"

# ---- CPUs that do not start at 0 ---------------------------------------------------

# A machine whose cpuset lacks CPU 0: `count all` gets one worker, for CPU 0,
# which is not allowed, so the run loads nothing and must say so.
if ((cpus < 2)); then
  echo "skip: a cpuset without CPU 0 needs CPU 1; this machine's affinity gives $cpus CPU"
else
  narrow=$name_prefix-narrow
  sd_boot "$narrow" "$rootfs" "$deb" --network none --cpuset-cpus 1 || fail "podman run --cpuset-cpus 1: $(cat "$work/boot.err")"
  run_recipe "$narrow" "$recipe"
  finish_recipe
  if ! { [ "$status" -eq 252 ] && grep -qx 'Finished with result: exit-code' <<<"$output" &&
    grep -qx 'Main processes terminated with: code=exited/status=252' <<<"$output"; }; then
    fail "a unit on CPU 1 only: systemd-run --wait exits with $status:
$output"
  fi
  # As README says a failure shows: the unit stays, failed, with the reports
  # in its journal, until reset-failed.
  report=$(sd_exec "$narrow" systemctl status --no-pager hestrovane-load.service 2>&1) || true
  if ! { grep -q 'Active: failed (Result: exit-code)' <<<"$report" &&
    grep -q 'Main PID: .*(code=exited, status=252)' <<<"$report"; }; then
    fail "systemctl status of the failed unit:
$report"
  fi
  journal=$(sd_exec "$narrow" journalctl -u hestrovane-load.service -o cat --no-pager)
  grep -q '^Unhandled Exception: .*sched_setaffinity: Invalid argument$' <<<"$journal" ||
    fail "the failed unit's journal holds no report:
$journal"
  sd_check_no_tool "$narrow"
  sd_exec "$narrow" systemctl reset-failed hestrovane-load.service
  check_unit_gone "$narrow"
  pass "a unit whose CPUs lack CPU 0 ends failed with status 252, shown by systemctl status and the journal; reset-failed unloads it"
fi

echo "== systemd checks passed in $(($(date +%s) - started)) s"
