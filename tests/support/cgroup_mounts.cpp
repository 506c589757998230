// Where this machine mounts its control-group hierarchies.

#include "support/cgroup_mounts.h"

#include <algorithm>

#include "platform/cgroup_locator.h"
#include "support/files.h"

namespace hestrovane::support {

using platform::MountInfo;

// Only a mount of a hierarchy's root holds the groups that the cases make.
std::optional<std::string> FindV1Mount(const std::string& mountinfo,
                                       const std::string& controller) {
  for (const MountInfo& mount : platform::ParseMountInfo(mountinfo)) {
    if (mount.fs_type != "cgroup" || mount.root != "/") continue;
    const auto& options = mount.super_options;
    if (std::find(options.begin(), options.end(), controller) != options.end()) {
      return mount.mount_point;
    }
  }
  return std::nullopt;
}

std::optional<std::string> FindV2Mount(const std::string& mountinfo) {
  for (const MountInfo& mount : platform::ParseMountInfo(mountinfo)) {
    if (mount.fs_type == "cgroup2" && mount.root == "/") return mount.mount_point;
  }
  return std::nullopt;
}

std::optional<std::string> V1Mount(const std::string& controller) {
  return FindV1Mount(ReadFile("/proc/self/mountinfo"), controller);
}

std::optional<std::string> V2Mount() { return FindV2Mount(ReadFile("/proc/self/mountinfo")); }

}  // namespace hestrovane::support
