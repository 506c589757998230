# shellcheck shell=bash
# The recipes of docs/fleet.md as the stages run them, so that what a reader
# copies is what CI ran. Sourced, not run.
#
#   readme_recipe NAME [README]
#
# prints the body of the fenced code block that follows the line
# `<!-- recipe: NAME -->` in docs/fleet.md (or README), without its fences, and
# fails when there is no such block or it is empty. A recipe block holds
# commands or a file exactly as a user would type or save them.

readme_recipe() {
  local name=$1 readme=${2:-docs/fleet.md}
  awk -v marker="<!-- recipe: $name -->" '
    $0 == marker { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```/ { done = 1; exit }
    found == 2 { print; printed = 1 }
    found == 1 && !/^[[:space:]]*$/ { exit 1 }
    END { exit !(done && printed) }
  ' "$readme" || {
    echo "readme_recipe: no recipe '$name' in $readme" >&2
    return 1
  }
}
