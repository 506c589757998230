#!/usr/bin/env bash
# The one install step: installs with apt-get, in one go, every Debian package
# that is missing from those the build and the CI stages need.
#
#   scripts/install-deps.sh                  the build's and the tests' packages, and every
#                                            package on a "# needs:" line of scripts/ci/*.sh
#   scripts/install-deps.sh --stages FILE... the same for the stages FILE... only
#   scripts/install-deps.sh --build          the tool's own build only
#   scripts/install-deps.sh PACKAGE...       the tool's own build and PACKAGE...
#   scripts/install-deps.sh --list [...]     prints the list, one a line; installs nothing
#
# Root installs directly; anyone else through sudo, which asks once. When
# nothing is missing, nothing is asked, fetched or installed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=(cmake g++ make pkg-config libicu-dev icu-devtools binutils)
tests=(libgtest-dev libgmock-dev)

# The packages on the "# needs:" lines of the given stages.
stage_needs() {
  if [ $# -gt 0 ]; then sed -n 's/^# needs:[[:space:]]*//p' "$@" | tr -s '[:blank:]' '\n'; fi
}

list=false
if [ "${1-}" = --list ]; then
  list=true
  shift
fi
case ${1-} in
  --build) packages=("${build[@]}") ;;
  --stages)
    shift
    mapfile -t packages < <(printf '%s\n' "${build[@]}" "${tests[@]}" && stage_needs "$@")
    ;;
  "") mapfile -t packages < <(printf '%s\n' "${build[@]}" "${tests[@]}" && stage_needs scripts/ci/[0-9]*.sh) ;;
  *) packages=("${build[@]}" "$@") ;;
esac
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sed '/^$/d' | sort -u)

if $list; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

# A package counts as present when dpkg has it installed, or when a command
# of its name is on PATH (a Node.js from outside Debian brings its own npm).
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    command -v "$package" >/dev/null 2>&1 ||
    missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages are installed"
  exit 0
fi

# Other users of the machine may run apt at the same time: wait for its lock.
install=(env DEBIAN_FRONTEND=noninteractive sh -c
  'apt-get -o DPkg::Lock::Timeout=600 update &&
   apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "$@"' apt-get "${missing[@]}")
echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  "${install[@]}"
elif command -v sudo >/dev/null 2>&1; then
  sudo -- "${install[@]}"
else
  echo "install-deps: missing packages: ${missing[*]}; run scripts/install-deps.sh as root" >&2
  exit 1
fi
