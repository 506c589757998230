#!/usr/bin/env bash
# Link-mode stage: builds Hestrovane in every way of linking that
# cmake/Linking.cmake offers besides its default, and runs the integration
# tests against each build.
set -euo pipefail
cd "$(dirname "$0")/../.."
stage_dir=${1:?usage: $0 BUILD_DIR}
tests=$stage_dir/tests
jobs=$(nproc)

# The modes are the list that the cache entry offers; the default is the
# first of them and is tested by the normal build stage.
read -r -a modes < <(sed -n 's/^set_property(CACHE HESTROVANE_LINK PROPERTY STRINGS \(.*\))$/\1/p' \
  cmake/Linking.cmake)
[ ${#modes[@]} -gt 0 ] || { echo "FAIL: no link modes in cmake/Linking.cmake" >&2; exit 1; }
default=$(sed -n 's/^set(HESTROVANE_LINK "\([^"]*\)" CACHE STRING$/\1/p' cmake/Linking.cmake)
[ "$default" = "${modes[0]}" ] || { echo "FAIL: the default '$default' is not the first mode" >&2; exit 1; }

cmake -S . -B "$tests" -DHESTROVANE_WERROR=ON -DHESTROVANE_TESTS=ON >/dev/null
cmake --build "$tests" -j"$jobs" --target hestrovane_integration_tests >/dev/null

for mode in "${modes[@]:1}"; do
  build=$stage_dir/link-$mode
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHESTROVANE_TESTS=OFF -DHESTROVANE_WERROR=ON \
    -DHESTROVANE_LINK="$mode" >/dev/null
  cmake --build "$build" -j"$jobs" --target Hestrovane >/dev/null
  log=$build/integration.log
  HESTROVANE_IT_BINARY=$build/Hestrovane ctest --test-dir "$tests" -L integration --output-on-failure \
    --timeout 120 -j"$((jobs < 4 ? jobs : 4))" >"$log" 2>&1 || {
    cat "$log" >&2
    echo "FAIL: the integration tests fail against the $mode build" >&2
    exit 1
  }
  echo "ok: HESTROVANE_LINK=$mode builds, and the integration tests pass against it"
done
