#!/usr/bin/env bats
# Checks scripts/ci/lib/checks.bash on small /proc trees made for each case
# (PROC_ROOT), and the process table once on the real /proc.
#
#   bats tests/scripts/checks.bats

# shellcheck disable=SC1091 # the style stage checks the library on its own
source "$BATS_TEST_DIRNAME/../../scripts/ci/lib/checks.bash"
export BATS_TEST_TIMEOUT=60

setup() {
  export PROC_ROOT=$BATS_TEST_TMPDIR/proc
  mkdir -p "$PROC_ROOT"
  sleeper=
}

teardown() {
  if [ -n "$sleeper" ]; then
    kill -KILL -- "-$sleeper" 2>/dev/null || true
    wait "$sleeper" 2>/dev/null || true
  fi
}

# Makes a process of the fixture tree for each line "PID PPID STATE CPUS
# COMM ARGV..." on stdin, as the kernel writes its files (ARGV "-" for none).
fixture() {
  local pid ppid state cpus comm args
  while read -r pid ppid state cpus comm args; do
    mkdir -p "$PROC_ROOT/$pid"
    printf 'Name:\t%s\nUmask:\t0022\nState:\t%s (fixture)\nTgid:\t%s\nPid:\t%s\nPPid:\t%s\n' \
      "$comm" "$state" "$pid" "$pid" "$ppid" >"$PROC_ROOT/$pid/status"
    printf 'Cpus_allowed:\tffff\nCpus_allowed_list:\t%s\nMems_allowed_list:\t0\n' "$cpus" >>"$PROC_ROOT/$pid/status"
    echo "$comm" >"$PROC_ROOT/$pid/comm"
    if [ "$args" = - ]; then
      : >"$PROC_ROOT/$pid/cmdline"
    else
      # shellcheck disable=SC2086 # one argument a word
      printf '%s\0' $args >"$PROC_ROOT/$pid/cmdline"
    fi
  done
}

sorted_table() { process_table | sort -n; }
pinned_in_fixture() { process_table | workers_pinned "$@"; }
pids() { cut -d' ' -f1 | sort -n | paste -sd' ' -; }
descendant_pids() { process_table | descendants_of "$@" | pids; }
tool_pids() { process_table | tool_processes | pids; }
nothing_of_the_tool_in_fixture() { process_table | nothing_of_the_tool; }

# A launcher of three workers, and the runner above it.
three_workers() {
  fixture <<'TABLE'
1 0 S 0-3 init /sbin/init
10 1 S 0-3 hestrovane-run /usr/bin/hestrovane-run count 3
11 10 S 0-3 Hestrovane /usr/bin/Hestrovane count 3
12 11 R 0 Hestrovane /usr/bin/Hestrovane core 0
13 11 R 1 Hestrovane /usr/bin/Hestrovane core 1
14 11 R 2 Hestrovane /usr/bin/Hestrovane core 2
TABLE
}

@test "cpu_list_expand: lists as the kernel writes them" {
  local -a cases=(
    "0|0"
    "0-2,5|0 1 2 5"
    "5,0-2|0 1 2 5"
    "0-3,2-4|0 1 2 3 4"
    "3-3|3"
    "08,10-11|8 10 11"
    "0-15|0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"
  )
  local entry
  for entry in "${cases[@]}"; do
    run cpu_list_expand "${entry%%|*}"
    [ "$status" -eq 0 ] && [ "$output" = "${entry#*|}" ] || {
      echo "cpu_list_expand '${entry%%|*}': status $status, '$output', not '${entry#*|}'"
      return 1
    }
  done
}

@test "cpu_list_expand: a malformed list fails" {
  local list
  for list in "" "," "1," ",1" "1-" "-1" "3-1" "1 2" "a" "1-2-3" "0:2" "1,,2" " 1"; do
    run cpu_list_expand "$list"
    [ "$status" -ne 0 ] || {
      echo "cpu_list_expand '$list' passed with '$output'"
      return 1
    }
  done
}

@test "usable_cpus: the allowed list of a process, by default of self" {
  fixture <<<"7 1 S 1,3-4 sleep sleep 60"
  mkdir "$PROC_ROOT/self"
  printf 'Name:\tbash\nCpus_allowed:\t3\nCpus_allowed_list:\t0-1\n' >"$PROC_ROOT/self/status"
  run usable_cpus 7
  [ "$status" -eq 0 ]
  [ "$output" = "1 3 4" ]
  run usable_cpus
  [ "$status" -eq 0 ]
  [ "$output" = "0 1" ]
  run usable_cpus 8
  [ "$status" -ne 0 ]
}

@test "usable_cpus: of this shell on the real /proc, as taskset reads it" {
  unset PROC_ROOT
  local expected
  expected=$(cpu_list_expand "$(taskset -pc $$ | sed 's/.*: //')")
  run usable_cpus $$
  [ "$status" -eq 0 ]
  [ "$output" = "$expected" ]
}

@test "process_table: a line per process of the tree, a vanished one left out" {
  fixture <<'TABLE'
1 0 S 0-3 init /sbin/init splash
20 1 Z 0-3 Hestrovane -
21 1 S 2 Web -
TABLE
  echo "Web Content" >"$PROC_ROOT/21/comm"
  # A process that ended between the listing and the reading of its files.
  mkdir "$PROC_ROOT/30"
  printf 'a\0b c\0\nd\0' >"$PROC_ROOT/1/cmdline"
  mkdir "$PROC_ROOT/self" "$PROC_ROOT/sys"
  run sorted_table
  [ "$status" -eq 0 ]
  [ "$output" = "1 0 S 0-3 init a b c  d
20 1 Z 0-3 Hestrovane
21 1 S 2 Web_Content" ] || {
    echo "table: '$output'"
    return 1
  }
}

@test "process_table: sees a process started here, and runs alone in a fresh bash" {
  unset PROC_ROOT
  setsid sleep 60 3>&- &
  sleeper=$!
  run wait_until 10 "sleep in the table" bash -c "$(declare -f process_table); process_table | grep -q '^$sleeper $$ [RS] '"
  [ "$status" -eq 0 ] || {
    echo "$output"
    return 1
  }
  run bash -c "$(declare -f process_table); process_table | grep '^$sleeper '"
  [ "$status" -eq 0 ]
  [[ $output =~ ^$sleeper\ $$\ [RS]\ [0-9,-]+\ sleep\ sleep\ 60$ ]] || {
    echo "line: '$output'"
    return 1
  }
}

@test "workers_pinned: one worker on each CPU, each allowed it alone" {
  three_workers
  local cpus
  for cpus in 0-2 "0 1 2" 0,1,2 2,0-1; do
    run pinned_in_fixture "$cpus"
    [ "$status" -eq 0 ] || {
      echo "CPUs '$cpus': $output"
      return 1
    }
  done
}

@test "workers_pinned: any other set of workers fails, saying what it found" {
  # CPUS|extra processes|what the message must hold
  local -a cases=(
    "0-3||missing CPUs: 3"
    "0-1||core 2, allowed 2, a CPU not asked for"
    "1-2||core 0, allowed 0, a CPU not asked for"
    "0-2|15 11 R 1 Hestrovane /usr/bin/Hestrovane core 1|a second worker for it"
    "0-3|15 11 R 0-1 Hestrovane /usr/bin/Hestrovane core 3|core 3, allowed 0-1, not allowed CPU 3 alone"
    "0-3|15 11 R 2 Hestrovane /usr/bin/Hestrovane core 3|core 3, allowed 2, not allowed CPU 3 alone"
    "0-3|15 11 Z 3 Hestrovane /usr/bin/Hestrovane core 3|ended worker 15: core 3"
    "0-3|15 11 X 3 Hestrovane /usr/bin/Hestrovane core 3|missing CPUs: 3"
    "0-3|15 11 Z 3 Hestrovane -|missing CPUs: 3"
    "0-3|15 11 S 3 sleep sleep Hestrovane core 3|missing CPUs: 3"
    "0-3|15 11 S 3 Hestrovane /usr/bin/Hestrovane core 3 now|missing CPUs: 3"
    "0-3|15 11 S 3 Hestrovane /usr/bin/Hestrovane-old core 3|missing CPUs: 3"
    "9|15 11 S 0-8 Hestrovane /usr/bin/Hestrovane core x|missing CPUs: 9"
  )
  local entry cpus extra message
  for entry in "${cases[@]}"; do
    IFS='|' read -r cpus extra message <<<"$entry"
    rm -rf "$PROC_ROOT" && mkdir "$PROC_ROOT"
    three_workers
    [ -z "$extra" ] || fixture <<<"$extra"
    run pinned_in_fixture "$cpus"
    [ "$status" -ne 0 ] && [[ $output == *"$message"* ]] || {
      echo "CPUs $cpus with '$extra': status $status, not saying '$message': $output"
      return 1
    }
  done
}

@test "workers_pinned: a CPU allowed beside the worker's own fails" {
  three_workers
  fixture <<<"13 11 R 0-1 Hestrovane /usr/bin/Hestrovane core 1"
  run pinned_in_fixture 0-2
  [ "$status" -ne 0 ]
  [[ $output == *"worker 13: core 1, allowed 0-1, not allowed CPU 1 alone"* ]]
}

@test "workers_pinned: an ended surplus worker, the launcher and the runner are no workers" {
  three_workers
  fixture <<<"15 11 Z 3 Hestrovane /usr/bin/Hestrovane core 3"
  fixture <<<"16 11 Z 3 Hestrovane -"
  run pinned_in_fixture 0-2
  [ "$status" -eq 0 ] || {
    echo "$output"
    return 1
  }
}

@test "workers_pinned: no workers, or no CPU list, fails" {
  fixture <<<"1 0 S 0-3 init /sbin/init"
  run pinned_in_fixture 0
  [ "$status" -ne 0 ]
  [[ $output == *"no workers"* ]]
  three_workers
  run pinned_in_fixture 2-1
  [ "$status" -ne 0 ]
  run pinned_in_fixture ""
  [ "$status" -ne 0 ]
}

@test "descendants_of: the PIDs and all below them, a child listed before its parent" {
  fixture <<'TABLE'
1 0 S 0-3 init /sbin/init
5 1 S 0-3 sshd sshd
9 7 S 0-3 Hestrovane Hestrovane core 0
7 5 S 0-3 bash bash
8 1 S 0-3 cron cron
40 8 S 0-3 sh sh -c job
41 40 S 0-3 sleep sleep 1
TABLE
  local -a cases=(
    "5|5 7 9"
    "7|7 9"
    "9|9"
    "5 40|5 7 9 40 41"
    "1|1 5 7 8 9 40 41"
    "99|"
  )
  local entry
  for entry in "${cases[@]}"; do
    # shellcheck disable=SC2086 # the case's PIDs
    run descendant_pids ${entry%%|*}
    [ "$status" -eq 0 ] && [ "$output" = "${entry#*|}" ] || {
      echo "descendants_of ${entry%%|*}: status $status, '$output', not '${entry#*|}'"
      return 1
    }
  done
  run descendants_of </dev/null
  [ "$status" -ne 0 ]
  run descendants_of 5x </dev/null
  [ "$status" -ne 0 ]
}

@test "tool_processes, nothing_of_the_tool: the tool by its process names alone, its link's too" {
  fixture <<'TABLE'
1 0 S 0-3 init /sbin/init
2 1 S 0-3 sleep sleep Hestrovane core 0
3 1 S 0-3 Hestrovane-old Hestrovane-old core 0
4 1 S 0-3 systemd-run systemd-run hestrovane-run count 2
5 1 S 0-3 srun srun Hestrovane count all
TABLE
  run tool_pids
  [ "$status" -eq 0 ]
  [ -z "$output" ]
  run nothing_of_the_tool_in_fixture
  [ "$status" -eq 0 ]

  fixture <<'TABLE'
6 4 S 0-3 hestrovane-run hestrovane-run count 2
7 6 S 0 Hestrovane /usr/bin/Hestrovane core 0
8 6 Z 0 Hestrovane -
9 1 S 0-3 hestrovane /usr/bin/hestrovane count 1
TABLE
  run tool_pids
  [ "$status" -eq 0 ]
  [ "$output" = "6 7 8 9" ]
  run nothing_of_the_tool_in_fixture
  [ "$status" -ne 0 ]
  [[ $output == *"6 4 S 0-3 hestrovane-run hestrovane-run count 2"* ]]
  [[ $output == *"7 6 S 0 Hestrovane /usr/bin/Hestrovane core 0"* ]]
  [[ $output == *"8 6 Z 0 Hestrovane"* ]]
  [[ $output == *"9 1 S 0-3 hestrovane /usr/bin/hestrovane count 1"* ]]
}

# Succeeds from its third call on; the calls are counted in a file, as
# wait_until runs each in a subshell.
third_time_lucky() {
  local calls
  calls=$(($(cat "$BATS_TEST_TMPDIR/calls" 2>/dev/null || echo 0) + 1))
  echo "$calls" >"$BATS_TEST_TMPDIR/calls"
  echo "call $calls"
  [ "$calls" -ge 3 ]
}

# Fails every time, counting its calls as well.
never() {
  local calls
  calls=$(($(cat "$BATS_TEST_TMPDIR/calls" 2>/dev/null || echo 0) + 1))
  echo "$calls" >"$BATS_TEST_TMPDIR/calls"
  echo "call $calls" >&2
  return 3
}

@test "wait_until: tries a shell function again until it succeeds" {
  run wait_until 20 "the third call" third_time_lucky
  [ "$status" -eq 0 ]
  [ "$(cat "$BATS_TEST_TMPDIR/calls")" -eq 3 ]
  run wait_until 5 "a program" test -d "$PROC_ROOT"
  [ "$status" -eq 0 ]
}

@test "wait_until: gives up when the time is up, with the last output" {
  # Bounded from outside, so that a wait that never ends fails here.
  run timeout -s KILL 20 bash -c "source '$BATS_TEST_DIRNAME/../../scripts/ci/lib/checks.bash'
    $(declare -f never); export BATS_TEST_TMPDIR='$BATS_TEST_TMPDIR'; wait_until 1 'a wait for nothing' never"
  [ "$status" -eq 1 ]
  local calls
  calls=$(cat "$BATS_TEST_TMPDIR/calls")
  [ "$calls" -ge 2 ] || {
    echo "tried $calls times"
    return 1
  }
  [ "$output" = "a wait for nothing: not within 1 s
call $calls" ] || {
    echo "output: '$output'"
    return 1
  }
}

@test "wait_until: no time, no command or a bad time is a usage error" {
  local -a cases=("" "1" "1 desc" "x desc true" "-1 desc true" "1.2.3 desc true")
  local entry
  for entry in "${cases[@]}"; do
    # shellcheck disable=SC2086 # the case's words
    run wait_until $entry
    [ "$status" -eq 2 ] || {
      echo "wait_until $entry: status $status"
      return 1
    }
  done
  run wait_until 0 "at once" true
  [ "$status" -eq 0 ]
}
