#!/usr/bin/env bash
# Container stage: builds the image once with scripts/image.sh from the run's
# one Debian package and runs it with podman and runc as users do, with
# hestrovane-run as PID 1: its verdicts and the tool's refusals through
# `podman run`, `count all` under CPU limits and cpusets (the workers started
# and their CPUs seen from the host), a cpuset with a gap, `podman stop`, and
# the Kubernetes manifests' own commands run the way a kubelet runs them (on a
# node's shared CPUs, on the exclusive CPUs of a static CPU manager, in a
# shared pool without CPU 1).
#
# Usage: scripts/ci/50-container.sh BUILD_DIR   (the validator is installed there)
# needs: podman runc tini uidmap coreutils binutils cmake g++ make pkg-config libicu-dev libgtest-dev libgmock-dev nodejs npm
# needs-root: podman sets CPU quotas and cpusets through cgroupfs, which only root may write on this host
# tier: environment
#
# Every container and image is removed when the stage ends, even on failure,
# each named after this run (hestrovane-ci-50-container-PID-...); every wait and
# command is bounded.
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
# Named as scripts/ci/lib/sweep.sh names a run of this stage, so that the
# sweep before the next run removes what a killed one left.
name_prefix=hestrovane-ci-50-container-$$
mkdir -p "$build"
work=$(mktemp -d "${TMPDIR:-/tmp}/$name_prefix.XXXXXX")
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
source scripts/ci/lib/artefacts.sh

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

# A probe image of tini alone (only for this probe), independent of the
# tool's build, tells a host that runs no container from an image of the tool
# that fails.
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
deb=$(artefact_deb) || fail "the run's Debian package (artefacts.sh)"
IMAGE=$repository timeout 600 scripts/image.sh --deb "$deb" >"$work/image.out" 2>"$work/image.log" || {
  cat "$work/image.log" >&2
  fail "scripts/image.sh"
}
[ "$(cat "$work/image.out")" = "$repository:latest"$'\n'"$repository:$version" ] ||
  fail "scripts/image.sh names '$(tr '\n' ' ' <"$work/image.out")', not $repository:latest and :$version (the manifests' $manifest_image)"
image=$repository:$version
[ "$("${pod[@]}" image inspect -f '{{.Id}}' "$image")" = "$("${pod[@]}" image inspect -f '{{.Id}}' "$repository:latest")" ] ||
  fail "$image and $repository:latest are different images"
[ "$("${pod[@]}" image inspect -f '{{json .Config.Entrypoint}}' "$image")" = '["/usr/bin/hestrovane-run"]' ] ||
  fail "$image's entry point is $("${pod[@]}" image inspect -f '{{json .Config.Entrypoint}}' "$image")"
pass "scripts/image.sh builds one image from $(basename "$deb"), tagged latest and $version (the manifests' tag), hestrovane-run its entry point"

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
# The tool's launcher: the child of PID 1, hestrovane-run.
find_launcher() {
  local pid
  for pid in $(children "$init"); do
    [[ $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) =~ ^(/usr/bin/)?Hestrovane\ (count|cores) ]] && echo "$pid" && return 0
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
  [[ $(tr '\0' ' ' <"/proc/$init/cmdline") == "/usr/bin/hestrovane-run "* ]] ||
    fail "$container: PID 1 is $(tr '\0' ' ' <"/proc/$init/cmdline")"
  [[ $(tr '\0' ' ' <"/proc/$launcher/cmdline") =~ ^(/usr/bin/)?Hestrovane\ count\ all\ $ ]] ||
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

# ---- verdicts and refusals through podman run -----------------------------------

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

# The image's arguments|status|a line of standard output, or of standard
# error after '2>': the tool's refusals pass through hestrovane-run, its own
# usage errors are its own.
verdict_cases=(
  "count many|253|No valid count, exit."
  "core -1|254|No valid core, exit."
  "--for 0 count 1|2|2>hestrovane-run: .*"
  "--for 1x count 1|2|2>hestrovane-run: .*"
  "--for 1|2|2>hestrovane-run: .*"
)
for entry in "${verdict_cases[@]}"; do
  IFS='|' read -r arguments expected_status expected_line <<<"$entry"
  read -r -a words <<<"$arguments"
  run_to_end --cpus 1 "$image" "${words[@]}"
  text=$out
  [[ $expected_line == "2>"* ]] && text=$err expected_line=${expected_line#2>}
  if ! [[ $status -eq $expected_status ]] || ! grep -Eqx -- "$expected_line" <<<"$text"; then
    fail "podman run $image $arguments: status $status (not $expected_status), output '$out', errors '$err'"
  fi
done
pass "podman run passes the tool's refusals through (253, 254 and their lines) and gives hestrovane-run's usage status 2"

# The image holds nothing but the tool and hestrovane-run (and sleep), so
# these answers come from the locale data built into the binary. A command
# that is taken loads for its second and ends with the verdict 0; a refusal
# ends at once with its own status.
check_locale_answers() {
  local entry locale arguments expected_status words
  for entry in "sv_SE.UTF-8|core −0|0" "C.UTF-8|core −0|254" "he_IL.UTF-8|core +0|254" \
    "C.UTF-8|count ａｌｌ|0" $'C.UTF-8|count al\xc2\xadl|0' "C.UTF-8|count alle|253"; do
    IFS='|' read -r locale arguments expected_status <<<"$entry"
    read -r -a words <<<"$arguments"
    run_to_end --cpus 1 --env "LC_ALL=$locale" "$1" --for 1 "${words[@]}"
    [ "$status" -eq "$expected_status" ] ||
      fail "podman run $1 --for 1 '$arguments' in $locale: status $status (not $expected_status), output '$out', errors '$err'"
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
  pass "count all under '$options' starts exactly $want worker(s), core i pinned to CPU i, under hestrovane-run"
done

# ---- runs for a time, and their verdicts ----------------------------------------------

# The lines of $1 that are failure reports; there must be $2 of them.
check_reports() {
  local reports
  reports=$(grep -c '^Unhandled Exception: ' <<<"$1" || true)
  [ "$reports" -eq "$2" ] || fail "$container: $reports failure reports, not $2: '$1'"
}
# No process of container $container that was seen is left.
check_nothing_left() {
  local pid
  for pid in $processes; do
    ! alive "$pid" || fail "$container: process $pid is left: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
  done
}
# Waits, bounded, for the end of the detached $container; its status goes
# to $status and its standard output and error to $logs.
finish_container() {
  timeout 60 "${pod[@]}" wait "$container" >"$work/wait.out" 2>&1 || fail "podman wait: $(cat "$work/wait.out")"
  status=$(cat "$work/wait.out")
  logs=$("${pod[@]}" logs "$container" 2>&1)
  check_nothing_left
  "${pod[@]}" rm -f -t 0 "$container" >/dev/null
}
# A verdict of fault(s): status 3, each extended expression $1... on a FAULT
# line of $logs, and the count last.
check_faults() {
  local fault
  [ "$status" = 3 ] || fail "$container: status $status, not 3: $logs"
  for fault in "$@"; do
    grep -Eq -- "^hestrovane-run: FAULT: $fault" <<<"$logs" || fail "$container: no FAULT line '$fault': $logs"
  done
  grep -Eq '^hestrovane-run: FAILED, [0-9]+ fault' <<<"$logs" || fail "$container: no FAILED line: $logs"
  grep '^hestrovane-run: FAULT: ' <<<"$logs" | sed 's/^/note: /'
}

# A cpuset with a gap: `count all` asks for CPUs 0, 1 and 2 and the worker
# for CPU 1 can never run, while the others load to the end.
if ((cpus >= 4)); then
  start_container gap --cpuset-cpus 0,2-3 "$image" --for 3 count all
  wait_workers 2
  processes="$init $launcher $workers"
  finish_container
  container="count all in the cpuset 0,2-3"
  check_faults "CPU 1 not loaded"
  check_reports "$logs" 1
  pass "$container fails with status 3, CPU 1's fault named and its worker's report, nothing left"
else
  echo "skip: a cpuset with a gap (0,2-3) needs 4 usable CPUs, this machine has $cpus"
fi

# A cpuset without CPU 0: the one worker's CPU is outside it, so it aborts
# after its report, and the verdict names the CPU.
run_to_end --cpuset-cpus 1 "$image" --for 10 count all
container="count all in the cpuset 1"
logs=$out$'\n'$err
check_faults "CPU 0 not loaded"
check_reports "$err" 1
pass "$container loads nothing and fails with status 3, CPU 0's fault named and its worker's report"

# ---- podman stop -------------------------------------------------------------------------

want=$((cpus >= 2 ? 2 : 1))
start_container stop --cpus "$want" "$image" count all
wait_workers "$want"
processes="$init $launcher $workers"
timeout 60 "${pod[@]}" stop -t 10 "$container" >/dev/null 2>"$work/stop.err" || fail "podman stop: $(cat "$work/stop.err")"
exit_code=$("${pod[@]}" inspect -f '{{.State.ExitCode}}' "$container")
logs=$("${pod[@]}" logs "$container" 2>&1)
check_nothing_left
# As PID 1, hestrovane-run ends by SIGTERM as 128 + 15, having ended the load
# itself: nothing had to be killed.
[ "$exit_code" -eq 143 ] || fail "the container stopped with status $exit_code, not by SIGTERM (143): $logs"
! grep -q 'had to be killed' <<<"$logs" || fail "podman stop left processes for hestrovane-run to kill: $logs"
"${pod[@]}" rm -f -t 0 "$container" >/dev/null
pass "podman stop ends count all by SIGTERM (status 143), no process left and none killed"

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
    logs=$out$'\n'$err
    return 0
  fi
  start_container load "${kubelet[@]}" "${options[@]}" --entrypoint "${command[0]}" "$image" "${command[@]:1}"
  wait_workers "$3"
  check_workers "$3"
  processes="$init $launcher $workers"
  finish_container
}

# On a node's shared CPUs, all of them numbered from 0: a normal run, whose
# verdict is 0 with the load it saw.
for manifest in job.yaml daemonset.yaml; do
  kubelet_options "$manifest" "$(load_pointer "$manifest")"
  want=$((limit_workers < cpus ? limit_workers : cpus))
  run_load "$manifest" "" "$want"
  container="$manifest's load"
  [ "$status" = 0 ] || fail "$container ended with status $status: $logs"
  grep -qx 'hestrovane-run: ok' <<<"$logs" || fail "$container: no 'hestrovane-run: ok': $logs"
  grep -Eqx "hestrovane-run: loaded CPUs 0(-$((want - 1)))? of 0(-$((want - 1)))? asked, .* allowed" <<<"$logs" ||
    fail "$container: no line of CPUs 0 to $((want - 1)) loaded: $logs"
  ! grep -q 'FAULT' <<<"$logs" || fail "$container: $logs"
  pass "$container, as a kubelet runs it and cut to 2 s, loads $want CPUs, ends every worker and exits 0 with 'hestrovane-run: ok'"
done

# A static CPU manager gives a Guaranteed pod with 2 whole CPUs a cpuset of
# its own, such as 2-3: no worker may have its CPU, and the run fails.
if ((cpus >= 4)); then
  run_load job.yaml "--cpuset-cpus 2-3" 0
  container="job.yaml's load on the exclusive CPUs 2-3"
  check_faults "CPU 0 not loaded" "CPU 1 not loaded"
  check_reports "$logs" 2
  pass "$container loads nothing and fails with status 3, both CPUs' faults named and both workers' reports"
else
  echo "skip: the static CPU manager's cpuset 2-3 needs 4 usable CPUs, this machine has $cpus"
fi

# A shared pool without CPU 1 (a static CPU manager gave it away), under the
# manifest's limit of 2 CPUs: core 0 loads CPU 0 to the end, core 1 aborts,
# and the verdict says so.
if ((cpus >= 3)); then
  pool="--cpuset-cpus 0,2-$((cpus - 1))"
  run_load job.yaml "$pool" 1
  container="job.yaml's load in the shared pool '$pool'"
  check_faults "CPU 1 not loaded"
  check_reports "$logs" 1
  pass "$container loads CPU 0 only and fails with status 3, CPU 1's fault named and its worker's report, nothing left"
else
  echo "skip: a shared pool without CPU 1 needs 3 usable CPUs, this machine has $cpus"
fi

manifest_command daemonset.yaml idle
kubelet_options daemonset.yaml /spec/template/spec/containers/0
start_container idle "${kubelet[@]}" --entrypoint "${command[0]}" "$image" "${command[@]:1}"
sleep 1
[ "$("${pod[@]}" inspect -f '{{.State.Running}}' "$container")" = true ] || fail "the DaemonSet's idle container has ended"
"${pod[@]}" rm -f -t 0 "$container" >/dev/null
pass "the DaemonSet's idle container keeps running"

echo "== container checks passed in $((SECONDS - stage_started)) s"
