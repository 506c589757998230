# shellcheck shell=bash
# A configuration of CMakePresets.json built and tested as the build stages
# do. Sourced, not run; needs lib/stage.sh, lib/ctest.sh and lib/build_log.sh.
#
#   preset_build PRESET BUILD_DIR [--unused VARIABLE] [CMAKE_ARG...]
#       configures PRESET in BUILD_DIR/PRESET, with the CMake arguments
#       given, and builds it ($HESTROVANE_BUILD_JOBS jobs, default one per
#       CPU), its output in BUILD_DIR/PRESET.log, shown when the build
#       fails; fails the stage when the build fails or any line of its
#       output warns. With --unused, CMake's notice that VARIABLE (given
#       among the arguments) was not used is no warning: a configure that
#       must not look for a package is shown not to by it.
#   preset_suites NAME DIR [CTEST_ARG...]
#       runs the unit and then the integration suite of the build DIR, both
#       to their end, so that every failing test is named; the ctest
#       arguments further narrow the integration suite. Fails the stage,
#       naming the build NAME, when either fails.

preset_build() {
  local preset=$1 build=$2 unused="" warnings
  shift 2
  if [ "${1-}" = --unused ]; then
    unused=$2
    shift 2
  fi
  mkdir -p "$build"
  # The compiler's output is shown when the build fails.
  if ! { timeout 300 cmake --preset "$preset" -B "$build/$preset" "$@" &&
    timeout 1800 cmake --build "$build/$preset" -j"${HESTROVANE_BUILD_JOBS:-$(nproc)}"; } >"$build/$preset.log" 2>&1; then
    cat "$build/$preset.log" >&2
    fail "the $preset build"
  fi
  warnings=$(build_warnings "$build/$preset.log" "$unused")
  [ -z "$warnings" ] || fail "the $preset build warns: $warnings"
  pass "$preset builds without a warning"
}

preset_suites() {
  local name=$1 dir=$2 failed=()
  shift 2
  if ctest_run "$dir" -LE integration; then
    pass "the unit tests pass in the $name build"
  else
    failed+=("unit")
  fi
  if ctest_run "$dir" -L integration "$@"; then
    pass "the integration tests pass in the $name build"
  else
    failed+=("integration")
  fi
  [ ${#failed[@]} -eq 0 ] || fail "the ${failed[*]} tests fail in the $name build"
}
