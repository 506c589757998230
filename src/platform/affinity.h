// The CPU affinity of this process: how many CPUs its mask holds, and the
// pinning of its main thread to a set of CPUs of any size.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace hestrovane::platform {

/// The number of CPUs in this process's affinity mask, over a 1024-CPU set;
/// 0 when the kernel refuses that set (a machine with more CPUs than it holds).
int CpusInAffinityMask();

/// A CPU set as large as the highest CPU it must hold, and never smaller
/// than the C library's standard set of 1024 CPUs (128 bytes).
class CpuSet {
 public:
  /// The standard set's CPUs: 0 to 1023.
  static constexpr size_t kStandardCpus = CPU_SETSIZE;

  /// An empty set with room for at least the CPUs 0 to `cpus` - 1.
  explicit CpuSet(size_t cpus = kStandardCpus);

  /// Adds CPU `cpu`, which must lie below Capacity().
  void Add(size_t cpu);
  bool Has(size_t cpu) const;
  size_t Count() const;
  /// How many CPUs the set can hold: its bytes times 8.
  size_t Capacity() const { return bytes_ * 8; }
  /// The size of the set in bytes, as the kernel is to be told it.
  size_t Bytes() const { return bytes_; }
  const cpu_set_t* Data() const { return set_.get(); }

 private:
  struct Free {
    void operator()(cpu_set_t* set) const { CPU_FREE(set); }
  };
  std::unique_ptr<cpu_set_t, Free> set_;
  size_t bytes_;
};

/// The call that hands a CPU set to the kernel, with sched_setaffinity's
/// parameters; tests stand in for the kernel with a call of their own.
using SetAffinityCall = int (*)(pid_t pid, size_t bytes, const cpu_set_t* set);

/// Restricts the main thread (the one whose id is the process id) to `set`,
/// handing over the whole set. A refusal raises SystemError.
void SetMainThreadAffinity(const CpuSet& set, SetAffinityCall call = sched_setaffinity);

}  // namespace hestrovane::platform
