# shellcheck shell=bash
# The artefacts that a test run makes once and every later stage takes as
# given: the release build and its one Debian package. Sourced, not run.
#
#   artefact_build   prints the release build directory, building it first
#                    when it holds no Hestrovane yet
#   artefact_deb     prints the path of the one .deb made from that build,
#                    making it first when there is none
#
# They live under $HESTROVANE_BUILD_ROOT/artefacts (scripts/test.sh sets it),
# so a stage run alone builds them once and the next stage finds them. A lock
# keeps two stages that start together from building the same tree at once.

artefact_dir() {
  local root=${HESTROVANE_BUILD_ROOT:-$PWD/build-$(id -un)/ci}
  mkdir -p "$root/artefacts"
  realpath "$root/artefacts"
}

artefact_build() {
  local dir build
  dir=$(artefact_dir)
  build=$dir/release
  (
    flock 9
    if [ ! -x "$build/Hestrovane" ]; then
      cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHESTROVANE_WERROR=ON \
        "-DHESTROVANE_PACKAGE_MAINTAINER=Hestrovane CI <ci@example.org>" >"$dir/release-configure.log" 2>&1 &&
        cmake --build "$build" -j"$(nproc)" >"$dir/release-build.log" 2>&1 || {
        cat "$dir/release-configure.log" "$dir/release-build.log" >&2 2>/dev/null
        echo "FAIL: the release build in $build" >&2
        exit 1
      }
    fi
  ) 9>"$dir/release.lock" || return 1
  echo "$build"
}

artefact_deb() {
  local dir build debs
  dir=$(artefact_dir)
  build=$(artefact_build) || return 1
  (
    flock 9
    debs=("$build"/hestrovane_*.deb)
    if [ ! -f "${debs[0]}" ]; then
      (cd "$build" && cpack -G DEB >"$dir/cpack.log" 2>&1) || {
        cat "$dir/cpack.log" >&2
        echo "FAIL: cpack -G DEB in $build" >&2
        exit 1
      }
    fi
  ) 9>"$dir/release.lock" || return 1
  debs=("$build"/hestrovane_*.deb)
  if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "FAIL: $build holds no single hestrovane_*.deb" >&2
    return 1
  fi
  echo "${debs[0]}"
}
