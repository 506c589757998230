#pragma once

// Mount tables in the format of /proc/self/mountinfo, as the kernel writes
// them on the layouts that the control-group readers' tests feed them.

namespace hestrovane::support {

/// A host with the unified hierarchy: a cgroup2 at /sys/fs/cgroup.
inline constexpr const char* kV2Mounts =
    "23 1 253:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";

/// The layout of a typical VM: v1 controllers under a tmpfs, with a cgroup2
/// mounted below it as well.
inline constexpr const char* kHybridMounts =
    "23 1 253:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "32 23 0:29 / /sys/fs/cgroup rw,relatime shared:9 - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime shared:10 - cgroup cgroup rw,cpu\n"
    "34 32 0:31 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
    "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

}  // namespace hestrovane::support
