#!/usr/bin/env bash
# Smoke run of the benchmark against the normal build in build/: one short
# repetition, no link modes, nothing installed, the report in build/ (never
# docs/). It checks that the benchmark runs and writes its tables (and its
# plot where matplotlib is installed), not the performance figures.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(nproc)" -lt 2 ]; then
  echo "-- fewer than 2 CPUs: the benchmark needs one spare CPU; skipped"
  exit 0
fi
# A build tree configured before the helper existed learns its target here.
cmake -S . -B build >/dev/null
cmake --build build --target Hestrovane hestrovane_bench_probe -j6 >/dev/null
# grep reads the whole list (no -q): under pipefail an early exit would fail cmake with SIGPIPE.
if cmake --build build --target help | grep -c hestrovane_floor >/dev/null; then
  cmake --build build --target hestrovane_floor -j6 >/dev/null
fi

report=build/bench-smoke.md
rm -f "$report" "${report%.md}.json" "${report%.md}.svg"
timeout --kill-after=10 240 python3 bench/run.py --smoke --no-install --no-build \
  --build-dir build --out "$report"
for row in '| exec → all N workers running, pinned' 'Hestrovane core 99999' \
  '## Summary'; do
  grep -qF "$row" "$report" || { echo "the report $report lacks '$row'" >&2; exit 1; }
done
# With the floor built, the tool runs beside it back to back too.
if [ -n "$(find build -name hestrovane_floor -type f -perm -u+x -print -quit)" ]; then
  grep -qF '## Hestrovane beside its floor' "$report" ||
    { echo "the report $report lacks the runs beside the floor" >&2; exit 1; }
fi
python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "${report%.md}.json"
python3 bench/check_report.py "$report"
if grep -q '^!\[' "$report" && [ ! -s "${report%.md}.svg" ]; then
  echo "the report links a plot that was not written" >&2
  exit 1
fi
echo "-- benchmark smoke run done; report in $report"
