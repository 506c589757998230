#!/usr/bin/env bash
# tier: core
# Packaging stage: takes the one Debian package of the release build
# (scripts/ci/lib/artefacts.sh), checks it with lintian, unpacks it and runs
# the integration tests against the unpacked tool through its lower-case
# link, then checks what only the package has: its files and fields, the
# manual page as man shows it and the bash completion. This script finds the
# package; the cases are scripts/ci/40-package.bats.
# needs: lintian mandoc man-db groff-base dpkg-dev file binutils icu-devtools libicu-dev nlohmann-json3-dev pkg-config python3 bats
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$SECONDS

stage_dir=$(realpath -m "${1:?usage: $0 BUILD_DIR}")
mkdir -p "$stage_dir"
# The style stage checks the libraries on their own.
# shellcheck disable=SC1091
source scripts/ci/lib/stage.sh
# shellcheck disable=SC1091
source scripts/ci/lib/sweep.sh
# shellcheck disable=SC1091
source scripts/ci/lib/artefacts.sh
# shellcheck disable=SC1091
source scripts/ci/lib/project.sh
# shellcheck disable=SC1091
source scripts/ci/lib/bats_stage.sh

label=$(run_label "$(basename "$0" .sh)")
sweep_stale "${label%-*}"
work=$(mktemp -d "${TMPDIR:-/tmp}/$label.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The release build, whose tests the cases run against the package's tool.
deb=$(artefact_deb) || fail "the release build's package"
build=$(dirname "$deb")
echo "note: $(basename "$deb") from $build"
version=$(project_setting version "$build") || fail "the release build's version"
static=false
[[ $(file -b "$build/Hestrovane") == *"statically linked"* ]] && static=true

export root=$PWD deb build work version static
run_bats_stage scripts/ci/40-package.bats || fail "the package"
echo "== packaging checks passed in $((SECONDS - started)) s"
