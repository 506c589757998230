// The processor count, computed once per process.
#include "platform/processor_count.h"

#include <unistd.h>

#include <algorithm>

#include "platform/affinity.h"
#include "platform/cgroup_limit.h"

namespace hestrovane::platform {

int32_t ComputeProcessorCount(const std::string& root) {
  int64_t count = CpusInAffinityMask();
  if (count <= 0) {
    // More CPUs than a 1024-CPU set can hold: count the online ones instead.
    count = std::max<int64_t>(1, sysconf(_SC_NPROCESSORS_ONLN));
  }
  if (const std::optional<uint32_t> limit = CgroupCpuLimit(root)) {
    count = std::min<int64_t>(count, *limit);
  }
  return static_cast<int32_t>(count);
}

int32_t ProcessorCount() {
  static const int32_t count = ComputeProcessorCount("");
  return count;
}

}  // namespace hestrovane::platform
