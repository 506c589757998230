# shellcheck shell=bash
# The checks that the stages make of the tool's processes: which CPUs a
# process may use, which processes run, that the workers are each pinned to
# their own CPU, that nothing of the tool is left, and a bounded wait for any
# of these. Sourced by a stage script or loaded by a bats file, not run.
# Everything reads ${PROC_ROOT:-/proc}, so the tests can give it a fixture.
#
#   cpu_list_expand LIST   prints the CPUs of a list such as 0-2,5 as
#                          "0 1 2 5" (ascending, each once); fails on a
#                          malformed list
#   usable_cpus [PID]      the CPUs that PID (default: self) may run on,
#                          its Cpus_allowed_list expanded
#   process_table          prints a line per live process:
#                            PID PPID STATE CPUS COMM ARGV...
#                          STATE the letter of its State, CPUS its
#                          Cpus_allowed_list as written, COMM its comm with
#                          blanks written _, ARGV its command line with NULs
#                          (and line breaks, tabs) as spaces; a process that ends while it is read is
#                          left out. It calls nothing else of this file, so a
#                          stage can run it anywhere bash runs:
#                            podman exec NODE bash -c "$(declare -f process_table); process_table"
#   descendants_of PID...  filter of a process table: the lines of the PIDs
#                          and of all their descendants
#   tool_processes         filter of a process table: the lines of the
#                          tool's processes (COMM Hestrovane, hestrovane-run,
#                          or hestrovane: the tool started by its lower-case
#                          link has that name)
#   workers_pinned CPUS    of the process table on stdin: succeeds when its
#                          live workers ([/path/]Hestrovane core I) are one
#                          for each I in CPUS (0-2,5 or "0 1 2 5"), each
#                          allowed CPU I alone; otherwise prints each worker,
#                          its CPU and allowed list, and the missing CPUs, to
#                          stderr and fails
#   nothing_of_the_tool    of the process table on stdin: fails, naming
#                          each, when a process of the tool is in it
#   launchers_waiting      of the process table on stdin: succeeds when every
#                          live launcher in it ([/path/]Hestrovane count ... or
#                          cores ...) is blocked in its wait for a worker,
#                          which it enters only once it has started every
#                          worker it will start (each through vfork, so each
#                          has run execve by then); needs the right to read
#                          /proc/PID/syscall (root, or CAP_SYS_PTRACE). It
#                          calls nothing else of this file either.
#   wait_until SECONDS DESCRIPTION COMMAND [ARG...]
#                          runs COMMAND (a program or a shell function) every
#                          0.1 s until it succeeds; when SECONDS have passed
#                          first, prints "DESCRIPTION: not within SECONDS s"
#                          and the command's last output to stderr and
#                          fails. COMMAND must end by itself: it is waited for
#                          once more after the time is up, never more.

cpu_list_expand() {
  local list=$1 item low high cpu
  local -a items cpus=()
  local -A seen=()
  [[ $list =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]] || {
    echo "cpu_list_expand: '$list' is no CPU list" >&2
    return 1
  }
  IFS=, read -r -a items <<<"$list"
  for item in "${items[@]}"; do
    low=$((10#${item%-*}))
    high=$((10#${item#*-}))
    ((low <= high)) || {
      echo "cpu_list_expand: '$item' in '$list' runs backwards" >&2
      return 1
    }
    for ((cpu = low; cpu <= high; cpu++)); do seen[$cpu]=1; done
  done
  mapfile -t cpus < <(printf '%s\n' "${!seen[@]}" | sort -n)
  echo "${cpus[*]}"
}

usable_cpus() {
  local pid=${1:-self} key value
  while IFS=$':\t ' read -r key value; do
    if [ "$key" = Cpus_allowed_list ]; then
      cpu_list_expand "$value"
      return
    fi
  done <"${PROC_ROOT:-/proc}/$pid/status" || return 1
  echo "usable_cpus: no Cpus_allowed_list for $pid" >&2
  return 1
}

# In a subshell without bats' command tracing, which would make reading a
# few hundred processes take seconds: longer than a timed run lives.
process_table() { (
  trap - DEBUG
  set +T
  local root=${PROC_ROOT:-/proc} dir pid key value state ppid cpus comm args
  local -a argv
  for dir in "$root"/[0-9]*/; do
    pid=${dir%/}
    pid=${pid##*/}
    state="" ppid="" cpus=""
    # Read by bash itself, so that a process gone in between is just skipped.
    { while IFS=$':\t ' read -r key value; do
      case $key in
        State) state=${value:0:1} ;;
        PPid) ppid=$value ;;
        Cpus_allowed_list) cpus=$value ;;
      esac
    done <"$dir/status"; } 2>/dev/null || continue
    { read -r comm <"$dir/comm"; } 2>/dev/null || continue
    { mapfile -d '' -t argv <"$dir/cmdline"; } 2>/dev/null || continue
    if [ -z "$state" ] || [ -z "$ppid" ]; then continue; fi
    comm=${comm//[[:space:]]/_}
    args=${argv[*]}
    args=${args//[$'\n\t']/ }
    echo "$pid $ppid $state ${cpus:--} ${comm:--}${args:+ $args}"
  done
); }

descendants_of() {
  local pid
  [ $# -gt 0 ] || {
    echo "descendants_of: no PID given" >&2
    return 1
  }
  for pid in "$@"; do
    [[ $pid =~ ^[0-9]+$ ]] || {
      echo "descendants_of: '$pid' is no PID" >&2
      return 1
    }
  done
  awk -v roots="$*" '
    { line[NR] = $0; pid[NR] = $1; parent[$1] = $2 }
    END {
      n = split(roots, root, " ")
      for (i = 1; i <= n; i++) kept[root[i]] = 1
      # Until no line joins: a child may come before its parent.
      do {
        joined = 0
        for (i = 1; i <= NR; i++)
          if (!(pid[i] in kept) && (parent[pid[i]] in kept)) { kept[pid[i]] = 1; joined = 1 }
      } while (joined)
      for (i = 1; i <= NR; i++) if (pid[i] in kept) print line[i]
    }'
}

tool_processes() {
  awk '$5 == "Hestrovane" || $5 == "hestrovane" || $5 == "hestrovane-run"'
}

workers_pinned() {
  local want
  want=$(cpu_list_expand "$(echo "$*" | tr -s ' ' ,)") || return 1
  awk -v want="$want" '
    BEGIN { n = split(want, cpus, " "); for (i = 1; i <= n; i++) wanted[cpus[i]] = 1 }
    $5 == "Hestrovane" && $6 ~ /^(.*\/)?Hestrovane$/ && $7 == "core" && $8 ~ /^[0-9]+$/ && NF == 8 {
      if ($3 == "Z" || $3 == "X") { found = found "\n  ended worker " $1 ": core " $8; next }
      cpu = $8 + 0
      note = ""
      if (!(cpu in wanted)) note = note ", a CPU not asked for"
      if (cpu in count) note = note ", a second worker for it"
      if ($4 != cpu "") note = note ", not allowed CPU " cpu " alone"
      if (note != "") bad = 1
      count[cpu]++
      found = found "\n  worker " $1 ": core " cpu ", allowed " $4 note
    }
    END {
      for (i = 1; i <= n; i++) if (!(cpus[i] in count)) missing = missing " " cpus[i]
      if (!bad && missing == "") exit 0
      print "workers_pinned: not one worker pinned to each of CPUs " want ":" \
        (found == "" ? "\n  no workers" : found) (missing == "" ? "" : "\n  missing CPUs:" missing) > "/dev/stderr"
      exit 1
    }'
}

nothing_of_the_tool() {
  local left
  left=$(tool_processes)
  [ -z "$left" ] || {
    printf 'nothing_of_the_tool: processes of the tool are left:\n%s\n' "$left" >&2
    return 1
  }
}

# wait4 and waitid, by their x86-64 numbers as /proc/PID/syscall gives them:
# the launcher waits for its workers with waitpid, which is wait4.
launchers_waiting() {
  local pid number
  while read -r pid; do
    number=$(cut -d' ' -f1 "${PROC_ROOT:-/proc}/$pid/syscall" 2>/dev/null) || number=unreadable
    [ "$number" = 61 ] || [ "$number" = 247 ] || {
      echo "launchers_waiting: launcher $pid is not in its wait for a worker (system call: ${number:-none})" >&2
      return 1
    }
  done < <(awk '$5 == "Hestrovane" && $6 ~ /^(.*\/)?Hestrovane$/ && ($7 == "count" || $7 == "cores") && $3 != "Z" && $3 != "X" { print $1 }')
}

# Microseconds since the epoch, whatever the locale writes between seconds
# and their fraction.
wait_until_now() { echo "${EPOCHREALTIME//[!0-9]/}"; }

wait_until() {
  local seconds=${1-} description=${2-} output="" whole fraction deadline
  if [ $# -lt 3 ] || ! [[ $seconds =~ ^([0-9]+)(\.([0-9]{1,6}))?$ ]]; then
    echo "wait_until: usage: wait_until SECONDS DESCRIPTION COMMAND [ARG...]" >&2
    return 2
  fi
  shift 2
  whole=${BASH_REMATCH[1]}
  fraction=${BASH_REMATCH[3]}000000
  deadline=$(($(wait_until_now) + 10#$whole * 1000000 + 10#${fraction:0:6}))
  # Looks every 0.1 s at first, then less often, up to every 0.5 s: a look
  # is often a podman exec, whose CPU time a long wait beside a judged run
  # would otherwise take from it on a machine with few CPUs.
  local pause=1
  while :; do
    output=$("$@" 2>&1) && return 0
    (($(wait_until_now) < deadline)) || break
    sleep "0.$pause"
    ((pause = pause < 5 ? pause + 1 : 5))
  done
  printf '%s: not within %s s\n%s\n' "$description" "$seconds" "$output" >&2
  return 1
}

# The text of a hestrovane-run for /usr/local/bin of a node that a stage
# simulates on this one machine: such nodes load the same lowest CPUs at
# once, where each node of a real fleet has its own, so their runs judge no
# share of a CPU (--min-share 0); everything else they judge as shipped.
# The stages of single nodes judge shares with the default.
# shellcheck disable=SC2016 # the wrapper's own expansions
simulated_node_runner() {
  printf '%s\n' '#!/bin/sh' \
    '# The simulated nodes share one machine'"'"'s CPUs: no share judged.' \
    '[ "$1" = report ] && exec /usr/bin/hestrovane-run "$@"' \
    'exec /usr/bin/hestrovane-run --min-share 0 "$@"'
}
