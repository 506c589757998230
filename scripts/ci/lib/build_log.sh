# shellcheck shell=bash
# What a configure or build log says that a stage must not pass over.
# Sourced, not run.
#
#   build_warnings LOG [VARIABLE]
#       prints every warning in LOG, a line each: the compiler's and the
#       linker's ("warning:") and CMake's ("CMake Warning" and the like, with
#       the text that follows). With VARIABLE, CMake's notice that VARIABLE,
#       given on the command line, was not used is left out when it names
#       that variable alone: a configure that must not look for a package
#       is shown not to by it.
#   build_unused LOG   prints the variables that CMake's notice in LOG names
#                      as given but not used, one a line

build_warnings() {
  awk -v allowed="${2-}" '
    function flush() {
      if (block != "" && !(unused && names == allowed " ")) print block
      block = ""; unused = 0; names = ""
    }
    /^CMake [A-Za-z ]*Warning/ { flush(); block = $0; next }
    block != "" && /^(--|CMake )/ { flush() }
    block != "" {
      if ($0 ~ /Manually-specified variables were not used/) unused = 1
      else if (unused && $0 ~ /^    [A-Za-z_]/) { sub(/^ +/, ""); names = names $0 " " }
      if ($0 !~ /^[[:space:]]*$/) block = block " " $0
      next
    }
    tolower($0) ~ /warning:/ { print }
    END { flush() }
  ' "$1"
}

build_unused() {
  awk '/Manually-specified variables were not used/ { inside = 1; next }
       inside && /^    [A-Za-z_]/ { sub(/^ +/, ""); print; next }
       inside && /^(--|CMake )/ { inside = 0 }' "$1"
}
