#!/usr/bin/env bash
# Builds the OCI image localhost/hestrovane with podman, offline, tagged with
# the project's version (what the Kubernetes manifests run) and as latest:
# the executable as the package lays it out (Hestrovane, and hestrovane-run,
# a link to it by which name it runs the runner), hestrovane-run as PID 1,
# and sleep for the DaemonSet's idle container, each with the shared
# libraries and loader it needs, on an empty base.
#
# Usage: scripts/image.sh [cmake option ...]   a fresh build, for example -DHESTROVANE_LINK=dynamic
#        scripts/image.sh --deb FILE.deb       the programs of a package that cpack made
# Environment: IMAGE (image name without a tag, default localhost/hestrovane),
#              BUILD_DIR (build directory without --deb, default build-image).
# Prints the two names it tagged, NAME:latest and then NAME:VERSION last.
set -euo pipefail
deb=""
if [ "${1-}" = --deb ]; then
  if [ $# -ne 2 ] || [ ! -f "$2" ]; then
    echo "usage: image.sh --deb FILE.deb  (not: $*)" >&2
    exit 2
  fi
  deb=$(realpath "$2")
fi
cd "$(dirname "$0")/.."
root=$PWD
image=${IMAGE:-localhost/hestrovane}
if [[ ${image##*/} == *:* || $image == *@* ]]; then
  echo "image.sh: IMAGE names the image without a tag, not $image" >&2
  exit 2
fi
build=${BUILD_DIR:-$root/build-image}

scripts/install-deps.sh podman runc coreutils binutils >&2

if [ -z "$deb" ]; then
  # A build directory of its own, configured with the given options every
  # time, so that the image holds what the current sources and options give.
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >&2
  # The install rules need the programs and the package files only.
  cmake --build "$build" -j"$(nproc)" --target Hestrovane hestrovane-run hestrovane_package_files >&2
fi

context=$(mktemp -d "${TMPDIR:-/tmp}/hestrovane-image.XXXXXX")
trap 'rm -rf "$context"' EXIT
rootfs=$context/rootfs
mkdir -p "$rootfs/usr/bin" "$rootfs/tmp"
chmod 1777 "$rootfs/tmp"

# Copies a file to the path $2 in the image, as a plain file.
copy_file() {
  mkdir -p "$rootfs$(dirname "$2")"
  cp -L "$1" "$rootfs$2"
}

# The same for a file of a Debian package, with that package's licence.
copy_packaged() {
  local candidate owner=""
  copy_file "$1" "$2"
  for candidate in "$1" "$(realpath "$1")"; do
    owner=$(dpkg -S "$candidate" 2>/dev/null | head -1 | cut -d: -f1) && [ -n "$owner" ] && break
  done
  [ -n "$owner" ] && [ -f "/usr/share/doc/$owner/copyright" ] || return 0
  [ -e "$rootfs/usr/share/doc/$owner/copyright" ] ||
    copy_file "/usr/share/doc/$owner/copyright" "/usr/share/doc/$owner/copyright"
}

# A program with an interpreter in its program headers is dynamically
# linked: ldd then names its loader and every shared library it needs.
is_dynamic() {
  readelf -lW "$1" | grep -q 'Requesting program interpreter'
}

copy_libraries() {
  local program=$1 library
  is_dynamic "$program" || return 0
  while read -r library; do
    [ -e "$rootfs$library" ] || copy_packaged "$library" "$library"
  done < <(ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
}

# The programs as the package lays them out (the workers are the file
# "Hestrovane" beside the launcher's own executable, and hestrovane-run, a
# link to it, starts the Hestrovane beside the link's target), without the manual pages,
# completions and examples, which nobody reads in a container.
if [ -n "$deb" ]; then
  dpkg-deb -x "$deb" "$rootfs"
else
  cmake --install "$build" --component Hestrovane --prefix "$rootfs/usr" >&2
fi
rm -rf "$rootfs/usr/share/man" "$rootfs/usr/share/bash-completion" "$rootfs/usr/share/lintian" \
  "$rootfs/usr/share/doc/hestrovane/examples"
if [ -L "$rootfs/usr/bin/Hestrovane" ] || [ ! -f "$rootfs/usr/bin/Hestrovane" ] || [ ! -x "$rootfs/usr/bin/Hestrovane" ]; then
  echo "image.sh: no executable file /usr/bin/Hestrovane in what was installed" >&2
  exit 1
fi
[ "$(readlink "$rootfs/usr/bin/hestrovane-run")" = Hestrovane ] ||
  { echo "image.sh: /usr/bin/hestrovane-run in what was installed is no link to Hestrovane" >&2; exit 1; }
copy_libraries "$rootfs/usr/bin/Hestrovane"
[ -e "$rootfs/usr/bin/hestrovane" ] || ln -s Hestrovane "$rootfs/usr/bin/hestrovane"
# The DaemonSet's pod idles in sleep once its load is done.
copy_packaged /usr/bin/sleep /usr/bin/sleep
copy_libraries /usr/bin/sleep
if [ ! -e "$rootfs/usr/share/doc/hestrovane/copyright" ] && [ -f LICENSE ]; then
  copy_file LICENSE /usr/share/doc/hestrovane/copyright
fi

# The version that the package or the configured build declares.
if [ -n "$deb" ]; then
  version=$(dpkg-deb -f "$deb" Version)
else
  # shellcheck source=scripts/ci/lib/project.sh
  source "$root/scripts/ci/lib/project.sh"
  version=$(project_setting version "$build")
fi
[ -n "$version" ] || { echo "image.sh: no project version in ${deb:-$build/project-settings.json}" >&2; exit 1; }
cat >"$context/Containerfile" <<EOF
FROM scratch
COPY rootfs/ /
LABEL org.opencontainers.image.title="hestrovane" \\
      org.opencontainers.image.description="Keeps chosen CPU cores busy" \\
      org.opencontainers.image.version="$version" \\
      org.opencontainers.image.licenses="MIT"
USER 65534:65534
ENTRYPOINT ["/usr/bin/hestrovane-run"]
CMD ["count", "all"]
EOF
# The images that this build replaces are removed once nothing names them.
previous=()
for tag in latest "$version"; do
  previous+=("$(podman image inspect --format '{{.Id}}' "$image:$tag" 2>/dev/null || true)")
done
podman build --layers=false --network none --pull=never --tag "$image:latest" --tag "$image:$version" \
  --file "$context/Containerfile" "$context" >&2
built=$(podman image inspect --format '{{.Id}}' "$image:$version")
for id in "${previous[@]}"; do
  if [ -n "$id" ] && [ "$id" != "$built" ] &&
    [ -z "$(podman image inspect --format '{{join .RepoTags ""}}' "$id" 2>/dev/null)" ]; then
    podman rmi "$id" >/dev/null 2>&1 || true
  fi
done
echo "$image:latest"
echo "$image:$version"
