# shellcheck shell=bash
# Root filesystems of Debian releases for the stages that run the tool, or
# build it, on a system other than this one. Sourced, not run.
#
#   dir=$(hestrovane_rootfs SUITE PACKAGE...)
#
# prints the path of a directory that holds a root filesystem of the Debian
# release SUITE (bullseye, bookworm, trixie) with PACKAGE... installed,
# made by mmdebstrap from Debian's own archive. The same suite and packages
# give the same directory: it is made once and then reused by every stage of
# the run (and by later runs on the same machine), so a stage must never
# change it. Use it copy-on-write:
#
#   podman run --rootfs "$dir:O" ...      # the container's writes go to an overlay
#
# The cache lives under $HESTROVANE_ROOTFS_CACHE (default
# /var/tmp/hestrovane-rootfs); making one needs root.

hestrovane_rootfs() {
  local suite=$1
  shift
  local cache=${HESTROVANE_ROOTFS_CACHE:-/var/tmp/hestrovane-rootfs}
  local packages key dir
  packages=$(printf '%s\n' "$@" | sort -u | paste -sd, -)
  key=$(printf '%s %s' "$suite" "$packages" | sha256sum | cut -c1-16)
  dir=$cache/$suite-$key
  if [ ! -e "$dir/.complete" ]; then
    mkdir -p "$cache"
    rm -rf "$dir" "$dir.partial"
    local mirror=http://deb.debian.org/debian
    local security="deb http://deb.debian.org/debian-security $suite-security main"
    # A lock per directory, so that stages run side by side make it once.
    (
      flock 9
      [ -e "$dir/.complete" ] && exit 0
      timeout 900 mmdebstrap --quiet --variant=apt --mode=root \
        --aptopt='Acquire::Retries "3"' \
        --include="${packages:-ca-certificates}" \
        "$suite" "$dir.partial" "deb $mirror $suite main" "deb $mirror $suite-updates main" "$security" >&2 &&
        touch "$dir.partial/.complete" && mv "$dir.partial" "$dir"
    ) 9>"$dir.lock" || {
      rm -rf "$dir.partial"
      echo "hestrovane_rootfs: mmdebstrap $suite failed" >&2
      return 1
    }
  fi
  printf '%s\n' "$dir"
}
