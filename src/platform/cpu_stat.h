// How often a control group's CPU bandwidth limit held its tasks back, from
// its cpu.stat: cgroup2's or the v1 cpu controller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace hestrovane::platform {

/// The bandwidth counters of one cpu.stat, since the group was made.
struct CpuThrottling {
  uint64_t periods = 0;          // nr_periods: enforcement periods with runnable tasks
  uint64_t throttled = 0;        // nr_throttled: periods in which the quota ran out
  double throttled_seconds = 0;  // throttled_usec (cgroup2) or throttled_time (v1, in ns)
  friend bool operator==(const CpuThrottling&, const CpuThrottling&) = default;
};

/// The counters of a cpu.stat text, cgroup2's (usage_usec, ...,
/// nr_periods, nr_throttled, throttled_usec) or v1's (nr_periods,
/// nr_throttled, throttled_time), told apart by the name of the throttled
/// time. nullopt when the text holds no throttling at all, as a cgroup2
/// group whose cpu controller is not enabled holds only its usage, or when
/// a counter is not a number.
std::optional<CpuThrottling> ParseCpuStat(std::string_view text);

/// What the counters rose by from `before` to `after`; a counter that went
/// back (the group was made anew) counts from zero.
CpuThrottling ThrottlingBetween(const CpuThrottling& before, const CpuThrottling& after);

}  // namespace hestrovane::platform
