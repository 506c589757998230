#pragma once

// What /proc and /sys tell the benchmark beyond the support library's
// readers: busy time per CPU, a process's CPU time, waits, migrations, read
// calls and memory. The CPU readers take the root they read below.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hestrovane::bench {

/// The number that follows `key` in `text` (as in /proc/PID/sched), or 0.
uint64_t FieldAfter(const std::string& text, const std::string& key);

/// Busy and total ticks of each CPU, from /proc/stat.
using CpuTicks = std::map<int, std::pair<uint64_t, uint64_t>>;
CpuTicks ReadCpuTicks(const std::string& proc = "/proc");

/// Each CPU's busy share over a stretch of time, from /proc/stat (10 ms
/// ticks). The idle residency of cpuidle is no measure of it: a CPU's
/// residency grows only when it leaves an idle state, so a CPU that sleeps
/// through the whole stretch looks busy, and one that wakes in it is credited
/// with idle time from before it began.
class CpuBusyMeter {
 public:
  explicit CpuBusyMeter(std::string proc = "/proc");
  void Start();
  /// Shares from 0 to 1 since Start.
  std::map<int, double> Stop();
  /// Where the shares come from, as the raw data records it.
  const char* Source() const { return "proc-stat"; }

 private:
  std::string proc_;
  CpuTicks ticks_;
};

struct TaskSample {
  bool alive = false;
  uint64_t run_ns = 0;        // CPU time of the process, from its CPU clock
  uint64_t wait_ns = 0;       // time runnable but waiting for a CPU
  uint64_t preempted = 0;     // involuntary context switches
  uint64_t user_ticks = 0;    // utime of /proc/PID/stat
  uint64_t kernel_ticks = 0;  // stime
  int processor = -1;         // CPU it last ran on
  uint64_t migrations = 0;    // se.nr_migrations of /proc/PID/sched
  uint64_t syscr = 0;         // read system calls, /proc/PID/io
  uint64_t rchar = 0;
};
TaskSample SampleTask(pid_t pid);

struct Footprint {
  uint64_t rss_kb = 0;
  uint64_t pss_kb = 0;
  uint64_t threads = 0;
};
Footprint ReadFootprint(pid_t pid);

/// The one CPU that a process may run on, or -1 if its mask holds more or it
/// has gone.
int SingleCpu(pid_t pid);

}  // namespace hestrovane::bench
