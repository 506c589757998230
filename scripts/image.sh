#!/usr/bin/env bash
# Builds the OCI image localhost/hestrovane with podman, offline, tagged with
# the project's version (what the Kubernetes manifests run) and as latest: a
# fresh build of the tool as its install rules lay it out, tini as PID 1, and
# timeout and sleep for fixed-time runs, each with the shared libraries and
# loader it needs, on an empty base.
#
# Usage: scripts/image.sh [cmake option ...]   for example -DHESTROVANE_LINK=dynamic
# Environment: IMAGE (image name without a tag, default localhost/hestrovane),
#              BUILD_DIR (build directory, default build-image).
# Prints the two names it tagged, NAME:latest and then NAME:VERSION last.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
image=${IMAGE:-localhost/hestrovane}
if [[ ${image##*/} == *:* || $image == *@* ]]; then
  echo "image.sh: IMAGE names the image without a tag, not $image" >&2
  exit 2
fi
build=${BUILD_DIR:-$root/build-image}

scripts/install-deps.sh podman runc tini coreutils binutils >&2

# A build directory of its own, configured with the given options every time,
# so that the image holds what the current sources and options give.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >&2
# The install rules need the program and the package files only.
cmake --build "$build" -j"$(nproc)" --target Hestrovane hestrovane_package_files >&2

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

# The tool as its install rules lay it out (the workers are the file
# "Hestrovane" beside the launcher's own executable), without the manual page
# and completion, which nobody reads in a container.
cmake --install "$build" --prefix "$rootfs/usr" >&2
rm -rf "$rootfs/usr/share/man" "$rootfs/usr/share/bash-completion"
[ -e "$rootfs/usr/bin/hestrovane" ] || ln -s Hestrovane "$rootfs/usr/bin/hestrovane"
copy_libraries "$rootfs/usr/bin/Hestrovane"
# tini forwards a signal to the tool's whole process group (-g) and reaps
# orphans; the launcher as PID 1 would ignore SIGTERM and SIGINT. Its static
# build needs nothing else.
copy_packaged /usr/bin/tini-static /usr/bin/tini
for program in /usr/bin/timeout /usr/bin/sleep; do
  copy_packaged "$program" "$program"
  copy_libraries "$program"
done
if [ ! -e "$rootfs/usr/share/doc/hestrovane/copyright" ] && [ -f LICENSE ]; then
  copy_file LICENSE /usr/share/doc/hestrovane/copyright
fi

# The version that the project declares, as the configured build has it.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "image.sh: no project version in $build/CMakeCache.txt" >&2; exit 1; }
cat >"$context/Containerfile" <<EOF
FROM scratch
COPY rootfs/ /
LABEL org.opencontainers.image.title="hestrovane" \\
      org.opencontainers.image.description="Keeps chosen CPU cores busy" \\
      org.opencontainers.image.version="$version" \\
      org.opencontainers.image.licenses="MIT"
USER 65534:65534
ENTRYPOINT ["/usr/bin/tini", "-g", "--", "/usr/bin/Hestrovane"]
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
