#!/usr/bin/env bash
# tier: core
# Clang stage: CMakePresets.json's clang and fuzz configurations, each
# configured and built once, warnings as errors.
#   clang  the tool and its tests, optimised, static, and the unit suite.
#          The integration suite observes the program from outside and runs
#          against a clang-built program in the sanitizer stage
#          (clang-sanitize), where a fault that only clang's code shows is
#          found with more certainty; what clang's optimiser alone changes
#          lies in the units.
#   fuzz   the libFuzzer targets with AddressSanitizer and
#          UndefinedBehaviorSanitizer, built with GoogleTest hidden (they
#          need none); each replays its saved regression inputs, then both
#          fuzz side by side for a bounded time, starting from the seed
#          corpus in fuzz/corpus/<target>/. A crash, a sanitizer finding or
#          a broken check fails the stage.
#
#   HESTROVANE_FUZZ_FRONTEND_SECONDS  time for the front-end target (60)
#   HESTROVANE_FUZZ_PARSER_SECONDS    time for the control-group target (20)
# needs: clang libclang-rt-dev python3
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -m "${1:?usage: $0 BUILD_DIR}")
started=$SECONDS
jobs=${HESTROVANE_BUILD_JOBS:-$(nproc)}
mkdir -p "$build"
source scripts/ci/lib/stage.sh
source scripts/ci/lib/ctest.sh
source scripts/ci/lib/build_log.sh
echo "note: $(clang++ --version | head -n 1)"

# Configures the preset $1 in $build/$1 with the options that follow and
# builds it; the output is shown when either fails. $allowed_unused: a
# variable that the configure must not read (lib/build_log.sh).
allowed_unused=""
preset_build() {
  local preset=$1 dir=$build/$1 warnings
  shift
  { timeout 300 cmake --preset "$preset" -B "$dir" "$@" &&
    timeout 1800 cmake --build "$dir" -j"$jobs"; } >"$build/$preset.log" 2>&1 || {
    cat "$build/$preset.log" >&2
    fail "the $preset build"
  }
  warnings=$(build_warnings "$build/$preset.log" "$allowed_unused")
  [ -z "$warnings" ] || fail "the $preset build warns: $warnings"
}

# ---- clang ---------------------------------------------------------------------

preset_build clang
pass "clang builds the tool and its tests without a warning"
ctest_run "$build/clang" -LE integration || fail "the unit tests fail in the clang build"
pass "the unit tests pass in the clang build"

# ---- fuzz ----------------------------------------------------------------------

# Whether clang can link a libFuzzer binary with the sanitizers at all,
# which the build would otherwise show only as a link error.
probe=$build/toolchain-probe
mkdir -p "$probe"
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/probe.cpp"
timeout 120 clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >"$probe/log" 2>&1 ||
  fail "clang++ cannot link -fsanitize=fuzzer,address,undefined binaries (clang, libclang-rt-dev): $(cat "$probe/log")"
allowed_unused=CMAKE_DISABLE_FIND_PACKAGE_GTest
preset_build fuzz "-D$allowed_unused=ON"
fuzz=$build/fuzz
pass "the fuzz targets build with clang, GoogleTest hidden, without a warning"

frontend_seconds=${HESTROVANE_FUZZ_FRONTEND_SECONDS:-60}
parser_seconds=${HESTROVANE_FUZZ_PARSER_SECONDS:-20}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The control-group target builds a fixture tree for every input; a memory
# file system keeps that fast.
scratch_parent=$fuzz
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch_parent=/dev/shm; fi
scratch=$(mktemp -d "$scratch_parent/hestrovane-fuzz.XXXXXX")
fuzzers=()
end_fuzzers() { if [ ${#fuzzers[@]} -gt 0 ]; then kill "${fuzzers[@]}" 2>/dev/null || true; fi; }
trap 'end_fuzzers; rm -rf "$scratch"' EXIT

# Replays target $1's regression inputs, then fuzzes it for $2 seconds;
# its output goes to $fuzz/fuzz-$1.log.
run_target() {
  local name=$1 seconds=$2
  local binary=$fuzz/fuzz/hestrovane_fuzz_$name
  local work=$fuzz/fuzz-work/$name
  mkdir -p "$work/corpus" "$work/artifacts"

  local regressions=() file
  for file in fuzz/regressions/"$name"/*; do
    [ -f "$file" ] && regressions+=("$file")
  done
  if [ ${#regressions[@]} -gt 0 ]; then
    TMPDIR=$scratch timeout 300 "$binary" -timeout=10 -artifact_prefix="$work/artifacts/" "${regressions[@]}" ||
      { echo "FAIL: $name fails on a saved regression input" >&2; return 1; }
    echo "ok: $name passes its ${#regressions[@]} regression input(s)"
  fi

  # New inputs go to the work corpus (the first directory); the seeds in the
  # repository are only read.
  if ! TMPDIR=$scratch timeout $((seconds + 120)) "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -dict="fuzz/$name.dict" -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
    "$work/corpus" "fuzz/corpus/$name"; then
    echo "FAIL: fuzz target $name failed; the input is in $work/artifacts/:" >&2
    ls -l "$work/artifacts" >&2
    echo "once fixed, keep it as a regression case in fuzz/regressions/$name/" >&2
    return 1
  fi
  echo "ok: $name ran $seconds s without a finding"
}

run_target frontend "$frontend_seconds" >"$fuzz/fuzz-frontend.log" 2>&1 &
fuzzers+=($!)
run_target cgroup "$parser_seconds" >"$fuzz/fuzz-cgroup.log" 2>&1 &
fuzzers+=($!)
failed=()
for i in 0 1; do
  name=$([ "$i" -eq 0 ] && echo frontend || echo cgroup)
  if wait "${fuzzers[i]}"; then
    grep '^ok: ' "$fuzz/fuzz-$name.log"
  else
    cat "$fuzz/fuzz-$name.log" >&2
    failed+=("$name")
  fi
done
fuzzers=()
[ ${#failed[@]} -eq 0 ] || fail "the fuzz targets ${failed[*]} fail"
echo "clang stage: $((SECONDS - started)) s"
