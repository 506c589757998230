# shellcheck shell=bash
# A build of the tool and its tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, which stop at their first finding, warnings as
# errors, and the unit and the integration suite in it. Sourced, not run;
# needs lib/stage.sh, lib/ctest.sh and lib/build_log.sh.
#
#   sanitized_build PRESET BUILD_DIR SHARD
#       configures CMakePresets.json's PRESET in BUILD_DIR/PRESET and builds
#       it ($HESTROVANE_BUILD_JOBS jobs, default one per CPU), then runs both
#       suites, each to its end, so that every failing test is named; fails
#       the stage when the build fails or warns or a suite fails.
#
# Of the comparison of the built-in locale data with ICU's full data
# (Shards/LocaleTable.AnswersAsTheFullData/0 to 15, each a sixteenth of the
# locales), a sanitized build runs the one shard SHARD: what the comparison
# proves is a property of the data, which both release builds of stage 20
# check in full, while under the sanitizers each of its hundreds of runs of
# the tool costs the sanitizers' start-up and the whole comparison would be
# most of the stage's time. One shard still takes the tool through the
# locale rules of every kind with the sanitizers watching.

# Runs the suite $1 of the build $dir, the tests that the ctest arguments
# after it choose, and notes in $failed when it fails.
sanitized_suite() {
  local suite=$1
  shift
  if ctest_run "$dir" "$@"; then
    pass "the $suite tests pass in the $preset build"
  else
    echo "FAIL: the $suite tests fail in the $preset build" >&2
    failed+=("$suite tests")
  fi
}

sanitized_build() {
  local preset=$1 build=$2 shard=$3 dir=$2/$1 warnings others
  local failed=()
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
  # Every shard but SHARD, by number: ctest's regular expressions have no
  # lookahead, so the pattern lists the others.
  others=$(seq 0 15 | grep -vx "$shard" | paste -sd'|' -)
  others="^integration\.Shards/LocaleTable\.AnswersAsTheFullData/($others)([^0-9]|\$)"
  sanitized_suite unit -LE integration
  sanitized_suite integration -L integration -E "$others"
  [ ${#failed[@]} -eq 0 ] || fail "under the sanitizers, in the $preset build: ${failed[*]}"
}
