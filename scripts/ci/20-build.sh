#!/usr/bin/env bash
# tier: core
# Normal build stage: the tool with its unit and integration tests, warnings
# as errors, and every test run by CTest.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?usage: $0 BUILD_DIR}
started=$SECONDS
jobs=$(nproc)
mkdir -p "$build"

# The compiler's output is shown when the build fails.
if ! { timeout 300 cmake -S . -B "$build" -DHESTROVANE_WERROR=ON -DHESTROVANE_TESTS=ON &&
  timeout 1200 cmake --build "$build" -j"$jobs"; } >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  echo "FAIL: the normal build" >&2
  exit 1
fi
echo "ok: the tool and its tests build without a warning"
# Each test has its own CTest timeout (300 s where it names none); the
# outer one bounds the whole run.
timeout 1800 ctest --test-dir "$build" --output-on-failure --timeout 300 -j"$((jobs < 4 ? jobs : 4))" ||
  { echo "FAIL: the tests above fail in the normal build" >&2; exit 1; }
echo "ok: every test passes in the normal build"
echo "normal build stage: $((SECONDS - started)) s"
