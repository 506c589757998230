#pragma once

// Whether this process may change control groups, namespaces and limits.

#include <optional>
#include <string>

namespace hestrovane::support {

/// Why cases that change control groups, namespaces or limits cannot run
/// here, or nullopt when they can.
std::optional<std::string> NeedsRoot();

}  // namespace hestrovane::support
