#!/usr/bin/env bash
# Keeps the style by tools: every C++ file of the repository must be as
# clang-format formats it with the repository's .clang-format, and every
# shell script must be clean under shellcheck.
set -euo pipefail
cd "$(dirname "$0")/../.."

command -v clang-format >/dev/null 2>&1 || scripts/install-deps.sh clang-format
command -v shellcheck >/dev/null 2>&1 || scripts/install-deps.sh shellcheck

mapfile -t cpp_files < <(git ls-files '*.cpp' '*.h' '*.cc' '*.hpp')
mapfile -t shell_files < <(git ls-files '*.sh' .ci/run)

status=0
echo "-- clang-format over ${#cpp_files[@]} C++ files"
clang-format --dry-run -Werror "${cpp_files[@]}" || status=1
echo "-- shellcheck over ${#shell_files[@]} shell scripts"
shellcheck "${shell_files[@]}" || status=1
exit "$status"
