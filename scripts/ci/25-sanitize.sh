#!/usr/bin/env bash
# tier: core
# Sanitizer stage: the tool and its tests built for debugging under
# AddressSanitizer and UndefinedBehaviorSanitizer, which stop at their first
# finding, and every test run by CTest.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?usage: $0 BUILD_DIR}
started=$SECONDS
jobs=$(nproc)
mkdir -p "$build"

if ! { timeout 300 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DHESTROVANE_SANITIZE=ON \
  -DHESTROVANE_WERROR=ON -DHESTROVANE_TESTS=ON &&
  timeout 1200 cmake --build "$build" -j"$jobs"; } >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  echo "FAIL: the sanitizer build" >&2
  exit 1
fi
echo "ok: the sanitizer build and its tests build without a warning"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
timeout 1800 ctest --test-dir "$build" --output-on-failure --timeout 300 -j"$((jobs < 4 ? jobs : 4))" ||
  { echo "FAIL: the tests above fail under the sanitizers" >&2; exit 1; }
echo "ok: every test passes under AddressSanitizer and UndefinedBehaviorSanitizer"
echo "sanitizer stage: $((SECONDS - started)) s"
