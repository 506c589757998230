#!/usr/bin/env bash
# tier: core
# Link-mode stage: builds Hestrovane in every way of linking that
# cmake/Linking.cmake offers, and runs the integration tests (the table of
# locale answers among them) against each build.
# needs: icu-devtools libicu-dev binutils
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$SECONDS
stage_dir=$(realpath -m "${1:?usage: $0 BUILD_DIR}")
base=$stage_dir
tests=$base/tests
jobs=$(nproc)

source scripts/ci/lib/stage.sh

# The modes are the list that the cache entry offers; the default is the
# first of them.
read -r -a modes < <(sed -n 's/^set_property(CACHE HESTROVANE_LINK PROPERTY STRINGS \(.*\))$/\1/p' \
  cmake/Linking.cmake)
[ ${#modes[@]} -gt 0 ] || fail "no link modes in cmake/Linking.cmake"
default=$(sed -n 's/^set(HESTROVANE_LINK "\([^"]*\)" CACHE STRING$/\1/p' cmake/Linking.cmake)
[ "$default" = "${modes[0]}" ] || fail "the default '$default' is not the first mode"

timeout 900 cmake -S . -B "$tests" -DHESTROVANE_WERROR=ON -DHESTROVANE_TESTS=ON >/dev/null
timeout 900 cmake --build "$tests" -j"$jobs" --target hestrovane_integration_tests >/dev/null

for mode in "${modes[@]}"; do
  build=$base/$mode
  timeout 900 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHESTROVANE_TESTS=OFF \
    -DHESTROVANE_WERROR=ON -DHESTROVANE_LINK="$mode" >/dev/null
  timeout 900 cmake --build "$build" -j"$jobs" --target Hestrovane >/dev/null
  log=$build/integration.log
  HESTROVANE_IT_BINARY=$build/Hestrovane timeout 900 ctest --test-dir "$tests" -L integration \
    --output-on-failure --timeout 120 -j"$((jobs < 4 ? jobs : 4))" >"$log" 2>&1 || {
    cat "$log" >&2
    fail "the integration tests fail against the $mode build"
  }
  echo "ok: HESTROVANE_LINK=$mode builds, and the integration tests pass against it"
done
echo "link modes checked in $((SECONDS - started)) s"
