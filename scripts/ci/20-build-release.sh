#!/usr/bin/env bash
# tier: core
# GCC release stage: CMakePresets.json's gcc-release, the release build of
# scripts/ci/lib/artefacts.sh, whose program the package and the image hold
# (static, ICU's data subset built in), configured and built once, warnings
# as errors, and the unit and the integration suite in it (stage 21 does the
# same for gcc-dynamic). Then the default build, with GoogleTest hidden from
# CMake: it configures, builds and installs the tool, its manual page,
# completion and copyright, and has no test, fuzz or benchmark target;
# asking for the tests then fails for want of GoogleTest, which shows that it
# was hidden; and the benchmark's probe needs no GoogleTest.
# needs: python3
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -m "${1:?usage: $0 BUILD_DIR}")
started=$SECONDS
jobs=${HESTROVANE_BUILD_JOBS:-$(nproc)}
mkdir -p "$build"
source scripts/ci/lib/stage.sh
source scripts/ci/lib/ctest.sh
source scripts/ci/lib/artefacts.sh
source scripts/ci/lib/project.sh
source scripts/ci/lib/build_log.sh
source scripts/ci/lib/preset_build.sh

# No line of a build's output may warn: compiler warnings are errors, and the
# static link's one former warning (dlopen in ICU's plug-in loader) is gone
# at its cause (src/platform/static_dlopen.cpp). $2: a variable that the configure
# must not read (lib/build_log.sh).
no_warning() {
  local warnings
  warnings=$(build_warnings "$1" "${2-}")
  [ -z "$warnings" ] || fail "the build's output in $1 warns:
$warnings"
}

# ---- gcc-release: the artefact -----------------------------------------------------

release=$(artefact_build) || fail "the release build"
no_warning "$(artefact_dir)/release-build.log"
pass "gcc-release builds in $release, its tests and the benchmark's helpers with it, without a warning"
preset_suites gcc-release "$release"

# ---- the default build, GoogleTest hidden ------------------------------------------

hidden=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
hidden_variable=CMAKE_DISABLE_FIND_PACKAGE_GTest
lean=$build/lean
{ timeout 300 cmake -S . -B "$lean" "$hidden" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON &&
  timeout 900 cmake --build "$lean" -j"$jobs"; } >"$build/lean.log" 2>&1 ||
  { cat "$build/lean.log" >&2; fail "the default build with GoogleTest hidden"; }
no_warning "$build/lean.log" "$hidden_variable"
read -r default_mode _ <<<"$(project_setting link_modes "$lean")"
[ "$(project_setting link "$lean")" = "$default_mode" ] || fail "the default build does not link as $default_mode, the first mode offered"
pass "the default configure and build succeed with GoogleTest hidden, without a warning"
# grep reads the whole list (no -q): under pipefail an early exit would fail cmake with SIGPIPE.
extra=$(timeout 60 cmake --build "$lean" --target help | grep -iE 'test|fuzz|bench|floor|probe|gtest|gmock' || true)
[ -z "$extra" ] || fail "the default build has the targets: $extra"
tests=$(cd "$lean" && timeout 60 ctest -N | sed -n 's/^Total Tests: //p')
[ "${tests:-0}" -eq 0 ] || fail "the default build has $tests tests"
pass "the default build has no test, fuzz or benchmark target"

prefix=$build/prefix
rm -rf "$prefix"
timeout 60 cmake --install "$lean" --prefix "$prefix" >/dev/null
for file in bin/Hestrovane share/man/man1/Hestrovane.1.gz share/bash-completion/completions/Hestrovane \
  share/doc/hestrovane/copyright; do
  [ -e "$prefix/$file" ] || fail "the default build installs no $file"
done
pass "the default build installs the tool, its manual page, completion and copyright"

if timeout 300 cmake -S . -B "$build/tests" "$hidden" -DBUILD_TESTING=ON >"$build/tests.log" 2>&1; then
  fail "the tests configure with GoogleTest hidden, so the check above hid nothing"
fi
grep -q GTest "$build/tests.log" || { cat "$build/tests.log" >&2; fail "the tests fail to configure for another reason"; }
pass "with GoogleTest hidden, BUILD_TESTING=ON fails to configure for want of it"

# The benchmark's probe takes only the GoogleTest-free part of the support
# library (the fuzz targets are built with GoogleTest hidden in the clang
# stage).
# A fresh configure, since CMake names a variable given but never read only
# when it makes the cache.
rm -rf "$build/bench"
timeout 300 cmake -S . -B "$build/bench" "$hidden" -DHESTROVANE_BENCH=ON >"$build/bench.log" 2>&1 ||
  { cat "$build/bench.log" >&2; fail "the benchmark needs GoogleTest to configure"; }
[ "$(build_unused "$build/bench.log")" = "$hidden_variable" ] || fail "the benchmark's configure looks for GoogleTest"
link=$release/bench/CMakeFiles/hestrovane_bench_probe.dir/link.txt
[ -s "$link" ] || fail "the release build has no link command of the probe ($link)"
! grep -qi 'gtest\|gmock' "$link" || fail "the benchmark's probe links GoogleTest: $(cat "$link")"
pass "the benchmark never looks for GoogleTest, and its probe links none"
echo "GCC release stage: $((SECONDS - started)) s"
