#!/usr/bin/env bats
# shellcheck disable=SC2154 # label, work, cpuset, workers: from 80-debian-releases.sh
# The cases of the Debian releases stage, a few for each release: run by
# scripts/ci/80-debian-releases.sh, which exports the run's label, a work
# directory holding hestrovane.deb, the CPUs and number of workers, and
# HESTROVANE_ROOTFS_<number> for each release that can be tried. Each
# release runs in a container of its own, for all of its cases; the checks
# run inside it, with the process checks of scripts/ci/lib/checks.bash.
# Its workers load the lowest CPUs but no case judges a share: each shares
# them with other stages' such cases, never with a judged run
# (lib/cpu_lock.bash).

# shellcheck disable=SC1091 # the style stage checks the library on its own
source "$BATS_TEST_DIRNAME/lib/checks.bash"
# shellcheck disable=SC1091 # the style stage checks the library on its own
source "$BATS_TEST_DIRNAME/lib/cpu_lock.bash"

releases=(11 12 13)
pod=(timeout -s KILL 300 podman --runtime runc --cgroup-manager cgroupfs)

container_of() { echo "$label-debian$1"; }
rootfs_of() {
  local variable=HESTROVANE_ROOTFS_$1
  echo "${!variable-}"
}

# The container's first process reaps whatever is left to it, so that a
# worker left behind shows as running, not as a zombie that none collects.
setup_file() {
  local number dir
  cpus_shared
  for number in "${releases[@]}"; do
    dir=$(rootfs_of "$number")
    [ -n "$dir" ] || continue
    # The root filesystem comes last among podman's arguments: what follows
    # it is the command.
    "${pod[@]}" run -d --name "$(container_of "$number")" --network host --cpuset-cpus "$cpuset" \
      --ulimit nofile=1024:1024 --ulimit nproc=1024:1024 -v "$work:/check:ro" \
      --rootfs "$dir:O" /bin/bash -c 'while :; do sleep 1; done' >/dev/null \
      2>"$BATS_FILE_TMPDIR/boot-$number.err" || touch "$BATS_FILE_TMPDIR/boot-$number.failed"
  done
  cpus_released
}

setup() { cpus_shared; }
teardown() { cpus_released; }

teardown_file() {
  local number
  cpus_shared
  for number in "${releases[@]}"; do
    "${pod[@]}" rm -f -t 0 "$(container_of "$number")" >/dev/null 2>&1 || true
  done
}

# ---- what runs inside a release's container ----------------------------------------

# As a user installs it: apt-get fetches whatever the package depends on.
installs() {
  timeout 300 apt-get -o Acquire::Retries=3 update >/tmp/update.log 2>&1 || {
    echo "apt-get update fails: $(tail -n 8 /tmp/update.log)"
    return 1
  }
  DEBIAN_FRONTEND=noninteractive timeout 300 apt-get install -y --no-install-recommends /check/hestrovane.deb \
    >/tmp/install.log 2>&1 || {
    echo "apt-get install of the package fails: $(tail -n 8 /tmp/install.log)"
    return 1
  }
  echo "the package $(dpkg-query -W -f='${Version}' hestrovane) installs"
}

# Every worker in the process table on stdin computes: it has run, and it
# is running or ready to run (R), never asleep waiting for something. This
# holds however busy the machine is, where a number of clock ticks in a
# fixed time would not.
computing() {
  local pid state ran
  while read -r pid state; do
    [ "$state" = R ] || {
      echo "worker $pid is in state $state, not running or ready to run"
      return 1
    }
    read -r ran _ <"/proc/$pid/schedstat" 2>/dev/null || ran=0
    ((ran > 0)) || {
      echo "worker $pid has not run"
      return 1
    }
  done < <(awk '$5 == "Hestrovane" && $7 == "core" { print $1, $3 }')
}

# Under the process PID, N workers "core 0" to "core N-1", each pinned to
# its CPU, all computing.
runs_workers() {
  local table
  table=$(process_table | descendants_of "$1")
  workers_pinned "0-$(($2 - 1))" <<<"$table" && computing <<<"$table"
}

no_tool_left() { process_table | nothing_of_the_tool; }

# count N until timeout's SIGINT ends the launcher and every worker.
counts() {
  local n=$1 timer seen=0 status=0
  timeout -k 2 -s INT 5 hestrovane count "$n" >/tmp/out 2>/tmp/err &
  timer=$!
  wait_until 4.5 "'hestrovane count $n': $n pinned, computing workers" runs_workers "$timer" "$n" || seen=1
  wait "$timer" || status=$?
  ((seen == 0)) || return 1
  if [ "$status" -ne 124 ] || [ -s /tmp/out ] || [ -s /tmp/err ]; then
    echo "'timeout -s INT 5 hestrovane count $n': status $status, output '$(cat /tmp/out)', errors '$(cat /tmp/err)'"
    return 1
  fi
  wait_until 1 "no process of the tool left after the timeout" no_tool_left
}

renders() {
  local version rendered status=0 word
  version=$(dpkg-query -W -f='${Version}' hestrovane)
  rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat PAGER=cat timeout 60 man hestrovane 2>/tmp/man.err) || status=$?
  if [ "$status" -ne 0 ] || [ -s /tmp/man.err ]; then
    echo "man hestrovane: status $status, $(cat /tmp/man.err)"
    return 1
  fi
  for word in NAME SYNOPSIS "EXIT STATUS" "Hestrovane ${version%%-*}"; do
    grep -qF -- "$word" <<<"$rendered" || {
      echo "man hestrovane shows no '$word'"
      return 1
    }
  done
}

# Environment|arguments|status|standard output. A row that runs is ended by
# timeout (124); a refusal comes at once.
answer_rows=(
  "LC_ALL=sv_SE.UTF-8|core −0|124|"
  "LC_ALL=C.UTF-8|core −0|254|No valid core, exit."
  "LC_ALL=C.UTF-8|count ａｌｌ|124|"
  "LC_ALL=C.UTF-8|count al"$'\xc2\xad'"l|124|" # a soft hyphen inside
  "LANG=C|count many|253|No valid count, exit."
)
answers() {
  local row environment arguments expected_status expected_out status out
  local -a words
  for row in "$@"; do
    IFS='|' read -r environment arguments expected_status expected_out <<<"$row"
    read -r -a words <<<"$arguments"
    status=0
    out=$(timeout -k 2 -s INT 1 env -i PATH=/usr/bin:/bin "$environment" hestrovane "${words[@]}" 2>/tmp/err) || status=$?
    if [ "$status" -ne "$expected_status" ] || [ "$out" != "$expected_out" ] || [ -s /tmp/err ]; then
      echo "$environment hestrovane $arguments: status $status, output '$out', errors '$(cat /tmp/err)'"
      return 1
    fi
  done
}

# Runs FUNCTION ARG... of this file in the container of Debian NUMBER, with
# the process checks; skips a release that Debian's archive no longer serves.
in_release() {
  local number=$1 function=$2
  shift 2
  [ -n "$(rootfs_of "$number")" ] || skip "Debian's archive no longer serves Debian $number"
  if [ -e "$BATS_FILE_TMPDIR/boot-$number.failed" ]; then
    cat "$BATS_FILE_TMPDIR/boot-$number.err"
    echo "the container of Debian $number did not start"
    return 1
  fi
  "${pod[@]}" exec "$(container_of "$number")" bash -c "set -u
    $(declare -f process_table descendants_of tool_processes workers_pinned nothing_of_the_tool \
      cpu_list_expand wait_until wait_until_now computing runs_workers no_tool_left "$function")
    $function \"\$@\"" _ "$@"
}

# ---- the cases, release by release -------------------------------------------------

@test "Debian 11: the package installs" {
  in_release 11 installs
}

@test "Debian 11: 'timeout -s INT 5 hestrovane count $workers' runs $workers pinned workers, ends by the timeout (124), none left" {
  in_release 11 counts "$workers"
}

@test "Debian 11: man hestrovane renders, with its sections and version" {
  in_release 11 renders
}

@test "Debian 11: the locale rules give the same ${#answer_rows[@]} answers as on the build host" {
  in_release 11 answers "${answer_rows[@]}"
}

@test "Debian 12: the package installs" {
  in_release 12 installs
}

@test "Debian 12: 'timeout -s INT 5 hestrovane count $workers' runs $workers pinned workers, ends by the timeout (124), none left" {
  in_release 12 counts "$workers"
}

@test "Debian 12: man hestrovane renders, with its sections and version" {
  in_release 12 renders
}

@test "Debian 12: the locale rules give the same ${#answer_rows[@]} answers as on the build host" {
  in_release 12 answers "${answer_rows[@]}"
}

@test "Debian 13: the package installs" {
  in_release 13 installs
}

@test "Debian 13: 'timeout -s INT 5 hestrovane count $workers' runs $workers pinned workers, ends by the timeout (124), none left" {
  in_release 13 counts "$workers"
}

@test "Debian 13: man hestrovane renders, with its sections and version" {
  in_release 13 renders
}

@test "Debian 13: the locale rules give the same ${#answer_rows[@]} answers as on the build host" {
  in_release 13 answers "${answer_rows[@]}"
}
