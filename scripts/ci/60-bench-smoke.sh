#!/usr/bin/env bash
# tier: environment
# Smoke run of the benchmark against a release build with the benchmark's
# helper and floor, made in this stage's own build directory: one short
# repetition, no link modes, nothing installed, the report in the build
# directory (never docs/). It checks that the benchmark runs and writes its
# tables (and its plot where matplotlib is installed), not the performance
# figures.
# needs: python3
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?usage: $0 BUILD_DIR}
started=$SECONDS
source scripts/ci/lib/stage.sh

if [ "$(nproc)" -lt 2 ]; then
  echo "SKIP: $(nproc) CPU: the benchmark needs one spare CPU"
  exit 0
fi
mkdir -p "$build"
if ! { timeout 300 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHESTROVANE_BENCH=ON \
  -DHESTROVANE_WERROR=ON &&
  timeout 900 cmake --build "$build" -j"$(nproc)" \
    --target Hestrovane hestrovane_bench_probe hestrovane_floor; } >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  fail "the tool, the benchmark's helper and its floor do not build"
fi
echo "ok: the tool, the benchmark's helper and its floor build"

report=$build/bench-smoke.md
rm -f "$report" "${report%.md}.json" "${report%.md}.svg"
timeout --kill-after=10 240 python3 bench/run.py --smoke --no-install --no-build \
  --build-dir "$build" --out "$report" || fail "bench/run.py --smoke"
for row in '| exec → all N workers running, pinned' 'Hestrovane core 99999' \
  '## Summary' '## Hestrovane beside its floor'; do
  grep -qF "$row" "$report" || fail "the report $report lacks '$row'"
done
timeout 60 python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "${report%.md}.json" ||
  fail "the raw data ${report%.md}.json is no JSON"
timeout 60 python3 bench/check_report.py "$report" || fail "bench/check_report.py finds the report wrong"
if grep -q '^!\[' "$report" && [ ! -s "${report%.md}.svg" ]; then
  fail "the report links a plot that was not written"
fi
echo "ok: the benchmark's smoke run writes its report, beside the floor, in $report"
echo "benchmark smoke stage: $((SECONDS - started)) s"
