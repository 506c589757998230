#!/usr/bin/env bats
# The lowest CPUs' lock of the stages that load them (scripts/ci/lib/
# cpu_lock.bash), held by processes of these cases: a judged case holds the
# CPUs alone, other cases share them and go ahead of a judged case that
# waits, and a release holds even where a process started meanwhile keeps
# the lock's descriptor. That a holder waits is seen in /proc/locks, as the
# kernel's blocked request, never assumed from a pause.

setup() {
  export HESTROVANE_CI_CPU_LOCK=$BATS_TEST_TMPDIR/cpus.lock
  export HESTROVANE_STAGE_SECONDS=30
  lib=$BATS_TEST_DIRNAME/../../scripts/ci/lib/cpu_lock.bash
  : >"$HESTROVANE_CI_CPU_LOCK"
  holders=()
}

teardown() {
  local pid
  for pid in "${holders[@]}"; do kill -KILL -- -"$pid" 2>/dev/null || true; done
  for pid in "${holders[@]}"; do wait "$pid" 2>/dev/null || true; done
}

# A holder in a process group of its own: holds the CPUs as cpus_$1 does,
# marks $2.held once it holds them, and lets them go once $2.go exists. $3,
# when given, is a command it starts in the background first, which keeps
# the lock's descriptor.
holder() {
  # shellcheck disable=SC2016 # expanded by the holder's own shell
  setsid bash -c '
    source "$1"
    cpus_"$2" || exit 1
    [ -z "$4" ] || { $4 & }
    touch "$BATS_TEST_TMPDIR/$3.held"
    while [ ! -e "$BATS_TEST_TMPDIR/$3.go" ]; do sleep 0.02; done
    cpus_released
    touch "$BATS_TEST_TMPDIR/$3.released"
    wait' _ "$lib" "$1" "$2" "${3-}" 3>&- &
  holders+=("$!")
}
held() { [ -e "$BATS_TEST_TMPDIR/$1.held" ]; }
go() { touch "$BATS_TEST_TMPDIR/$1.go"; }
# Waits, at most 10 s, until the holder has made mark $1 (NAME.held,
# NAME.released).
wait_mark() {
  local tries
  for tries in $(seq 500); do
    [ ! -e "$BATS_TEST_TMPDIR/$1" ] || return 0
    sleep 0.02
  done
  echo "no $1 after $tries looks" >&2
  return 1
}
wait_held() { wait_mark "$1.held"; }
# Waits, at most 10 s, until the kernel shows a request for lock file $1
# blocked: somebody waits for it.
wait_blocked() {
  local inode tries
  inode=$(stat -c %i "$1")
  for tries in $(seq 500); do
    grep -Eq -- "-> FLOCK +ADVISORY +[A-Z]+ +[0-9]+ +[0-9a-f]+:[0-9a-f]+:$inode " /proc/locks && return 0
    sleep 0.02
  done
  echo "nobody waits for $1: $(cat /proc/locks)" >&2
  return 1
}

@test "a judged case holds the CPUs alone: a shared case waits until it lets them go" {
  holder alone judged
  wait_held judged
  holder shared fault-row
  wait_blocked "$HESTROVANE_CI_CPU_LOCK"
  ! held fault-row || { echo "the shared case holds the CPUs beside the judged one" >&2; return 1; }
  go judged
  wait_held fault-row
}

@test "shared cases hold the CPUs together" {
  holder shared first
  wait_held first
  holder shared second
  wait_held second
  held first
}

@test "a judged case waits for every shared case, and shared cases that come meanwhile go ahead of it" {
  holder shared boot
  wait_held boot
  holder alone judged
  wait_blocked "$HESTROVANE_CI_CPU_LOCK"
  holder shared fault-row
  wait_held fault-row
  go boot
  wait_mark boot.released
  ! held judged || { echo "the judged case holds the CPUs beside a shared one" >&2; return 1; }
  go fault-row
  wait_held judged
}

@test "a release holds where a process started meanwhile keeps the lock's descriptor" {
  holder alone judged "sleep 30"
  wait_held judged
  go judged
  wait_mark judged.released
  holder alone next
  wait_held next
}

@test "without a lock file nothing is held or waited for" {
  unset HESTROVANE_CI_CPU_LOCK
  holder alone judged
  wait_held judged
  holder alone other
  wait_held other
}
