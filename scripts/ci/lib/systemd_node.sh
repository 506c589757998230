# shellcheck shell=bash
# Machines with systemd as PID 1, made of podman containers, for the stages
# that run README's recipes under a service manager or a batch scheduler.
# Sourced, not run, after rootfs.sh, by a stage that defines fail() and a
# scratch directory $work, and calls sd_cleanup from its EXIT trap.
#
#   deb=$(sd_package)                 the tool's one Debian package of this run
#                                     (artefacts.sh); an argument is ignored
#   dir=$(sd_rootfs "$deb")           a Debian 12 root with systemd, Slurm and munge,
#                                     sudo and what the package depends on
#   sd_boot NAME DIR "$deb" [podman run options...]
#                                     starts container NAME with systemd as PID 1,
#                                     waits until it is up and installs the package
#   sd_exec NAME COMMAND...           runs COMMAND in it, bounded in time
#   sd_process_table NAME             its process table (checks.bash)
#   sd_wait_workers NAME N            waits until N workers run pinned, sets $processes
#                                     to the tool's processes then
#   sd_check_workers NAME N           those workers are core 0 ... N-1, each on its
#                                     CPU, children of one launcher of count all
#   sd_workers                        the workers of $processes, "PID PPID STATE CPUS ARGS"
#   sd_check_no_tool NAME             no process of the tool or of hestrovane-run is left in it
#   text=$(sd_substitute TEXT SED...) TEXT with each sed expression applied; each
#                                     must change it, so that a reworded recipe fails
#                                     here instead of running unchanged
#   sd_usable_cpus                    CPUs numbered from 0 without a gap in this
#                                     shell's affinity
# shellcheck shell=bash

source scripts/ci/lib/artefacts.sh
source scripts/ci/lib/checks.bash

# crun refuses this host's hybrid cgroup layout; systemd as PID 1 needs its
# own cgroup namespace, and the privilege to mount and delegate within it.
# podman takes everything after the root filesystem as the command, so the
# options come first.
sd_podman=(timeout -s KILL 120 podman --runtime runc --cgroup-manager cgroupfs)
sd_run_options=(--systemd=always --privileged --cgroupns=private
  --ulimit nofile=1024:1024 --ulimit nproc=1024:1024)
sd_containers=()
sd_networks=()

# Removing a container also ends any podman exec still running in it, so
# the stage's own background commands end with it and are then waited for.
sd_cleanup() {
  local name
  for name in "${sd_containers[@]}"; do "${sd_podman[@]}" rm -f -t 0 "$name" >/dev/null 2>&1 || true; done
  for name in "${sd_networks[@]}"; do "${sd_podman[@]}" network rm -f "$name" >/dev/null 2>&1 || true; done
  wait
}

sd_package() {
  artefact_deb || fail "the tool's Debian package (artefacts.sh)"
}

# One package list for every stage that sources this file, so that they
# share one cached root filesystem.
sd_rootfs() {
  local depends
  depends=$(dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (|].*//' | sed '/^$/d')
  # shellcheck disable=SC2086 # one package name a word
  hestrovane_rootfs bookworm systemd systemd-sysv dbus sudo slurm-wlm munge $depends ||
    fail "no Debian 12 root filesystem"
}

sd_exec() {
  local name=$1
  shift
  "${sd_podman[@]}" exec "$name" "$@"
}

sd_boot() {
  local name=$1 dir=$2 deb=$3 state="" tries=300
  shift 3
  sd_containers+=("$name")
  "${sd_podman[@]}" run -d --name "$name" "${sd_run_options[@]}" -v "$(dirname "$deb"):/mnt/package:ro" "$@" \
    --rootfs "$dir:O" /sbin/init >/dev/null 2>"${work:?}/boot.err" || return 1
  # systemd answers once its bus is up; "degraded" means booted with a
  # failed unit, which the stage's own checks then meet.
  while ((tries-- > 0)); do
    state=$(sd_exec "$name" systemctl is-system-running 2>/dev/null) || true
    [[ $state == running || $state == degraded ]] && break
    sleep 0.1
  done
  [[ $state == running || $state == degraded ]] || fail "$name: systemd is '$state' after 30 s"
  [ "$state" = running ] || echo "note: $name booted with failed units: $(sd_exec "$name" systemctl --failed --no-legend --plain | tr '\n' ' ')"
  sd_exec "$name" dpkg -i "/mnt/package/$(basename "$deb")" >"$work/dpkg.log" 2>&1 || {
    cat "$work/dpkg.log" >&2
    fail "$name: dpkg -i $(basename "$deb")"
  }
}

# The process table (checks.bash) of container $1: the library's own
# reader, run inside it.
sd_process_table() {
  sd_exec "$1" bash -c "$(declare -f process_table); process_table"
}

# The tool's processes (checks.bash's tool_processes: runners, launchers and
# workers, not the commands such as systemd-run or srun that name them) of
# container $1, as a process table.
sd_tool_processes() { sd_process_table "$1" | tool_processes; }

# Workers of $processes as "PID PPID STATE CPUS ARGS", the process table's
# COMM left out, so that the index I of "Hestrovane core I" is field 7.
sd_workers() {
  awk '$5 == "Hestrovane" && $6 ~ /^(\/usr\/bin\/)?Hestrovane$/ && $7 == "core" && NF == 8 { $5 = ""; $0 = $0; $1 = $1; print }' <<<"$processes"
}

# Every launcher in container $1 waits for its workers (checks.bash's
# launchers_waiting, run inside it as root).
sd_launchers_waiting() {
  sd_exec "$1" bash -c "$(declare -f process_table launchers_waiting); process_table | launchers_waiting"
}

# The tool's workers in container $1 are core 0 ... $2-1, each pinned.
sd_workers_pinned() {
  sd_tool_processes "$1" | workers_pinned "$(seq -s ' ' 0 $(($2 - 1)))"
}

sd_wait_workers() {
  local name=$1 want=$2
  wait_until 10 "$name: $want workers pinned, core 0 to $((want - 1))" sd_workers_pinned "$name" "$want" ||
    fail "$name: the tool's processes:
$(sd_tool_processes "$name")"
  # A launcher waits for its workers only once it has started every one it
  # will start: a surplus worker shows by then.
  wait_until 10 "$name: the launcher waits for its workers" sd_launchers_waiting "$name" ||
    fail "$name: the tool's processes:
$(sd_tool_processes "$name")"
  processes=$(sd_tool_processes "$name")
}

sd_check_workers() {
  local name=$1 want=$2 launchers
  workers_pinned "$(seq -s ' ' 0 $((want - 1)))" <<<"$processes" || fail "$name: not $want workers, core i on CPU i:
$processes"
  # All of them are children of one launcher of "count all".
  launchers=$(sd_workers | awk '{ print $2 }' | sort -u)
  [ "$(wc -l <<<"$launchers")" -eq 1 ] || fail "$name: the workers have several parents:
$processes"
  awk -v pid="$launchers" '$1 == pid' <<<"$processes" |
    grep -Eq '^[0-9]+ [0-9]+ [^Z] [^ ]+ Hestrovane (/usr/bin/)?Hestrovane count all$' ||
    fail "$name: the workers' parent is no launcher of count all:
$processes"
}

# Read first, so that a table that cannot be read fails instead of showing
# nothing.
sd_check_no_tool() {
  local table
  table=$(sd_process_table "$1") || fail "$1: no process table"
  nothing_of_the_tool <<<"$table" || fail "$1: processes of the tool are left"
}

sd_substitute() {
  local text=$1 expression changed
  shift
  for expression in "$@"; do
    changed=$(sed "$expression" <<<"$text")
    [ "$changed" != "$text" ] || fail "README's recipe has nothing for '$expression' to change:
$text"
    text=$changed
  done
  printf '%s\n' "$text"
}

# The CPUs from 0 up to the first that this shell may not use.
sd_usable_cpus() {
  local cpus=0 cpu
  for cpu in $(usable_cpus $$); do
    ((cpu == cpus)) || break
    cpus=$((cpus + 1))
  done
  echo "$cpus"
}
