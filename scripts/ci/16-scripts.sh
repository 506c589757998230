#!/usr/bin/env bash
# tier: core
# Scripts stage: the project's own shell commands checked by their tests in
# tests/scripts/: install-deps.sh passes only package names to apt-get and
# asks for what the user may have, test.sh chooses, orders, counts, reports
# and sweeps as it says, the sweep removes only what ended runs left, run.sh
# installs the compiler it is given, builds per compiler and says so, the
# stages' process checks judge fixture process trees rightly, and the lowest
# CPUs' lock holds them alone or shared as it says (the .bats files). Each test is bounded; a failing one is named ("failed: NAME").
# needs: git g++ clang cmake make pkg-config libicu-dev nlohmann-json3-dev icu-devtools binutils bats
# The sweep's case of a podman network runs only as root.
# needs-as-root: podman
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$SECONDS
# shellcheck disable=SC1091 # the style stage checks the library on its own
source scripts/ci/lib/stage.sh
# shellcheck disable=SC1091
source scripts/ci/lib/bats_stage.sh

for test in tests/scripts/*_test.sh; do
  name=$(basename "$test" .sh)
  log=$(mktemp "${TMPDIR:-/tmp}/hestrovane-scripts-$$-$name.XXXXXX")
  if ! timeout 900 bash "$test" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "failed: $name"
    fail "$name"
  fi
  grep '^ok: ' "$log" || pass "$name"
  rm -f "$log"
done
for test in tests/scripts/*.bats; do
  HESTROVANE_STAGE_SECONDS=900 run_bats_stage "$test" || fail "$(basename "$test" .bats)"
done
echo "scripts stage: $((SECONDS - started)) s"
