#!/usr/bin/env bash
# Builds the tool on a fresh machine and runs it with the given arguments,
# for example: scripts/run.sh count all
# The build lies in build-<user>/release, so that users share no build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --build >&2
build=build-$(id -un)/release
# The build's own output is shown only when the build fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release &&
  cmake --build "$build" --target Hestrovane -j"$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
rm -f "$log"
trap - EXIT
exec "$build/Hestrovane" "$@"
