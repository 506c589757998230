#!/usr/bin/env bash
# Builds everything on a fresh machine and runs every test: the normal build,
# the same tests under AddressSanitizer and UndefinedBehaviorSanitizer, then
# each further stage in scripts/ci/ in name order.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

build_and_test() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DHESTROVANE_WERROR=ON "$@"
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure --timeout 300 -j"$(( jobs < 4 ? jobs : 4 ))"
}

echo "== normal build"
build_and_test build
echo "== sanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build-sanitize -DCMAKE_BUILD_TYPE=Debug -DHESTROVANE_SANITIZE=ON

for stage in scripts/ci/*.sh; do
  [ -e "$stage" ] || continue
  echo "== $stage"
  bash "$stage"
done
echo "== all tests passed"
