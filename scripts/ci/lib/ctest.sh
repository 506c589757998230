# shellcheck shell=bash
# CTest as every stage runs it, and what a run reports. Sourced, not run.
#
#   ctest_run BUILD_DIR [CTEST_ARG...]
#       runs the tests of BUILD_DIR that the arguments choose (for example
#       -L integration), as many at once as the stage may run jobs
#       ($HESTROVANE_TEST_JOBS, else $HESTROVANE_BUILD_JOBS, which
#       scripts/test.sh sets to a stage's share of the CPUs when stages run
#       side by side, else one per CPU this process may use), each bounded
#       by its own CTest timeout or 300 s, the whole run by
#       $HESTROVANE_CTEST_SECONDS (1800). $HESTROVANE_CTEST_TAG, when set,
#       keeps the files of this run apart from another's of the same tests
#       in the same build.
#       Its output goes to a log beside CTest's JUnit file in
#       BUILD_DIR/Testing/. Prints what ctest_report prints; on failure also
#       the log, and returns non-zero.
#   ctest_report JUNIT_FILE
#       from a JUnit file that ctest wrote (--output-junit), prints one line
#       "skipped: TEST: REASON" per skipped test and "failed: TEST" per
#       failing one, then "tests: N in all, F failed, S skipped"; returns
#       non-zero when a test failed or the file is missing or unreadable.
#
# The names come from the JUnit file, not from ctest's console lines, whose
# form differs between CTest releases. A skipped GoogleTest case gives its
# reason between the "Skipped" line and "[  SKIPPED ]" in its output.

ctest_report() {
  local junit=$1
  [ -s "$junit" ] || {
    echo "FAIL: ctest wrote no JUnit file $junit"
    return 1
  }
  timeout 60 python3 - "$junit" <<'PYTHON'
import re
import sys
import xml.etree.ElementTree as tree

try:
    cases = tree.parse(sys.argv[1]).getroot().iter("testcase")
except (OSError, tree.ParseError) as error:
    print(f"FAIL: the JUnit file {sys.argv[1]} cannot be read: {error}")
    sys.exit(1)
run = failed = skipped = 0
for case in cases:
    # A parameterised case's name ends in "  # GetParam() = ...".
    name = case.get("name", "?").split("  # ")[0]
    status = case.get("status", "")
    run += 1
    if status == "fail" or case.find("failure") is not None:
        failed += 1
        print(f"failed: {name}")
    elif status in ("notrun", "disabled") or case.find("skipped") is not None:
        skipped += 1
        output = case.findtext("system-out") or ""
        found = re.search(r": Skipped\n(.*?)\[  SKIPPED \]", output, re.S)
        reason = " ".join(found.group(1).split()) if found else ""
        if not reason:
            element = case.find("skipped")
            reason = element.get("message", "") if element is not None else status
        print(f"skipped: {name}: {reason or 'no reason given'}")
print(f"tests: {run} in all, {failed} failed, {skipped} skipped")
sys.exit(1 if failed else 0)
PYTHON
}

ctest_run() {
  local build jobs tag junit log status=0
  # ctest places a relative JUnit path in the build directory.
  build=$(realpath -m "$1")
  shift
  jobs=${HESTROVANE_TEST_JOBS:-${HESTROVANE_BUILD_JOBS:-$(nproc)}}
  [[ $jobs =~ ^[1-9][0-9]*$ ]] || jobs=$(nproc)
  # One JUnit file and log per choice of tests, so that runs in one build
  # directory keep their own.
  tag=$(printf '%s' "${HESTROVANE_CTEST_TAG:+$HESTROVANE_CTEST_TAG-}${*:-all}" | tr -c 'A-Za-z0-9.=-' '_')
  mkdir -p "$build/Testing"
  junit=$build/Testing/junit-$tag.xml
  log=$build/Testing/ctest-$tag.log
  rm -f "$junit"
  timeout "${HESTROVANE_CTEST_SECONDS:-1800}" ctest --test-dir "$build" --output-on-failure --timeout 300 \
    -j"$jobs" --no-tests=error --output-junit "$junit" "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$log" >&2
    ctest_report "$junit" || true
    echo "FAIL: ctest in $build ended with status $status (its log: $log)"
    return 1
  fi
  ctest_report "$junit"
}
