#!/usr/bin/env bash
# Builds the tool on a fresh machine and runs it with the given arguments,
# for example: scripts/run.sh count all
#
# The build lies in build-<user>/release-<compiler>, so that users share no
# build and each compiler has its own: the C++ compiler is $CXX when set
# (CXX=clang++), the system's c++ otherwise; the compiler's package is
# installed with the build's. The project is C++ only, so CC changes
# nothing. A build directory whose cache holds another compiler
# (one made by hand, or before its compiler was upgraded) is configured
# afresh instead of keeping the old one without a word.
#
# Everything but the tool's own output goes to standard error: the compiler
# used, one line per build step (the whole log only when the build fails),
# and a line when the load starts. The tool is then exec'd, so its output,
# its status and Ctrl+C are its own.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "hestrovane: $*" >&2; }

# The Debian package of the compiler that CXX names, installed with the
# build's own packages: clang++ comes with clang, clang++-N with clang-N,
# g++ and g++-N with the packages of those names. A compiler given by path,
# or of another name, is taken as the user has it.
compiler=${CXX:-c++}
compiler_package=
case $compiler in
  clang++) compiler_package=clang ;;
  clang++-[0-9]*) compiler_package=clang-${compiler#clang++-} ;;
  g++ | g++-[0-9]*) compiler_package=$compiler ;;
esac
if [ -n "$compiler_package" ]; then
  scripts/install-deps.sh "$compiler_package" >&2
else
  scripts/install-deps.sh --build >&2
fi

if ! compiler_path=$(command -v "$compiler"); then
  say "the C++ compiler $compiler is not installed (CXX=$compiler)"
  exit 1
fi
# The path as found, not its link's target: clang++ is a link to clang, which
# takes its language from the name it is called by.
version=$("$compiler_path" --version | head -n 1)
case $version in
  *clang*) family=clang ;;
  *) family=gcc ;;
esac
build=build-$(id -un)/release-$family

cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [ -n "$cached" ] && [ "$cached" != "$compiler_path" ]; then
  say "$build was configured with $cached; configuring it afresh for $compiler_path"
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
say "building Hestrovane and its second name hestrovane-run with $compiler ($version) in $build"

log=$(mktemp "${TMPDIR:-/tmp}/hestrovane-run-build.XXXXXX")
trap 'rm -f "$log"' EXIT
# The build's progress lines ("[ 42%] Building CXX object ..." from make,
# "[3/40] ..." from ninja); the rest goes to the log, which is shown whole
# only when the build fails.
progress() { tee -a "$log" | grep --line-buffered -E '^\[ *[0-9]+(%|/[0-9]+)\]' >&2 || true; }
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$compiler_path" >>"$log" 2>&1 &&
  cmake --build "$build" --target Hestrovane -j"$(nproc)" 2>&1 | progress; }; then
  cat "$log" >&2
  exit 1
fi
rm -f "$log"
trap - EXIT

# What the load will be, for the commands written plainly; the tool itself
# checks the arguments and says what it refuses or changes.
load=
word=$(tr '[:upper:]' '[:lower:]' <<<"${1-}")
if [ "$word" = count ] && [ $# -eq 2 ]; then
  if [ "$(tr '[:upper:]' '[:lower:]' <<<"$2")" = all ]; then
    load="every CPU it may use (count all)"
  elif [[ $2 =~ ^[1-9][0-9]{0,8}$ ]] && (($2 <= $(nproc))); then
    load="CPU 0 (count 1)"
    (($2 == 1)) || load="CPUs 0-$(($2 - 1)) (count $2)"
  fi
elif [ "$word" = core ] && [ $# -eq 2 ]; then
  load="CPU $2"
elif [ "$word" = cores ] && [ $# -ge 2 ]; then
  load="CPUs ${*:2}"
fi
if [ -n "$load" ]; then
  say "starting the load on $load; Ctrl+C stops it; ps -o pid,psr,pcpu,args -C Hestrovane shows it"
fi
exec "$build/Hestrovane" "$@"
