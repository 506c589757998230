#!/usr/bin/env bash
# tier: core
# Sanitizer stage: the tool and its tests built for debugging under
# AddressSanitizer and UndefinedBehaviorSanitizer, which stop at their first
# finding, once with GCC's runtimes and once with clang's, which differ in
# what they define and how they start (CMakePresets.json's gcc-sanitize and
# clang-sanitize), warnings as errors; the unit and the integration suite in
# each. Both builds run to their end, so that the stage names every test
# that fails in either.
# needs: clang libclang-rt-dev python3
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -m "${1:?usage: $0 BUILD_DIR}")
started=$SECONDS
jobs=${HESTROVANE_BUILD_JOBS:-$(nproc)}
mkdir -p "$build"
source scripts/ci/lib/stage.sh
source scripts/ci/lib/ctest.sh
source scripts/ci/lib/build_log.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
echo "note: $(g++ --version | head -n 1); $(clang++ --version | head -n 1)"

failed=()
for preset in gcc-sanitize clang-sanitize; do
  dir=$build/$preset
  # The compiler's output is shown when the build fails.
  if ! { timeout 300 cmake --preset "$preset" -B "$dir" && timeout 1800 cmake --build "$dir" -j"$jobs"; } \
    >"$build/$preset.log" 2>&1; then
    cat "$build/$preset.log" >&2
    echo "FAIL: the $preset build" >&2
    failed+=("$preset build")
    continue
  fi
  warnings=$(build_warnings "$build/$preset.log")
  if [ -n "$warnings" ]; then
    echo "FAIL: the $preset build warns: $warnings" >&2
    failed+=("$preset build")
    continue
  fi
  pass "$preset builds the tool and its tests without a warning"
  for suite in "-LE integration|unit" "-L integration|integration"; do
    read -r -a choice <<<"${suite%|*}"
    if ctest_run "$dir" "${choice[@]}"; then
      pass "the ${suite#*|} tests pass in the $preset build"
    else
      echo "FAIL: the ${suite#*|} tests fail in the $preset build" >&2
      failed+=("$preset ${suite#*|} tests")
    fi
  done
done

echo "sanitizer stage: $((SECONDS - started)) s"
[ ${#failed[@]} -eq 0 ] || fail "under the sanitizers: ${failed[*]}"
