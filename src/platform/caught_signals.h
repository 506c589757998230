#pragma once

// Which signals this process has a handler for: the few that a worker's
// start must set back to their default action before the worker runs.

#include <optional>
#include <string_view>
#include <vector>

namespace hestrovane::platform {

/// The signals with a handler, from the SigCgt line of a /proc/<pid>/status
/// text; nullopt when the text holds no such line.
std::optional<std::vector<int>> CaughtSignalsInStatus(std::string_view status);

/// The signals this process has a handler for, from `status_file` (this
/// process's status, or a stand-in), else by asking for each signal in turn.
std::vector<int> CaughtSignals(const char* status_file = "/proc/self/status");

}  // namespace hestrovane::platform
