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
#   sd_wait_workers NAME N            waits until N workers run pinned, sets $processes
#   sd_check_workers NAME N           the workers are core 0 ... N-1, each on its CPU
#   sd_check_no_tool NAME             no process of the tool or of hestrovane-run is left in it
#   text=$(sd_substitute TEXT SED...) TEXT with each sed expression applied; each
#                                     must change it, so that a reworded recipe fails
#                                     here instead of running unchanged
#   sd_usable_cpus                    CPUs numbered from 0 without a gap in this
#                                     shell's affinity
# shellcheck shell=bash

source scripts/ci/lib/artefacts.sh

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

# "PID PPID STATE CPUS ARGS" of each process in container $1 that is the
# tool or hestrovane-run (by the program it was started as): runners,
# launchers and workers, not the commands (systemd-run, srun) that name them.
sd_tool_processes() {
  # shellcheck disable=SC2016 # expanded in the container
  sd_exec "$1" bash -c '
    for stat in /proc/[0-9]*/stat; do
      pid=${stat#/proc/}
      pid=${pid%/stat}
      args=$(tr "\0" " " <"/proc/$pid/cmdline" 2>/dev/null) || continue
      program=${args%% *}
      [[ ${program##*/} == Hestrovane || ${program##*/} == hestrovane-run ]] || continue
      { read -r line <"$stat"; } 2>/dev/null || continue
      read -r state ppid _ <<<"${line##*) }"
      cpus=$(sed -n "s/^Cpus_allowed_list:[[:space:]]*//p" "/proc/$pid/status" 2>/dev/null)
      echo "$pid $ppid $state ${cpus:--} $args"
    done'
}

# Workers are the processes that run as "Hestrovane core I".
sd_workers() { awk '$5 ~ /^(\/usr\/bin\/)?Hestrovane$/ && $6 == "core" && NF == 7' <<<"$processes"; }

sd_wait_workers() {
  local name=$1 want=$2 tenths=100 pinned=0
  while ((tenths-- > 0)); do
    processes=$(sd_tool_processes "$name")
    pinned=$(sd_workers | awk '$3 != "Z" && $4 ~ /^[0-9]+$/' | wc -l)
    if ((pinned >= want)); then
      # A surplus worker would show by now.
      sleep 0.5
      processes=$(sd_tool_processes "$name")
      return 0
    fi
    sleep 0.1
  done
  fail "$name: $pinned of $want workers pinned after 10 s; the tool's processes:
$processes"
}

sd_check_workers() {
  local name=$1 want=$2 workers launchers indices
  workers=$(sd_workers)
  [ "$(grep -c . <<<"$workers")" -eq "$want" ] || fail "$name: not $want workers:
$processes"
  # Each "core I" is alive and may run on CPU I only.
  awk '$3 == "Z" || $4 != $7' <<<"$workers" | grep -q . && fail "$name: a worker ended or is not on the CPU of its index:
$processes"
  indices=$(awk '{ print $7 }' <<<"$workers" | sort -n | tr '\n' ' ')
  [ "$indices" = "$(seq -s ' ' 0 $((want - 1))) " ] || fail "$name: worker indices $indices, not 0 to $((want - 1))"
  # All of them are children of one launcher of "count all".
  launchers=$(awk '{ print $2 }' <<<"$workers" | sort -u)
  [ "$(wc -l <<<"$launchers")" -eq 1 ] || fail "$name: the workers have several parents:
$processes"
  awk -v pid="$launchers" '$1 == pid' <<<"$processes" | grep -Eq '^[0-9]+ [0-9]+ [^Z] [^ ]+ (/usr/bin/)?Hestrovane count all $' ||
    fail "$name: the workers' parent is no launcher of count all:
$processes"
}

sd_check_no_tool() {
  local left
  left=$(sd_tool_processes "$1")
  [ -z "$left" ] || fail "$1: processes of the tool are left:
$left"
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

sd_usable_cpus() {
  local allowed cpus=0 range ranges found
  allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' "/proc/$$/status")
  IFS=, read -r -a ranges <<<"$allowed"
  while :; do
    found=false
    for range in "${ranges[@]}"; do
      ((cpus >= ${range%-*} && cpus <= ${range#*-})) && found=true
    done
    $found || break
    cpus=$((cpus + 1))
  done
  echo "$cpus"
}
