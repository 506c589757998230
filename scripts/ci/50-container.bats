#!/usr/bin/env bats
# The container stage's cases, run by scripts/ci/50-container.sh, which
# exports what they take as given: HESTROVANE_CI_LABEL (the run's name, which
# every container and image here starts with), HESTROVANE_CI_DEB (the run's
# Debian package) and HESTROVANE_CI_MANIFESTS (the Kubernetes manifests with
# their validator installed). The image is built once, for all cases; every
# container a case starts is removed after it, pass or fail, and the image
# after the last case. A case whose good run is judged for its share holds
# the lowest CPUs alone (cpus_alone), the others share them
# (lib/cpu_lock.bash).

load lib/checks
load lib/cpu_lock

# crun refuses hybrid cgroup layouts, and without CAP_SYS_RESOURCE podman
# cannot raise the limits it would copy from the host, so both are explicit.
pod() { timeout -s KILL 60 podman --runtime runc --cgroup-manager cgroupfs "$@"; }
run_options=(--ulimit nofile=1024:1024 --ulimit nproc=1024:1024 --network none)

flunk() {
  echo "$*" >&2
  return 1
}
note() { echo "# note: $*" >&3; }

# ---- the manifests ---------------------------------------------------------------

validate() { (cd "$HESTROVANE_CI_MANIFESTS" && timeout 60 node validate.mjs "$@"); }
# The value at a JSON pointer of a manifest, without JSON's quotes.
field() {
  local value
  value=$(validate --field "$1" "$2") || flunk "$1 has no $2" || return
  value=${value#\"}
  echo "${value%\"}"
}

# The command of a manifest's container, its ten minutes cut to five seconds
# (long enough for its workers to be seen from the host on a busy machine),
# in $command.
manifest_command() {
  local i
  mapfile -d '' command < <(validate --command "$1" "$2")
  [ ${#command[@]} -gt 0 ] || flunk "$1 has no command for $2" || return
  for i in "${!command[@]}"; do
    [ "${command[i]}" != 10m ] || command[i]=5
  done
}

# A CPU quantity of a manifest ("2", "1500m") in millicores.
millicores() {
  case $1 in
    *m) echo "${1%m}" ;;
    *) awk -v cpus="$1" 'BEGIN { printf "%d\n", cpus * 1000 + 0.5 }' ;;
  esac
}

# What a kubelet makes of container $2 (a JSON pointer) of manifest $1, as
# podman options in $kubelet: the pod's user, a read-only root, no
# capabilities and no privilege gain, the CPU limit as quota, the CPU request
# as weight, the memory limit. $limit_workers is the CPU limit rounded up.
kubelet_options() {
  local pod_spec=${2%/*/*} limit request memory shares user group
  limit=$(field "$1" "$2/resources/limits/cpu")
  limit=$(millicores "$limit")
  request=$(field "$1" "$2/resources/requests/cpu")
  request=$(millicores "$request")
  memory=$(field "$1" "$2/resources/limits/memory")
  case $memory in
    *Mi | *Gi) memory=$(tr 'MG' 'mg' <<<"${memory%i}") ;;
    *) flunk "$1: memory limit $memory is not in Mi or Gi" || return ;;
  esac
  # As a kubelet does, no weight below the kernel's least, 2.
  shares=$((request * 1024 / 1000))
  ((shares >= 2)) || shares=2
  user=$(field "$1" "$pod_spec/securityContext/runAsUser")
  group=$(field "$1" "$pod_spec/securityContext/runAsGroup")
  kubelet=(
    --user "$user:$group" --read-only --cap-drop all --security-opt no-new-privileges
    --cpus "$(awk -v m="$limit" 'BEGIN { print m / 1000 }')"
    --cpu-shares "$shares" --memory "$memory"
  )
  limit_workers=$(((limit + 999) / 1000))
}

load_pointer() {
  case $1 in
    job.yaml) echo /spec/template/spec/containers/0 ;;
    daemonset.yaml) echo /spec/template/spec/initContainers/0 ;;
  esac
}

# ---- containers and their processes ------------------------------------------------

# The CPUs numbered from 0 upwards without a gap among those this process
# may use, which a container inherits.
cpus_from_zero() {
  local cpu count=0
  for cpu in $(usable_cpus); do
    [ "$cpu" -eq "$count" ] || break
    count=$((count + 1))
  done
  echo "$count"
}

needs_cpus() {
  ((CPUS >= $1)) || skip "$2 needs $1 usable CPUs, this machine has $CPUS"
}

# Runs the image to its end with the given arguments; status, standard output
# and standard error go to $status, $out and $err, both to $logs.
run_to_end() {
  status=0
  pod run --rm --name "$HESTROVANE_CI_LABEL-run" "${run_options[@]}" "$@" \
    </dev/null >"$BATS_TEST_TMPDIR/out" 2>"$BATS_TEST_TMPDIR/err" || status=$?
  out=$(cat "$BATS_TEST_TMPDIR/out")
  err=$(cat "$BATS_TEST_TMPDIR/err")
  logs=$out$'\n'$err
}

# Starts a detached container named after $1 from the remaining arguments
# (podman run options, the image, its arguments); its name goes to
# $container and its PID 1 as the host sees it to $init.
start_container() {
  container=$HESTROVANE_CI_LABEL-$1
  shift
  pod run -d --name "$container" "${run_options[@]}" "$@" >/dev/null
  init=$(pod inspect -f '{{.State.Pid}}' "$container")
  [ "$init" -gt 0 ] || flunk "container $container has no process"
}

# The PIDs in the PID namespace of process $1: its own descendants and what
# `podman exec` started there.
pid_namespace_members() {
  local namespace
  namespace=$(readlink "/proc/$1/ns/pid") || return
  # find's -lname takes a pattern: pid:[NUMBER] names itself only escaped.
  namespace=${namespace//\[/\\[}
  namespace=${namespace//\]/\\]}
  find /proc -mindepth 3 -maxdepth 3 -path '/proc/[0-9]*/ns/pid' -lname "$namespace" 2>/dev/null | cut -d/ -f3
}
# The process table of the container whose PID 1 is $init.
container_table() {
  local -a members
  mapfile -t members < <(pid_namespace_members "$init")
  process_table | descendants_of "$init" "${members[@]}"
}
container_workers_pinned() { container_table | workers_pinned "$1"; }

container_launchers_waiting() { container_table | launchers_waiting; }

# Waits, bounded, until the container's workers are exactly one for each CPU
# of the list $1, each pinned to its CPU, and then until its launcher waits
# for them, which it does only once it has started every worker it will
# start, so that a surplus worker would show; its process table goes to
# $table and the PIDs seen in it to the array $seen.
wait_workers() {
  wait_until 10 "$container: workers for CPUs $1, each pinned to its CPU" container_workers_pinned "$1"
  wait_until 10 "$container: the launcher waits for its workers" container_launchers_waiting
  table=$(container_table)
  workers_pinned "$1" <<<"$table"
  mapfile -t seen < <(awk '{ print $1 }' <<<"$table")
}

# In $table: PID 1 is hestrovane-run, its child the launcher `Hestrovane
# count all`, whose children are the $1 workers alone, each running as the
# image's unprivileged user.
check_tree() {
  local launcher children pid
  awk -v pid="$init" '$1 == pid && $6 == "/usr/bin/hestrovane-run" { found = 1 } END { exit !found }' <<<"$table" ||
    flunk "$container: PID 1 is not hestrovane-run: $table" || return
  launcher=$(awk -v ppid="$init" '$2 == ppid && $6 ~ /^(\/usr\/bin\/)?Hestrovane$/ { print $1 }' <<<"$table")
  awk -v pid="$launcher" '$1 == pid && $7 == "count" && $8 == "all" && NF == 8 { found = 1 } END { exit !found }' \
    <<<"$table" || flunk "$container: PID 1's child is not 'Hestrovane count all': $table" || return
  children=$(awk -v ppid="$launcher" '$2 == ppid && $3 != "Z" { print $1 }' <<<"$table")
  [ "$(wc -w <<<"$children")" -eq "$1" ] || flunk "$container: the launcher's children are not $1 workers: $table" || return
  for pid in $children; do
    [ "$(sed -n 's/^Uid:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$pid/status")" = 65534 ] ||
      flunk "$container: worker $pid does not run as uid 65534: $(grep '^Uid:' "/proc/$pid/status")" || return
  done
}

# No process of the container that was seen is left.
nothing_left() { process_table | descendants_of "${seen[@]}" | nothing_of_the_tool; }

# Waits, bounded, for the end of the detached $container; its status goes
# to $status and its standard output and error to $logs.
finish_container() {
  status=$(pod wait "$container")
  logs=$(pod logs "$container" 2>&1)
  nothing_left
  pod rm -f -t 0 "$container" >/dev/null
}

# A verdict of fault(s): status 3, each extended expression $1... on a FAULT
# line of $logs, and the count last.
check_faults() {
  local fault
  [ "$status" = 3 ] || flunk "$container: status $status, not 3: $logs" || return
  for fault in "$@"; do
    grep -Eq -- "^hestrovane-run: FAULT: $fault" <<<"$logs" || flunk "$container: no FAULT line '$fault': $logs" || return
  done
  grep -Eq '^hestrovane-run: FAILED, [0-9]+ fault' <<<"$logs" || flunk "$container: no FAILED line: $logs" || return
  grep '^hestrovane-run: FAULT: ' <<<"$logs" | while IFS= read -r fault; do note "$fault"; done
}

# The lines of $1 that are failure reports; there must be $2 of them.
check_reports() {
  local reports
  reports=$(grep -c '^Unhandled Exception: ' <<<"$1" || true)
  [ "$reports" -eq "$2" ] || flunk "$container: $reports failure reports, not $2: '$1'"
}

# Runs the load of manifest $1 under the extra podman options $2 and waits
# for its end; its status goes to $status, its output and errors to $logs.
# The workers that load are those of the CPU list $3; the launcher and they
# are checked first. Without any, the container may well have ended before
# podman names its process, so it is run to its end at once.
run_load() {
  local options
  read -r -a options <<<"$2"
  manifest_command "$1" load
  kubelet_options "$1" "$(load_pointer "$1")"
  if [ -z "$3" ]; then
    run_to_end "${kubelet[@]}" "${options[@]}" --entrypoint "${command[0]}" "$TOOL_IMAGE" "${command[@]:1}"
    return 0
  fi
  start_container load "${kubelet[@]}" "${options[@]}" --entrypoint "${command[0]}" "$TOOL_IMAGE" "${command[@]:1}"
  wait_workers "$3"
  check_tree "$(wc -w <<<"$3")"
  finish_container
}

# ---- rows of the cases -------------------------------------------------------------

# Calls FUNCTION with the fields of each ROW, split at '|'.
each_row() {
  local function=$1 row fields
  shift
  for row in "$@"; do
    IFS='|' read -r -a fields <<<"$row"
    "$function" "${fields[@]}"
  done
}

# The image's arguments, status, and a line of standard output, or of
# standard error after '2>'.
refusal() {
  local expected_line=$3 text
  read -r -a words <<<"$1"
  run_to_end --cpus 1 "$TOOL_IMAGE" "${words[@]}"
  text=$out
  [[ $expected_line != "2>"* ]] || text=$err expected_line=${expected_line#2>}
  if [ "$status" -ne "$2" ] || ! grep -Eqx -- "$expected_line" <<<"$text"; then
    flunk "podman run $TOOL_IMAGE $1: status $status (not $2), output '$out', errors '$err'"
  fi
}

# The locale, the tool's arguments (run for a second), the status.
locale_answer() {
  read -r -a words <<<"$2"
  run_to_end --cpus 1 --env "LC_ALL=$1" "$TOOL_IMAGE" --for 1 "${words[@]}"
  [ "$status" -eq "$3" ] ||
    flunk "podman run $TOOL_IMAGE --for 1 '$2' in $1: status $status (not $3), output '$out', errors '$err'"
}

# `count all` under the podman run options $3...: $1 workers, each pinned
# to the CPU of its index, when $2 usable CPUs are there.
count_all_under() {
  local want=$1 needed=$2
  shift 2
  needs_cpus "$needed" "'$*'"
  start_container limits "$@" "$TOOL_IMAGE" count all
  wait_workers "$(seq -s ' ' 0 $((want - 1)))"
  check_tree "$want"
}

# The load of manifest $1 on a node's shared CPUs, all of them numbered
# from 0: a normal run, whose verdict is 0 with the load it saw.
shared_load() {
  local want
  kubelet_options "$1" "$(load_pointer "$1")"
  want=$((limit_workers < CPUS ? limit_workers : CPUS))
  note "$1's load on $want CPUs"
  run_load "$1" "" "$(seq -s ' ' 0 $((want - 1)))"
  container="$1's load"
  [ "$status" = 0 ] || flunk "$container ended with status $status: $logs" || return
  grep -qx 'hestrovane-run: ok' <<<"$logs" || flunk "$container: no 'hestrovane-run: ok': $logs" || return
  grep -Eqx "hestrovane-run: loaded CPUs 0(-$((want - 1)))? of 0(-$((want - 1)))? asked, .* allowed" <<<"$logs" ||
    flunk "$container: no line of CPUs 0 to $((want - 1)) loaded: $logs" || return
  ! grep -q 'FAULT' <<<"$logs" || flunk "$container: $logs"
}

remove_containers() {
  local name
  for name in $(pod ps -a --format '{{.Names}}' | grep "^$HESTROVANE_CI_LABEL-" || true); do
    pod rm -f -t 0 "$name" >/dev/null 2>&1 || true
  done
}

setup_file() {
  local manifest_image root
  cpus_shared
  root=$(realpath "$BATS_TEST_DIRNAME/../..")
  # The manifests run the image tagged with the project's version; image.sh
  # tags that and latest, and names the version's last.
  manifest_image=$(field job.yaml /spec/template/spec/containers/0/image)
  export MANIFEST_IMAGE=$manifest_image REPOSITORY=localhost/$HESTROVANE_CI_LABEL
  export TOOL_IMAGE=$REPOSITORY:${manifest_image##*:}
  IMAGE=$REPOSITORY timeout 600 "$root/scripts/image.sh" --deb "$HESTROVANE_CI_DEB" \
    >"$BATS_FILE_TMPDIR/image.out" 2>"$BATS_FILE_TMPDIR/image.log" || {
    cat "$BATS_FILE_TMPDIR/image.log" >&2
    flunk "scripts/image.sh --deb $HESTROVANE_CI_DEB"
  }
  CPUS=$(cpus_from_zero)
  export CPUS
  note "$CPUS usable CPUs numbered from 0"
  cpus_released
}

setup() { cpus_shared; }

teardown() {
  remove_containers
  cpus_released
}

teardown_file() {
  local image
  cpus_shared
  remove_containers
  for image in $(pod images --format '{{.Repository}}:{{.Tag}}' | grep "^localhost/$HESTROVANE_CI_LABEL:" || true); do
    pod rmi -f "$image" >/dev/null 2>&1 || true
  done
}

# ---- the cases ------------------------------------------------------------------------

@test "scripts/image.sh builds one image from the run's package, tagged latest and the manifests' version, hestrovane-run its entry point" {
  note "$(basename "$HESTROVANE_CI_DEB") as $TOOL_IMAGE (the manifests' $MANIFEST_IMAGE)"
  [ "$(cat "$BATS_FILE_TMPDIR/image.out")" = "$REPOSITORY:latest"$'\n'"$TOOL_IMAGE" ] ||
    flunk "scripts/image.sh names '$(tr '\n' ' ' <"$BATS_FILE_TMPDIR/image.out")', not $REPOSITORY:latest and $TOOL_IMAGE"
  [ "$(pod image inspect -f '{{.Id}}' "$TOOL_IMAGE")" = "$(pod image inspect -f '{{.Id}}' "$REPOSITORY:latest")" ]
  [ "$(pod image inspect -f '{{json .Config.Entrypoint}}' "$TOOL_IMAGE")" = '["/usr/bin/hestrovane-run"]' ]
}

@test "podman run passes the tool's refusals through (253, 254 and their lines) and gives hestrovane-run's usage status 2" {
  each_row refusal \
    "count many|253|No valid count, exit." \
    "core -1|254|No valid core, exit." \
    "--for 0 count 1|2|2>hestrovane-run: .*" \
    "--for 1x count 1|2|2>hestrovane-run: .*" \
    "--for 1|2|2>hestrovane-run: .*"
}

@test "count all under '--cpus 0.5' starts exactly 1 worker, core i pinned to CPU i, under hestrovane-run" {
  count_all_under 1 1 --cpus 0.5
}

@test "count all under '--cpus 1' starts exactly 1 worker, core i pinned to CPU i, under hestrovane-run" {
  count_all_under 1 1 --cpus 1
}

@test "count all under '--cpus 1.5' starts exactly 2 workers, core i pinned to CPU i, under hestrovane-run" {
  count_all_under 2 2 --cpus 1.5
}

@test "count all under '--cpus 2' starts exactly 2 workers, core i pinned to CPU i, under hestrovane-run" {
  count_all_under 2 2 --cpus 2
}

@test "count all under '--cpuset-cpus 0' starts exactly 1 worker, core i pinned to CPU i, under hestrovane-run" {
  count_all_under 1 1 --cpuset-cpus 0
}

@test "count all under '--cpuset-cpus 0-1' starts exactly 2 workers, core i pinned to CPU i, under hestrovane-run" {
  count_all_under 2 2 --cpuset-cpus 0-1
}

@test "count all under '--cpuset-cpus 0-2 --cpus 1.5' starts exactly 2 workers, core i pinned to CPU i, under hestrovane-run" {
  count_all_under 2 3 --cpuset-cpus 0-2 --cpus 1.5
}

# `count all` asks for CPUs 0, 1 and 2 and the worker for CPU 1 can never
# run, while the others load to the end.
@test "count all in the cpuset 0,2-3 fails with status 3, CPU 1's fault named and its worker's report, nothing left" {
  needs_cpus 4 "a cpuset with a gap (0,2-3)"
  start_container gap --cpuset-cpus 0,2-3 "$TOOL_IMAGE" --for 5 count all
  wait_workers "0 2"
  finish_container
  check_faults "CPU 1 not loaded"
  check_reports "$logs" 1
}

# The one worker's CPU is outside the cpuset, so it aborts after its report,
# and the verdict names the CPU.
@test "count all in the cpuset 1 loads nothing and fails with status 3, CPU 0's fault named and its worker's report" {
  run_to_end --cpuset-cpus 1 "$TOOL_IMAGE" --for 10 count all
  check_faults "CPU 0 not loaded"
  check_reports "$err" 1
}

# As PID 1, hestrovane-run ends by SIGTERM as 128 + 15, having ended the load
# itself: nothing had to be killed.
@test "podman stop ends count all by SIGTERM (status 143), no process left and none killed" {
  local want=$((CPUS >= 2 ? 2 : 1)) stop_logs
  start_container stop --cpus "$want" "$TOOL_IMAGE" count all
  wait_workers "$(seq -s ' ' 0 $((want - 1)))"
  pod stop -t 10 "$container" >/dev/null
  [ "$(pod inspect -f '{{.State.ExitCode}}' "$container")" -eq 143 ] || flunk "not stopped by SIGTERM (143)"
  stop_logs=$(pod logs "$container" 2>&1)
  nothing_left
  ! grep -q 'had to be killed' <<<"$stop_logs" || flunk "podman stop left processes for hestrovane-run to kill: $stop_logs"
}

# A static CPU manager gives a Guaranteed pod with 2 whole CPUs a cpuset of
# its own, such as 2-3: no worker may have its CPU, and the run fails.
@test "job.yaml's load on the exclusive CPUs 2-3 loads nothing and fails with status 3, both CPUs' faults named and both workers' reports" {
  needs_cpus 4 "the static CPU manager's cpuset 2-3"
  run_load job.yaml "--cpuset-cpus 2-3" ""
  check_faults "CPU 0 not loaded" "CPU 1 not loaded"
  check_reports "$logs" 2
}

# A static CPU manager gave CPU 1 away; under the manifest's limit of 2 CPUs
# core 0 loads CPU 0 to the end, core 1 aborts, and the verdict says so.
@test "job.yaml's load in a shared pool without CPU 1 loads CPU 0 only and fails with status 3, CPU 1's fault named and its worker's report, nothing left" {
  needs_cpus 3 "a shared pool without CPU 1"
  run_load job.yaml "--cpuset-cpus 0,2-$((CPUS - 1))" 0
  check_faults "CPU 1 not loaded"
  check_reports "$logs" 1
}

@test "the DaemonSet's idle container keeps running" {
  manifest_command daemonset.yaml idle
  kubelet_options daemonset.yaml /spec/template/spec/containers/0
  start_container idle "${kubelet[@]}" --entrypoint "${command[0]}" "$TOOL_IMAGE" "${command[@]:1}"
  sleep 1
  [ "$(pod inspect -f '{{.State.Running}}' "$container")" = true ] || flunk "the DaemonSet's idle container has ended"
}

# The image holds nothing but the tool and hestrovane-run (and sleep), so
# these answers come from the locale data built into the binary. A command
# that is taken loads for its second and ends with the verdict 0; a refusal
# ends at once with its own status.
@test "podman run gives the locale answers of the binary's own data: signs of sv_SE and he_IL, a full-width and an ignorable-marked all" {
  cpus_alone
  each_row locale_answer "sv_SE.UTF-8|core −0|0" "C.UTF-8|core −0|254" "he_IL.UTF-8|core +0|254" \
    "C.UTF-8|count ａｌｌ|0" $'C.UTF-8|count al\xc2\xadl|0' "C.UTF-8|count alle|253"
}

@test "job.yaml's load, as a kubelet runs it and cut to 5 s, loads its CPUs, ends every worker and exits 0 with 'hestrovane-run: ok'" {
  cpus_alone
  shared_load job.yaml
}

@test "daemonset.yaml's load, as a kubelet runs it and cut to 5 s, loads its CPUs, ends every worker and exits 0 with 'hestrovane-run: ok'" {
  cpus_alone
  shared_load daemonset.yaml
}
