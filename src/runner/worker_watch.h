// The workers of one run as /proc shows them: which process works for which
// asked CPU, whether it has pinned itself, its CPU time and its end.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runner/load_check.h"

namespace hestrovane::runner {

/// The worker for one asked CPU.
struct Tracked {
  int cpu = 0;
  pid_t pid = 0;     // 0 until a worker is seen for it
  int handle = -1;   // readable once the worker has ended; -1 for none
  double start = 0;  // boot-clock seconds at its start
  bool pinned = false;
  std::vector<int> cpus;  // where it may run, as last read
  bool ended = false;
  std::optional<int> end_status;
  double end = 0;          // boot-clock seconds at its end, or at the end of the load
  double cpu_seconds = 0;  // its CPU time as last read
  double read_at = 0;      // boot-clock seconds of that reading
  bool named = false;      // a fault already names it
};

/// Tracks the workers that `tool`'s process group holds for the asked CPUs
/// (in start order, repeats included). For `core I` the tool is the worker.
class WorkerWatch {
 public:
  WorkerWatch(std::string proc, pid_t tool, const std::vector<int>& asked, bool tool_is_worker);

  std::vector<Tracked>& workers() { return workers_; }
  const std::vector<Tracked>& workers() const { return workers_; }

  /// Looks for workers not yet seen: children of the tool, and (once it
  /// has ended) of this process. Returns the handles it opened.
  std::vector<int> Discover();
  /// Reads where each running worker may run and its CPU time so far.
  void Refresh();
  /// Whether every worker seen has pinned itself or ended and, unless
  /// `tool_ended`, every asked CPU has one.
  bool Settled(bool tool_ended) const;

  Tracked* ByHandle(int handle);
  Tracked* ByPid(pid_t pid);
  /// Records the end of `worker`: its status when given or while /proc still
  /// shows it as a zombie, and (unless `keep_times`) its times at the end.
  void MarkEnded(Tracked& worker, std::optional<int> status, bool keep_times);
  /// What the load check needs of each worker.
  std::vector<WorkerSight> Sights() const;

 private:
  void Adopt(pid_t pid, std::optional<int> index);
  void Read(Tracked& worker);

  std::string proc_;
  pid_t tool_;
  bool tool_is_worker_;
  double ticks_per_second_;
  std::vector<Tracked> workers_;
  std::set<pid_t> seen_;
};

}  // namespace hestrovane::runner
