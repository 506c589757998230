#!/usr/bin/env bash
# tier: core
# GCC dynamic stage: CMakePresets.json's gcc-dynamic, everything linked
# shared and ICU's full data included, configured and built once, warnings
# as errors, and the unit and the integration suite in it. With the release
# build of stage 20 (static), every link mode that cmake/Linking.cmake
# offers is built and tested, the default as the release.
# needs: python3
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -m "${1:?usage: $0 BUILD_DIR}")
started=$SECONDS
source scripts/ci/lib/stage.sh
source scripts/ci/lib/ctest.sh
source scripts/ci/lib/artefacts.sh
source scripts/ci/lib/project.sh
source scripts/ci/lib/build_log.sh
source scripts/ci/lib/preset_build.sh

preset_build gcc-dynamic "$build"
preset_suites gcc-dynamic "$build/gcc-dynamic"

release=$(artefact_configure) || fail "configuring the release build"
read -r -a modes <<<"$(project_setting link_modes "$release")"
[ ${#modes[@]} -eq 2 ] || fail "cmake/Linking.cmake offers the modes ${modes[*]}, not the two built here"
built="$(project_setting link "$release") $(project_setting link "$build/gcc-dynamic")"
[ "$built" = "${modes[*]}" ] || fail "the builds link as '$built', the modes offered are '${modes[*]}'"
pass "every link mode offered (${modes[*]}) is built and tested, the default as the release"
echo "GCC dynamic stage: $((SECONDS - started)) s"
