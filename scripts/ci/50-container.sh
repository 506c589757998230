#!/usr/bin/env bash
# Container stage: validates the Kubernetes manifests offline, builds the
# image with scripts/image.sh and runs it with podman and runc as users do:
# exit statuses through `podman run`, `count all` under CPU limits and
# cpusets (the workers started and their CPUs seen from the host), `podman
# stop`, the manifests' own commands, and the image of the other link mode.
#
# Every container is removed when the stage ends, even on failure; every wait
# is bounded.
# needs: podman runc tini uidmap coreutils binutils nodejs npm
# needs-root: rootless podman on cgroup v1 ignores the CPU limits that this stage checks
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
stage_dir=${1:?usage: $0 BUILD_DIR}

# crun refuses hybrid cgroup layouts, and without CAP_SYS_RESOURCE podman
# cannot raise the limits it would copy from the host, so both are explicit.
pod=(timeout -s KILL 60 podman --runtime runc --cgroup-manager cgroupfs)
run_options=(--ulimit nofile=1024:1024 --ulimit nproc=1024:1024 --network none)
name_prefix=hestrovane-ci-$$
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

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
pass() { echo "ok: $*"; }

# ---- Kubernetes manifests -------------------------------------------------------

manifests=$root/deploy/kubernetes
(cd "$manifests" && timeout 300 npm ci --no-audit --no-fund --loglevel=error >"$work/npm.log" 2>&1) || {
  cat "$work/npm.log" >&2
  fail "npm ci in deploy/kubernetes"
}
validate() { (cd "$manifests" && timeout 60 node validate.mjs "$@"); }
validate job.yaml daemonset.yaml || fail "the manifests do not validate"
pass "job.yaml and daemonset.yaml validate against the Kubernetes API schema"

# Each planted fault, made in a copy, must be refused: a sed expression on
# job.yaml and the words the refusal must hold.
plants=(
  's/backoffLimit: 0/backoffLimit: none/|backoffLimit must be integer'
  's/restartPolicy: Never/restartPolicy: Sometimes/|restartPolicy must be equal to one of the allowed values'
  's/^  template:/  templates:/|must have required property'
  '/^ *limits:/{n;d}|has no resources.limits.cpu'
  's/"-g", //|does not start with /usr/bin/tini -g'
  's/args: \[/args: [[/|Flow sequence'
)
for plant in "${plants[@]}"; do
  expression=${plant%%|*} expected=${plant#*|}
  sed "$expression" "$manifests/job.yaml" >"$work/broken.yaml"
  ! cmp -s "$manifests/job.yaml" "$work/broken.yaml" || fail "planting '$expression' changes nothing"
  status=0
  validate "$work/broken.yaml" >/dev/null 2>"$work/broken.err" || status=$?
  [ "$status" -ne 0 ] || fail "a manifest broken by '$expression' validates"
  grep -qF -- "$expected" "$work/broken.err" ||
    fail "a manifest broken by '$expression' is refused for another reason: $(cat "$work/broken.err")"
done
pass "each of ${#plants[@]} broken copies of job.yaml is refused, for its own fault"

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

BUILD_DIR=$stage_dir/image scripts/image.sh >"$work/image.out" 2>"$work/image.log" || {
  cat "$work/image.log" >&2
  fail "scripts/image.sh"
}
image=$(tail -1 "$work/image.out")
[ "$image" = localhost/hestrovane:latest ] || fail "scripts/image.sh names the image '$image'"
"${pod[@]}" image exists "$image" || fail "no image $image after scripts/image.sh"
pass "scripts/image.sh builds $image"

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

# A cpuset that does not start at CPU 0: every worker's CPU is outside it, so
# each one aborts and the launcher still exits 0.
if ((cpus >= 2)); then
  run_to_end --cpuset-cpus 1 "$image" count all
  if ! [[ $status -eq 0 && $err == "Unhandled Exception: "* ]]; then
    fail "count all in cpuset 1: status $status, errors '$err'"
  fi
  pass "count all in cpuset 1 gives no load: its worker aborts and the status is still 0"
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

# ---- the manifests' commands -----------------------------------------------------------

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

for manifest in job.yaml daemonset.yaml; do
  manifest_command "$manifest" load
  started=$(date +%s)
  start_container load --cpus "$want" --entrypoint "${command[0]}" "$image" "${command[@]:1}"
  wait_workers "$want"
  processes="$init $launcher $workers"
  "${pod[@]}" wait "$container" >"$work/wait.out" 2>&1 || fail "podman wait: $(cat "$work/wait.out")"
  elapsed=$(($(date +%s) - started))
  [ "$(cat "$work/wait.out")" = 0 ] || fail "$manifest's load ended with status $(cat "$work/wait.out")"
  ((elapsed >= 2 && elapsed < 10)) || fail "$manifest's 2 s load took $elapsed s"
  for pid in $processes; do
    ! alive "$pid" || fail "process $pid is left after $manifest's load"
  done
  "${pod[@]}" rm -f -t 0 "$container" >/dev/null
  pass "$manifest's load command, cut to 2 s, ends every worker and exits 0"
done

manifest_command daemonset.yaml idle
start_container idle --entrypoint "${command[0]}" "$image" "${command[@]:1}"
sleep 1
[ "$("${pod[@]}" inspect -f '{{.State.Running}}' "$container")" = true ] || fail "the DaemonSet's idle container has ended"
stop_within_3s
pass "the DaemonSet's idle container keeps running and stops in $stopped_ms ms"

# ---- the image of the other link mode -------------------------------------------------------

# A static and a dynamic binary take different paths through the image
# build (its shared libraries and loader are copied); the mode that the
# default does not use gets a shorter run.
default_binary=$stage_dir/image/Hestrovane
modes=$(sed -n 's/^HESTROVANE_LINK-STRINGS:INTERNAL=//p' "$stage_dir/image/CMakeCache.txt" | tr ';' ' ')
if readelf -lW "$default_binary" | grep -q 'Requesting program interpreter'; then other=static; else other=dynamic; fi
if [[ " $modes " == *" $other "* ]]; then
  other_image=localhost/$name_prefix-$other:latest
  images+=("$other_image")
  IMAGE=$other_image BUILD_DIR=$stage_dir/image-$other scripts/image.sh -DHESTROVANE_LINK="$other" \
    >"$work/image.out" 2>"$work/image.log" || {
    cat "$work/image.log" >&2
    fail "scripts/image.sh -DHESTROVANE_LINK=$other"
  }
  [ "$(tail -1 "$work/image.out")" = "$other_image" ] || fail "scripts/image.sh names the image '$(tail -1 "$work/image.out")'"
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

echo "== container checks passed"
