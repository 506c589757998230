// The workers of a launcher as /proc shows them.

#include "support/workers.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "support/proc_reader.h"

namespace hestrovane::support {

std::vector<std::string> WorkerArgv(int index) {
  return {"Hestrovane", "core", std::to_string(index)};
}

std::vector<Worker> WorkersOf(pid_t parent) {
  struct Found {
    Worker worker;
    uint64_t start;
  };
  std::vector<Found> found;
  for (pid_t pid : AllPids()) {
    const auto stat = ReadStat(pid);
    if (!stat || stat->ppid != parent || stat->state == 'Z') continue;
    const auto args = Cmdline(pid);
    // Before exec a child still shows the launcher's arguments.
    if (args.size() != 3 || args[0] != "Hestrovane" || args[1] != "core") continue;
    found.push_back({{pid, std::atoi(args[2].c_str())}, stat->start_ticks});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.start != b.start ? a.start < b.start : a.worker.pid < b.worker.pid;
  });
  std::vector<Worker> workers;
  for (const Found& f : found) workers.push_back(f.worker);
  return workers;
}

std::vector<Worker> WaitForWorkers(pid_t parent, size_t count, bool pinned, Millis bound) {
  std::vector<Worker> workers;
  WaitUntil(
      [&] {
        workers = WorkersOf(parent);
        if (workers.size() < count) return false;
        if (!pinned) return true;
        return std::all_of(workers.begin(), workers.end(), [](const Worker& w) {
          return CpusAllowed(w.pid) == CpuListOf(w.index);
        });
      },
      bound);
  return workers;
}

bool ConsumesCpu(pid_t pid, uint64_t ticks, Millis bound) {
  const auto first = ReadStat(pid);
  if (!first) return false;
  return WaitUntil(
      [&] {
        const auto now = ReadStat(pid);
        return now && now->cpu_ticks >= first->cpu_ticks + ticks;
      },
      bound);
}

}  // namespace hestrovane::support
