// The CPUs a process may run on, from its affinity and its control group.
#include "platform/run_cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "platform/affinity.h"
#include "platform/bounded_file.h"
#include "platform/cgroup_limit.h"
#include "platform/cpu_list.h"

namespace hestrovane::platform {
namespace {

// Intersects the scheduler's affinity mask with the CPU list of the process's control group.
// RunCpus takes the mask first, then asks CgroupCpusetCpus, which looks at what is mounted on
// /sys/fs/cgroup and picks the v2 or the v1 reader by its type. A nullopt from a failed step means
// no narrowing, whereas an empty list that was read would leave no CPUs.
constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";
// A CPU list of a control group: a few dozen bytes on most machines.
constexpr size_t kCpuListBound = 64 * 1024;

std::optional<std::vector<int>> ReadCpuListFile(const std::string& path) {
  const std::optional<std::string> text = ReadBoundedFile(path, kCpuListBound);
  if (!text) return std::nullopt;
  return ParseCpuList(*text);
}

// A group without the cpuset controller runs on its nearest ancestor's CPUs.
std::optional<std::vector<int>> CpusetV2(const std::string& root, const MountInfo& mount,
                                         const std::vector<CgroupMembership>& groups) {
  for (const CgroupMembership& group : groups) {
    // The v2 membership is the entry with hierarchy 0 and no controllers, "0::/path"; on a hybrid
    // system v1 entries stand beside it.
    if (group.hierarchy_id != "0" || !group.controllers.empty()) continue;
    std::optional<std::string> directory = GroupDirectory(mount, group.path);
    if (!directory) return std::nullopt;
    // The length check follows the read, so the mount point itself is tried last:
    // /sys/fs/cgroup/a/b, then /sys/fs/cgroup/a, then /sys/fs/cgroup.
    for (std::string dir = *directory;; dir = dir.substr(0, dir.rfind('/'))) {
      if (auto cpus = ReadCpuListFile(root + dir + "/cpuset.cpus.effective")) return cpus;
      if (dir.size() <= mount.mount_point.size()) return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<int>> CpusetV1(const std::string& root,
                                         const std::vector<MountInfo>& mounts,
                                         const std::vector<CgroupMembership>& groups) {
  const auto has_cpuset = [](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), "cpuset") != names.end();
  };
  for (const CgroupMembership& group : groups) {
    if (!has_cpuset(group.controllers)) continue;
    for (const MountInfo& mount : mounts) {
      if (mount.fs_type != "cgroup" || !has_cpuset(mount.super_options)) continue;
      // A mount that does not show the group is passed over for the next one, but once a directory
      // is found its read is final, with no climb to an ancestor.
      if (const auto directory = GroupDirectory(mount, group.path)) {
        return ReadCpuListFile(root + *directory + "/cpuset.effective_cpus");
      }
    }
  }
  return std::nullopt;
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
  const std::optional<std::string> mountinfo =
      ReadBoundedFile(root + "/proc/self/mountinfo", kMountInfoBound);
  const std::optional<std::string> cgroup =
      ReadBoundedFile(root + "/proc/self/cgroup", kProcCgroupBound);
  if (!mountinfo || !cgroup) return std::nullopt;
  const std::vector<MountInfo> mounts = ParseCgroupMounts(*mountinfo);
  const std::vector<CgroupMembership> groups = ParseProcCgroup(*cgroup);
  // Searched from the back, because a later mount on the same point covers the earlier ones.
  const auto top = std::find_if(mounts.rbegin(), mounts.rend(), [](const MountInfo& mount) {
    return mount.mount_point == kCgroupRoot;
  });
  if (top == mounts.rend()) return std::nullopt;
  if (top->fs_type == "cgroup2") return CpusetV2(root, *top, groups);
  if (top->fs_type == "tmpfs") return CpusetV1(root, mounts, groups);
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
