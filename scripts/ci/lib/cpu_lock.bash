# shellcheck shell=bash
# The lowest CPUs, which the stages that judge a good run's share all load
# (their nodes and containers number their CPUs from 0), held case by case
# while those stages run side by side: scripts/test.sh hands them one lock
# file, $HESTROVANE_CI_CPU_LOCK. Without it (a stage run on its own) every
# call here does nothing. Sourced by the stages' cases.
#
#   cpus_shared     setup_file and setup: waits until no judged run holds the
#                   CPUs, then holds them beside other stages' cases that
#                   judge no share (fault rows, boots, installs)
#   cpus_alone      first in a case whose good run is judged for its share:
#                   waits until no other case holds the CPUs, then holds
#                   them alone, so that the default share holds
#   cpus_released   teardown and the end of setup_file: lets them go
#
# Shared holds go first: a case that waits to hold the CPUs alone waits
# until no shared case holds them, and shared cases that come meanwhile go
# ahead of it. Each stage runs its cases that judge no share first, so the
# stages' shared cases run side by side early on and the judged ones one at
# a time after them, rather than each judged case stopping every other
# stage's progress. Each wait is bounded by $HESTROVANE_STAGE_SECONDS (1800).

cpu_lock_fd=

# Holds the CPUs as flock's $1 (-s or -x) says, letting go of what this
# process held before.
cpus_held_as() {
  [ -n "${HESTROVANE_CI_CPU_LOCK-}" ] || return 0
  local bound=${HESTROVANE_STAGE_SECONDS:-1800}
  cpus_released
  exec {cpu_lock_fd}>>"$HESTROVANE_CI_CPU_LOCK"
  flock -w "$bound" "$1" "$cpu_lock_fd" || {
    echo "the CPUs of the judged stages were not free within $bound s" >&2
    cpus_released
    return 1
  }
}

cpus_shared() { cpus_held_as -s; }
cpus_alone() { cpus_held_as -x; }

# The lock belongs to the open file, which processes started meanwhile may
# share: unlocked first, so that none of them keeps it.
cpus_released() {
  [ -n "$cpu_lock_fd" ] || return 0
  flock -u "$cpu_lock_fd" || true
  exec {cpu_lock_fd}>&-
  cpu_lock_fd=
}
