#!/usr/bin/env bash
# tier: environment
# Container stage: builds the image with scripts/image.sh and runs it with
# podman and runc as users do: exit statuses through `podman run`, `count
# all` under CPU limits and cpusets (the workers started and their CPUs seen
# from the host), `podman stop`, the Kubernetes manifests' own commands run
# the way a kubelet runs them (on a node's shared CPUs, on the exclusive CPUs
# of a static CPU manager, in a shared pool without CPU 1), and the image of
# the other link mode.
#
# Usage: scripts/ci/50-container.sh BUILD_DIR   (the images are built there)
# needs: podman runc tini uidmap coreutils binutils cmake g++ make pkg-config libicu-dev libgtest-dev libgmock-dev nodejs npm
# needs-root: podman sets CPU quotas and cpusets through cgroupfs, which only root may write on this host
#
# Every container and image is removed when the stage ends, even on failure;
# every wait is bounded.
set -euo pipefail
cd "$(dirname "$0")/../.."
stage_started=$SECONDS
build=$(realpath -m "${1:?usage: $0 BUILD_DIR}")

# crun refuses hybrid cgroup layouts, and without CAP_SYS_RESOURCE podman
# cannot raise the limits it would copy from the host, so both are explicit.
pod=(timeout -s KILL 60 podman --runtime runc --cgroup-manager cgroupfs)
# podman 5 warns on standard error about a cgroup v1 host, which the checks
# of an empty standard error below would take for the tool's own words.
export PODMAN_IGNORE_CGROUPSV1_WARNING=1
run_options=(--ulimit nofile=1024:1024 --ulimit nproc=1024:1024 --network none)
name_prefix=hestrovane-ci-$$
mkdir -p "$build"
work=$(mktemp -d "${TMPDIR:-/tmp}/hestrovane-container.XXXXXX")
containers=()
images=()

cleanup() {
  local container image
  for container in "${containers[@]}"; do "${pod[@]}" rm -f -t 0 "$container" >/dev/null 2>&1 || true; done
  for image in "${images[@]}"; do "${pod[@]}" rmi -f "$image" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT

source scripts/ci/lib/stage.sh

# ---- the manifests' reader ---------------------------------------------------------

# The validator reads the manifests' commands and fields; it and its locked
# dependencies go to this stage's directory.
manifests=$build/kubernetes
rm -rf "$manifests"
mkdir -p "$manifests"
cp deploy/kubernetes/*.mjs deploy/kubernetes/*.json deploy/kubernetes/*.yaml "$manifests/"
(cd "$manifests" && timeout 300 npm ci --no-audit --no-fund --loglevel=error >"$work/npm.log" 2>&1) || {
  cat "$work/npm.log" >&2
  fail "npm ci in deploy/kubernetes"
}
validate() { (cd "$manifests" && timeout 60 node validate.mjs "$@"); }
# The value at a JSON pointer of a manifest, without JSON's quotes.
field() {
  local value
  value=$(validate --field "$1" "$2") || fail "$1 has no $2"
  value=${value#\"}
  echo "${value%\"}"
}

# ---- can a container start here at all? -------------------------------------------

# A probe image of tini alone, independent of the tool's build, tells a host
# that runs no container from an image of the tool that fails.
mkdir -p "$work/probe"
cp /usr/bin/tini-static "$work/probe/tini"
printf 'FROM scratch\nCOPY tini /tini\nENTRYPOINT ["/tini", "--version"]\n' >"$work/probe/Containerfile"
probe=localhost/$name_prefix-probe:latest
images+=("$probe")
"${pod[@]}" build --layers=false --network none --pull=never --tag "$probe" "$work/probe" >"$work/probe.log" 2>&1 || {
  cat "$work/probe.log" >&2
  fail "podman build of a probe image"
}
containers+=("$name_prefix-probe")
if ! "${pod[@]}" run --rm --name "$name_prefix-probe" "${run_options[@]}" "$probe" >"$work/probe.out" 2>&1; then
  echo "SKIP: no container can start on this host, the container checks are skipped:"
  sed 's/^/  /' "$work/probe.out"
  exit 0
fi

# ---- the image --------------------------------------------------------------------

# The manifests run the image tagged with the project's version; image.sh
# tags that and latest, and names the version's last.
manifest_image=$(field job.yaml /spec/template/spec/containers/0/image)
version=${manifest_image##*:}
repository=localhost/$name_prefix
images+=("$repository:latest" "$repository:$version")
IMAGE=$repository BUILD_DIR=$build/image scripts/image.sh >"$work/image.out" 2>"$work/image.log" || {
  cat "$work/image.log" >&2
  fail "scripts/image.sh"
}
[ "$(cat "$work/image.out")" = "$repository:latest"$'\n'"$repository:$version" ] ||
  fail "scripts/image.sh names '$(tr '\n' ' ' <"$work/image.out")', not $repository:latest and :$version (the manifests' $manifest_image)"
image=$repository:$version
[ "$("${pod[@]}" image inspect -f '{{.Id}}' "$image")" = "$("${pod[@]}" image inspect -f '{{.Id}}' "$repository:latest")" ] ||
  fail "$image and $repository:latest are different images"
pass "scripts/image.sh builds one image tagged latest and $version, the manifests' tag"

# ---- process helpers ----------------------------------------------------------------

# Usable CPUs: those numbered from 0 upwards without a gap in this shell's
# affinity, which a container inherits.
cpu_in() {
  local cpu=$1 range ranges
  IFS=, read -r -a ranges <<<"$2"
  for range in "${ranges[@]}"; do
    ((cpu >= ${range%-*} && cpu <= ${range#*-})) && return 0
  done
  return 1
}
allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' "/proc/$$/status")
cpus=0
while cpu_in "$cpus" "$allowed"; do cpus=$((cpus + 1)); done
echo "note: $cpus usable CPUs numbered from 0"

# The live children of process $1.
children() {
  local file stat pid ppid
  for file in /proc/[0-9]*/stat; do
    { read -r stat <"$file"; } 2>/dev/null || continue
    read -r _ ppid _ <<<"${stat##*) }"
    [ "$ppid" = "$1" ] || continue
    pid=${file#/proc/}
    pid=${pid%/stat}
    alive "$pid" && echo "$pid"
  done
  return 0
}
# The tool's launcher: PID 1's child, or its grandchild under timeout.
find_launcher() {
  local pid
  for pid in $(children "$init") $(for child in $(children "$init"); do children "$child"; done); do
    [ "$(head -c 20 "/proc/$pid/cmdline" 2>/dev/null | tr '\0' ' ')" = "/usr/bin/Hestrovane " ] && echo "$pid" && return 0
  done
  return 0
}
field_of() { sed -n "s/^$2:[[:space:]]*//p" "/proc/$1/status" 2>/dev/null; }
alive() {
  local state
  state=$(sed 's/.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
  [ "$state" != Z ]
}

# Starts a detached container named $1 from the remaining arguments (podman
# run options, the image, its arguments); its host PID 1 goes to $init.
start_container() {
  local name=$name_prefix-$1
  shift
  containers+=("$name")
  "${pod[@]}" run -d --name "$name" "${run_options[@]}" "$@" >/dev/null 2>"$work/run.err" ||
    fail "podman run $*: $(cat "$work/run.err")"
  init=$("${pod[@]}" inspect -f '{{.State.Pid}}' "$name")
  [ "$init" -gt 0 ] || fail "container $name has no process"
  container=$name
}

# The workers are the launcher's children. Waits, at most 10 s, until $1 workers are each pinned to one CPU,
# then half a second more so that a surplus worker would show, and puts the
# launcher in $launcher and the workers in $workers.
wait_workers() {
  local want=$1 tenths=100 pinned pid
  while ((tenths-- > 0)); do
    launcher=$(find_launcher)
    workers=""
    pinned=0
    if [ -n "$launcher" ]; then
      workers=$(children "$launcher" | tr "\n" " ")
      for pid in $workers; do
        [[ $(field_of "$pid" Cpus_allowed_list) =~ ^[0-9]+$ ]] && pinned=$((pinned + 1))
      done
    fi
    if ((pinned >= want)); then
      sleep 0.5
      workers=$(children "$launcher" | tr "\n" " ")
      return 0
    fi
    sleep 0.1
  done
  fail "$container: $pinned of $want workers pinned after 10 s (launcher '$launcher', workers '$workers')"
}

# The workers are "Hestrovane core 0" ... "core N-1", each alive, pinned to
# the CPU of its index, running as the image's unprivileged user.
check_workers() {
  local want=$1 pid cmdline index seen=""
  [ "$(wc -w <<<"$workers")" -eq "$want" ] || fail "$container: workers '$workers', not $want"
  [ "$(tr '\0' ' ' <"/proc/$launcher/cmdline")" = "/usr/bin/Hestrovane count all " ] ||
    fail "$container: PID 1's child is $(tr '\0' ' ' <"/proc/$launcher/cmdline")"
  for pid in $workers; do
    alive "$pid" || fail "$container: worker $pid has ended"
    cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline")
    index=${cmdline#Hestrovane core }
    index=${index% }
    [[ $index =~ ^[0-9]+$ && $cmdline == "Hestrovane core $index " ]] || fail "$container: worker $pid runs $cmdline"
    [ "$(field_of "$pid" Cpus_allowed_list)" = "$index" ] ||
      fail "$container: worker $pid ('core $index') may run on $(field_of "$pid" Cpus_allowed_list)"
    [ "$(field_of "$pid" Uid | cut -f1)" = 65534 ] || fail "$container: worker $pid runs as uid $(field_of "$pid" Uid)"
    seen="$seen $index"
  done
  [ "$(tr ' ' '\n' <<<"$seen" | sed '/^$/d' | sort -n | tr '\n' ' ')" = "$(seq -s ' ' 0 $((want - 1))) " ] ||
    fail "$container: worker indices$seen, not 0..$((want - 1))"
}

# ---- exit statuses through podman run ----------------------------------------------

# Runs the image to its end with the given arguments; status, standard output
# and standard error go to $status, $out and $err.
run_to_end() {
  local name=$name_prefix-run
  containers+=("$name")
  status=0
  "${pod[@]}" run --rm --name "$name" "${run_options[@]}" "$@" >"$work/out" 2>"$work/err" || status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# Arguments|status|standard output, each through `podman run` of image $1.
check_statuses() {
  local entry arguments expected_status expected_out words
  for entry in "count 0|0|" "count many|253|No valid count, exit." "core -1|254|No valid core, exit."; do
    IFS='|' read -r arguments expected_status expected_out <<<"$entry"
    read -r -a words <<<"$arguments"
    run_to_end "$1" "${words[@]}"
    if ! [[ $status -eq $expected_status && $out == "$expected_out" && -z $err ]]; then
      fail "podman run $1 $arguments: status $status, output '$out', errors '$err'"
    fi
  done
}
check_statuses "$image"
pass "podman run passes on the exit statuses 0 (count 0), 253 and 254 and the refusal lines"

# The image holds nothing but the tool, tini and coreutils, so these answers
# come from the locale data built into the binary. A command that is taken
# runs until timeout ends it (tini turns 124 into 0); a refusal ends at once
# with its own status.
check_locale_answers() {
  local entry locale arguments expected_status words
  for entry in "sv_SE.UTF-8|core −0|0" "C.UTF-8|core −0|254" "he_IL.UTF-8|core +0|254" \
    "C.UTF-8|count ａｌｌ|0" $'C.UTF-8|count al\xc2\xadl|0' "C.UTF-8|count alle|253"; do
    IFS='|' read -r locale arguments expected_status <<<"$entry"
    read -r -a words <<<"$arguments"
    run_to_end --cpus 1 --env "LC_ALL=$locale" --entrypoint /usr/bin/tini "$1" \
      -g -e 124 -- /usr/bin/timeout -s INT 1 /usr/bin/Hestrovane "${words[@]}"
    [ "$status" -eq "$expected_status" ] ||
      fail "podman run $1 '$arguments' in $locale: status $status (not $expected_status), output '$out', errors '$err'"
  done
}
check_locale_answers "$image"
pass "podman run gives the locale answers of the binary's own data: signs of sv_SE and he_IL, a full-width and an ignorable-marked all"

# ---- count all under CPU limits ------------------------------------------------------

# podman run options|workers expected|usable CPUs needed
limit_cases=(
  "--cpus 0.5|1|1"
  "--cpus 1|1|1"
  "--cpus 1.5|2|2"
  "--cpus 2|2|2"
  "--cpuset-cpus 0|1|1"
  "--cpuset-cpus 0-1|2|2"
  "--cpuset-cpus 0-2 --cpus 1.5|2|3"
)
for entry in "${limit_cases[@]}"; do
  IFS='|' read -r options want needed <<<"$entry"
  if ((cpus < needed)); then
    echo "skip: '$options' needs $needed CPUs"
    continue
  fi
  read -r -a words <<<"$options"
  start_container limits "${words[@]}" "$image" count all
  wait_workers "$want"
  check_workers "$want"
  "${pod[@]}" rm -f -t 0 "$container" >/dev/null
  pass "count all under '$options' starts exactly $want worker(s), core i pinned to CPU i"
done

# The lines of $1 that are failure reports; there must be $2 of them.
check_reports() {
  local reports
  reports=$(grep -c '^Unhandled Exception: ' <<<"$1" || true)
  [ "$reports" -eq "$2" ] || fail "$container: $reports failure reports, not $2: '$1'"
}

# A cpuset that does not start at CPU 0: the one worker's CPU is outside it,
# so it aborts after its report, and the launcher says so by its status.
if ((cpus >= 2)); then
  run_to_end --cpuset-cpus 1 "$image" count all
  container="count all in cpuset 1"
  [ "$status" -eq 252 ] || fail "$container: status $status, errors '$err'"
  check_reports "$err" 1
  pass "count all in cpuset 1 gives no load, its worker's report and the status 252"
fi

# ---- podman stop -------------------------------------------------------------------------

stop_within_3s() {
  local started elapsed
  started=$(date +%s%N)
  "${pod[@]}" stop -t 10 "$container" >/dev/null 2>"$work/stop.err" || fail "podman stop: $(cat "$work/stop.err")"
  elapsed=$((($(date +%s%N) - started) / 1000000))
  ((elapsed < 3000)) || fail "podman stop $container took $elapsed ms"
  stopped_ms=$elapsed
}

want=$((cpus >= 2 ? 2 : 1))
start_container stop --cpus "$want" "$image" count all
wait_workers "$want"
processes="$init $launcher $workers"
stop_within_3s
for pid in $processes; do
  ! alive "$pid" || fail "process $pid is left after podman stop"
done
exit_code=$("${pod[@]}" inspect -f '{{.State.ExitCode}}' "$container")
[ "$exit_code" -eq 143 ] || fail "the container stopped with status $exit_code, not by SIGTERM (143)"
"${pod[@]}" rm -f -t 0 "$container" >/dev/null
pass "podman stop ends count all in $stopped_ms ms (grace period 10 s), status 143, no process left"

# ---- the manifests' commands, run as a kubelet runs them ---------------------------------

# The command of a manifest's container, its ten minutes cut to two seconds.
manifest_command() {
  mapfile -d '' command < <(validate --command "$1" "$2")
  [ ${#command[@]} -gt 0 ] || fail "$1 has no command for $2"
  local i
  for i in "${!command[@]}"; do
    [ "${command[i]}" = 10m ] && command[i]=2
  done
  return 0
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
  local pod_spec=${2%/*/*} limit request memory shares
  limit=$(millicores "$(field "$1" "$2/resources/limits/cpu")")
  request=$(millicores "$(field "$1" "$2/resources/requests/cpu")")
  memory=$(field "$1" "$2/resources/limits/memory")
  case $memory in
    *Mi | *Gi) memory=$(tr 'MG' 'mg' <<<"${memory%i}") ;;
    *) fail "$1: memory limit $memory is not in Mi or Gi" ;;
  esac
  # As a kubelet does, no weight below the kernel's least, 2.
  shares=$((request * 1024 / 1000))
  ((shares >= 2)) || shares=2
  kubelet=(
    --user "$(field "$1" "$pod_spec/securityContext/runAsUser"):$(field "$1" "$pod_spec/securityContext/runAsGroup")"
    --read-only --cap-drop all --security-opt no-new-privileges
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

# Runs the load of manifest $1 under the extra podman options $2 and waits
# for its end; its status goes to $status, its output and errors to $logs.
# The workers that load are $3; the launcher and they are checked first.
# Without any, the container may well have ended before podman names its
# process, so it is run to its end at once.
run_load() {
  local options
  read -r -a options <<<"$2"
  manifest_command "$1" load
  kubelet_options "$1" "$(load_pointer "$1")"
  if (($3 == 0)); then
    run_to_end "${kubelet[@]}" "${options[@]}" --entrypoint "${command[0]}" "$image" "${command[@]:1}"
    logs=$out$err
    return 0
  fi
  start_container load "${kubelet[@]}" "${options[@]}" --entrypoint "${command[0]}" "$image" "${command[@]:1}"
  wait_workers "$3"
  check_workers "$3"
  processes="$init $launcher $workers"
  timeout 30 "${pod[@]}" wait "$container" >"$work/wait.out" 2>&1 || fail "podman wait: $(cat "$work/wait.out")"
  status=$(cat "$work/wait.out")
  logs=$("${pod[@]}" logs "$container" 2>&1)
  for pid in $processes; do
    ! alive "$pid" || fail "process $pid is left after $1's load"
  done
  "${pod[@]}" rm -f -t 0 "$container" >/dev/null
}

# On a node's shared CPUs, all of them numbered from 0.
for manifest in job.yaml daemonset.yaml; do
  kubelet_options "$manifest" "$(load_pointer "$manifest")"
  want=$((limit_workers < cpus ? limit_workers : cpus))
  started=$(date +%s)
  run_load "$manifest" "" "$want"
  elapsed=$(($(date +%s) - started))
  [ "$status" = 0 ] || fail "$manifest's load ended with status $status: $logs"
  [ -z "$logs" ] || fail "$manifest's load wrote '$logs'"
  ((elapsed >= 2 && elapsed < 10)) || fail "$manifest's 2 s load took $elapsed s"
  pass "$manifest's load command, as a kubelet runs it and cut to 2 s, loads $want CPUs, ends every worker and exits 0"
done

# A static CPU manager gives a Guaranteed pod with 2 whole CPUs a cpuset of
# its own, such as 2-3: no worker may have its CPU, and the run fails.
if ((cpus >= 4)); then
  run_load job.yaml "--cpuset-cpus 2-3" 0
  container="job.yaml's load on the exclusive CPUs 2-3"
  [ "$status" = 252 ] || fail "$container: status $status: $logs"
  check_reports "$logs" 2
  pass "$container loads nothing, and ends with both workers' reports and the status 252"
else
  echo "skip: the static CPU manager's cpuset 2-3 needs 4 usable CPUs, this machine has $cpus"
fi

# A shared pool without CPU 1 (a static CPU manager gave it away): core 0
# loads CPU 0 and core 1 aborts. Under the manifest's timeout the run is ended
# from outside when the time is up, so only the report tells of the missing
# load; ended by a signal to its loading worker instead, the launcher's
# status says so.
if ((cpus >= 3)); then
  pool="--cpuset-cpus 0,2-$((cpus - 1))"
  run_load job.yaml "$pool" 1
  container="job.yaml's load in the shared pool '$pool'"
  [ "$status" = 0 ] || fail "$container: status $status: $logs"
  check_reports "$logs" 1
  pass "$container loads CPU 0 only, reports core 1's failure, and the time's end gives 0"

  kubelet_options job.yaml "$(load_pointer job.yaml)"
  read -r -a options <<<"$pool"
  start_container pool "${kubelet[@]}" "${options[@]}" "$image" count all
  wait_workers 1
  check_workers 1
  kill -TERM "$workers"
  timeout 30 "${pod[@]}" wait "$container" >"$work/wait.out" 2>&1 || fail "podman wait: $(cat "$work/wait.out")"
  status=$(cat "$work/wait.out")
  logs=$("${pod[@]}" logs "$container" 2>&1)
  [ "$status" = 252 ] || fail "count all in '$pool', core 0 ended from outside: status $status: $logs"
  check_reports "$logs" 1
  "${pod[@]}" rm -f -t 0 "$container" >/dev/null
  pass "count all in '$pool' ends, once its loading worker is ended from outside, with core 1's report and 252"
else
  echo "skip: a shared pool without CPU 1 needs 3 usable CPUs, this machine has $cpus"
fi

manifest_command daemonset.yaml idle
kubelet_options daemonset.yaml /spec/template/spec/containers/0
start_container idle "${kubelet[@]}" --entrypoint "${command[0]}" "$image" "${command[@]:1}"
sleep 1
[ "$("${pod[@]}" inspect -f '{{.State.Running}}' "$container")" = true ] || fail "the DaemonSet's idle container has ended"
stop_within_3s
pass "the DaemonSet's idle container keeps running and stops in $stopped_ms ms"

# ---- the image of the other link mode -------------------------------------------------------

# A static and a dynamic binary take different paths through the image
# build (its shared libraries and loader are copied); the mode that the
# default does not use gets a shorter run.
default_binary=$build/image/Hestrovane
modes=$(sed -n 's/^HESTROVANE_LINK-STRINGS:INTERNAL=//p' "$build/image/CMakeCache.txt" | tr ';' ' ')
if readelf -lW "$default_binary" | grep -q 'Requesting program interpreter'; then other=static; else other=dynamic; fi
want=$((cpus >= 2 ? 2 : 1))
if [[ " $modes " == *" $other "* ]]; then
  other_repository=localhost/$name_prefix-$other
  images+=("$other_repository:latest" "$other_repository:$version")
  IMAGE=$other_repository BUILD_DIR=$build/image-$other scripts/image.sh -DHESTROVANE_LINK="$other" \
    >"$work/image.out" 2>"$work/image.log" || {
    cat "$work/image.log" >&2
    fail "scripts/image.sh -DHESTROVANE_LINK=$other"
  }
  other_image=$(tail -1 "$work/image.out")
  [ "$other_image" = "$other_repository:$version" ] || fail "scripts/image.sh names the image '$other_image'"
  check_statuses "$other_image"
  start_container other --cpus "$want" "$other_image" count all
  wait_workers "$want"
  check_workers "$want"
  stop_within_3s
  "${pod[@]}" rm -f -t 0 "$container" >/dev/null
  pass "the $other build's image gives the same statuses, starts $want pinned workers and stops in $stopped_ms ms"
else
  echo "note: no $other link mode among '$modes'; only the default image is checked"
fi

echo "== container checks passed in $((SECONDS - stage_started)) s"
