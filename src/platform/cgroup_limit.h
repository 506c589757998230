// The CPU limit of the process's own control group, for the processor
// count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hestrovane::platform {

/// The CPU limit for a quota and period: 1 when the quota is not above the
/// period, else the quotient plus 0.999999999 with the fraction cut off, at
/// most 4294967295. A period that is not positive sets no limit (4294967295).
uint32_t CpuLimitFromQuota(int64_t quota, int64_t period);

/// The CPU limit of the process's own control group (LocateOwnCgroup),
/// read below `root` ("" for the real system): cpu.max under a cgroup2 /sys/fs/cgroup, the
/// v1 cpu controller's CFS quota and period under a tmpfs /sys/fs/cgroup.
/// Anything missing, unreadable or unparsable means no limit; so does a
/// control-group file of more than 4 KiB, a /proc/self/mountinfo of more
/// than 16 MiB or a /proc/self/cgroup of more than 1 MiB. No open or read
/// waits for data.
std::optional<uint32_t> CgroupCpuLimit(const std::string& root);

/// The directory, below `root`, of the own control group's CPU bandwidth
/// files: the cgroup2 group's, or the v1 cpu controller's; nullopt where
/// there is none.
std::optional<std::string> CgroupCpuDirectory(const std::string& root);

/// The CPU time that the group in `directory` may use, in CPUs (quota over
/// period, 1.5 for 150 %), from cpu.max or cpu.cfs_quota_us and
/// cpu.cfs_period_us; nullopt without a quota.
std::optional<double> CpuQuotaIn(const std::string& directory);

/// The text of the group's cpu.stat, where it can be read.
std::optional<std::string> CpuStatIn(const std::string& directory);

}  // namespace hestrovane::platform
