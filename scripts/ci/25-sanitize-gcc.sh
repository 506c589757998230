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
source scripts/ci/lib/sanitized_build.sh
sanitizer_stage GCC gcc-sanitize 0 g++ "${1-}"
