// The check of a load: from what was seen of each asked CPU's worker, the
// CPUs loaded and the faults, with their texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/cpu_accounting.h"
#include "platform/hardware_events.h"
#include "runner/report.h"

namespace hestrovane::runner {

/// What the runner saw of the worker for one asked CPU.
struct WorkerSight {
  enum class State {
    kNone,      // no worker seen for it
    kReported,  // none seen, but a failure report for each such CPU: each aborted after it
    kEnded,     // its worker has ended
    kUnpinned,  // its worker runs, not pinned to it alone
    kPinned,    // its worker runs, pinned to it alone
  };
  int cpu = 0;
  State state = State::kNone;
  std::optional<int> end_status;  // kEnded: its wait status, when it could be read
  double seconds = 0;             // kEnded: how long it ran
  std::vector<int> cpus;          // kUnpinned: where it may run
};

struct Fault {
  FaultKind kind;
  std::optional<int> cpu;
  std::string text;
  bool operator==(const Fault&) const = default;
};

struct CheckResult {
  std::vector<int> loaded;  // CPUs with a pinned worker, ascending
  std::vector<Fault> faults;
};

/// The check of every asked CPU (repeats included) against the CPUs the
/// run may use; `tool_end` is the launcher's wait status once it has ended
/// (a CPU without a worker is then one it never started).
CheckResult CheckLoad(const std::vector<WorkerSight>& sights, const std::vector<int>& allowed,
                      const std::optional<int>& tool_end);

/// "the worker for CPU 3 ended early by SIGKILL after 12.3 s".
Fault EndedEarly(int cpu, const std::optional<int>& end_status, double seconds);
/// "the tool ended with status 134 after 0.2 s".
Fault ToolEnded(int end_status, double seconds);
/// "process 1234 (Hestrovane) was still running and had to be killed".
Fault Killed(int pid, const std::string& name);
/// "a failure report on standard error".
Fault FailureReport();
/// "the worker for CPU 3 was no longer pinned to it at 4.0 s (it may run on CPUs 0-7)".
Fault Unpinned(int cpu, double at, const std::vector<int>& cpus);
/// "the worker for CPU 3 ran on CPU 5 at 4.0 s".
Fault Elsewhere(int cpu, int ran_on, double at);
/// "the worker for CPU 3 was stopped at 1.0 s for 8.0 s", or, when it was
/// still stopped at the end of the load, "... until the end of the load".
Fault WorkerStopped(int cpu, double from, std::optional<double> seconds);
/// "the load was paused at 2.0 s for 5.0 s (SIGTSTP)".
Fault Paused(double from, double seconds, int signal);

/// "CPU \"x\" was named but is not loaded: not a valid index here (processor count 3)".
Fault NamedNotAnIndex(const std::string& named, int processor_count);
/// "count 8 was asked but the tool loads 4 CPUs: the processor count here is 4".
Fault CountLowered(int asked, int processor_count);
/// "CPU 3 may be used by this run but count all gives it no worker (...)".
Fault LeftOutByCountAll(int cpu, int processor_count);
/// "CPU 1 gave its worker 32.0 % of its time, below 90 %: other tasks
/// 61.0 %, interrupts 1.0 %, steal 0.0 %, idle 6.0 %". `quota_share` is
/// what the run's quota leaves each worker, where it caps the threshold;
/// `split` the CPU's own accounting over the load, where known.
Fault ShareBelow(int cpu, double share, double threshold, std::optional<double> quota_share,
                 const std::optional<platform::CpuTimeSplit>& split);
/// "CPU 3 computed 1200000 turns per CPU-second, 61.5 % of the median
/// 1950000 of its like, below 80 %".
Fault Slower(int cpu, double rate, double median, double threshold);
/// "CPU 3: core thermal throttling rose by 2 during the run".
Fault HardwareRise(const platform::EventRise& rise);

}  // namespace hestrovane::runner
