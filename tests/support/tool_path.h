#pragma once

// Which executable of the tool the black-box tests run.

#include <string>

namespace hestrovane::support {

/// The executable built from this tree, or the one that HESTROVANE_IT_BINARY
/// names (an installed package, say).
std::string ToolPath();

}  // namespace hestrovane::support
