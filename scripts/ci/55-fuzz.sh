#!/usr/bin/env bash
# tier: core
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer included), replays the saved regression inputs
# and then fuzzes each target for a bounded time, starting from the seed
# corpus in fuzz/corpus/<target>/. A crash, a sanitizer finding or a broken
# check fails the stage.
#
#   HESTROVANE_FUZZ_FRONTEND_SECONDS  time for the front-end target (60)
#   HESTROVANE_FUZZ_PARSER_SECONDS    time for the control-group target (20)
# needs: clang libclang-rt-dev
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?usage: $0 BUILD_DIR}
started=$SECONDS

frontend_seconds=${HESTROVANE_FUZZ_FRONTEND_SECONDS:-60}
parser_seconds=${HESTROVANE_FUZZ_PARSER_SECONDS:-20}
jobs=$(nproc)

# Whether clang can build and link a libFuzzer binary with the sanitizers.
fuzzer_toolchain_works() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local probe ok=0
  probe=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$probe/probe.cpp"
  if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" \
    >/dev/null 2>&1; then
    ok=1
  fi
  rm -rf "$probe"
  return $ok
}

if ! fuzzer_toolchain_works; then
  echo "FAIL: clang++ cannot link -fsanitize=fuzzer,address,undefined binaries (clang, libclang-rt-dev)" >&2
  exit 1
fi

mkdir -p "$build"
if ! { timeout 300 cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHESTROVANE_FUZZ=ON -DHESTROVANE_TESTS=OFF -DHESTROVANE_WERROR=ON &&
  timeout 900 cmake --build "$build" --target hestrovane_fuzz -j"$jobs"; } >"$build/build.log" 2>&1; then
  cat "$build/build.log" >&2
  echo "FAIL: the fuzz targets do not build" >&2
  exit 1
fi
echo "ok: the fuzz targets build with clang"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The control-group target builds a fixture tree for every input; a memory
# file system keeps that fast.
scratch_parent=$build
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch_parent=/dev/shm; fi
scratch=$(mktemp -d "$scratch_parent/hestrovane-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

run_target() {
  local name=$1 seconds=$2
  local binary=$build/fuzz/hestrovane_fuzz_$name
  local work=$build/fuzz-work/$name
  mkdir -p "$work/corpus" "$work/artifacts"

  local regressions=()
  local file
  for file in fuzz/regressions/"$name"/*; do
    [ -f "$file" ] && regressions+=("$file")
  done
  if [ ${#regressions[@]} -gt 0 ]; then
    echo "-- $name: replaying ${#regressions[@]} regression input(s)"
    TMPDIR=$scratch timeout 300 "$binary" -timeout=10 -artifact_prefix="$work/artifacts/" "${regressions[@]}" ||
      { echo "FAIL: $name fails on a saved regression input" >&2; return 1; }
    echo "ok: $name passes its ${#regressions[@]} regression input(s)"
  fi

  echo "-- $name: fuzzing for $seconds s"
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

run_target frontend "$frontend_seconds"
run_target cgroup "$parser_seconds"
echo "fuzz stage: $((SECONDS - started)) s"
