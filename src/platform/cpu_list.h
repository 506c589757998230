// CPU lists as the kernel writes them in /proc and /sys ("0-3,8,10-11"),
// read and written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hestrovane::platform {

/// The CPUs of a list such as "0-3,8,10-11" (a trailing line feed allowed),
/// ascending and without repeats; an empty text is the empty list. nullopt
/// for anything that is not such a list.
std::optional<std::vector<int>> ParseCpuList(std::string_view text);

/// The list form of `cpus` (any order, repeats allowed), ranges joined:
/// "0-3,5"; "none" for no CPU at all.
std::string FormatCpuList(std::vector<int> cpus);

}  // namespace hestrovane::platform
