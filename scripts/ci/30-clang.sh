#!/usr/bin/env bash
# tier: core
# Clang stage: CMakePresets.json's clang and fuzz configurations, each
# configured and built once, warnings as errors.
#   clang  the tool and its tests, optimised, static, and the unit suite.
#          The integration suite observes the program from outside and runs
#          against a clang-built program in the sanitizer stage
#          (clang-sanitize), where a fault that only clang's code shows is
#          found with more certainty; what clang's optimiser alone changes
#          lies in the units.
#   fuzz   the libFuzzer targets with AddressSanitizer and
#          UndefinedBehaviorSanitizer, built with GoogleTest hidden (they
#          need none); each replays its saved regression inputs
#          (fuzz/regressions/<target>/). A crash, a sanitizer finding or a
#          broken check fails the stage. The fuzzing for a time, from the
#          seed corpus, is the fuzz stage's (31, environment tier).
# needs: clang libclang-rt-dev python3
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -m "${1:?usage: $0 BUILD_DIR}")
started=$SECONDS
mkdir -p "$build"
source scripts/ci/lib/stage.sh
source scripts/ci/lib/ctest.sh
source scripts/ci/lib/build_log.sh
source scripts/ci/lib/preset_build.sh
source scripts/ci/lib/fuzz.sh
echo "note: $(clang++ --version | head -n 1)"

# ---- clang ---------------------------------------------------------------------

preset_build clang "$build"
ctest_run "$build/clang" -LE integration || fail "the unit tests fail in the clang build"
pass "the unit tests pass in the clang build"

# ---- fuzz ----------------------------------------------------------------------

fuzz_build "$build"
fuzz_targets "$build" 0 0
echo "clang stage: $((SECONDS - started)) s"
