#!/usr/bin/env bats
# shellcheck disable=SC2154 # root, deb, build, work, version, static: from 40-package.sh
# The cases of the packaging stage: run by scripts/ci/40-package.sh, which
# exports the checkout ($root), the release build's package ($deb) and build
# directory ($build), a work directory, the version and whether the build is
# static. The package is unpacked once, under $work/root, for every case.

# shellcheck disable=SC1091 # the style stage checks the libraries on their own
source "$BATS_TEST_DIRNAME/lib/stage.sh"
# shellcheck disable=SC1091
source "$BATS_TEST_DIRNAME/lib/ctest.sh"
# shellcheck disable=SC1091
source "$BATS_TEST_DIRNAME/lib/checks.bash"

usr=$work/root/usr
field() { dpkg-deb -f "$deb" "$1"; }

setup_file() {
  dpkg -x "$deb" "$work/root"
}

# A case that starts the tool starts it in a process group of its own and
# writes the group's number to $BATS_TEST_TMPDIR/groups (from whatever
# subshell it runs in), so that the group is ended even when the case fails.
teardown() {
  local group
  while read -r group; do kill -KILL -- "-$group" 2>/dev/null || true; done < <(cat "$BATS_TEST_TMPDIR/groups" 2>/dev/null)
}

@test "mandoc -T lint is clean" {
  # Style hints (such as the explicit .Os that carries the version) are not
  # faults; cross references are checked against this host's own manuals.
  lint=$(mandoc -T lint -W warning "$root/packaging/Hestrovane.1" "$root/packaging/hestrovane-run.1" 2>&1 |
    grep -v 'mandoc.db lacks' || true)
  [ -z "$lint" ] || fail "mandoc -T lint reports:
$lint"
}

@test "lintian reports no error or warning on the package" {
  report=$(lintian --fail-on error,warning "$deb" 2>&1) || {
    echo "$report" >&2
    fail "lintian reports an error or a warning on $(basename "$deb")"
  }
}

@test "fields as set, at most 10 MiB installed, Depends as the binary needs" {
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
  # 10 MiB: the one executable of both programs, ICU's data for the locale
  # rules built in once.
  ((size <= 10240)) || fail "the package installs $size KiB, more than 10240"

  # Depends: a static binary, ICU's data built in, needs nothing installed, so
  # the package names no dependency at all (and so no ICU release); otherwise
  # it names the package of every shared library that the binary needs.
  depends=$(field Depends)
  if $static; then
    [ -z "$depends" ] || fail "the static build's package depends on '$depends'"
    if grep -aq 'libicudata' "$build/Hestrovane"; then fail "the static binary names ICU's data library"; fi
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
  echo "note: $size KiB installed, Depends: ${depends:-nothing}" >&3
}

@test "the package holds the binary, its links, manual page, completion, copyright and changelog" {
  size=$(field Installed-Size)
  # Installed-Size as dpkg-gencontrol counts: a regular file's size in KiB,
  # rounded up, and 1 KiB for anything else, the top directory included.
  counted=$(cd "$work/root" && find . -printf '%y %s\n' |
    awk '$1 == "f" { kib += int(($2 + 1023) / 1024); next } { kib += 1 } END { print kib }')
  [ "$counted" = "$size" ] || fail "Installed-Size is $size KiB, but the files take $counted KiB"
  listing=$(cd "$work/root" && find . ! -type d -printf '%P %y %l\n' | LC_ALL=C sort)
  expected=$(
    cat <<'EOF'
usr/bin/Hestrovane f 
usr/bin/hestrovane l Hestrovane
usr/bin/hestrovane-run l Hestrovane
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
    [ "$(grep -v '^#' "$overrides")" = "hestrovane: statically-linked-binary [usr/bin/Hestrovane]" ] ||
      fail "the lintian overrides are: $(cat "$overrides")"
    grep -q '^# .*docs/benchmarks.md' "$overrides" || fail "the lintian override gives no reason"
  fi
  [[ $(file "$usr/bin/Hestrovane") == *", stripped"* ]] || fail "Hestrovane is not stripped"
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
}

@test "the integration tests pass against /usr/bin/hestrovane, the link to the unpacked tool" {
  # Through the link, the package's tool runs and finds its workers as it is
  # installed; the binary behind it is the release build's, stripped, which
  # the build stage has tested as built.
  # What ctest reports, skipped tests included, goes into the stage's report.
  report=$(HESTROVANE_IT_BINARY=$usr/bin/hestrovane ctest_run "$build" -L integration) || {
    echo "$report"
    fail "the integration tests fail against $usr/bin/hestrovane"
  }
  echo "$report" >&3
}

@test "'hestrovane count 1' through the link runs its worker" {
  # The link finds its worker as Hestrovane beside its target, with no PATH
  # and from a directory without the tool: the run lasts until timeout ends
  # it, instead of failing at the first start.
  mkdir "$BATS_TEST_TMPDIR/elsewhere"
  status=0
  (cd "$BATS_TEST_TMPDIR/elsewhere" && timeout 1 env -u PATH "$usr/bin/hestrovane" count 1 2>"$BATS_TEST_TMPDIR/link.err") || status=$?
  if [ "$status" -ne 124 ] || [ -s "$BATS_TEST_TMPDIR/link.err" ]; then
    fail "'hestrovane count 1' through the link: status $status, $(cat "$BATS_TEST_TMPDIR/link.err")"
  fi
}

# The files a process maps, other than its own executable.
other_files() { awk -v self="$(readlink "/proc/$1/exe")" '$6 ~ /^\// && $6 != self { print $6 }' "/proc/$1/maps" | sort -u | tr '\n' ' '; }

# Once the worker "Hestrovane core 0" under LAUNCHER has computed for 5
# clock ticks, writes its PID to FILE: its own image, not the launcher's
# before the start completes.
worker_computing() {
  local launcher=$1 file=$2 worker ticks
  worker=$(process_table | descendants_of "$launcher" |
    awk -v launcher="$launcher" '$1 != launcher && $6 == "Hestrovane" && $7 == "core" && $8 == "0" && NF == 8 { print $1 }')
  [ -n "$worker" ] || {
    echo "no worker yet under $launcher: $(process_table | descendants_of "$launcher")"
    return 1
  }
  ticks=$(awk '{ print $14 + $15 }' "/proc/$worker/stat")
  ((ticks >= 5)) || {
    echo "worker $worker has computed for $ticks clock ticks"
    return 1
  }
  echo "$worker" >"$file"
}

# Runs ENV... on the first usable CPU, so with one worker, in a process group
# of its own; prints the files that the launcher and the worker map once the
# worker has been computing for a while, then ends the group. The tool holds
# none of bats' descriptors, which bats would wait for.
mapped_by() {
  local cpus launcher worker
  cpus=$(usable_cpus self)
  # A session of its own weighs as much as a stage's container: its CPU
  # weight goes to the lowest, so that it takes nothing from a judged load.
  # shellcheck disable=SC2016 # the session's own shell expands them
  setsid sh -c 'echo 19 2>/dev/null >/proc/self/autogroup; exec "$@"' sh \
    taskset -c "${cpus%% *}" env "$@" >/dev/null 2>&1 3>&- &
  launcher=$!
  echo "$launcher" >>"$BATS_TEST_TMPDIR/groups"
  wait_until 10 "'$*' starts a computing worker" worker_computing "$launcher" "$BATS_TEST_TMPDIR/worker" ||
    fail "'$*' started no computing worker"
  worker=$(cat "$BATS_TEST_TMPDIR/worker")
  echo "launcher [$(other_files "$launcher")] worker [$(other_files "$worker")]"
  kill -KILL -- "-$launcher" 2>/dev/null || true
  wait "$launcher" 2>/dev/null || true
}

@test "no launcher and no worker maps a file besides the binary, whatever needs ICU's data" {
  $static || skip "a build that is not static maps ICU's libraries"
  # The launcher of "count ａｌｌ" compares its argument by collation and the
  # one of a signed number reads the locale's symbols; neither, nor a
  # worker, maps anything but the binary itself (and the kernel's own areas).
  for run in "LC_ALL=C.UTF-8|count|ａｌｌ" "LC_ALL=sv_SE.UTF-8|count|+1" "LC_ALL=C.UTF-8|count|1"; do
    IFS='|' read -r locale command argument <<<"$run"
    got=$(mapped_by "$locale" ICU_DATA=/usr/share "$usr/bin/Hestrovane" "$command" "$argument")
    [ "$got" = "launcher [] worker []" ] || fail "'$locale Hestrovane $command $argument' maps files: $got"
  done
}

@test "man shows every section, the version and the peers; both names find the page" {
  manual=$usr/share/man/man1/Hestrovane.1.gz
  rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat PAGER=cat timeout 60 man --warnings -l "$manual" 2>"$BATS_TEST_TMPDIR/man.err" |
    sed 's/.\x08//g') || fail "man -l fails: $(cat "$BATS_TEST_TMPDIR/man.err")"
  [ ! -s "$BATS_TEST_TMPDIR/man.err" ] || fail "man -l warns: $(cat "$BATS_TEST_TMPDIR/man.err")"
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
}

# Prints each command's registration, then for each case (a command line
# whose last word is being completed) the replies on one line, in brackets.
completion_script() {
  cat <<'EOF'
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
}

# Each row: command line | replies, with N CPUs for the completion to see
# under RUNNER...
check_completion() {
  local n=$1 indices counts row cases=() expected got
  shift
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
  completion_script >"$BATS_TEST_TMPDIR/complete.bash"
  got=$(timeout 60 "$@" bash --norc --noprofile "$BATS_TEST_TMPDIR/complete.bash" \
    "$usr/share/bash-completion/completions/hestrovane" "${cases[@]}") || fail "the completion script fails"
  [ "$got" = "$expected" ] || fail "the completion with $n CPUs gives:
$got
expected:
$expected"
}

@test "the bash completion offers commands and numbers in numeric order for both names, with 1 and all CPUs" {
  local cpus
  cpus=$(usable_cpus self)
  check_completion "$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)" env
  check_completion 1 taskset -c "${cpus%% *}"
}
