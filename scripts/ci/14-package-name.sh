#!/usr/bin/env bash
# tier: core
# Package name stage: every Debian package file name that README.md writes
# (a glob such as build/hestrovane_*.deb, or hestrovane_<version>_<arch>.deb)
# must match the file that cpack makes, so that renaming the package, or
# giving it a Debian revision, fails here in seconds instead of in a recipe.
# The release build is only configured here: cpack is asked to package an
# empty directory with the project's package settings, which gives the same
# file name.
#
# Usage: scripts/ci/14-package-name.sh [BUILD_DIR]   (unused: the release build is configured)
# needs: cmake dpkg
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$SECONDS
work=$(mktemp -d "${TMPDIR:-/tmp}/hestrovane-package-name.XXXXXX")
cleanup() {
  rm -rf "$work"
  echo "duration: $((SECONDS - started)) s"
}
trap cleanup EXIT

source scripts/ci/lib/stage.sh

# The release build of scripts/ci/lib/artefacts.sh, configured only: the
# package that later stages take is made there with these settings.
source scripts/ci/lib/artefacts.sh
source scripts/ci/lib/project.sh
build=$(artefact_configure) || fail "configuring the release build"
# Nothing installed, nothing counted after: only the name is wanted.
mkdir "$work/empty" "$work/out"
(cd "$work/out" && timeout 60 cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" \
  -D CPACK_INSTALL_CMAKE_PROJECTS= -D "CPACK_INSTALLED_DIRECTORIES=$work/empty;." -D CPACK_POST_BUILD_SCRIPTS= \
  >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  fail "cpack -G DEB of an empty tree"
}
made=$(sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$work/cpack.log")
[ -f "$made" ] || fail "cpack names no package it made: $(cat "$work/cpack.log")"
name=$(basename "$made")
version=$(project_setting version "$build")
arch=$(project_setting architecture "$build")
if [ -z "$version" ] || [ -z "$arch" ]; then
  fail "no version ('$version') or architecture ('$arch') in the configured tree"
fi
echo "note: cpack makes $name (version $version, architecture $arch)"

# Each name README writes, a placeholder <version> or <arch> standing for
# the configured one, must match that file as a glob.
mapfile -t written < <(grep -oh 'hestrovane_[][A-Za-z0-9<>_.*?+~-]*\.deb' README.md docs/*.md | sort -u)
[ ${#written[@]} -gt 0 ] || fail "README names no package file"
for pattern in "${written[@]}"; do
  glob=${pattern//<version>/$version}
  glob=${glob//<arch>/$arch}
  # shellcheck disable=SC2053 # the name is matched against README's glob
  [[ $name == $glob ]] || fail "README names $pattern, which does not match $name"
done
pass "each package file name in README (${written[*]}) matches $name"

# The fleet recipes copy the package by such a name.
# shellcheck disable=SC1091 # the style stage checks the library on its own
source scripts/ci/lib/readme_recipe.sh
for recipe in pdsh ansible-playbook; do
  readme_recipe "$recipe" | grep -q 'build/hestrovane_[^ ]*\.deb' ||
    fail "README's $recipe recipe copies no build/hestrovane_*.deb"
done
pass "the pdsh and Ansible recipes copy the package by such a name"
