# shellcheck shell=bash
# The artefacts that a test run makes once and every later stage takes as
# given: the release build and its one Debian package. Sourced, not run.
#
#   artefact_configure
#                    prints the release build directory, configured only
#                    (the first time), for a stage that needs its settings
#   artefact_build   prints the release build directory: CMakePresets.json's
#                    gcc-release (Release, static, warnings as errors, with
#                    the tests and the benchmark's helpers), configured the
#                    first time (and afresh when the presets change) and
#                    brought up to date by every call, which rebuilds
#                    nothing when the sources have not changed
#   artefact_deb     prints the path of the one .deb made from that build,
#                    made again when the build holds a newer program or
#                    package file than the .deb
#   artefact_validator
#                    prints the directory of the Kubernetes manifests'
#                    validator: deploy/kubernetes's files with their locked
#                    dependencies installed by one npm ci, made again only
#                    when one of those files changes; the stages that use it
#                    (12, 50) only read it
#
# They live under $HESTROVANE_BUILD_ROOT/artefacts (scripts/test.sh sets it),
# so a stage run alone builds them once and the next stage finds them. A lock
# keeps two stages that start together from building the same tree at once.
# The build runs $HESTROVANE_BUILD_JOBS jobs (default: one per CPU).
#
# The release build has the tests, so it needs GoogleTest besides the
# tool's own build dependencies; scripts/install-deps.sh installs both for
# every stage it is given.

artefact_dir() {
  local root=${HESTROVANE_BUILD_ROOT:-$PWD/build-$(id -un)/ci}
  mkdir -p "$root/artefacts"
  realpath "$root/artefacts"
}

# Whether the release build in $1 is configured from the current presets:
# the hash of CMakePresets.json is written once the configure has ended.
artefact_configured() {
  [ -f "$1/release/CMakeCache.txt" ] &&
    [ "$(cat "$1/release.presets" 2>/dev/null)" = "$(sha256sum CMakePresets.json | cut -d' ' -f1)" ]
}

# Configures the release build when it has no cache yet, or one made from
# other presets than the current ones (or by an earlier way of making it);
# the caller holds the lock.
artefact_configure_locked() {
  local dir=$1 build=$1/release presets
  artefact_configured "$dir" && return 0
  presets=$(sha256sum CMakePresets.json | cut -d' ' -f1)
  rm -rf "$build" "$dir/release.presets"
  timeout 300 cmake --preset gcc-release -B "$build" \
    "-DHESTROVANE_PACKAGE_MAINTAINER=Hestrovane CI <ci@example.org>" >"$dir/release-configure.log" 2>&1 || {
    cat "$dir/release-configure.log" >&2
    echo "FAIL: configuring the release build in $build" >&2
    return 1
  }
  echo "$presets" >"$dir/release.presets"
}

artefact_configure() {
  local dir
  dir=$(artefact_dir)
  # A tree configured from the current presets needs no lock, so that a stage
  # that only reads the settings does not wait for a build in progress.
  if ! artefact_configured "$dir"; then
    (
      flock 9
      artefact_configure_locked "$dir"
    ) 9>"$dir/release.lock" || return 1
  fi
  echo "$dir/release"
}

artefact_build() {
  local dir build
  dir=$(artefact_dir)
  build=$dir/release
  (
    flock 9
    artefact_configure_locked "$dir" || exit 1
    timeout 1800 cmake --build "$build" -j"${HESTROVANE_BUILD_JOBS:-$(nproc)}" >"$dir/release-build.log" 2>&1 || {
      cat "$dir/release-build.log" >&2
      echo "FAIL: the release build in $build" >&2
      exit 1
    }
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
    if [ ! -f "${debs[0]}" ] ||
      [ -n "$(find "$build/Hestrovane" "$build/packaging/staged" packaging/examples \
        -newer "${debs[0]}" -print -quit)" ]; then
      rm -f "$build"/hestrovane_*.deb
      # Made under a umask that leaves directories group-writable, as Debian 13
      # logs its users in, so that lintian in the package stage shows that the
      # package's modes do not depend on whoever builds it.
      (cd "$build" && umask 0002 && timeout 300 cpack -G DEB >"$dir/cpack.log" 2>&1) || {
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

artefact_validator() {
  local dir validator
  dir=$(artefact_dir)
  validator=$dir/kubernetes
  (
    flock 9
    # The names and contents of the files it is made of.
    local sources
    sources=$(sha256sum deploy/kubernetes/*.mjs deploy/kubernetes/*.json deploy/kubernetes/*.yaml | sha256sum | cut -d' ' -f1)
    if [ "$(cat "$dir/kubernetes.sources" 2>/dev/null)" != "$sources" ]; then
      rm -rf "$validator" "$dir/kubernetes.sources"
      mkdir -p "$validator"
      # A directory of the artefacts, so that the source tree gets no node_modules.
      cp deploy/kubernetes/*.mjs deploy/kubernetes/*.json deploy/kubernetes/*.yaml "$validator/"
      (cd "$validator" && timeout 300 npm ci --no-audit --no-fund --loglevel=error >"$dir/npm.log" 2>&1) || {
        cat "$dir/npm.log" >&2
        echo "FAIL: npm ci in deploy/kubernetes" >&2
        exit 1
      }
      echo "$sources" >"$dir/kubernetes.sources"
    fi
  ) 9>"$dir/kubernetes.lock" || return 1
  echo "$validator"
}
