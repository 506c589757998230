#!/usr/bin/env bash
# Builds the tool on a fresh machine and runs it with the given arguments,
# for example: scripts/run.sh count all
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The build's own output (and the static link's notice about ICU's unused
# plug-in loader) is shown only when the build fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DHESTROVANE_TESTS=OFF &&
  cmake --build build-release --target Hestrovane -j"$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
rm -f "$log"
trap - EXIT
exec build-release/Hestrovane "$@"
