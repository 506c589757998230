#!/usr/bin/env bash
# Checks scripts/ci/lib/sweep.sh: what an ended run left is removed, and
# nothing of a live run, of another stage, or what only looks like a label:
# temporary directories (a bind mount inside one unmounted, its source kept),
# and as root a control group with a process in it and a podman network.
#
#   bash tests/scripts/sweep_test.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
# The style stage checks the library on its own.
# shellcheck disable=SC1091
source scripts/ci/lib/sweep.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/sweep-test.XXXXXX")
export TMPDIR=$work/tmp
mkdir "$TMPDIR"
prefix=hestrovane-ci-99-sweep-test
groups=() networks=() sleeper=
cleanup() {
  [ -z "$sleeper" ] || kill -KILL "$sleeper" 2>/dev/null || true
  local point
  while read -r point; do umount -l "$point" 2>/dev/null || true; done < <(
    awk -v dir="$work" 'index($5, dir "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r)
  for group in "${groups[@]}"; do rmdir "$group" 2>/dev/null || true; done
  for network in "${networks[@]}"; do podman network rm -f "$network" >/dev/null 2>&1 || true; done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A PID that no process has any more.
(exit 0) &
dead=$!
wait "$dead"

# name|kept or removed
cases=(
  "$prefix-$dead|removed"
  "$prefix-$dead.Xa1b2C|removed"
  "$prefix-$dead-nodes|removed"
  "$prefix-$$|kept"
  "$prefix-$$.Xa1b2C|kept"
  "hestrovane-ci-98-other-$dead|kept"
  "$prefix-extra-$dead|kept"
  "$prefix-${dead}x|kept"
  "$prefix-|kept"
  "$prefix|kept"
)
for entry in "${cases[@]}"; do mkdir "$TMPDIR/${entry%|*}"; done

# A bind mount inside a swept directory: its source must survive.
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$work/source" "$TMPDIR/$prefix-$dead/mounted"
  echo keep >"$work/source/file"
  mount --bind "$work/source" "$TMPDIR/$prefix-$dead/mounted"
fi

# A control group of an ended run with a process still in it.
if [ "$(id -u)" -eq 0 ]; then
  for parent in /sys/fs/cgroup/pids /sys/fs/cgroup/unified /sys/fs/cgroup; do
    [ -e "$parent/cgroup.procs" ] && break
  done
  group=$parent/$prefix-$dead
  mkdir "$group" "$group/inner"
  groups=("$group/inner" "$group")
  setsid sleep 600 &
  sleeper=$!
  echo "$sleeper" >"$group/inner/cgroup.procs"
fi

if [ "$(id -u)" -eq 0 ] && command -v podman >/dev/null 2>&1; then
  networks=("$prefix-$dead-net" "$prefix-$$-net")
  for network in "${networks[@]}"; do podman network create "$network" >/dev/null; done
fi

out=$(sweep_stale "$prefix" 2>&1) || fail "sweep_stale failed: $out"
echo "$out"

for entry in "${cases[@]}"; do
  name=${entry%|*} expected=${entry#*|}
  if [ -e "$TMPDIR/$name" ]; then actual=kept; else actual=removed; fi
  [ "$actual" = "$expected" ] || fail "the directory $name was $actual, not $expected"
done
if [ "$(id -u)" -eq 0 ]; then
  [ "$(cat "$work/source/file" 2>/dev/null)" = keep ] || fail "the source of a bind mount inside a swept directory was emptied"
  [ ! -e "$group" ] || fail "the control group $group is left"
  if kill -0 "$sleeper" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$sleeper/status"; then
    fail "the process in the control group of an ended run still runs"
  fi
else
  echo "skipped: sweep_control_group: needs root to make control groups"
fi
if [ ${#networks[@]} -gt 0 ]; then
  names=$(podman network ls --format '{{.Name}}')
  ! grep -qx "$prefix-$dead-net" <<<"$names" || fail "the network of an ended run is left"
  grep -qx "$prefix-$$-net" <<<"$names" || fail "the network of a live run was removed"
else
  echo "skipped: sweep_podman_network: needs root and podman"
fi

if [ "$failures" -ne 0 ]; then
  echo "FAIL: $failures case(s) of sweep_stale" >&2
  exit 1
fi
echo "ok: sweep_stale removes what ended runs left and keeps the rest (${#cases[@]} names, a mount, a control group, networks)"
