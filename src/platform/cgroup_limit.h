#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hestrovane::platform {

/// One line of /proc/self/mountinfo, paths unescaped.
struct MountInfo {
  std::string root;                        // the path inside the file system that is mounted
  std::string mount_point;                 // where it is mounted
  std::string fs_type;                     // "cgroup2", "cgroup", "tmpfs", ...
  std::vector<std::string> super_options;  // for v1 cgroups, the controllers
};

/// One line of /proc/self/cgroup.
struct CgroupMembership {
  std::string hierarchy_id;
  std::vector<std::string> controllers;  // empty for the v2 line "0::/..."
  std::string path;
};

std::vector<MountInfo> ParseMountInfo(std::string_view text);
/// The lines of ParseMountInfo that can bear on the CPU limit: control-group
/// file systems and whatever is mounted at /sys/fs/cgroup.
std::vector<MountInfo> ParseCgroupMounts(std::string_view text);
std::vector<CgroupMembership> ParseProcCgroup(std::string_view text);

/// The CPU limit for a quota and period: 1 when the quota is not above the
/// period, else the quotient plus 0.999999999 with the fraction cut off, at
/// most 4294967295. A period that is not positive sets no limit (4294967295).
uint32_t CpuLimitFromQuota(int64_t quota, int64_t period);

/// The directory of the process's own group for `membership` under `mount`,
/// or nullopt when the group lies outside what the mount shows.
std::optional<std::string> GroupDirectory(const MountInfo& mount, const std::string& group_path);

/// The CPU limit of the process's own control group, read below `root`
/// ("" for the real system): cpu.max under a cgroup2 /sys/fs/cgroup, the
/// v1 cpu controller's CFS quota and period under a tmpfs /sys/fs/cgroup.
/// Anything missing, unreadable or unparsable means no limit; so does a
/// control-group file of more than 4 KiB. No open or read waits for data.
std::optional<uint32_t> CgroupCpuLimit(const std::string& root);

}  // namespace hestrovane::platform
