# shellcheck shell=bash
# A stage whose cases are a bats file: its table of cases, one @test each.
# Sourced, not run.
#
#   run_bats_stage FILE.bats
#       runs the cases of FILE.bats with bats, the whole run bounded by
#       $HESTROVANE_STAGE_SECONDS (1800), and writes bats' TAP lines as
#       every stage reports: "ok: CASE in Nms" for a passed case (with its
#       time), "skipped: CASE: REASON" for a skipped one (scripts/test.sh
#       lists those), "failed: CASE" and the case's output for a failed one
#       (scripts/test.sh lists those too); returns non-zero when a case
#       failed or bats could not run them all.
#
# A stage finds out first, in its own script, whether its host can run it at
# all (and says "SKIP: reason" if not): bats runs every case it is given.

# A stage whose good runs are judged for the share each worker gets of its
# CPU is handed a lock file by scripts/test.sh when stages run side by side
# ($HESTROVANE_CI_CPU_LOCK), all of them at the lowest priority: its cases
# then run at the normal priority again (which root may restore), each
# holding the lowest CPUs as lib/cpu_lock.bash says, so that no other load
# shares the CPUs of a judged run. A stage run on its own runs its cases at
# the lowest priority instead: on a machine with few CPUs the cases' own
# polls (podman exec, ssh, sacct) share the CPUs that a judged run loads,
# while the load, in a container's control group, keeps that group's whole
# weight whatever its niceness.
run_bats_stage() {
  local file=$1 statuses
  local -a priority=(nice -n 19)
  [ -z "${HESTROVANE_CI_CPU_LOCK-}" ] || priority=(nice -n -19)
  "${priority[@]}" timeout -s KILL "${HESTROVANE_STAGE_SECONDS:-1800}" bats --tap --timing "$file" 2>&1 | awk '
    /^1\.\.[0-9]+$/ { next }
    /^ok [0-9]+ .* # skip/ {
      line = $0
      sub(/^ok [0-9]+ /, "", line)
      split(line, parts, / # skip ?/)
      reason = substr(line, length(parts[1]) + 1)
      sub(/^ # skip ?/, "", reason)
      sub(/ in [0-9]+ms$/, "", parts[1])
      print "skipped: " parts[1] ": " (reason == "" ? "no reason given" : reason)
      fflush()
      next
    }
    /^ok [0-9]+ / { sub(/^ok [0-9]+ /, ""); print "ok: " $0; fflush(); next }
    /^not ok [0-9]+ / { sub(/^not ok [0-9]+ /, ""); sub(/ in [0-9]+ms$/, ""); print "failed: " $0; failed++; fflush(); next }
    /^# / { sub(/^# /, "    "); print; fflush(); next }
    { print; fflush() }
    END { exit failed > 0 }'
  statuses=("${PIPESTATUS[@]}")
  [ "${statuses[0]}" -eq 0 ] && [ "${statuses[1]}" -eq 0 ]
}
