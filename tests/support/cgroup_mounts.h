#pragma once

// Where this machine mounts its control-group hierarchies, read with the
// tool's own mountinfo parser (paths unescaped).

#include <optional>
#include <string>

namespace hestrovane::support {

/// The mount point of a mounted v1 hierarchy carrying `controller`, in a
/// mountinfo text.
std::optional<std::string> FindV1Mount(const std::string& mountinfo, const std::string& controller);
/// The mount point of the cgroup2 hierarchy, in a mountinfo text.
std::optional<std::string> FindV2Mount(const std::string& mountinfo);

/// The same for this process's /proc/self/mountinfo.
std::optional<std::string> V1Mount(const std::string& controller);
std::optional<std::string> V2Mount();

/// This process's own group in the v1 hierarchy carrying `controller`, as a
/// directory (its /proc/self/cgroup path below the hierarchy's mount).
std::optional<std::string> OwnV1Group(const std::string& controller);

}  // namespace hestrovane::support
