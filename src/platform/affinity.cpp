// The CPU affinity of this process, over CPU sets that the C library
// allocates at the size their highest CPU needs.
#include "platform/affinity.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/failure.h"

namespace hestrovane::platform {

int CpusInAffinityMask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

CpuSet::CpuSet(size_t cpus)
    : set_(CPU_ALLOC(std::max(cpus, kStandardCpus))),
      bytes_(CPU_ALLOC_SIZE(std::max(cpus, kStandardCpus))) {
  if (!set_) throw std::bad_alloc();
  CPU_ZERO_S(bytes_, set_.get());
}

void CpuSet::Add(size_t cpu) { CPU_SET_S(cpu, bytes_, set_.get()); }

bool CpuSet::Has(size_t cpu) const { return CPU_ISSET_S(cpu, bytes_, set_.get()); }

size_t CpuSet::Count() const { return static_cast<size_t>(CPU_COUNT_S(bytes_, set_.get())); }

void SetMainThreadAffinity(const CpuSet& set, SetAffinityCall call) {
  // Given the process id, Linux applies the mask to the main thread alone.
  // The whole set goes over: a CPU beyond the first bytes counts as well.
  if (call(getpid(), set.Bytes(), set.Data()) != 0) {
    ThrowSystemError(errno, "sched_setaffinity:");
  }
}

}  // namespace hestrovane::platform
