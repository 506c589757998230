// The time each CPU spent in each state since boot, as /proc/stat counts it,
// and how two readings of it split a span of time: the CPU's tasks, its
// idleness, its interrupts and the time a hypervisor gave to others.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace hestrovane::platform {

/// One cpuN line of /proc/stat, in USER_HZ ticks. Fields that an older
/// kernel does not write are zero (iowait since 2.5.41, irq and softirq
/// since 2.6.0, steal since 2.6.11, guest since 2.6.24, guest_nice since
/// 2.6.33).
struct CpuTicks {
  uint64_t user = 0;
  uint64_t nice = 0;
  uint64_t system = 0;
  uint64_t idle = 0;
  uint64_t iowait = 0;
  uint64_t irq = 0;
  uint64_t softirq = 0;
  uint64_t steal = 0;
  uint64_t guest = 0;       // already counted in user
  uint64_t guest_nice = 0;  // already counted in nice
  friend bool operator==(const CpuTicks&, const CpuTicks&) = default;
};

/// CPU number → its ticks; an offline CPU has no line, so no entry.
using CpuAccounting = std::map<int, CpuTicks>;

/// The cpuN lines of a /proc/stat text (the "cpu" line of all CPUs and
/// every other line left aside). nullopt when a cpuN line is not one the
/// kernel writes: fewer than four counters, or anything but decimal numbers.
std::optional<CpuAccounting> ParseCpuAccounting(std::string_view stat);

/// ParseCpuAccounting of `proc`/stat ("/proc"); nullopt when it cannot be read.
std::optional<CpuAccounting> ReadCpuAccounting(const std::string& proc);

/// The ticks of one CPU between two readings, in four parts that add up
/// to all of its time.
struct CpuTimeSplit {
  uint64_t tasks = 0;       // user + nice + system: its processes, guests included
  uint64_t idle = 0;        // idle + iowait: nothing to run
  uint64_t interrupts = 0;  // irq + softirq: taken from whatever ran
  uint64_t steal = 0;       // a hypervisor ran another machine on it
  uint64_t Total() const { return tasks + idle + interrupts + steal; }
};

/// Per CPU present in both readings, what it did between them. A counter
/// that went back (the kernel's idle and iowait ticks can, around a CPU's
/// going offline and back) adds nothing rather than wrapping round.
std::map<int, CpuTimeSplit> CpuTimeBetween(const CpuAccounting& before, const CpuAccounting& after);

}  // namespace hestrovane::platform
