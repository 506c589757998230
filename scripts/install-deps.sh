#!/usr/bin/env bash
# The one install step: installs with apt-get, behind one sudo prompt, every
# Debian package that is missing from those the build and the CI stages need.
#
#   scripts/install-deps.sh                  the build's and the tests' packages, and every
#                                            package on a "# needs:" line of scripts/ci/*.sh
#   scripts/install-deps.sh --stages FILE... the same for the stages FILE... only
#   scripts/install-deps.sh --build          the tool's own build only
#   scripts/install-deps.sh PACKAGE...       the tool's own build and PACKAGE...
#   scripts/install-deps.sh --list [...]     prints the packages missing from the list, one a
#                                            line; installs nothing
#   scripts/install-deps.sh --wanted [...]   prints the whole list, installed or not
#   scripts/install-deps.sh --dry-run [...]  prints the apt-get command; runs nothing
#
# Root installs directly; anyone else through sudo, asked once whether it
# may: a user whose sudo refuses (or who has none) is told to run this as
# root or to have an administrator install the missing packages, named.
# Without root, the stages marked "# needs-root:" are left out, as
# scripts/test.sh skips them then, and so are the packages on a stage's
# "# needs-as-root:" lines, which only its cases that run as root use. When
# nothing is missing, nothing is asked, fetched or installed.
#
# Every name must be a Debian package name, whether it comes from a stage's
# "# needs:" line or from the command line: anything else would reach
# apt-get, as root, as an option or a pattern. A name that is not one stops
# the script before apt-get runs, naming where it came from.
set -euo pipefail
cd "$(dirname "$0")/.."

build=(cmake g++ make pkg-config libicu-dev nlohmann-json3-dev icu-devtools binutils)
tests=(libgtest-dev libgmock-dev)

# Debian's rule for a package name: lower-case letters, digits, '+', '-' and
# '.', at least two characters, the first a letter or a digit. No ":arch"
# qualifier: nothing here needs another architecture's package. The letters
# are spelt out so that no locale widens the range.
alnum=abcdefghijklmnopqrstuvwxyz0123456789
is_package_name() { [[ $1 =~ ^[$alnum][$alnum+.-]+$ ]]; }

refuse() {
  printf 'install-deps: %s: %q is not a Debian package name\n' "$1" "$2" >&2
  exit 2
}

is_root_only() { grep -q '^# needs-root:' "$1"; }

# The names on the "# needs:" lines of the given stages (and, as root, on
# their "# needs-as-root:" lines), checked one by one. A last line without
# its line feed counts as well.
stage_needs() {
  local file number line token tokens
  for file in "$@"; do
    number=0
    while IFS= read -r line || [ -n "$line" ]; do
      number=$((number + 1))
      if [[ $line == '# needs:'* ]]; then
        line=${line#'# needs:'}
      elif $root && [[ $line == '# needs-as-root:'* ]]; then
        line=${line#'# needs-as-root:'}
      else
        continue
      fi
      read -ra tokens <<<"$line"
      for token in "${tokens[@]}"; do
        is_package_name "$token" || refuse "$file:$number" "$token"
        echo "$token"
      done
    done <"$file"
  done
}

list=false
wanted_list=false
dry_run=false
while true; do
  case ${1-} in
    --list) list=true ;;
    --wanted) wanted_list=true ;;
    --dry-run) dry_run=true ;;
    *) break ;;
  esac
  shift
done

root=false
[ "$(id -u)" -ne 0 ] || root=true

left_out=()
case ${1-} in
  --build)
    packages=("${build[@]}")
    why="the tool's own build"
    ;;
  --stages | "")
    if [ "${1-}" = --stages ]; then
      shift
      given=("$@")
    else
      given=(scripts/ci/[0-9]*.sh)
    fi
    # Without root, the stages that may run.
    wanted=()
    for stage in "${given[@]}"; do
      name=$(basename "$stage" .sh)
      if $root || ! is_root_only "$stage"; then wanted+=("$stage"); else left_out+=("${name%%-*}"); fi
    done
    needs=$(stage_needs "${wanted[@]}")
    mapfile -t packages < <(printf '%s\n' "${build[@]}" "${tests[@]}" "$needs")
    numbers=("${wanted[@]##*/}")
    why="the build, the tests and the stages ${numbers[*]%%-*}"
    if [ ${#left_out[@]} -gt 0 ]; then
      why+=" (not the root-only stages ${left_out[*]}, which are skipped without root)"
    fi
    ;;
  *)
    argument=0
    for name in "$@"; do
      argument=$((argument + 1))
      is_package_name "$name" || refuse "argument $argument" "$name"
    done
    packages=("${build[@]}" "$@")
    why="the tool's own build and the packages asked for"
    ;;
esac
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sed '/^$/d' | sort -u)

if $wanted_list; then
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
if $list; then
  [ ${#missing[@]} -eq 0 ] || printf '%s\n' "${missing[@]}"
  exit 0
fi
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages for $why are installed"
  exit 0
fi

# Other users of the machine may run apt at the same time: wait for its lock.
install=(env DEBIAN_FRONTEND=noninteractive sh -c
  'apt-get -o DPkg::Lock::Timeout=600 update &&
   apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends -- "$@"' apt-get "${missing[@]}")
advice() {
  echo "install-deps: $1; run scripts/install-deps.sh as root, or ask an administrator to install: ${missing[*]}" >&2
  exit 1
}
if $root; then
  runner=()
elif $dry_run; then
  runner=(sudo -n --)
elif ! command -v sudo >/dev/null 2>&1; then
  advice "there is no sudo to install with"
else
  # One question, whether sudo lets this user install: without a password
  # when it needs none or has one cached, else (at a terminal) by asking
  # for it once; the install then runs without asking again.
  if ! sudo -n true 2>/dev/null; then
    [ -t 0 ] || advice "sudo needs a password, and there is no terminal to ask for it"
    echo "install-deps: sudo asks for the password to install ${#missing[@]} package(s): ${missing[*]}" >&2
    sudo -v || advice "sudo does not let $(id -un) install"
  fi
  runner=(sudo -n --)
fi
echo "install-deps: installing ${#missing[@]} missing package(s) for $why: ${missing[*]}"
if $dry_run; then
  printf '%q ' "${runner[@]}" "${install[@]}"
  echo
  exit 0
fi
"${runner[@]}" "${install[@]}"
