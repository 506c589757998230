#!/usr/bin/env bash
# tier: core
# Lean build stage: with GoogleTest hidden from CMake, the default configure
# (README's build, which has the tests off) succeeds and builds the tool, its
# manual page and its package rules, and no test, fuzz or benchmark target;
# asking for the tests then fails for want of GoogleTest, which shows that it
# was hidden.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?usage: $0 BUILD_DIR}
started=$SECONDS
mkdir -p "$build"
source scripts/ci/lib/stage.sh
hidden=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON

lean=$build/lean
timeout 300 cmake -S . -B "$lean" "$hidden" -DHESTROVANE_WERROR=ON >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; fail "the default configure needs GoogleTest"; }
timeout 900 cmake --build "$lean" -j"$(nproc)" >"$build/build.log" 2>&1 ||
  { cat "$build/build.log" >&2; fail "the default build without GoogleTest"; }
echo "ok: the default configure and build succeed with GoogleTest hidden"

# grep reads the whole list (no -q): under pipefail an early exit would fail cmake with SIGPIPE.
extra=$(timeout 60 cmake --build "$lean" --target help | grep -iE 'test|fuzz|bench|floor|probe|gtest|gmock' || true)
[ -z "$extra" ] || fail "the default build has the targets: $extra"
tests=$(cd "$lean" && timeout 60 ctest -N | sed -n 's/^Total Tests: //p')
[ "${tests:-0}" -eq 0 ] || fail "the default build has $tests tests"
echo "ok: the default build has no test, fuzz or benchmark target"

prefix=$build/prefix
rm -rf "$prefix"
timeout 60 cmake --install "$lean" --prefix "$prefix" >/dev/null
for file in bin/Hestrovane share/man/man1/Hestrovane.1.gz share/bash-completion/completions/Hestrovane \
  share/doc/hestrovane/copyright; do
  [ -e "$prefix/$file" ] || fail "the default build installs no $file"
done
echo "ok: the default build installs the tool, its manual page, completion and copyright"

if timeout 300 cmake -S . -B "$build/tests" "$hidden" -DHESTROVANE_TESTS=ON >"$build/tests.log" 2>&1; then
  fail "the tests configure with GoogleTest hidden, so the check above hid nothing"
fi
grep -q GTest "$build/tests.log" || { cat "$build/tests.log" >&2; fail "the tests fail to configure for another reason"; }
echo "ok: with GoogleTest hidden, HESTROVANE_TESTS=ON fails to configure for want of it"
echo "lean build stage: $((SECONDS - started)) s"
