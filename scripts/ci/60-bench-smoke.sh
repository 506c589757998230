#!/usr/bin/env bash
# tier: environment
# Smoke run of the benchmark against the release build of
# scripts/ci/lib/artefacts.sh, which holds the benchmark's helper and floor:
# one short repetition, no link modes, nothing installed or built, the
# report in this stage's build directory (never docs/). It checks that the
# benchmark runs and writes its tables (and its plot where matplotlib is
# installed), not the performance figures.
# needs: python3
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -m "${1:?usage: $0 BUILD_DIR}")
started=$SECONDS
source scripts/ci/lib/stage.sh

if [ "$(nproc)" -lt 2 ]; then
  echo "SKIP: $(nproc) CPU: the benchmark needs one spare CPU"
  exit 0
fi
mkdir -p "$build"
source scripts/ci/lib/artefacts.sh
release=$(artefact_build) || fail "the release build"
for program in Hestrovane hestrovane_bench_probe hestrovane_floor; do
  [ -x "$release/$program" ] || fail "the release build $release has no $program"
done
echo "note: the tool, the benchmark's helper and its floor of the release build in $release"

report=$build/bench-smoke.md
rm -f "$report" "${report%.md}.json" "${report%.md}.svg"
timeout --kill-after=10 240 python3 bench/run.py --smoke --no-install --no-build \
  --build-dir "$release" --out "$report" || fail "bench/run.py --smoke"
for row in '| exec → all N workers running, pinned' 'Hestrovane core 99999' \
  '## Summary' '## Hestrovane beside its floor'; do
  grep -qF "$row" "$report" || fail "the report $report lacks '$row'"
done
timeout 60 python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "${report%.md}.json" ||
  fail "the figures ${report%.md}.json are no JSON"
timeout 60 python3 bench/check_report.py "$report" --raw "${report%.md}.raw.json" ||
  fail "bench/check_report.py finds the report wrong"
if grep -q '^!\[' "$report" && [ ! -s "${report%.md}.svg" ]; then
  fail "the report links a plot that was not written"
fi
echo "ok: the benchmark's smoke run writes its report, beside the floor, in $report"
echo "benchmark smoke stage: $((SECONDS - started)) s"
