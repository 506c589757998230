// Counters of hardware events that slow or spoil a load, where the host
// exposes them: thermal throttling of each CPU and its package (x86's
// thermal_throttle), thermal event interrupts and machine check exceptions
// (/proc/interrupts' TRM and MCE lines), and the memory errors that each
// EDAC memory controller corrected or could not. A snapshot records which
// of them this host has; one it lacks is not available here, which is no
// fault.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace hestrovane::platform {

enum class EventSource {
  kCoreThrottle,       // cpuN/thermal_throttle/core_throttle_count
  kPackageThrottle,    // cpuN/thermal_throttle/package_throttle_count
  kThermalInterrupt,   // /proc/interrupts TRM:
  kMachineCheck,       // /proc/interrupts MCE: (its MCP: polls are no fault)
  kCorrectedMemory,    // edac/mc/mcN/ce_count
  kUncorrectedMemory,  // edac/mc/mcN/ue_count
};

/// What a source counts, for a message: "core thermal throttling", ...
std::string_view EventSourceName(EventSource source);

/// Where a counter lies: a CPU for the per-CPU sources, a memory controller
/// ("mc0") for the EDAC ones.
struct EventPlace {
  EventSource source;
  int cpu = -1;
  std::string memory_controller;
  friend auto operator<=>(const EventPlace&, const EventPlace&) = default;
};

struct HardwareEvents {
  std::set<EventSource> available;        // the sources this host has
  std::map<EventPlace, uint64_t> counts;  // each counter read
};

/// One counter that rose between two snapshots.
struct EventRise {
  EventSource source;
  int cpu = -1;                   // the CPU, for the per-CPU sources
  std::string memory_controller;  // "mc0", for the EDAC ones
  uint64_t risen = 0;
  friend bool operator==(const EventRise&, const EventRise&) = default;
};

/// The counters of the line `label` ("TRM", "MCE") of a /proc/interrupts
/// text, by the CPU numbers of its header ("CPU0 CPU1 CPU3": an offline CPU
/// has no column). nullopt when there is no such line, or no header.
std::optional<std::map<int, uint64_t>> InterruptsPerCpu(std::string_view interrupts,
                                                        std::string_view label);

/// Every source's counters, read below `root` ("" for the real system:
/// /proc/interrupts, /sys/devices/system/cpu, /sys/devices/system/edac).
HardwareEvents ReadHardwareEvents(const std::string& root);

/// The counters that rose from `before` to `after`, ordered by source then
/// place. Only sources available in both count, and only places in both: a
/// CPU that came online between them brings its count since boot. A counter
/// that went back was reset (EDAC's reset_counters) and counts from zero.
std::vector<EventRise> Rises(const HardwareEvents& before, const HardwareEvents& after);

}  // namespace hestrovane::platform
