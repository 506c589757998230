# shellcheck shell=bash
# A build of the tool and its tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, which stop at their first finding, warnings as
# errors, and the unit and the integration suite in it. Sourced, not run;
# needs lib/stage.sh, lib/ctest.sh and lib/build_log.sh.
#
#   sanitized_build PRESET BUILD_DIR
#       configures CMakePresets.json's PRESET in BUILD_DIR/PRESET and builds
#       it ($HESTROVANE_BUILD_JOBS jobs, default one per CPU), then runs both
#       suites, each to its end, so that every failing test is named; fails
#       the stage when the build fails or warns or a suite fails.

sanitized_build() {
  local preset=$1 build=$2 dir=$2/$1 warnings suite choice failed=()
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  mkdir -p "$build"
  # The compiler's output is shown when the build fails.
  if ! { timeout 300 cmake --preset "$preset" -B "$dir" &&
    timeout 1800 cmake --build "$dir" -j"${HESTROVANE_BUILD_JOBS:-$(nproc)}"; } >"$build/$preset.log" 2>&1; then
    cat "$build/$preset.log" >&2
    fail "the $preset build"
  fi
  warnings=$(build_warnings "$build/$preset.log")
  [ -z "$warnings" ] || fail "the $preset build warns: $warnings"
  pass "$preset builds the tool and its tests without a warning"
  for suite in "-LE integration|unit" "-L integration|integration"; do
    read -r -a choice <<<"${suite%|*}"
    if ctest_run "$dir" "${choice[@]}"; then
      pass "the ${suite#*|} tests pass in the $preset build"
    else
      echo "FAIL: the ${suite#*|} tests fail in the $preset build" >&2
      failed+=("${suite#*|} tests")
    fi
  done
  [ ${#failed[@]} -eq 0 ] || fail "under the sanitizers, in the $preset build: ${failed[*]}"
}
