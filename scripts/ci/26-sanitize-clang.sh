#!/usr/bin/env bash
# tier: core
# clang sanitizer stage: the tool and its tests built for debugging under
# AddressSanitizer and UndefinedBehaviorSanitizer with clang's runtimes
# (CMakePresets.json's clang-sanitize), warnings as errors, and the unit and
# the integration suite in it (lib/sanitized_build.sh). Stage 25 does the
# same with GCC's, which differ in what they define and how they start.
# needs: clang libclang-rt-dev python3
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -m "${1:?usage: $0 BUILD_DIR}")
started=$SECONDS
source scripts/ci/lib/stage.sh
source scripts/ci/lib/ctest.sh
source scripts/ci/lib/build_log.sh
source scripts/ci/lib/preset_build.sh
source scripts/ci/lib/sanitized_build.sh

echo "note: $(clang++ --version | head -n 1)"
sanitized_build clang-sanitize "$build" 1
echo "clang sanitizer stage: $((SECONDS - started)) s"
