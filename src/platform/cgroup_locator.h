// Where the process's own control group lies: the parsers of
// /proc/self/mountinfo and /proc/self/cgroup, and the group's directories
// that they lead to, for every reader of control-group files (the CPU limit
// of the processor count, the CPU set of the runner).
#pragma once

#include <cstddef>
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
/// The lines of ParseMountInfo that can bear on the own group: control-group
/// file systems and whatever is mounted at /sys/fs/cgroup.
std::vector<MountInfo> ParseCgroupMounts(std::string_view text);
std::vector<CgroupMembership> ParseProcCgroup(std::string_view text);

/// The directory of the group at `group_path` (as /proc/self/cgroup names
/// it) under `mount`, or nullopt when the group lies outside what the mount
/// shows.
std::optional<std::string> GroupDirectory(const MountInfo& mount, const std::string& group_path);

/// The process's own control group as the hierarchy on top at
/// /sys/fs/cgroup shows it. Directories are paths of the system the two
/// files describe (/sys/fs/cgroup/...); a reader below another root puts
/// that root before them.
class CgroupLocation {
 public:
  enum class Layout {
    kUnknown,  // nothing or something else at /sys/fs/cgroup, or a file unreadable
    kUnified,  // a cgroup2 at /sys/fs/cgroup
    kLegacy,   // a tmpfs at /sys/fs/cgroup holding the v1 controllers' hierarchies
  };

  /// The location that the texts of the two files give.
  static CgroupLocation FromText(std::string_view mountinfo, std::string_view cgroup);

  Layout layout() const { return layout_; }
  /// kUnified: the group's directory, from the v2 line "0::"; nullopt
  /// without that line or where the group lies outside what the mount shows.
  const std::optional<std::string>& unified_directory() const { return unified_directory_; }
  /// kUnified: the mount point, the highest directory of the hierarchy that
  /// this process sees (a walk up the group's ancestors ends there).
  const std::string& unified_top() const { return unified_top_; }
  /// kLegacy: the group's directory in the v1 hierarchy of `controller`
  /// ("cpu", "cpuset"): the first membership that names the controller,
  /// under the first v1 mount of it that shows the group. Only v1 mounts
  /// count, even where a cgroup2 is mounted below the tmpfs as well.
  std::optional<std::string> ControllerDirectory(std::string_view controller) const;

 private:
  Layout layout_ = Layout::kUnknown;
  std::optional<std::string> unified_directory_;
  std::string unified_top_;
  std::vector<MountInfo> mounts_;  // kLegacy: the control-group mounts
  std::vector<CgroupMembership> groups_;
};

/// The location that root/proc/self/mountinfo and root/proc/self/cgroup
/// give ("" for the real system); kUnknown when either file is missing,
/// unreadable or longer than its bound. The real system's is read on the
/// first call and kept for the life of the process, as the processor count
/// is, so that its readers share one reading of the two files; any other
/// root is read at each call, so that a fixture may change between them.
CgroupLocation LocateOwnCgroup(const std::string& root);

}  // namespace hestrovane::platform
