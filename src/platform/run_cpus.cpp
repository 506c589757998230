// The CPUs a process may run on, from its affinity and its control group.
#include "platform/run_cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "platform/affinity.h"
#include "platform/bounded_file.h"
#include "platform/cgroup_locator.h"
#include "platform/cpu_list.h"

namespace hestrovane::platform {
namespace {

// A CPU list of a control group: a few dozen bytes on most machines.
constexpr size_t kCpuListBound = 64 * 1024;

std::optional<std::vector<int>> ReadCpuListFile(const std::string& path) {
  const std::optional<std::string> text = ReadBoundedFile(path, kCpuListBound);
  if (!text) return std::nullopt;
  return ParseCpuList(*text);
}

// A group without the cpuset controller runs on its nearest ancestor's CPUs.
std::optional<std::vector<int>> UnifiedCpuset(const std::string& root,
                                              const CgroupLocation& group) {
  const std::optional<std::string>& directory = group.unified_directory();
  if (!directory) return std::nullopt;
  for (std::string dir = *directory;; dir = dir.substr(0, dir.rfind('/'))) {
    if (auto cpus = ReadCpuListFile(root + dir + "/cpuset.cpus.effective")) return cpus;
    if (dir.size() <= group.unified_top().size()) return std::nullopt;
  }
}

}  // namespace

std::vector<int> OwnAffinityCpus() {
  // Grown until the kernel's CPU numbers fit, as on machines of more than
  // 1024 CPUs.
  for (size_t cpus = CpuSet::kStandardCpus;; cpus *= 2) {
    CpuSet set(cpus);
    if (sched_getaffinity(0, set.Bytes(), const_cast<cpu_set_t*>(set.Data())) == 0) {
      std::vector<int> list;
      for (size_t cpu = 0; cpu < set.Capacity(); ++cpu) {
        if (set.Has(cpu)) list.push_back(static_cast<int>(cpu));
      }
      return list;
    }
    // EINVAL means the set is smaller than the kernel's mask, so only that is worth a larger try.
    // A failing size of exactly 1 << 20 is still doubled once; beyond it the result is empty.
    if (errno != EINVAL || cpus > (size_t{1} << 20)) return {};
  }
}

std::optional<std::vector<int>> CgroupCpusetCpus(const std::string& root) {
  const CgroupLocation group = LocateOwnCgroup(root);
  switch (group.layout()) {
    case CgroupLocation::Layout::kUnified:
      return UnifiedCpuset(root, group);
    case CgroupLocation::Layout::kLegacy: {
      const std::optional<std::string> directory = group.ControllerDirectory("cpuset");
      if (!directory) return std::nullopt;
      return ReadCpuListFile(root + *directory + "/cpuset.effective_cpus");
    }
    case CgroupLocation::Layout::kUnknown:
      break;
  }
  return std::nullopt;
}

std::vector<int> RunCpus(const std::string& root) {
  std::vector<int> cpus = OwnAffinityCpus();
  if (const std::optional<std::vector<int>> cpuset = CgroupCpusetCpus(root)) {
    std::vector<int> both;
    // Both lists must be ascending: the affinity list is by its counting loop, the other as
    // ParseCpuList returns it. {0,1,2,3} and {2,3,4} give {2,3}.
    std::set_intersection(cpus.begin(), cpus.end(), cpuset->begin(), cpuset->end(),
                          std::back_inserter(both));
    cpus = std::move(both);
  }
  return cpus;
}

}  // namespace hestrovane::platform
