#pragma once

#include <sched.h>

namespace hestrovane::platform {

/// The number of CPUs in this process's affinity mask, over a 1024-CPU set.
int CpusInAffinityMask();

/// Restricts the main thread (the one whose id is the process id) to `set`.
/// A refusal raises SystemError.
void SetMainThreadAffinity(const cpu_set_t& set);

}  // namespace hestrovane::platform
