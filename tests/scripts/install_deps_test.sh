#!/usr/bin/env bash
# Checks what scripts/install-deps.sh hands to apt-get, without running
# apt-get: only Debian package names pass, from a stage's "# needs:" line or
# from the command line, each refusal names where the name came from, the
# names follow "--", a last line without its line feed counts, --list names
# only what is missing, without root the root-only stages and the
# "# needs-as-root:" lines add nothing (as root they do), and a user whom
# sudo refuses is told what to do, asked once.
#
#   bash tests/scripts/install_deps_test.sh     (as root, for the case without root)
set -euo pipefail
cd "$(dirname "$0")/../.."
install_deps=$PWD/scripts/install-deps.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/hestrovane-install-deps-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A stage file whose second line names PACKAGES, with an optional
# needs-root line after it.
stage_file() {
  local file=$work/$1 needs=$2 root_reason=${3-}
  printf '#!/usr/bin/env bash\n# needs: %s\n' "$needs" >"$file"
  [ -z "$root_reason" ] || printf '# needs-root: %s\n' "$root_reason" >>"$file"
  echo "$file"
}

good=(g++ libicu-dev python3 0ad a0 libstdc++6 x.y+z-w clang-format 9base)
bad=(-oDPkg::Pre-Invoke::=id --allow-unauthenticated -y Podman a + +a .a -a
  podman:amd64 'pod*' '*' a/b a_b hello=1.0 hello/stable paquet-é 'é1' "a'b" "\$(id)")
# Only as arguments: what a "# needs:" line would split.
bad_arguments=('' 'po man' $'po\nman' $'po\tman')

for name in "${good[@]}"; do
  stage=$(stage_file good "$name")
  out=$("$install_deps" --wanted --stages "$stage" 2>&1) || fail "the name $name on a needs line was refused: $out"
  grep -qxF -- "$name" <<<"$out" || fail "the name $name on a needs line is not in the list: $out"
  out=$("$install_deps" --wanted "$name" 2>&1) || fail "the argument $name was refused: $out"
  grep -qxF -- "$name" <<<"$out" || fail "the argument $name is not in the list: $out"
done

for name in "${bad[@]}"; do
  stage=$(stage_file bad "cmake $name")
  status=0
  out=$("$install_deps" --wanted --stages "$stage" 2>&1) || status=$?
  [ "$status" -eq 2 ] || fail "the name $name on a needs line gave status $status, not 2: $out"
  grep -qF -- "$stage:2:" <<<"$out" || fail "the refusal of $name does not name $stage:2: $out"
done

for name in "${bad[@]}" "${bad_arguments[@]}"; do
  status=0
  out=$("$install_deps" --wanted cmake "$name" 2>&1) || status=$?
  [ "$status" -eq 2 ] || fail "the argument $(printf %q "$name") gave status $status, not 2: $out"
  grep -qF 'argument 2:' <<<"$out" || fail "the refusal of $(printf %q "$name") does not name argument 2: $out"
done

# A bad name stops the run before anything is looked up or installed, even
# after good names and on a later line.
printf '#!/usr/bin/env bash\n# needs: cmake\n#\n# needs: make --force-yes\n' >"$work/later"
status=0
out=$("$install_deps" --dry-run --stages "$work/later" 2>&1) || status=$?
{ [ "$status" -eq 2 ] && grep -qF "$work/later:4:" <<<"$out" && ! grep -q apt-get <<<"$out"; } ||
  fail "a bad name on line 4 did not stop the run there (status $status): $out"

# The names reach apt-get after "--", never as its options.
missing=hestrovane-no-such-package
stage=$(stage_file dry "$missing")
out=$("$install_deps" --dry-run --stages "$stage" 2>&1) || fail "the dry run failed: $out"
grep -qE -- "install -y --no-install-recommends -- \"\\\$@\"' apt-get .*\\b$missing\\b" <<<"$out" ||
  fail "the names do not follow -- in the apt-get command: $out"

# A last "# needs:" line without its line feed counts like any other.
printf '#!/usr/bin/env bash\n# needs: cmake\n# needs: hestrovane-last-line' >"$work/unterminated"
out=$("$install_deps" --wanted --stages "$work/unterminated" 2>&1) || fail "the stage without a last line feed was refused: $out"
grep -qx hestrovane-last-line <<<"$out" || fail "the package on a last line without a line feed is left out: $out"

# --list names what is missing and nothing that is installed (g++ is, for
# the build of these scripts' own checks).
stage=$(stage_file listed "g++ $missing")
out=$("$install_deps" --list --stages "$stage" 2>&1) || fail "--list failed: $out"
{ grep -qx "$missing" <<<"$out" && ! grep -qx 'g++' <<<"$out"; } || fail "--list does not name the missing packages alone: $out"

# Without root, a root-only stage adds no package, and the line says why.
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
  plain=$(stage_file plain hestrovane-plain-package)
  rooted=$(stage_file rooted hestrovane-root-package "it makes containers")
  as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  # A copy in the test's own directory, which nobody may read, since the
  # checkout may lie below a directory that only its owner may enter.
  mkdir -m 755 "$work/scripts"
  install -m 755 "$install_deps" "$work/scripts/install-deps.sh"
  printf '# needs-as-root: hestrovane-root-case-package\n' >>"$plain"
  out=$("${as_nobody[@]}" "$work/scripts/install-deps.sh" --wanted --stages "$plain" "$rooted" 2>&1) || fail "the list without root failed: $out"
  { grep -qx hestrovane-plain-package <<<"$out" && ! grep -q 'hestrovane-root-package\|hestrovane-root-case-package' <<<"$out"; } ||
    fail "without root the list is not the plain stage's needs line alone: $out"
  out=$("$install_deps" --wanted --stages "$plain" "$rooted" 2>&1)
  { grep -qx hestrovane-root-package <<<"$out" && grep -qx hestrovane-root-case-package <<<"$out"; } ||
    fail "as root the root-only stage's or the needs-as-root line's package is missing: $out"

  # A user whom sudo refuses, with no terminal to ask at: one question to
  # sudo, which asks for nothing, then what to do, naming the packages.
  mkdir -m 755 "$work/bin"
  printf '#!/bin/sh\necho "$*" >>%q/sudo.calls\nexit 1\n' "$work" >"$work/bin/sudo"
  chmod 755 "$work/bin/sudo"
  install -m 666 /dev/null "$work/sudo.calls"
  status=0
  out=$("${as_nobody[@]}" env PATH="$work/bin:/usr/bin:/bin" "$work/scripts/install-deps.sh" --stages "$plain" </dev/null 2>&1) || status=$?
  { [ "$status" -eq 1 ] && grep -q 'run scripts/install-deps.sh as root, or ask an administrator to install: .*hestrovane-plain-package' <<<"$out"; } ||
    fail "a user whom sudo refuses is not told to run as root or ask an administrator (status $status): $out"
  [ "$(cat "$work/sudo.calls")" = "-n true" ] || fail "sudo was asked other than once without a password: $(cat "$work/sudo.calls")"
  out=$("${as_nobody[@]}" env PATH=/usr/bin:/bin "$work/scripts/install-deps.sh" --dry-run --stages "$plain" "$rooted" 2>&1 || true)
  grep -qE "not the root-only stages rooted\b.*hestrovane-plain-package" <<<"$out" ||
    fail "without root the install line does not say what is left out: $out"
else
  echo "skipped: install_deps_without_root: needs root to act as another user"
fi

if [ "$failures" -ne 0 ]; then
  echo "FAIL: $failures case(s) of install-deps.sh" >&2
  exit 1
fi
echo "ok: install-deps.sh passes only package names (${#good[@]} good, $((${#bad[@]} * 2 + ${#bad_arguments[@]})) bad cases), after --, and without root leaves out the root-only stages"
