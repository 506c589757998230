#!/usr/bin/env bash
# tier: core
# GCC sanitizer stage: the tool and its tests built for debugging under
# AddressSanitizer and UndefinedBehaviorSanitizer with GCC's runtimes
# (CMakePresets.json's gcc-sanitize), warnings as errors, and the unit and
# the integration suite in it (lib/sanitized_build.sh). Stage 26 does the
# same with clang's, which differ in what they define and how they start.
# needs: python3
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -m "${1:?usage: $0 BUILD_DIR}")
started=$SECONDS
source scripts/ci/lib/stage.sh
source scripts/ci/lib/ctest.sh
source scripts/ci/lib/build_log.sh
source scripts/ci/lib/preset_build.sh
source scripts/ci/lib/sanitized_build.sh

echo "note: $(g++ --version | head -n 1)"
sanitized_build gcc-sanitize "$build" 0
echo "GCC sanitizer stage: $((SECONDS - started)) s"
