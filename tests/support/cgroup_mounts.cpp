// Where this machine mounts its control-group hierarchies.

#include "support/cgroup_mounts.h"

#include <algorithm>
#include <sstream>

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
    // A v1 mount lists its controllers among its superblock options, so one mounted jointly with
    // others is found too. The whole option must match: "cpu" does not find "cpuset".
    if (std::find(options.begin(), options.end(), controller) != options.end()) {
      return mount.mount_point;
    }
  }
  return std::nullopt;
}

// Takes no controller, since cgroup2 has a single hierarchy for all of them; the first matching
// mount in the text's order wins.
std::optional<std::string> FindV2Mount(const std::string& mountinfo) {
  for (const MountInfo& mount : platform::ParseMountInfo(mountinfo)) {
    if (mount.fs_type == "cgroup2" && mount.root == "/") return mount.mount_point;
  }
  return std::nullopt;
}

std::optional<std::string> V1Mount(const std::string& controller) {
  // Reads the mount table on every call and keeps nothing, so a later call sees mounts made since.
  return FindV1Mount(ReadFile("/proc/self/mountinfo"), controller);
}

std::optional<std::string> V2Mount() { return FindV2Mount(ReadFile("/proc/self/mountinfo")); }

// Lines of /proc/self/cgroup: "ID:CONTROLLER,CONTROLLER:/path".
std::optional<std::string> OwnV1Group(const std::string& controller) {
  const std::optional<std::string> mount = V1Mount(controller);
  if (!mount) return std::nullopt;
  std::istringstream lines(ReadFile("/proc/self/cgroup"));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::istringstream controllers(line.substr(first + 1, second - first - 1));
    std::string name;
    while (std::getline(controllers, name, ',')) {
      if (name != controller) continue;
      const std::string path = line.substr(second + 1);
      return path == "/" ? *mount : *mount + path;
    }
  }
  return std::nullopt;
}

}  // namespace hestrovane::support
