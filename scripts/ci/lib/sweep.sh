# shellcheck shell=bash
# Names for what a stage's run makes, and the sweep of what an earlier run of
# it left behind when it was killed before its EXIT trap could clean up (a
# cancelled CI job sends SIGKILL). Sourced, not run.
#
#   label=$(run_label [STAGE])   hestrovane-ci-STAGE-PID, STAGE by default the
#                                running script's name (50-container), PID
#                                that of the stage's shell ($$)
#   sweep_stale PREFIX           removes what an ended run of PREFIX left
#
# A stage names everything it makes after its label, the label first:
#
#   source scripts/ci/lib/sweep.sh
#   label=$(run_label)
#   podman network create "$label-net"
#   podman run --name "$label-node1" ...              (pods: podman pod create --name "$label-...")
#   work=$(mktemp -d "${TMPDIR:-/tmp}/$label.XXXXXX")
#   mkdir /sys/fs/cgroup/<controller path>/"$label"   (a control group of the run)
#
# and keeps its EXIT trap: the sweep is for what the trap never got to do.
# scripts/test.sh runs `sweep_stale hestrovane-ci-STAGE` before each stage;
# a stage run on its own may call it first thing as well.
#
# sweep_stale removes the podman containers, pods, networks and images, the
# directories ${TMPDIR:-/tmp}/PREFIX-PID* of this user and the control groups
# under /sys/fs/cgroup named PREFIX-PID*, for every PID that is no longer a
# running process. The run that owns a name is the one whose PID it carries,
# so runs of the same stage side by side, by this user or another, never
# touch each other's. A PID the kernel has reused since keeps its leftovers
# until that process ends too, which errs on the side of keeping.
# What a control group still holds is killed first: a killed test run can
# leave workers burning there. Mounts under a directory are unmounted before
# it is removed, so that no bind-mounted source is emptied through it.

run_label() {
  local stage=${1:-$(basename "$0" .sh)}
  echo "hestrovane-ci-$stage-$$"
}

# Prints the PID that NAME carries after PREFIX- when that process has
# ended; fails when NAME is not PREFIX-PID, PREFIX-PID-... or PREFIX-PID.... or
# when its run is still alive.
sweep_ended_run() {
  local prefix=$1 name=$2 rest pid
  [[ $name == "$prefix"-[0-9]* ]] || return 1
  rest=${name#"$prefix"-}
  pid=${rest%%[!0-9]*}
  rest=${rest#"$pid"}
  [[ -z $rest || $rest == [-.]* ]] || return 1
  [ ! -e "/proc/$pid" ] || return 1
  echo "$pid"
}

# Runs podman, bounded, when it is installed; a host without it has nothing
# of it to sweep.
sweep_podman() {
  command -v podman >/dev/null 2>&1 || return 0
  timeout 120 podman "$@"
}

sweep_podman_kind() {
  local prefix=$1 kind=$2 list_command=$3 remove_command=$4 name base pid
  local -a list remove
  read -ra list <<<"$list_command"
  read -ra remove <<<"$remove_command"
  while IFS= read -r name; do
    # An image is listed as localhost/NAME:TAG and removed by that.
    base=${name#localhost/}
    pid=$(sweep_ended_run "$prefix" "${base%%:*}") || continue
    if sweep_podman "${remove[@]}" "$name" >/dev/null 2>&1; then
      echo "sweep: removed the $kind $name (its run $pid has ended)"
    else
      echo "sweep: could not remove the $kind $name (its run $pid has ended)" >&2
    fi
  done < <(sweep_podman "${list[@]}" 2>/dev/null || true)
}

# Unmounts what is mounted under DIR, deepest first; fails when a mount stays.
sweep_unmount_under() {
  local dir=$1 point
  # Mount points are the fifth field of mountinfo, with blanks written \040.
  while IFS= read -r point; do
    umount "$point" 2>/dev/null || umount -l "$point" 2>/dev/null || return 1
  done < <(awk -v dir="$dir" '{ gsub(/\\040/, " ", $5) } index($5, dir "/") == 1 || $5 == dir { print $5 }' \
    /proc/self/mountinfo | sort -r)
}

sweep_directories() {
  local prefix=$1 dir pid
  while IFS= read -r -d '' dir; do
    pid=$(sweep_ended_run "$prefix" "$(basename "$dir")") || continue
    if sweep_unmount_under "$dir" && rm -rf --one-file-system -- "$dir"; then
      echo "sweep: removed the directory $dir (its run $pid has ended)"
    else
      echo "sweep: could not remove the directory $dir (its run $pid has ended)" >&2
    fi
  done < <(find "${TMPDIR:-/tmp}" -mindepth 1 -maxdepth 1 -type d -user "$(id -u)" -name "$prefix-*" -print0 2>/dev/null)
}

# Empties one control group and everything under it, deepest first: kills
# what runs there (all at once where cgroup.kill exists), waits a bounded
# time for it to be gone, then removes the groups.
sweep_cgroup() {
  local group=$1 sub pid tries
  while IFS= read -r -d '' sub; do
    if [ -w "$sub/cgroup.kill" ]; then
      echo 1 >"$sub/cgroup.kill" 2>/dev/null || true
    else
      while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done <"$sub/cgroup.procs"
    fi
  done < <(find "$group" -type d -print0 2>/dev/null)
  for ((tries = 0; tries < 50; tries++)); do
    [ -z "$(find "$group" -name cgroup.procs -exec cat {} + 2>/dev/null)" ] && break
    sleep 0.1
  done
  while IFS= read -r -d '' sub; do
    rmdir "$sub" 2>/dev/null || return 1
  done < <(find "$group" -depth -type d -print0 2>/dev/null)
}

sweep_cgroups() {
  local prefix=$1 group pid
  [ -d /sys/fs/cgroup ] || return 0
  while IFS= read -r -d '' group; do
    pid=$(sweep_ended_run "$prefix" "$(basename "$group")") || continue
    if sweep_cgroup "$group"; then
      echo "sweep: removed the control group $group (its run $pid has ended)"
    else
      echo "sweep: could not remove the control group $group (its run $pid has ended)" >&2
    fi
  done < <(find /sys/fs/cgroup -mindepth 1 -maxdepth 8 -type d -name "$prefix-*" -prune -print0 2>/dev/null)
}

sweep_stale() {
  local prefix=${1:?sweep_stale needs a label prefix such as hestrovane-ci-50-container}
  # Containers before the pods, networks and images they use.
  sweep_podman_kind "$prefix" container "ps -a --format {{.Names}}" "rm -f -t 0"
  sweep_podman_kind "$prefix" pod "pod ls --format {{.Name}}" "pod rm -f -t 0"
  sweep_podman_kind "$prefix" network "network ls --format {{.Name}}" "network rm -f"
  sweep_podman_kind "$prefix" image "images --format {{.Repository}}:{{.Tag}}" "rmi -f"
  sweep_directories "$prefix"
  sweep_cgroups "$prefix"
}
