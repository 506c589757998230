#!/usr/bin/env bash
# tier: environment
# Debian 13 stage: the project built with Debian 13's own toolchain (GCC 14,
# CMake 3.31, ICU 76, GoogleTest, clang-format 19) in a root filesystem of
# that release, as CMakePresets.json's gcc-release (warnings as errors, the
# tests and the benchmark's helpers), every test run by CTest there, and the
# C++ files checked with its clang-format, so that the style verdict is the
# same as under this host's clang-format.
#
# The container shares the host's process IDs, network and control groups
# and runs privileged, so that the tests meet the same kernel interfaces as
# on the host (the process-event connector answers only in the first network
# namespace, and the cgroup tests make groups at the top of each hierarchy);
# only the files, the compiler and the libraries are Debian 13's. The source
# tree is mounted read-only; the build lies in BUILD_DIR.
# needs: podman runc mmdebstrap git python3
# needs-root: makes a root filesystem with mmdebstrap and runs a privileged container in it
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$(realpath -m "${1:?usage: $0 BUILD_DIR}")
started=$SECONDS
mkdir -p "$build"
# The style stage checks the library on its own.
# shellcheck disable=SC1091
source scripts/ci/lib/rootfs.sh

source scripts/ci/lib/stage.sh
source scripts/ci/lib/ctest.sh
source scripts/ci/lib/build_log.sh
source scripts/ci/lib/sweep.sh

# Podman 5 warns on standard error, at every command, that cgroup v1 is
# deprecated; this host's layout is what it is.
export PODMAN_IGNORE_CGROUPSV1_WARNING=1
# Named after the run, so that the sweep at the next start removes the
# container of a run that was killed.
name=$(run_label 82-debian13)
pod=(podman --runtime runc --cgroup-manager cgroupfs)
cleanup() { timeout -s KILL 60 "${pod[@]}" rm -f -t 0 "$name" >/dev/null 2>&1 || true; }
trap cleanup EXIT

# Debian's archive out of reach is the one reason to skip; any other failure
# to make the root filesystem fails the stage.
packages=(cmake g++ make pkg-config libicu-dev nlohmann-json3-dev libgtest-dev libgmock-dev clang-format)
if ! dir=$(hestrovane_rootfs trixie "${packages[@]}" 2>"$build/rootfs.log"); then
  if ! timeout 20 bash -c 'exec 3<>/dev/tcp/deb.debian.org/80' 2>/dev/null; then
    echo "SKIP: Debian's archive is out of reach: $(tail -n 3 "$build/rootfs.log")"
    exit 0
  fi
  cat "$build/rootfs.log" >&2
  fail "no Debian 13 root filesystem"
fi

# Runs a command in the root filesystem, bounded by $1 seconds. The root
# filesystem comes last among podman's arguments: what follows it is the
# command.
in_trixie() {
  local seconds=$1
  shift
  # The lowest CPU weight of all: the stages that judge shares load beside
  # it, and a container's processes weigh as one group, whatever their nice.
  timeout -s KILL "$seconds" "${pod[@]}" run --rm --name "$name" --privileged --cpu-shares 2 \
    --pid host --network host --cgroupns host -v /sys/fs/cgroup:/sys/fs/cgroup \
    --ulimit nofile=1024:1024 --ulimit nproc=1024:1024 \
    -v "$root:/src:ro" -v "$build:/build" -w /src \
    --rootfs "$dir:O" "$@"
}

probe=$(in_trixie 60 /bin/true 2>&1) || {
  echo "SKIP: no container can start on this host: $probe"
  exit 0
}

# The commands' expansions are the container's.
# shellcheck disable=SC2016
versions=$(in_trixie 60 /bin/sh -c 'printf "GCC %s, CMake %s, clang-format %s, " "$(g++ -dumpfullversion)" \
  "$(cmake --version | sed -n "1s/.* //p")" "$(clang-format --version | sed "s/.*version \([^ ]*\).*/\1/")"
  dpkg-query -W -f="\${Package} \${Version} " libicu-dev libgtest-dev') || fail "the toolchain's versions"
echo "note: Debian 13's $versions"

# CMakePresets.json's gcc-release, as the build stage makes it here. The
# compiler's output is shown when the build fails.
if ! in_trixie 1500 /bin/sh -c "cmake --preset gcc-release -B /build/gcc-release &&
  cmake --build /build/gcc-release -j${HESTROVANE_BUILD_JOBS:-$(nproc)}" >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  fail "the build with Debian 13's toolchain"
fi
warnings=$(build_warnings "$build/build.log")
[ -z "$warnings" ] || fail "the build with Debian 13's toolchain warns: $warnings"
pass "the tool, its tests and the benchmark's helpers build without a warning"

# The JUnit file lies in the build directory, which the host reads too.
jobs=$(nproc)
status=0
in_trixie 1800 ctest --test-dir /build/gcc-release --output-on-failure --timeout 300 -j"$((jobs < 4 ? jobs : 4))" \
  --no-tests=error --output-junit /build/gcc-release/Testing/junit-debian13.xml >"$build/ctest.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  cat "$build/ctest.log" >&2
  ctest_report "$build/gcc-release/Testing/junit-debian13.xml" || true
  fail "the tests above fail on Debian 13 (status $status)"
fi
ctest_report "$build/gcc-release/Testing/junit-debian13.xml" || fail "the tests' report on Debian 13"
pass "every test passes on Debian 13"

mapfile -t cpp_files < <(git ls-files '*.cpp' '*.h' '*.cc' '*.hpp')
if ! in_trixie 300 clang-format --dry-run -Werror "${cpp_files[@]}" >"$build/format.log" 2>&1; then
  cat "$build/format.log" >&2
  fail "Debian 13's clang-format formats the files above otherwise"
fi
pass "Debian 13's clang-format finds all ${#cpp_files[@]} C++ files formatted"

echo "Debian 13 stage: $((SECONDS - started)) s"
