#!/usr/bin/env bash
# Checks scripts/run.sh in a clone of this tree (so that no build of the
# user's is touched): the package of the compiler that CXX names installed
# with the build's; a build directory per compiler, named in one line; a
# directory configured with another compiler configured afresh; the build's
# steps shown; the tool's own output and status unchanged; the line that the
# load starts, naming the CPUs that `count N` loads, and how to stop it, on
# standard error.
#
#   bash tests/scripts/run_test.sh     (builds the tool twice: with g++ and, when installed, clang++)
set -euo pipefail
cd "$(dirname "$0")/../.."

work=$(mktemp -d "${TMPDIR:-/tmp}/run-test.XXXXXX")
group=
cleanup() {
  [ -z "$group" ] || kill -KILL -- "-$group" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
git clone -q --no-hardlinks . "$work/repo"
cp scripts/run.sh scripts/install-deps.sh "$work/repo/scripts/"
cd "$work/repo"
build_parent=build-$(id -un)

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Runs run.sh with the environment and arguments given; sets out, err, status.
run() {
  status=0
  env "$@" >"$work/out" 2>"$work/err" || status=$?
  out=$(cat "$work/out") err=$(cat "$work/err")
}
cached_compiler() { sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$1/CMakeCache.txt"; }

compilers=("g++|gcc")
if command -v clang++ >/dev/null; then compilers+=("clang++|clang"); else echo "skipped: run_with_clang: clang++ is not installed"; fi
for entry in "${compilers[@]}"; do
  cxx=${entry%|*} family=${entry#*|}
  run CXX="$cxx" scripts/run.sh
  dir=$build_parent/release-$family
  grep -qx "hestrovane: building Hestrovane and its second name hestrovane-run with $cxx (.*) in $dir" <<<"$err" || fail "CXX=$cxx: no line naming the compiler and $dir: $err"
  grep -qE '^\[100%\] Built target Hestrovane$' <<<"$err" || fail "CXX=$cxx: the build's steps are not shown: $err"
  [ "$(cached_compiler "$dir")" = "$(command -v "$cxx")" ] ||
    fail "CXX=$cxx: $dir was configured with $(cached_compiler "$dir")"
  # The tool's own words and status, as the binary gives them run directly.
  direct_status=0
  direct=$("$dir/Hestrovane" 2>&1) || direct_status=$?
  { [ "$out" = "$direct" ] && [ "$status" -eq "$direct_status" ]; } ||
    fail "CXX=$cxx: the tool's output or status changed through run.sh ($status, not $direct_status): $out"
  ! grep -q 'starting the load' <<<"$err" || fail "CXX=$cxx: the usage text was announced as a load: $err"
done

# A directory that holds another compiler is configured afresh for this one.
if command -v clang++ >/dev/null; then
  cp "$build_parent/release-clang/CMakeCache.txt" "$work/clang-cache"
  sed "s|$PWD/$build_parent/release-clang|$PWD/$build_parent/release-gcc|g" "$work/clang-cache" >"$build_parent/release-gcc/CMakeCache.txt"
  run CXX=g++ scripts/run.sh
  grep -q "configuring it afresh" <<<"$err" || fail "a gcc directory configured with clang was kept: $err"
  [ "$(cached_compiler "$build_parent/release-gcc")" = "$(command -v g++)" ] ||
    fail "the gcc directory still holds $(cached_compiler "$build_parent/release-gcc")"
fi

# The load: one line on standard error before the tool takes over, naming
# what `count N` loads; the tool runs in a group of its own, which is
# killed at the end whatever happens.
# count N|the CPUs named
loads=("1|CPU 0 (count 1)" "2|CPUs 0-1 (count 2)" "3|CPUs 0-2 (count 3)")
for entry in "${loads[@]}"; do
  n=${entry%%|*} named=${entry#*|}
  if ((n > $(nproc))); then
    echo "skipped: run_load_line_count_$n: needs $n CPUs, has $(nproc)"
    continue
  fi
  rm -f "$work/err"
  setsid env CXX=g++ scripts/run.sh count "$n" >"$work/out" 2>"$work/err" &
  group=$!
  line=
  for ((tries = 0; tries < 600; tries++)); do
    line=$(grep 'starting the load' "$work/err" 2>/dev/null || true)
    [ -z "$line" ] || break
    sleep 0.1
  done
  [ "$line" = "hestrovane: starting the load on $named; Ctrl+C stops it; ps -o pid,psr,pcpu,args -C Hestrovane shows it" ] ||
    fail "count $n: no line that the load starts on $named: $(cat "$work/err")"
  # A shell's background job ignores SIGINT, so the group is ended by SIGKILL.
  kill -KILL -- "-$group" 2>/dev/null || true
  wait "$group" 2>/dev/null || true
  group=
  [ ! -s "$work/out" ] || fail "run.sh count $n wrote on standard output: $(cat "$work/out")"
done

# The compiler's package goes to install-deps.sh with the build's; here a
# stand-in records what it is asked for, and the compiler, which no
# package brought, is then named as missing.
mv scripts/install-deps.sh "$work/install-deps.sh"
# shellcheck disable=SC2016 # expanded by the stand-in itself
printf '#!/bin/sh\necho "$*" >>%q/install-deps.calls\n' "$work" >scripts/install-deps.sh
chmod 755 scripts/install-deps.sh
# CXX|what install-deps.sh is asked for
packages=("clang++-99|clang-99" "g++-99|g++-99" "$work/no-such-dir/c++|--build")
for entry in "${packages[@]}"; do
  cxx=${entry%%|*} asked=${entry#*|}
  : >"$work/install-deps.calls"
  run CXX="$cxx" scripts/run.sh
  [ "$(cat "$work/install-deps.calls")" = "$asked" ] ||
    fail "CXX=$cxx: install-deps.sh was asked for '$(cat "$work/install-deps.calls")', not '$asked'"
  { [ "$status" -eq 1 ] && grep -qxF "hestrovane: the C++ compiler $cxx is not installed (CXX=$cxx)" <<<"$err"; } ||
    fail "CXX=$cxx: the missing compiler is not named (status $status): $err"
done
mv "$work/install-deps.sh" scripts/install-deps.sh

if [ "$failures" -ne 0 ]; then
  echo "FAIL: $failures case(s) of run.sh" >&2
  exit 1
fi
echo "ok: run.sh installs the compiler named (${#packages[@]} cases), builds per compiler (${#compilers[@]}), says which, shows its steps, keeps the tool's output and announces the load (${#loads[@]} counts)"
