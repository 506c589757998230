# shellcheck shell=bash
# What every CI stage reports by: one line per passed check, and a failure
# that ends the stage. Sourced, not run.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
pass() { echo "ok: $*"; }
