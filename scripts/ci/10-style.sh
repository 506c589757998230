#!/usr/bin/env bash
# tier: core
# Style stage, the first and cheapest: every C++ file of the repository must
# be as clang-format formats it with the repository's .clang-format, and
# every shell file (scripts, bats files, the bash completion, anything with a
# sh or bash first line) must be clean under shellcheck. It builds nothing,
# so its build directory is left unused.
# needs: git clang-format shellcheck
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$SECONDS

mapfile -t cpp_files < <(git ls-files '*.cpp' '*.h' '*.cc' '*.hpp')
# Shell files by name, and any other tracked file by its first line.
mapfile -t shell_files < <(
  git ls-files | while IFS= read -r file; do
    case $file in
      *.sh | *.bash | *.bats | *bash-completion) echo "$file" ;;
      *) [ -f "$file" ] && head -n 1 "$file" | grep -qE '^#!.*\b(ba)?sh\b' && echo "$file" ;;
    esac
  done
)
# A file that is only sourced may name its shell neither by a first line
# nor by a directive; the project writes bash, so such a file is read as bash.
stated=() unstated=()
for file in "${shell_files[@]}"; do
  if head -n 1 "$file" | grep -q '^#!' || grep -q '^# shellcheck shell=' "$file"; then
    stated+=("$file")
  else
    unstated+=("$file")
  fi
done

status=0
if timeout 300 clang-format --dry-run -Werror "${cpp_files[@]}"; then
  echo "ok: clang-format $(clang-format --version | grep -oE '[0-9]+\.[0-9.]+' | head -n 1) finds ${#cpp_files[@]} C++ files formatted"
else
  echo "FAIL: clang-format would change the files above" >&2
  status=1
fi
if timeout 300 shellcheck "${stated[@]}" &&
  { [ ${#unstated[@]} -eq 0 ] || timeout 300 shellcheck --shell=bash "${unstated[@]}"; }; then
  echo "ok: shellcheck finds ${#shell_files[@]} shell files clean: ${shell_files[*]}"
else
  echo "FAIL: shellcheck reports the findings above" >&2
  status=1
fi
echo "style stage: $((SECONDS - started)) s"
exit "$status"
