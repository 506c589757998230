#!/usr/bin/env bash
# tier: core
# Clang stage: the tool and its tests built with clang instead of GCC,
# warnings as errors, and every test run by CTest, once in the normal build
# and once in the build under AddressSanitizer and UndefinedBehaviorSanitizer
# (clang's runtimes, which differ from GCC's in what they define and how they
# start). Both builds run to their end, so that the stage names every test
# that fails in either.
# needs: clang libclang-rt-dev
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -m "${1:?usage: $0 BUILD_DIR}")
started=$SECONDS
jobs=$(nproc)
mkdir -p "$build"
export CC=clang CXX=clang++
echo "note: $(clang++ --version | head -n 1)"

failed=()
# Builds in $build/$1 with the CMake options that follow and runs the tests.
build_and_test() {
  local name=$1 dir=$build/$1
  shift
  mkdir -p "$dir"
  # The compiler's output is shown when the build fails.
  if ! { timeout 300 cmake -S . -B "$dir" -DHESTROVANE_WERROR=ON -DHESTROVANE_TESTS=ON "$@" &&
    timeout 1200 cmake --build "$dir" -j"$jobs"; } >"$dir/build.log" 2>&1; then
    cat "$dir/build.log" >&2
    echo "FAIL: the $name build with clang" >&2
    failed+=("$name build")
    return 0
  fi
  echo "ok: the $name build and its tests build with clang without a warning"
  if ! timeout 1800 ctest --test-dir "$dir" --output-on-failure --timeout 300 -j"$((jobs < 4 ? jobs : 4))" \
    >"$dir/ctest.log" 2>&1; then
    cat "$dir/ctest.log" >&2
    echo "FAIL: in the $name build with clang these tests fail:" >&2
    sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \((Failed|Timeout|SEGFAULT|Subprocess aborted|Child aborted|Exception)\)$/  \1/p' \
      "$dir/ctest.log" >&2
    failed+=("$name tests")
    return 0
  fi
  echo "ok: every test passes in the $name build with clang"
}

build_and_test normal
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test sanitizer -DCMAKE_BUILD_TYPE=Debug -DHESTROVANE_SANITIZE=ON

echo "clang stage: $((SECONDS - started)) s"
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAIL: with clang: ${failed[*]}" >&2
  exit 1
fi
