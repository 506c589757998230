#!/usr/bin/env bash
# Packaging stage: lints the manual page, installs into a temporary prefix,
# builds the Debian package, unpacks it into a scratch root and runs the
# installed tool there, renders the manual page, drives the bash completion in
# a real bash, and runs the fixed-time example of README.md.
#
# Every process a check starts runs in a process group of its own and is
# ended through that group; every wait is bounded.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

scripts/install-deps.sh mandoc man-db groff-base dpkg-dev file binutils util-linux

build=$root/build-package
work=$(mktemp -d "${TMPDIR:-/tmp}/hestrovane-package.XXXXXX")
groups=()  # process groups started by the checks

cleanup() {
  local group
  for group in "${groups[@]}"; do kill -KILL -- "-$group" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
pass() { echo "ok: $*"; }

# ---- process helpers --------------------------------------------------------

# Starts "$@" (arguments of env(1): assignments, then the command) in a new
# process group, with every signal at its default action whatever this script
# inherited. The group id, which is also the process id, goes to $started.
start_group() {
  set -m
  env --default-signal "$@" &
  started=$!
  set +m
  groups+=("$started")
}

# Prints the ids of the live processes of a process group (zombies, which
# have ended and only wait to be collected, are left out).
group_members() {
  local group=$1 file stat state ppid pgrp rest
  for file in /proc/[0-9]*/stat; do
    { read -r stat <"$file"; } 2>/dev/null || continue
    stat=${stat##*) }
    read -r state ppid pgrp rest <<<"$stat"
    if [[ $pgrp == "$group" && $state != Z ]]; then
      file=${file#/proc/}
      echo "${file%/stat}"
    fi
  done
}

# Waits until the group has at least $2 live processes; at most $3 seconds.
wait_members() {
  local group=$1 want=$2 tenths=$(($3 * 10)) members
  while ((tenths-- > 0)); do
    members=$(group_members "$group" | wc -l)
    ((members >= want)) && return 0
    sleep 0.1
  done
  return 1
}

# Waits until the group has no live process; at most $2 seconds.
wait_group_gone() {
  local group=$1 tenths=$(($2 * 10))
  while ((tenths-- > 0)); do
    [ -z "$(group_members "$group")" ] && return 0
    sleep 0.1
  done
  return 1
}

# Waits for the child $1 to end, at most $2 seconds, and puts its status as
# the shell reports it in $status. Fails if it does not end in time.
wait_child() {
  local pid=$1 tenths=$(($2 * 10)) state
  while ((tenths-- > 0)); do
    state=$(sed 's/.*) \(.\).*/\1/' "/proc/$pid/stat" 2>/dev/null || echo gone)
    if [[ $state == Z || $state == gone ]]; then
      status=0
      wait "$pid" || status=$?
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Runs a command with a time limit, capturing stdout, stderr and the status
# in $out, $err and $status.
run_captured() {
  local o=$work/run.out e=$work/run.err
  status=0
  timeout -s KILL 20 "$@" >"$o" 2>"$e" || status=$?
  out=$(cat -A "$o")
  err=$(cat "$e")
}

# ---- manual page lint -------------------------------------------------------

page=$root/packaging/Hestrovane.1
lint=$(mandoc -T lint "$page" 2>&1) || fail "mandoc -T lint exits non-zero:
$lint"
# Cross references are checked against the manuals installed on this host;
# a missing or unindexed manual of another package says nothing about this
# page, so it is only shown.
own=$(grep -v -e 'mandoc.db lacks' -e 'referenced manual not found' <<<"$lint" || true)
[ -z "$own" ] || fail "mandoc -T lint reports:
$own"
host=$(grep -c -e 'mandoc.db lacks' -e 'referenced manual not found' <<<"$lint" || true)
[ "$host" -eq 0 ] || echo "note: $host cross references to other packages' manuals are not indexed on this host"
pass "mandoc -T lint is clean"

# ---- build and install into a prefix ----------------------------------------

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHESTROVANE_TESTS=OFF -DHESTROVANE_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
expected_files=$'bin/Hestrovane\nshare/bash-completion/completions/Hestrovane\nshare/man/man1/Hestrovane.1'
files=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
[ "$files" = "$expected_files" ] || fail "cmake --install gives:
$files"
[ -x "$prefix/bin/Hestrovane" ] || fail "installed binary is not executable"
cmp -s "$page" "$prefix/share/man/man1/Hestrovane.1" || fail "installed manual page differs"
cmp -s "$root/packaging/Hestrovane.bash-completion" "$prefix/share/bash-completion/completions/Hestrovane" ||
  fail "installed completion differs"
(cd / && run_captured env PATH=/usr/bin:/bin "$prefix/bin/Hestrovane" count 0 &&
  [ "$status" -eq 0 ] && [ -z "$out$err" ]) || fail "installed 'count 0' misbehaves"
pass "cmake --install puts the binary, manual page and completion in place"

# ---- Debian package ---------------------------------------------------------

rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB"
}
debs=("$build"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb"
deb=${debs[0]}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = hestrovane ] || fail "package name $(field Package)"
[[ $(field Version) == "$version" || $(field Version) == "$version"-* ]] ||
  fail "package version $(field Version), project version $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture $(field Architecture)"
[ -n "$(field Description)" ] && [ -n "$(field Maintainer)" ] || fail "description or maintainer missing"
depends=$(field Depends)
needed=$(readelf -d "$build/Hestrovane" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
# A static build needs no library at all, so Depends stays empty; otherwise
# it must name the libraries' packages.
if [ -z "$needed" ]; then
  [ -z "$depends" ] || fail "a static binary, yet Depends is $depends"
  depends="(none: the binary is statically linked)"
else
  [ -n "$depends" ] || fail "Depends is empty"
fi

# Every shared library that the binary names as needed must come from a
# package that Depends lists.
packaged_names=$(sed 's/ *([^)]*)//g; s/ *|[^,]*//g; s/, */\n/g' <<<"$depends")
library_paths=$({ ldd "$build/Hestrovane" 2>/dev/null || true; } | awk '$2 == "=>" && $3 ~ /^\// { print $1, $3 }')
covered=()
for soname in $needed; do
  path=$(awk -v so="$soname" '$1 == so { print $2 }' <<<"$library_paths")
  [ -n "$path" ] || fail "ldd does not resolve $soname"
  owner=""
  for candidate in "$path" "$(realpath "$path")" "/usr${path#/usr}" "${path#/usr}"; do
    owner=$(dpkg -S "$candidate" 2>/dev/null | head -1 | cut -d: -f1) && [ -n "$owner" ] && break
  done
  if [ -z "$owner" ]; then
    echo "note: no package owns $path ($soname)"
    continue
  fi
  grep -qx "$owner" <<<"$packaged_names" || fail "Depends ($depends) lacks $owner for $soname"
  covered+=("$soname:$owner")
done
echo "note: needed libraries and their packages: ${covered[*]}"

contents=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | LC_ALL=C sort)
[ "$contents" = "$(sed 's|^|./usr/|' <<<"$expected_files")" ] || fail "package holds:
$contents"
pass "cpack builds $(basename "$deb"), Depends: $depends"

# ---- the installed tool, run from a scratch root -----------------------------

scratch=$work/root
mkdir -p "$scratch" "$work/elsewhere"
dpkg -x "$deb" "$scratch"
bin=$scratch/usr/bin/Hestrovane
[ -x "$bin" ] || fail "no executable in the unpacked package"
cd "$work/elsewhere"

run_captured env PATH=/usr/bin:/bin "$bin" count 0
[ "$status" -eq 0 ] && [ -z "$out$err" ] || fail "'count 0': status $status, output '$out$err'"
pass "installed 'count 0' exits 0 with no output"

usage=(""
  "Usage: Hestrovane count [count]"
  "       Hestrovane core  [index]"
  "       Hestrovane cores [index 1] [index 2] ..."
  ""
  "count  Number of CPU cores. Use 'all' for all cores."
  "index  Specific CPU core index (starting from 0), multiple cores separated by spaces."
  ""
  "Example:"
  "Hestrovane count 12     - Keep first 12 cores busy."
  "Hestrovane count all    - Keep all cores busy."
  "Hestrovane core 1       - Keep the second core busy."
  "Hestrovane cores 2 4 10 - Keep the 3rd, 5th and 11th core busy."
  ""
  "Please notes that 'Hestrovane core 0' and 'Hestrovane cores 0' are different. The second command will fork process, but the first one won't."
  "")
# Sixteen lines joined by CR LF (the last one empty), then the line feed.
{
  printf '%s\r\n' "${usage[@]:0:15}"
  printf '%s\n' "${usage[15]}"
} >"$work/usage.expected"
status=0
timeout -s KILL 20 env PATH=/usr/bin:/bin "$bin" >"$work/usage.out" 2>"$work/usage.err" || status=$?
[ "$status" -eq 1 ] || fail "no arguments: status $status"
cmp -s "$work/usage.expected" "$work/usage.out" || fail "no arguments: not the usage text:
$(cat -A "$work/usage.out")"
[ ! -s "$work/usage.err" ] || fail "no arguments: standard error holds $(cat "$work/usage.err")"
pass "installed tool without arguments prints the usage text and exits 1"

run_captured "$bin" count many
[ "$status" -eq 253 ] && [ "$out" = 'No valid count, exit.$' ] || fail "'count many': $status '$out'"
run_captured "$bin" core -1
[ "$status" -eq 254 ] && [ "$out" = 'No valid core, exit.$' ] || fail "'core -1': $status '$out'"
pass "installed tool refuses with 253 and 254"

# 'count 1' with no PATH at all, from a directory without the tool: the worker
# is found beside the installed binary. Ended by SIGINT to its process group.
start_group -u PATH "$bin" count 1
launcher=$started
wait_members "$launcher" 2 10 || fail "'count 1' started no worker"
worker=$(group_members "$launcher" | grep -vx "$launcher" | head -1)
[ "$(readlink "/proc/$worker/exe")" = "$(realpath "$bin")" ] || fail "worker runs $(readlink "/proc/$worker/exe")"
[ "$(tr '\0' ' ' <"/proc/$worker/cmdline")" = "Hestrovane core 0 " ] || fail "worker arguments $(tr '\0' ' ' <"/proc/$worker/cmdline")"
kill -INT -- "-$launcher"
wait_child "$launcher" 10 || fail "launcher outlives SIGINT"
[ "$status" -eq 130 ] || fail "launcher ended with status $status, not by SIGINT"
wait_group_gone "$launcher" 10 || fail "processes left after SIGINT: $(group_members "$launcher" | tr '\n' ' ')"
pass "installed 'count 1' runs its worker from beside itself and ends wholly by SIGINT to its group"

# The other side: a signal to the launcher alone leaves its worker running,
# which is why the fixed-time example below must signal the whole group.
start_group "$bin" count 1
launcher=$started
wait_members "$launcher" 2 10 || fail "'count 1' started no worker"
kill -TERM "$launcher"
wait_child "$launcher" 10 || fail "launcher outlives SIGTERM"
sleep 0.3
left=$(group_members "$launcher")
[ -n "$left" ] || fail "the worker ended with the launcher alone"
kill -TERM -- "-$launcher"
wait_group_gone "$launcher" 10 || fail "worker outlives SIGTERM to its group"
pass "SIGTERM to the launcher alone leaves its worker running; to the group it ends it"

# ---- manual page as man(1) shows it ------------------------------------------

manual=$scratch/usr/share/man/man1/Hestrovane.1
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat PAGER=cat timeout 60 man --warnings -l "$manual" 2>"$work/man.err" |
  sed 's/.\x08//g') || fail "man -l fails: $(cat "$work/man.err")"
[ ! -s "$work/man.err" ] || fail "man -l warns: $(cat "$work/man.err")"
for section in NAME SYNOPSIS DESCRIPTION COMMANDS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES NOTES "SEE ALSO"; do
  grep -qx "$section" <<<"$rendered" || fail "man -l shows no $section section"
done
for word in LC_ALL LC_MESSAGES LANG PATH /proc/self/cgroup /proc/self/mountinfo cpu.max \
  cpu.cfs_quota_us cpu.cfs_period_us /dev/urandom 'taskset(1)' 'nproc(1)' 'sched_setaffinity(2)' \
  'cgroups(7)' 253 254 134; do
  grep -qF -- "$word" <<<"$rendered" || fail "man -l shows no $word"
done
found=$(MANPATH=$scratch/usr/share/man timeout 60 man -w Hestrovane) || fail "man -w finds no page"
[ "$found" = "$manual" ] || fail "man -w finds $found"
pass "man -l shows every section; man finds the page under share/man"

# ---- bash completion -----------------------------------------------------------

completion=$scratch/usr/share/bash-completion/completions/Hestrovane
# Prints the completion's registration, then for each case (a command line
# whose last word is being completed) the replies on one line, in brackets.
cat >"$work/complete.bash" <<'EOF'
source "$1" || exit 1
shift
complete -p Hestrovane
for case in "$@"; do
  read -r -a COMP_WORDS <<<"$case"
  [[ $case == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$case
  COMP_POINT=${#case}
  COMPREPLY=(unset)
  _Hestrovane Hestrovane "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  echo "[${COMPREPLY[*]}]"
done
EOF
complete_cases=("Hestrovane " "Hestrovane cou" "Hestrovane CORE" "Hestrovane count " "Hestrovane count A"
  "Hestrovane core " "Hestrovane cores 0 " "Hestrovane core 0 " "Hestrovane count 1 " "Hestrovane bogus ")
check_completion() {
  local n=$1 label=$2 got expected
  shift 2
  got=$(timeout 60 "$@" bash --norc --noprofile "$work/complete.bash" "$completion" "${complete_cases[@]}") ||
    fail "completion script fails ($label)"
  expected="complete -F _Hestrovane Hestrovane
[count core cores]
[count]
[core cores]
[all $(seq -s ' ' 0 "$n")]
[all]
[$(seq -s ' ' 0 $((n - 1)))]
[$(seq -s ' ' 0 $((n - 1)))]
[]
[]
[]"
  [ "$got" = "$expected" ] || fail "completion ($label) gives:
$got
expected:
$expected"
}
cpus=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)
check_completion "$cpus" "nproc $cpus" env
if command -v taskset >/dev/null; then
  first_cpu=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*\([0-9]*\).*/\1/p' /proc/self/status)
  check_completion 1 "one CPU" taskset -c "$first_cpu"
fi
pass "bash completion offers the commands, all and 0..$cpus for count, 0..$((cpus - 1)) for core and cores"

# ---- the fixed-time example of README.md ---------------------------------------

# timeout puts the command in a process group of its own and, when the time is
# up, signals that whole group, so no worker is left; checked with its default
# SIGTERM and with SIGINT.
for form in "timeout 2 Hestrovane count 2" "timeout -s INT 2 Hestrovane count 2"; do
  read -r -a words <<<"$form"
  start_group PATH="$scratch/usr/bin:/usr/bin:/bin" "${words[@]}"
  group=$started
  wait_members "$group" 3 5 || fail "'$form' started no worker"
  workers=$(group_members "$group" | tr '\n' ' ')
  wait_child "$group" 15 || fail "'$form' does not end"
  [ "$status" -eq 124 ] || fail "'$form' ended with status $status"
  wait_group_gone "$group" 10 || fail "'$form' leaves $(group_members "$group" | tr '\n' ' ')"
  for pid in $workers; do
    state=$(sed 's/.*) \(.\).*/\1/' "/proc/$pid/stat" 2>/dev/null || echo gone)
    [[ $state == Z || $state == gone ]] || fail "'$form' leaves process $pid"
  done
  pass "'$form' ends after its time with no worker left"
done

cd "$root"
echo "== packaging checks passed"
