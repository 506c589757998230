#!/usr/bin/env bash
# Smoke run of the benchmark (bench/run.py --smoke) against the normal build
# in build/: one short repetition, no link variants, no package installs. It
# checks that the benchmark runs, measures every contender that is installed
# and writes its report; it does not check the performance targets, which need
# a quiet machine (python3 bench/run.py).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build
if ! command -v python3 >/dev/null 2>&1; then
  echo "python3 is missing; the benchmark smoke run needs it" >&2
  exit 1
fi
if [ "$(nproc)" -lt 2 ]; then
  echo "-- fewer than 2 CPUs: the benchmark needs one spare CPU; skipped"
  exit 0
fi
# A build tree configured before bench/ existed lacks the helper's target;
# configuring it again keeps its settings.
if ! cmake --build "$build" --target help | grep -q hestrovane_bench_probe; then
  cmake -S . -B "$build" >/dev/null
fi
cmake --build "$build" --target Hestrovane hestrovane_bench_probe -j"$(nproc)" >/dev/null

report=$build/bench-smoke.md
rm -f "$report"
# The whole run is bounded; the script itself ends every process it starts.
timeout --kill-after=10 240 python3 bench/run.py --smoke --no-install --no-build \
  --build-dir "$build" --output "$report"
if ! grep -q '^| exec → all N workers running, pinned' "$report" ||
  ! grep -q '^| Hestrovane | ' "$report" ||
  ! grep -q '^| `Hestrovane count abc` | ' "$report"; then
  echo "the benchmark report $report lacks its tables" >&2
  exit 1
fi
echo "-- benchmark smoke run done; report in $report"
