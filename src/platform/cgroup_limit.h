// The parsers of the control-group files in /proc and the CPU limit that
// they lead to, for the processor count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hestrovane::platform {

/// The bounds of the two /proc files, past which a file counts as
/// unreadable, so that a device or a FIFO in its place cannot make the tool
/// allocate without end. The kernel lets a mount namespace hold 100000 mounts
/// by default (fs.mount-max), and a mountinfo line runs to about 120 bytes on
/// a plain host, a little more with container paths: 16 MiB holds that many.
/// /proc/self/cgroup has a line per hierarchy, each path at most PATH_MAX
/// long as the kernel writes it: 1 MiB holds hundreds of them.
inline constexpr size_t kMountInfoBound = size_t{16} << 20;
inline constexpr size_t kProcCgroupBound = size_t{1} << 20;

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

/// The directory of the group at `group_path` (as /proc/self/cgroup names
/// it) under `mount`, or nullopt when the group lies outside what the mount
/// shows.
std::optional<std::string> GroupDirectory(const MountInfo& mount, const std::string& group_path);

/// The CPU limit of the process's own control group, read below `root`
/// ("" for the real system): cpu.max under a cgroup2 /sys/fs/cgroup, the
/// v1 cpu controller's CFS quota and period under a tmpfs /sys/fs/cgroup.
/// Anything missing, unreadable or unparsable means no limit; so does a
/// control-group file of more than 4 KiB, a /proc/self/mountinfo of more
/// than 16 MiB or a /proc/self/cgroup of more than 1 MiB. No open or read
/// waits for data.
std::optional<uint32_t> CgroupCpuLimit(const std::string& root);

}  // namespace hestrovane::platform
