// The processor count: the CPUs of the affinity mask at start, lowered to
// the CPU limit of the process's own control group.
#pragma once

#include <cstdint>
#include <string>

namespace hestrovane::platform {

/// The CPUs in the affinity mask at start (read over 1024 CPUs; the CPUs
/// online where the mask does not fit that set), lowered to the control
/// group's CPU limit. Computed on the first call and kept for the life of
/// the process.
int32_t ProcessorCount();

/// The same computation, uncached, with the control group read below `root`.
int32_t ComputeProcessorCount(const std::string& root);

}  // namespace hestrovane::platform
