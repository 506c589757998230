#!/usr/bin/env bash
# tier: environment
# Debian releases stage: the one Debian package that the project builds here
# must install and run on every Debian release it supports. It is built on
# this host, then installed with apt-get into a fresh root filesystem of
# Debian 11, 12 and 13 each (mmdebstrap, Debian's own packages only), where
# `hestrovane count` starts its pinned, computing workers and ends by timeout
# with no process left, the manual page renders, and a few answers that come
# from the locale rules are those of this host: a locale's minus sign, a
# full-width and ignorable "all", and a refusal.
#
# Debian 11 is tried while Debian's archive still serves it; every container
# is removed when the stage ends, even on failure.
# needs: podman runc mmdebstrap dpkg-dev
# needs-root: makes root filesystems with mmdebstrap and runs containers in them
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -m "${1:?usage: $0 BUILD_DIR}")
started=$SECONDS
mkdir -p "$build"
# The style stage checks the library on its own.
# shellcheck disable=SC1091
source scripts/ci/lib/rootfs.sh

source scripts/ci/lib/stage.sh

# Podman 5 warns on standard error, at every command, that cgroup v1 is
# deprecated; this host's layout is what it is.
export PODMAN_IGNORE_CGROUPSV1_WARNING=1
pod=(podman --runtime runc --cgroup-manager cgroupfs)
name=hestrovane-dst-$$
work=$(mktemp -d "${TMPDIR:-/tmp}/hestrovane-releases.XXXXXX")
cleanup() {
  timeout -s KILL 60 "${pod[@]}" rm -f -t 0 "$name" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the package ---------------------------------------------------------------

package=$build/package
if ! { timeout 300 cmake -S . -B "$package" -DCMAKE_BUILD_TYPE=Release -DHESTROVANE_TESTS=OFF \
  -DHESTROVANE_WERROR=ON "-DHESTROVANE_PACKAGE_MAINTAINER=Hestrovane CI <ci@example.org>" &&
  timeout 900 cmake --build "$package" -j"$(nproc)" &&
  rm -f "$package"/*.deb && (cd "$package" && timeout 300 cpack -G DEB); } >"$build/package.log" 2>&1; then
  cat "$build/package.log" >&2
  fail "the package does not build"
fi
debs=("$package"/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then fail "cpack made no single .deb"; fi
cp "${debs[0]}" "$work/hestrovane.deb"
depends=$(dpkg-deb -f "$work/hestrovane.deb" Depends)
echo "note: $(basename "${debs[0]}"), Depends: ${depends:-nothing}"

# ---- the checks inside each release -------------------------------------------

# Run inside the container as: bash /check/inside.sh RELEASE WORKERS
cat >"$work/inside.sh" <<'EOF'
# Installs the package and checks it, inside a root filesystem of one release.
set -u
release=$1 n=$2
fail() {
  echo "FAIL: $release: $*"
  exit 1
}
pass() { echo "ok: $release: $*"; }
args_of() { tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null; }
children_of() { cat "/proc/$1/task/$1/children" 2>/dev/null; }
ticks_of() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }

# As a user installs it: apt-get fetches whatever the package depends on.
timeout 300 apt-get -o Acquire::Retries=3 update >/tmp/update.log 2>&1 ||
  fail "apt-get update fails: $(tail -n 8 /tmp/update.log)"
DEBIAN_FRONTEND=noninteractive timeout 300 apt-get install -y --no-install-recommends /check/hestrovane.deb \
  >/tmp/install.log 2>&1 || fail "apt-get install of the package fails: $(tail -n 8 /tmp/install.log)"
version=$(dpkg-query -W -f='${Version}' hestrovane)
pass "the package $version installs"

# count N: N workers, "core 0" to "core N-1", each pinned to its CPU and
# computing, until timeout's SIGINT ends the launcher and every worker.
timeout -k 2 -s INT 2 hestrovane count "$n" >/tmp/out 2>/tmp/err &
timer=$!
seen=0 workers=""
for ((i = 0; i < 190 && seen < n; i++)); do
  sleep 0.01
  launcher=$(children_of "$timer")
  launcher=${launcher%% *}
  [ -n "$launcher" ] || continue
  workers=$(children_of "$launcher")
  seen=0
  for pid in $workers; do
    index=$(args_of "$pid")
    index=${index#Hestrovane core }
    index=${index% }
    [[ $index =~ ^[0-9]+$ ]] || continue
    [ "$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' "/proc/$pid/status")" = "$index" ] || continue
    (($(ticks_of "$pid") >= 5)) && seen=$((seen + 1))
  done
done
status=0
wait "$timer" || status=$?
((seen == n)) || fail "'hestrovane count $n' showed $seen of $n pinned, computing workers (workers '${workers:-}')"
if [ "$status" -ne 124 ] || [ -s /tmp/out ] || [ -s /tmp/err ]; then
  fail "'timeout -s INT 2 hestrovane count $n': status $status, output '$(cat /tmp/out)', errors '$(cat /tmp/err)'"
fi
for ((i = 0; i < 100; i++)); do
  left=""
  for pid in $workers; do [ -e "/proc/$pid" ] && left="$left $pid"; done
  [ -z "$left" ] && break
  sleep 0.01
done
[ -z "$left" ] || fail "workers$left are left after the timeout"
pass "'timeout -s INT 2 hestrovane count $n' ran $n pinned workers and ended by the timeout (124), none left"

rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat PAGER=cat timeout 60 man hestrovane 2>/tmp/man.err)
status=$?
if [ "$status" -ne 0 ] || [ -s /tmp/man.err ]; then fail "man hestrovane: status $status, $(cat /tmp/man.err)"; fi
for word in NAME SYNOPSIS "EXIT STATUS" "Hestrovane ${version%%-*}"; do
  grep -qF -- "$word" <<<"$rendered" || fail "man hestrovane shows no '$word'"
done
pass "man hestrovane renders, with its sections and version"

# Environment|arguments|status|standard output. A row that runs is ended by
# timeout (124); a refusal comes at once.
rows=(
  "LC_ALL=sv_SE.UTF-8|core −0|124|"
  "LC_ALL=C.UTF-8|core −0|254|No valid core, exit."
  "LC_ALL=C.UTF-8|count ａｌｌ|124|"
  "LC_ALL=C.UTF-8|count al"$'\xc2\xad'"l|124|"  # a soft hyphen inside
  "LANG=C|count many|253|No valid count, exit."
)
for row in "${rows[@]}"; do
  IFS='|' read -r environment arguments expected_status expected_out <<<"$row"
  read -r -a words <<<"$arguments"
  status=0
  out=$(timeout -k 2 -s INT 1 env -i PATH=/usr/bin:/bin "$environment" hestrovane "${words[@]}" 2>/tmp/err) || status=$?
  if [ "$status" -ne "$expected_status" ] || [ "$out" != "$expected_out" ] || [ -s /tmp/err ]; then
    fail "$environment hestrovane $arguments: status $status, output '$out', errors '$(cat /tmp/err)'"
  fi
done
pass "the locale rules give the same ${#rows[@]} answers as on the build host"
EOF

# ---- each release ---------------------------------------------------------------

# CPUs 0 and 1 when this shell may use both, so that `count 2` can start.
allows() {
  local range ranges
  IFS=, read -r -a ranges <<<"$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' "/proc/$$/status")"
  for range in "${ranges[@]}"; do
    (($1 >= ${range%-*} && $1 <= ${range#*-})) && return 0
  done
  return 1
}
if allows 0 && allows 1; then cpuset=0-1 n=2; else cpuset=0 n=1; fi

# Whether Debian's archive serves the release $1 at all. The request is
# written by the inner shell.
served() {
  # shellcheck disable=SC2016
  timeout 20 bash -c 'exec 3<>/dev/tcp/deb.debian.org/80 &&
    printf "HEAD /debian/dists/%s/Release HTTP/1.0\r\nHost: deb.debian.org\r\n\r\n" "$1" >&3 &&
    head -n 1 <&3' _ "$1" 2>/dev/null | grep -q ' 200 '
}

tried=() failed=()
for entry in "11|bullseye" "12|bookworm" "13|trixie"; do
  number=${entry%%|*} suite=${entry#*|}
  release="Debian $number"
  if ! dir=$(hestrovane_rootfs "$suite" man-db 2>"$build/rootfs-$suite.log"); then
    if ! served "$suite"; then
      if ((number == 11)); then
        echo "note: Debian's archive no longer serves $suite; $release is not tried"
        continue
      fi
      echo "SKIP: Debian's archive does not serve $suite here: $(tail -n 3 "$build/rootfs-$suite.log")"
      exit 0
    fi
    cat "$build/rootfs-$suite.log" >&2
    fail "no root filesystem of $release"
  fi
  # The root filesystem comes last among podman's arguments: what follows it
  # is the command.
  status=0
  timeout -s KILL 300 "${pod[@]}" run --rm --name "$name" --network host --cpuset-cpus "$cpuset" \
    --ulimit nofile=1024:1024 --ulimit nproc=1024:1024 -v "$work:/check:ro" \
    --rootfs "$dir:O" /bin/bash /check/inside.sh "$release" "$n" >"$build/$suite.log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    cat "$build/$suite.log"
    tried+=("$number")
  else
    cat "$build/$suite.log" >&2
    grep -q "^FAIL: " "$build/$suite.log" || echo "FAIL: $release: the container ended with status $status" >&2
    failed+=("$number")
  fi
done
[ ${#failed[@]} -eq 0 ] || fail "the package fails on Debian ${failed[*]}"
pass "the package installs and runs on Debian ${tried[*]}"
echo "Debian releases stage: $((SECONDS - started)) s"
