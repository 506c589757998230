# shellcheck shell=bash
# A build of the tool and its tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, which stop at their first finding, warnings as
# errors, and the unit and the integration suite in it: the one driver of
# the sanitizer stages of both compilers (25 GCC, 26 clang), which differ in
# their preset, their shard and their name only. Sourced, not run, from the
# checkout's top directory; it sources the libraries it stands on itself.
#
#   sanitizer_stage NAME PRESET SHARD COMPILER BUILD_DIR
#       the whole stage: names COMPILER's version, runs sanitized_build and
#       says how long the stage took, as "NAME sanitizer stage: N s".
#   sanitized_build PRESET BUILD_DIR SHARD
#       builds CMakePresets.json's PRESET in BUILD_DIR/PRESET (preset_build)
#       and runs both suites in it (preset_suites).
#
# Of the comparison of the built-in locale data with ICU's full data
# (Shards/LocaleTable.AnswersAsTheFullData/0 to 15, each a sixteenth of the
# locales), a sanitized build runs the one shard SHARD: what the comparison
# proves is a property of the data, which both release builds (stages 20
# and 21) check in full, while under the sanitizers each of its hundreds of
# runs of the tool costs the sanitizers' start-up and the whole comparison
# would be most of the stage's time. One shard still takes the tool through
# the locale rules of every kind with the sanitizers watching.

source scripts/ci/lib/stage.sh
source scripts/ci/lib/ctest.sh
source scripts/ci/lib/build_log.sh
source scripts/ci/lib/preset_build.sh

sanitized_build() {
  local preset=$1 build=$2 shard=$3 others
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  preset_build "$preset" "$build"
  # Every shard but SHARD, by number: ctest's regular expressions have no
  # lookahead, so the pattern lists the others.
  others=$(seq 0 15 | grep -vx "$shard" | paste -sd'|' -)
  preset_suites "$preset" "$build/$preset" -E "^integration\.Shards/LocaleTable\.AnswersAsTheFullData/($others)([^0-9]|\$)"
}

sanitizer_stage() {
  local name=$1 preset=$2 shard=$3 compiler=$4 build started=$SECONDS
  build=$(realpath -m "${5:?usage: $0 BUILD_DIR}")
  echo "note: $("$compiler" --version | head -n 1)"
  sanitized_build "$preset" "$build" "$shard"
  echo "$name sanitizer stage: $((SECONDS - started)) s"
}
