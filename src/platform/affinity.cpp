#include "platform/affinity.h"

#include <unistd.h>

#include <cerrno>

#include "platform/failure.h"

namespace hestrovane::platform {

int CpusInAffinityMask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

void SetMainThreadAffinity(const cpu_set_t& set) {
  // Given the process id, Linux applies the mask to the main thread alone.
  if (sched_setaffinity(getpid(), sizeof set, &set) != 0) {
    ThrowSystemError(errno, "sched_setaffinity:");
  }
}

}  // namespace hestrovane::platform
