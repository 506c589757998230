#!/usr/bin/env bash
# tier: environment
# Fuzz stage: CMakePresets.json's fuzz configuration (the libFuzzer targets
# with AddressSanitizer and UndefinedBehaviorSanitizer, GoogleTest hidden),
# built in this stage's own directory; each target replays its saved
# regression inputs, then both fuzz side by side for a bounded time,
# starting from the seed corpus in fuzz/corpus/<target>/. A crash, a
# sanitizer finding or a broken check fails the stage. The build and the
# replay alone are the clang stage's (30, core tier) too.
#
#   HESTROVANE_FUZZ_FRONTEND_SECONDS  time for the front-end target (60)
#   HESTROVANE_FUZZ_PARSER_SECONDS    time for the control-group target (20)
# needs: clang libclang-rt-dev
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -m "${1:?usage: $0 BUILD_DIR}")
started=$SECONDS
mkdir -p "$build"
source scripts/ci/lib/stage.sh
source scripts/ci/lib/build_log.sh
source scripts/ci/lib/preset_build.sh
source scripts/ci/lib/fuzz.sh
echo "note: $(clang++ --version | head -n 1)"

frontend_seconds=${HESTROVANE_FUZZ_FRONTEND_SECONDS:-60}
parser_seconds=${HESTROVANE_FUZZ_PARSER_SECONDS:-20}
for seconds in "$frontend_seconds" "$parser_seconds"; do
  [[ $seconds =~ ^[1-9][0-9]*$ ]] || fail "a fuzzing time must be a whole number of seconds above 0, not '$seconds'"
done
fuzz_build "$build"
fuzz_targets "$build" "$frontend_seconds" "$parser_seconds"
echo "fuzz stage: $((SECONDS - started)) s"
