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
source scripts/ci/lib/sanitized_build.sh
sanitizer_stage clang clang-sanitize 1 clang++ "${1-}"
