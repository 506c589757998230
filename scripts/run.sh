#!/usr/bin/env bash
# Builds the tool on a fresh machine and runs it with the given arguments,
# for example: scripts/run.sh count all
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DHESTROVANE_TESTS=OFF >/dev/null
cmake --build build-release --target Hestrovane -j"$(nproc)" >/dev/null
exec build-release/Hestrovane "$@"
