#pragma once

#include <cstdint>
#include <string>

namespace hestrovane {

/// The worker command line for one index: "core " and the index in plain digits.
std::string WorkerCommandLine(int32_t index);

}  // namespace hestrovane
