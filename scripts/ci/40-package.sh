#!/usr/bin/env bash
# tier: core
# Packaging stage: takes the one Debian package of the release build
# (scripts/ci/lib/artefacts.sh), checks it with lintian, unpacks it and runs
# the integration tests against the unpacked tool through its lower-case
# link, then checks what only the package has: its files and fields, the
# manual page as man shows it and the bash completion.
# needs: lintian mandoc man-db groff-base dpkg-dev file binutils icu-devtools libicu-dev pkg-config python3
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
started=$SECONDS

stage_dir=$(realpath -m "${1:?usage: $0 BUILD_DIR}")
mkdir -p "$stage_dir"
work=$(mktemp -d "${TMPDIR:-/tmp}/hestrovane-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

source scripts/ci/lib/stage.sh
source scripts/ci/lib/ctest.sh
source scripts/ci/lib/artefacts.sh
source scripts/ci/lib/project.sh

# ---- manual page source ------------------------------------------------------

# Style hints (such as the explicit .Os that carries the version) are not
# faults; cross references are checked against this host's own manuals.
lint=$(mandoc -T lint -W warning "$root/packaging/Hestrovane.1" "$root/packaging/hestrovane-run.1" 2>&1 |
  grep -v 'mandoc.db lacks' || true)
[ -z "$lint" ] || fail "mandoc -T lint reports:
$lint"
pass "mandoc -T lint is clean"

# ---- the package -------------------------------------------------------------

# The release build, whose tests are run below against the package's tool.
deb=$(artefact_deb) || fail "the release build's package"
build=$(dirname "$deb")
echo "note: $(basename "$deb") from $build"

report=$(lintian --fail-on error,warning "$deb" 2>&1) || {
  echo "$report" >&2
  fail "lintian reports an error or a warning"
}
pass "lintian reports no error or warning on $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
version=$(project_setting version "$build")
checks=(
  "Package|hestrovane"
  "Version|$version"
  "Architecture|$(dpkg --print-architecture)"
  "Maintainer|Hestrovane CI <ci@example.org>"
)
for check in "${checks[@]}"; do
  [ "$(field "${check%%|*}")" = "${check#*|}" ] || fail "${check%%|*} is '$(field "${check%%|*}")'"
done
size=$(field Installed-Size)
# 24 MiB: the two programs, each with ICU's data for the locale rules built in.
((size <= 24576)) || fail "the package installs $size KiB, more than 24576"

# Depends: a static binary, ICU's data built in, needs nothing installed, so
# the package names no dependency at all (and so no ICU release); otherwise
# it names the package of every shared library that the binary needs.
depends=$(field Depends)
static=false
[[ $(file -b "$build/Hestrovane") == *"statically linked"* ]] && static=true
if $static; then
  [ -z "$depends" ] || fail "the static build's package depends on '$depends'"
  grep -aq 'libicudata' "$build/Hestrovane" && fail "the static binary names ICU's data library"
else
  for soname in $(readelf -d "$build/Hestrovane" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
    # Every stage reads its input to the end, so that no pipe breaks early.
    path=$(ldconfig -p | awk -v so="$soname" '$1 == so && /x86-64/ && !found { print $NF; found = 1 }')
    owner=$(dpkg -S "$(realpath "$path")" 2>/dev/null | awk -F: 'NR == 1 { print $1 }') ||
      owner=$(dpkg -S "$path" | awk -F: 'NR == 1 { print $1 }')
    [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
      fail "Depends ($depends) lacks $owner for $soname"
  done
fi
pass "fields as set, $size KiB installed, Depends: $depends"

# ---- its files ---------------------------------------------------------------

scratch=$work/root
dpkg -x "$deb" "$scratch"
usr=$scratch/usr
# Installed-Size as dpkg-gencontrol counts: a regular file's size in KiB,
# rounded up, and 1 KiB for anything else, the top directory included.
counted=$(cd "$scratch" && find . -printf '%y %s\n' |
  awk '$1 == "f" { kib += int(($2 + 1023) / 1024); next } { kib += 1 } END { print kib }')
[ "$counted" = "$size" ] || fail "Installed-Size is $size KiB, but the files take $counted KiB"
listing=$(cd "$scratch" && find . ! -type d -printf '%P %y %l\n' | LC_ALL=C sort)
expected=$(
  cat <<'EOF'
usr/bin/Hestrovane f 
usr/bin/hestrovane l Hestrovane
usr/bin/hestrovane-run f 
usr/share/man/man1/hestrovane-run.1.gz f 
usr/share/bash-completion/completions/Hestrovane f 
usr/share/bash-completion/completions/hestrovane l Hestrovane
usr/share/doc/hestrovane/changelog.gz f 
usr/share/doc/hestrovane/copyright f 
usr/share/man/man1/Hestrovane.1.gz f 
usr/share/man/man1/hestrovane.1.gz l Hestrovane.1.gz
EOF
  if $static; then echo "usr/share/lintian/overrides/hestrovane f "; fi
  # Every file of packaging/examples/, under the documentation's examples.
  (cd "$root/packaging/examples" && find . -type f -printf 'usr/share/doc/hestrovane/examples/%P f \n')
)
expected=$(LC_ALL=C sort <<<"$expected")
[ "$listing" = "$expected" ] || fail "the package holds:
$listing"
# The static build tells lintian, with its reason, that it is static on
# purpose, and nothing else.
if $static; then
  overrides=$usr/share/lintian/overrides/hestrovane
  [ "$(grep -v '^#' "$overrides")" = "hestrovane: statically-linked-binary [usr/bin/Hestrovane]
hestrovane: statically-linked-binary [usr/bin/hestrovane-run]" ] ||
    fail "the lintian overrides are: $(cat "$overrides")"
  grep -q '^# .*docs/benchmarks.md' "$overrides" || fail "the lintian override gives no reason"
fi
for program in Hestrovane hestrovane-run; do
  [[ $(file "$usr/bin/$program") == *", stripped"* ]] || fail "$program is not stripped"
done
cmp -s "$root/packaging/Hestrovane.bash-completion" "$usr/share/bash-completion/completions/Hestrovane" ||
  fail "the installed completion differs from packaging/Hestrovane.bash-completion"
copyright=$usr/share/doc/hestrovane/copyright
[ "$(sed -n 1p "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  fail "the copyright file is not machine-readable"
# Each licence named for the binary has its own paragraph.
licences=$(awk '/^Files: usr\/bin\/Hestrovane/ { f = 1 } f && /^License:/ { sub(/^License: /, ""); print; exit }' "$copyright")
[ -n "$licences" ] || fail "the copyright file has no paragraph for usr/bin/Hestrovane"
while read -r licence; do
  grep -qx "License: $licence" "$copyright" || fail "no text for the licence $licence"
done <<<"${licences// and /$'\n'}"
if $static; then
  grep -q "ICU's data" "$copyright" || fail "the copyright file does not name ICU's data, which is built in"
fi
pass "the package holds the binary, its links, manual page, completion, copyright and changelog"

# ---- the unpacked tool, under the integration tests --------------------------

# Through the link, the package's tool runs and finds its workers as it is
# installed; the binary behind it is the release build's, stripped, which
# the build stage has tested as built.
HESTROVANE_IT_BINARY=$usr/bin/hestrovane ctest_run "$build" -L integration ||
  fail "the integration tests fail against $usr/bin/hestrovane"
pass "the integration tests pass against /usr/bin/hestrovane, the link to the unpacked tool"

# The link finds its worker as Hestrovane beside its target, with no PATH
# and from a directory without the tool: the run lasts until timeout ends
# it, instead of failing at the first start.
mkdir "$work/elsewhere"
status=0
(cd "$work/elsewhere" && timeout 1 env -u PATH "$usr/bin/hestrovane" count 1 2>"$work/link.err") || status=$?
if [ "$status" -ne 124 ] || [ -s "$work/link.err" ]; then
  fail "'hestrovane count 1' through the link: status $status, $(cat "$work/link.err")"
fi
pass "'hestrovane count 1' through the link runs its worker"

# ---- ICU's data, built in: no process maps a data file ----------------------

# The launcher of "count ａｌｌ" compares its argument by collation and the
# one of a signed number reads the locale's symbols; neither, nor a
# worker, maps anything but the binary itself (and the kernel's own areas).
# Each run has one CPU, hence one worker; the maps are read once the worker
# has been computing for a while, and both processes are then ended.
started_pids=()
end_started() { if [ ${#started_pids[@]} -gt 0 ]; then kill -KILL "${started_pids[@]}" 2>/dev/null || true; fi; }
trap 'end_started; rm -rf "$work"' EXIT
# The files a process maps, other than its own executable.
other_files() { awk -v self="$(readlink "/proc/$1/exe")" '$6 ~ /^\// && $6 != self { print $6 }' "/proc/$1/maps" | sort -u | tr '\n' ' '; }
mapped_by() {
  local launcher worker="" ticks=0 i
  taskset -c "$first_cpu" env "$@" >/dev/null 2>&1 &
  launcher=$!
  started_pids=("$launcher")
  for ((i = 0; i < 500 && ticks < 5; i++)); do
    sleep 0.01
    [ -n "$worker" ] || worker=$(cat "/proc/$launcher/task/$launcher/children" 2>/dev/null || true)
    worker=${worker%% *}
    [ -n "$worker" ] || continue
    started_pids=("$worker" "$launcher")
    # The worker's own image, not the launcher's before the start completes,
    # and its user and system time in clock ticks.
    [ "$(tr '\0' ' ' <"/proc/$worker/cmdline" 2>/dev/null)" = "Hestrovane core 0 " ] || continue
    ticks=$(awk '{ print $14 + $15 }' "/proc/$worker/stat" 2>/dev/null || echo 0)
  done
  ((ticks >= 5)) || fail "'$*' started no computing worker within 5 s"
  echo "launcher [$(other_files "$launcher")] worker [$(other_files "$worker")]"
  end_started
  wait "$launcher" 2>/dev/null || true
  started_pids=()
}
first_cpu=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*\([0-9]*\).*/\1/p' /proc/self/status)
if $static; then
  for run in "LC_ALL=C.UTF-8|count|ａｌｌ" "LC_ALL=sv_SE.UTF-8|count|+1" "LC_ALL=C.UTF-8|count|1"; do
    IFS='|' read -r locale command argument <<<"$run"
    got=$(mapped_by "$locale" ICU_DATA=/usr/share "$usr/bin/Hestrovane" "$command" "$argument")
    [ "$got" = "launcher [] worker []" ] || fail "'$locale Hestrovane $command $argument' maps files: $got"
  done
  pass "no launcher and no worker maps a file besides the binary, whatever needs ICU's data"
fi

# ---- the manual page as man shows it -----------------------------------------

manual=$usr/share/man/man1/Hestrovane.1.gz
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat PAGER=cat timeout 60 man --warnings -l "$manual" 2>"$work/man.err" |
  sed 's/.\x08//g') || fail "man -l fails: $(cat "$work/man.err")"
[ ! -s "$work/man.err" ] || fail "man -l warns: $(cat "$work/man.err")"
for section in NAME SYNOPSIS DESCRIPTION COMMANDS "LOCALE RULES" "EXIT STATUS" ENVIRONMENT FILES EXAMPLES NOTES "SEE ALSO"; do
  grep -qx "$section" <<<"$rendered" || fail "man -l shows no $section section"
done
icu=$(timeout 60 pkg-config --modversion icu-uc) || fail "pkg-config knows no icu-uc"
# The locale rules' ICU release, wherever the lines break.
grep -qF "ICU $icu, the release that" <<<"$(tr -s ' \n' '  ' <<<"$rendered")" ||
  fail "man -l names no ICU $icu as the locale rules' source"
for word in "Hestrovane $version" 'stress(1)' 'stress-ng(1)' 'timeout 0 Hestrovane count 2 &' "kill \"\$pid\""; do
  grep -qF -- "$word" <<<"$rendered" || fail "man -l shows no $word"
done
for name in Hestrovane hestrovane; do
  found=$(MANPATH=$usr/share/man timeout 60 man -w "$name") || fail "man -w finds no page for $name"
  [ "$(realpath "$found")" = "$manual" ] || fail "man -w $name finds $found"
done
pass "man shows every section, the version and the peers; both names find the page"

# ---- the bash completion -----------------------------------------------------

# Prints each command's registration, then for each case (a command line
# whose last word is being completed) the replies on one line, in brackets.
cat >"$work/complete.bash" <<'EOF'
source "$1" || exit 1
shift
complete -p Hestrovane hestrovane
for case in "$@"; do
  read -r -a COMP_WORDS <<<"$case"
  [[ $case == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$case
  COMP_POINT=${#case}
  COMPREPLY=(unset)
  _Hestrovane "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  echo "[${COMPREPLY[*]}]"
done
EOF
# Each row: CPUs the completion may see | command line | replies.
check_completion() {
  local n=$1 indices counts row cases=() expected got
  indices=$(seq -s ' ' 0 $((n - 1)))
  counts=$(seq -s ' ' 0 "$n")
  local table=(
    "Hestrovane |count core cores"
    "hestrovane cou|count"
    "Hestrovane CORE|core cores"
    "Hestrovane count |all $counts"
    "hestrovane count A|all"
    "Hestrovane core |$indices"
    "hestrovane cores 0 |$indices"
    "Hestrovane core 0 |"
    "Hestrovane count 1 |"
    "Hestrovane bogus |"
  )
  expected="complete -o nosort -F _Hestrovane Hestrovane
complete -o nosort -F _Hestrovane hestrovane"
  for row in "${table[@]}"; do
    cases+=("${row%%|*}")
    expected+=$'\n'"[${row#*|}]"
  done
  got=$(timeout 60 "${runner[@]}" bash --norc --noprofile "$work/complete.bash" \
    "$usr/share/bash-completion/completions/hestrovane" "${cases[@]}") || fail "the completion script fails"
  [ "$got" = "$expected" ] || fail "the completion with $n CPUs gives:
$got
expected:
$expected"
}
cpus=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)
runner=(env)
check_completion "$cpus"
runner=(taskset -c "$first_cpu")
check_completion 1
pass "the bash completion offers commands and numbers in numeric order for both names, with 1 and $cpus CPUs"

echo "== packaging checks passed in $((SECONDS - started)) s"
