// The CPUs that a process may run on: its own affinity mask, narrowed to
// the effective CPU set of its control group where that can be read.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hestrovane::platform {

/// The CPUs of this process's affinity mask, ascending (over a set as large
/// as the kernel's CPU numbers need).
std::vector<int> OwnAffinityCpus();

/// The effective CPUs of this process's own control group
/// (LocateOwnCgroup), read below
/// `root` ("" for the real system): cpuset.cpus.effective under a cgroup2
/// /sys/fs/cgroup (of the group or its nearest ancestor that has one),
/// cpuset.effective_cpus of the v1 cpuset controller under a tmpfs one.
/// nullopt when none can be read.
std::optional<std::vector<int>> CgroupCpusetCpus(const std::string& root);

/// OwnAffinityCpus() narrowed to CgroupCpusetCpus(root) where that is known.
std::vector<int> RunCpus(const std::string& root);

}  // namespace hestrovane::platform
