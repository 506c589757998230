#!/usr/bin/env bash
# Checks scripts/test.sh against stand-in stages in a copy of the scripts:
# tiers and stage names choose the stages, in the order of their numbers; a
# stage skipped (for want of root, or by itself) is never counted as passed;
# "no stage ran" fails; each reason a test was skipped for is listed once,
# with its tests; a failing stage stops the run, and the summary names every
# stage that failed, every one that never started and every failed test; a
# stage without a tier is refused; what an ended run left is swept before
# its stage; stages run side by side when asked, the longest first, with
# the same results; HESTROVANE_STAGE_JOBS=0 runs them one at a time; as root
# the root-only stages' packages are installed, and without root not;
# SIGKILL to the command leaves no process of the run, not even one that
# ignores SIGTERM.
#
#   bash tests/scripts/test_command_test.sh     (as root, for the case without root)
set -euo pipefail
cd "$(dirname "$0")/../.."

work=$(mktemp -d "${TMPDIR:-/tmp}/test-command-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
tree=$work/tree
mkdir -p "$tree/scripts/ci/lib" "$work/tmp" "$work/builds"
chmod 1777 "$work/tmp" "$work/builds"
cp scripts/test.sh "$tree/scripts/"
cp scripts/install-deps.sh "$tree/scripts/install-deps-real.sh"
cp scripts/ci/lib/sweep.sh "$tree/scripts/ci/lib/"
# install-deps.sh as test.sh calls it, its arguments recorded a line a call.
calls=$work/install-deps.calls
install -m 666 /dev/null "$calls"
# shellcheck disable=SC2016 # expanded by the stand-in itself
printf '#!/usr/bin/env bash\necho "$*" >>%q\nexec "$(dirname "$0")/install-deps-real.sh" "$@"\n' "$calls" >"$tree/scripts/install-deps.sh"
chmod 755 "$tree/scripts/install-deps.sh"

# stage NN-name TIER [needs-root reason] <<<BODY
stage() {
  local file=$tree/scripts/ci/$1.sh
  {
    printf '#!/usr/bin/env bash\n# tier: %s\n' "$2"
    [ -z "${3-}" ] || printf '# needs-root: %s\n' "$3"
    cat
  } >"$file"
}
stage 10-alpha core <<'BODY'
echo "ok: alpha"
echo "skipped: Suite.Case: needs root to act as another user"
echo "skipped: Suite.Case: needs root to act as another user"
echo "skipped: Suite.Other: no second CPU"
BODY
stage 20-beta core <<'BODY'
echo "SKIP: this host is unfit"
BODY
stage 50-gamma environment "it makes containers" <<'BODY'
echo "ok: gamma"
BODY
stage 60-delta environment <<'BODY'
echo "ok: delta"
BODY

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Runs the copy's test.sh with ARGS; sets out and status.
run() {
  status=0
  out=$(TMPDIR=$work/tmp HESTROVANE_BUILD_ROOT=${build_root:-$work/builds/$RANDOM} "${as[@]}" timeout -s KILL 60 bash "$tree/scripts/test.sh" "$@" 2>&1) || status=$?
  [ "$status" -ne 137 ] || fail "test.sh $* did not end within 60 s: $out"
}
# The stages that ran, in order, as one line.
ran_stages() { sed -n 's/^== \([0-9][0-9]-[a-z]*\)$/\1/p' <<<"$out" | paste -sd' ' -; }

as=()
# args|stages that run|status|a line the output must hold
cases=(
  "--quick|10-alpha 20-beta|0|== 1 of 2 stage(s) ran and passed, 2 test(s) skipped inside them; 1 skipped (0 not run, 1 ended early as unfit for this host)"
  "core|10-alpha 20-beta|0|   20-beta                   N s  skipped: this host is unfit"
  "60 10-alpha|10-alpha 60-delta|0|   needs root to act as another user [10]: Suite.Case"
  "10|10-alpha|0|   no second CPU [10]: Suite.Other"
  "20|20-beta|1|== no stage ran: the 1 chosen stage(s) were all skipped"
  "99|||FAIL: no stage or tier 99 in scripts/ci/ (tiers: core environment, or --quick for core)"
)
# 50-gamma needs root: run without it, the tier runs 60-delta alone and
# says that one stage was skipped.
if [ "$(id -u)" -eq 0 ]; then
  cases+=("environment|50-gamma 60-delta|0|== all 2 stage(s) passed")
else
  cases+=("environment|60-delta|0|== 1 of 2 stage(s) ran and passed; 1 skipped (1 not run, 0 ended early as unfit for this host)")
fi
# Every choice gives the same stages, results and summary whether the stages
# run one at a time or side by side.
for jobs in 1 3; do
  export HESTROVANE_STAGE_JOBS=$jobs
  for entry in "${cases[@]}"; do
    IFS='|' read -r args expected_stages expected_status line <<<"$entry"
    read -ra argv <<<"$args"
    run "${argv[@]}"
    [ "$(ran_stages)" = "$expected_stages" ] || fail "$jobs at a time, test.sh $args ran '$(ran_stages)', not '$expected_stages': $out"
    [ "$status" = "${expected_status:-1}" ] || fail "$jobs at a time, test.sh $args ended with $status, not ${expected_status:-1}: $out"
    # A stage's time in the summary, which depends on the machine, as N.
    sed -E 's/^(   [0-9]{2}-[a-z-]+ +)[0-9]+ s  /\1N s  /' <<<"$out" | grep -qxF -- "$line" ||
      fail "$jobs at a time, test.sh $args does not say '$line': $out"
    if [ "$status" -ne 0 ] || grep -q '^SKIP:\|SKIPPED' <<<"$out"; then
      ! grep -q 'all .* passed' <<<"$out" || fail "$jobs at a time, test.sh $args says all passed: $out"
    fi
  done
  run 10
  [ "$(sed -n '/^== summary/,$p' <<<"$out" | grep -c 'Suite.Case')" -eq 1 ] ||
    fail "$jobs at a time, a test skipped twice in a stage is not listed once in the summary: $out"
done
unset HESTROVANE_STAGE_JOBS

# No stage count is one: the stages run one at a time, their output shown as
# they run (no log shown when a stage ends).
HESTROVANE_STAGE_JOBS=0 run 10 60
{ [ "$status" -eq 0 ] && [ "$(ran_stages)" = "10-alpha 60-delta" ] && ! grep -q '^== .* ended (status' <<<"$out"; } ||
  fail "HESTROVANE_STAGE_JOBS=0 did not run the stages one at a time (status $status): $out"

# Side by side, the longest stage starts first, the summary keeps the order
# of the numbers; a stage's time when it passed is remembered in the build
# directory, and the next run there starts by it.
printf '10 5\n60 300\n' >"$tree/scripts/ci/stage-seconds"
HESTROVANE_STAGE_JOBS=2 run 10 60
{ [ "$(ran_stages)" = "60-delta 10-alpha" ] &&
  [ "$(sed -n 's/^   \([0-9][0-9]-[a-z]*\) .*/\1/p' <<<"$out" | paste -sd' ' -)" = "10-alpha 60-delta" ]; } ||
  fail "side by side, the stage estimated longest did not start first, or the summary left the order of numbers: $out"
build_root=$work/builds/remembered
HESTROVANE_STAGE_JOBS=2 run 10 60
grep -qx '10-alpha [0-9]*' "$build_root/stage-seconds" || fail "the stages' times were not remembered: $(cat "$build_root/stage-seconds" 2>&1)"
printf '10-alpha 900\n60-delta 1\n' >"$build_root/stage-seconds"
HESTROVANE_STAGE_JOBS=2 run 10 60
[ "$(ran_stages)" = "10-alpha 60-delta" ] || fail "side by side, the remembered times did not decide the start: $out"
unset build_root
rm "$tree/scripts/ci/stage-seconds"

# As root, test.sh hands install-deps.sh the root-only stage too.
if [ "$(id -u)" -eq 0 ]; then
  : >"$calls"
  run environment
  grep -q -- '--stages .*50-gamma.sh' "$calls" || fail "as root, test.sh left out the root-only stage's packages: $(cat "$calls")"
fi

# What an ended run of a stage left is swept before that stage runs.
(exit 0) &
dead=$!
wait "$dead"
mkdir "$work/tmp/hestrovane-ci-60-delta-$dead.abc" "$work/tmp/hestrovane-ci-60-delta-$$.abc"
run 60
[ ! -e "$work/tmp/hestrovane-ci-60-delta-$dead.abc" ] || fail "what an ended run left was not swept: $out"
[ -e "$work/tmp/hestrovane-ci-60-delta-$$.abc" ] || fail "what a live run holds was swept: $out"

# A failing stage stops the run, with its log named: one at a time, no later
# stage starts; side by side, a stage already running is waited for and
# counted, and none starts after the failure.
stage 30-fails core <<'BODY'
echo "failed: Suite.Broken"
echo "FAIL: on purpose" >&2
exit 3
BODY
stage 35-later core <<'BODY'
echo "ok: later"
BODY
HESTROVANE_STAGE_JOBS=1 run core
{ [ "$status" -eq 1 ] && [ "$(ran_stages)" = "10-alpha 20-beta 30-fails" ] &&
  grep -q '30-fails .* FAIL (status 3; the log is ' <<<"$out" &&
  grep -q '^   35-later .* not started, as 30-fails failed$' <<<"$out" &&
  grep -qx 'FAIL: 30-fails; not started: 35-later' <<<"$out" &&
  [ "$(sed -n '/^== failed tests:$/,$p' <<<"$out" | sed -n 2p)" = "   30-fails: Suite.Broken" ]; } ||
  fail "a failing stage did not fail the run with its failed test and the stage not started named: $out"
# Side by side: 29-slow is still running when 30-fails fails, and ends
# only once the command has shown that failure.
stage 29-slow core <<BODY
for _ in \$(seq 100); do grep -q '^== 30-fails ended' "$work/side.out" && exit 0; sleep 0.1; done
echo "FAIL: 30-fails never ended" >&2
exit 1
BODY
status=0
TMPDIR=$work/tmp HESTROVANE_BUILD_ROOT=$work/builds/side HESTROVANE_STAGE_JOBS=2 \
  bash "$tree/scripts/test.sh" 29 30 35 >"$work/side.out" 2>&1 || status=$?
out=$(cat "$work/side.out")
{ [ "$status" -eq 1 ] && [ "$(ran_stages)" = "29-slow 30-fails" ] &&
  grep -q '30-fails .* FAIL (status 3; the log is ' <<<"$out" && grep -q '29-slow .* passed' <<<"$out" &&
  grep -qx 'FAIL: 30-fails; not started: 35-later' <<<"$out"; } ||
  fail "side by side, a failing stage did not stop the run with the running stage counted: $out"
rm "$tree/scripts/ci/29-slow.sh"
# Two stages that fail side by side are both named.
stage 31-fails-too core <<'BODY'
echo "failed: a bats case"
exit 1
BODY
HESTROVANE_STAGE_JOBS=2 run 30 31 35
{ [ "$status" -eq 1 ] && grep -qE '^FAIL: (30-fails 31-fails-too|31-fails-too 30-fails); not started: 35-later$' <<<"$out" &&
  grep -qx '   31-fails-too: a bats case' <<<"$out" && grep -qx '   30-fails: Suite.Broken' <<<"$out"; } ||
  fail "side by side, two failing stages and their failed tests were not all named: $out"
rm "$tree/scripts/ci/31-fails-too.sh"
rm "$tree/scripts/ci/30-fails.sh" "$tree/scripts/ci/35-later.sh"

# Side by side, stages really run at once: each waits, bounded, for the
# other to have started.
for pair in 36-left:right 37-right:left; do
  stage "${pair%%:*}" core <<BODY
touch "$work/${pair%%:*}.started"
for _ in \$(seq 100); do ls "$work"/*-${pair#*:}.started >/dev/null 2>&1 && exit 0; sleep 0.1; done
echo "FAIL: the other stage never started beside this one" >&2
exit 1
BODY
done
HESTROVANE_STAGE_JOBS=2 run 36 37
[ "$status" -eq 0 ] || fail "two stages two at a time did not run at once: $out"
rm -f "$work"/*.started
HESTROVANE_STAGE_JOBS=x run 36
{ [ "$status" -eq 1 ] && grep -q 'HESTROVANE_STAGE_JOBS is no number' <<<"$out"; } || fail "a stage count that is no number was taken: $out"
rm "$tree/scripts/ci/36-left.sh" "$tree/scripts/ci/37-right.sh"

# SIGKILL to the command's process group, as a cancelled CI job is ended,
# leaves nothing of the run: not even what timeout started in a process
# group of its own.
stage 38-lasting core <<BODY
setsid bash -c "trap '' TERM; exec sleep 1000" &
echo \$! >"$work/ignoring.pid"
timeout 60 sleep 1000 &
echo \$! >"$work/lasting.pid"
wait
BODY
TMPDIR=$work/tmp HESTROVANE_BUILD_ROOT=$work/builds/killed setsid bash "$tree/scripts/test.sh" 38 >"$work/killed.out" 2>&1 &
leader=$!
for _ in $(seq 100); do [ -s "$work/lasting.pid" ] && break; sleep 0.1; done
lasting=$(cat "$work/lasting.pid" 2>/dev/null || true)
kill -KILL -- -"$leader"
wait "$leader" 2>/dev/null || true
for _ in $(seq 100); do [ -n "$lasting" ] && ! kill -0 "$lasting" 2>/dev/null && break; sleep 0.1; done
if [ -z "$lasting" ] || kill -0 "$lasting" 2>/dev/null; then
  fail "SIGKILL to test.sh left the stage's timeout-started process '${lasting:-none}': $(cat "$work/killed.out")"
  [ -z "$lasting" ] || kill -KILL "$lasting" 2>/dev/null || true
fi
ignoring=$(cat "$work/ignoring.pid" 2>/dev/null || true)
for _ in $(seq 30); do [ -n "$ignoring" ] && ! kill -0 "$ignoring" 2>/dev/null && break; sleep 0.1; done
if [ -z "$ignoring" ] || kill -0 "$ignoring" 2>/dev/null; then
  fail "SIGKILL to test.sh left the stage's process '${ignoring:-none}' that ignores SIGTERM, in a session of its own"
  [ -z "$ignoring" ] || kill -KILL "$ignoring" 2>/dev/null || true
fi
rm "$tree/scripts/ci/38-lasting.sh"

# A stage without a tier is refused before anything runs.
printf '#!/usr/bin/env bash\necho ok\n' >"$tree/scripts/ci/40-untiered.sh"
run 10
{ [ "$status" -eq 1 ] && [ -z "$(ran_stages)" ] && grep -q '40-untiered.sh names no tier' <<<"$out"; } ||
  fail "a stage without a tier was not refused: $out"
rm "$tree/scripts/ci/40-untiered.sh"

# Without root the root-only stage is skipped, and alone it is no run.
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
  as=(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/nonexistent)
  run 50
  { [ "$status" -eq 1 ] && [ -z "$(ran_stages)" ] &&
    grep -qx '== no stage ran: the 1 chosen stage(s) were all skipped' <<<"$out"; } ||
    fail "without root, the root-only stage alone did not give 'no stage ran': $out"
  : >"$calls"
  run 50 60
  grep -qxF '== 1 of 2 stage(s) ran and passed; 1 skipped (1 not run, 0 ended early as unfit for this host)' <<<"$out" ||
    fail "without root, the root-only stage is not counted as skipped: $out"
  { grep -q -- '--stages .*60-delta.sh' "$calls" && ! grep -q '50-gamma' "$calls"; } ||
    fail "without root, test.sh did not hand install-deps.sh the stages that run alone: $(cat "$calls")"
  as=()
else
  echo "skipped: test_command_without_root: needs root to act as another user"
fi

if [ "$failures" -ne 0 ]; then
  echo "FAIL: $failures case(s) of test.sh" >&2
  exit 1
fi
echo "ok: test.sh chooses, counts, lists and sweeps as it says (${#cases[@]} choices, failure, no tier, sweep, without root)"
