# shellcheck shell=bash
# The libFuzzer targets of CMakePresets.json's fuzz configuration, built and
# run as the clang stage (30: built, and their saved regression inputs
# replayed) and the fuzz stage (31: the same, then fuzzed for a time) do.
# Sourced, not run; needs lib/stage.sh, lib/build_log.sh and
# lib/preset_build.sh.
#
#   fuzz_build BUILD_DIR
#       checks that clang can link a libFuzzer binary with AddressSanitizer
#       and UndefinedBehaviorSanitizer at all (which the build would show
#       only as a link error), then builds the fuzz preset in
#       BUILD_DIR/fuzz with GoogleTest hidden (the targets need none),
#       warnings as errors; fails the stage when either fails.
#   fuzz_targets BUILD_DIR SECONDS...
#       for each target, frontend then cgroup, side by side: replays its
#       saved inputs in fuzz/regressions/<target>/, then, with a SECONDS
#       above 0 (one per target, in that order), fuzzes it for that long
#       from the seed corpus in fuzz/corpus/<target>/; each target's output
#       goes to BUILD_DIR/fuzz/fuzz-<target>.log. Prints each target's ok
#       lines; fails the stage, with the log of each target that failed,
#       on a crash, a sanitizer finding or a broken check.

fuzz_build() {
  local build=$1 probe=$1/toolchain-probe
  mkdir -p "$probe"
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/probe.cpp"
  timeout 120 clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >"$probe/log" 2>&1 ||
    fail "clang++ cannot link -fsanitize=fuzzer,address,undefined binaries (clang, libclang-rt-dev): $(cat "$probe/log")"
  preset_build fuzz "$build" --unused CMAKE_DISABLE_FIND_PACKAGE_GTest -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
}

# Replays target $2's regression inputs in the fuzz build $1, then fuzzes it
# for $3 seconds when that is above 0.
fuzz_target() {
  local fuzz=$1 name=$2 seconds=$3
  local binary=$fuzz/fuzz/hestrovane_fuzz_$name
  local work=$fuzz/fuzz-work/$name
  mkdir -p "$work/corpus" "$work/artifacts"

  local regressions=() file
  for file in fuzz/regressions/"$name"/*; do
    [ -f "$file" ] && regressions+=("$file")
  done
  if [ ${#regressions[@]} -gt 0 ]; then
    timeout 300 "$binary" -timeout=10 -artifact_prefix="$work/artifacts/" "${regressions[@]}" ||
      { echo "FAIL: $name fails on a saved regression input" >&2; return 1; }
    echo "ok: $name passes its ${#regressions[@]} regression input(s)"
  fi
  [ "$seconds" -gt 0 ] || return 0

  # New inputs go to the work corpus (the first directory); the seeds in the
  # repository are only read.
  if ! timeout $((seconds + 120)) "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -dict="fuzz/$name.dict" -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
    "$work/corpus" "fuzz/corpus/$name"; then
    echo "FAIL: fuzz target $name failed; the input is in $work/artifacts/:" >&2
    ls -l "$work/artifacts" >&2
    echo "once fixed, keep it as a regression case in fuzz/regressions/$name/" >&2
    return 1
  fi
  echo "ok: $name ran $seconds s without a finding"
}

# What runs and what was made, for the trap that ends the stage.
fuzz_pids=()
fuzz_scratch=
fuzz_end() {
  if [ ${#fuzz_pids[@]} -gt 0 ]; then kill "${fuzz_pids[@]}" 2>/dev/null || true; fi
  [ -z "$fuzz_scratch" ] || rm -rf "$fuzz_scratch"
}

fuzz_targets() {
  local fuzz=$1/fuzz names=(frontend cgroup) seconds=("${2:-0}" "${3:-0}") scratch_parent
  local failed=() i
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  # The control-group target builds a fixture tree for every input; a
  # memory file system keeps that fast.
  scratch_parent=$fuzz
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch_parent=/dev/shm; fi
  fuzz_scratch=$(mktemp -d "$scratch_parent/hestrovane-fuzz.XXXXXX")
  trap fuzz_end EXIT
  for i in 0 1; do
    TMPDIR=$fuzz_scratch fuzz_target "$fuzz" "${names[i]}" "${seconds[i]}" >"$fuzz/fuzz-${names[i]}.log" 2>&1 &
    fuzz_pids+=($!)
  done
  for i in 0 1; do
    if wait "${fuzz_pids[i]}"; then
      grep '^ok: ' "$fuzz/fuzz-${names[i]}.log" || true
    else
      cat "$fuzz/fuzz-${names[i]}.log" >&2
      echo "failed: fuzz target ${names[i]}"
      failed+=("${names[i]}")
    fi
  done
  fuzz_pids=()
  fuzz_end
  fuzz_scratch=
  trap - EXIT
  [ ${#failed[@]} -eq 0 ] || fail "the fuzz targets ${failed[*]} fail"
}
