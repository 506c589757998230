// The workers of a launcher as /proc shows them.

#include "support/workers.h"

#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include "support/proc_reader.h"

namespace hestrovane::support {

// Finds the workers of a launcher by scanning /proc and judges from scheduler times whether a
// process keeps computing. WaitForWorkers repeats the WorkersOf scan until enough workers show,
// pinned if asked. WatchCpu fills a CpuWatch, whose Computed gives the verdict and Describe the
// figures for a message; RunsOn is a short watch of this kind. LauncherDealtWithEnd waits for a
// worker's end first and only then looks at the launcher.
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
    // A pid can vanish between the listing and this read, and a zombie keeps its parent until it
    // is collected; neither counts as a worker.
    if (!stat || stat->ppid != parent || stat->state == 'Z') continue;
    const auto args = Cmdline(pid);
    // Before exec a child still shows the launcher's arguments.
    if (args.size() != 3 || args[0] != "Hestrovane" || args[1] != "core") continue;
    found.push_back({{pid, std::atoi(args[2].c_str())}, stat->start_ticks});
  }
  // Start times count in clock ticks, so workers forked in quick succession can tie; the pid then
  // settles the order.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.start != b.start ? a.start < b.start : a.worker.pid < b.worker.pid;
  });
  std::vector<Worker> workers;
  for (const Found& f : found) workers.push_back(f.worker);
  return workers;
}

// When the bound runs out, the last scan is returned as it is, so the caller must check its size.
// With `pinned`, every worker found must be pinned, also those beyond `count`.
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

namespace {

uint64_t NowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

bool OnCpu(pid_t pid, int cpu) {
  const auto stat = ReadStat(pid);
  return stat && stat->processor == cpu && CpusAllowed(pid) == CpuListOf(cpu);
}

}  // namespace

// Time spent waiting for a CPU counts as ready, so a busy machine does not fail the process: of
// 100 ms watched, 5 ms run and 45 ms queued give 2 * 50 >= 100, which passes; 44 ms queued would
// not.
bool CpuWatch::Computed() const {
  return !ended && !left_cpu && ran_ns > 0 && 2 * ready_ns >= watched_ns;
}

std::string CpuWatch::Describe() const {
  std::ostringstream text;
  text << "in " << watched_ns / 1000000 << " ms watched it ran " << ran_ns / 1000000
       << " ms and was ready to run " << ready_ns / 1000000 << " ms" << (ended ? "; it ended" : "")
       << (left_cpu ? "; it left its CPU" : "");
  return text.str();
}

CpuWatch WatchCpu(pid_t pid, std::optional<int> cpu, Millis enough, Millis bound,
                  const std::function<bool()>& each_look) {
  CpuWatch watch;
  const auto first = ReadSchedTimes(pid);
  // Read after the first times, so that the window starts no earlier than they do.
  const uint64_t start = NowNs();
  if (!first) {
    watch.ended = true;
    return watch;
  }
  const auto enough_ns =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(enough).count());
  WaitUntil(
      [&] {
        // The clock before the times: the window is never longer than what
        // the times cover, so time this process waited for a CPU itself
        // does not count against the one watched.
        const uint64_t now = NowNs();
        const auto times = ReadSchedTimes(pid);
        if (!times || HasEnded(pid)) {
          watch.ended = true;
          return true;
        }
        // One look off the CPU is enough: the flag is not cleared again.
        if (cpu && !OnCpu(pid, *cpu)) watch.left_cpu = true;
        watch.watched_ns = now - start;
        watch.ran_ns = times->run_ns - first->run_ns;
        watch.ready_ns = watch.ran_ns + (times->wait_ns - first->wait_ns);
        if (each_look && !each_look()) return true;
        return watch.ran_ns >= enough_ns;
      },
      bound);
  return watch;
}

bool RunsOn(pid_t pid, Millis bound) {
  // Ten milliseconds of CPU time span several scheduler ticks, each a return
  // to user mode where a pending signal takes effect.
  return WatchCpu(pid, std::nullopt, 10ms, bound).Computed();
}

// State S covers any interruptible sleep; the system call tells a wait for children from the rest.
bool BlockedInWait(pid_t pid) {
  const auto stat = ReadStat(pid);
  const auto call = BlockedSyscall(pid);
  return stat && stat->state == 'S' && call && (*call == SYS_wait4 || *call == SYS_waitid);
}

}  // namespace hestrovane::support

namespace hestrovane::support {

bool LauncherDealtWithEnd(pid_t launcher, pid_t worker, ExitWatcher* exits, Millis bound) {
  // Without a report from the watcher, polling gets a full bound of its own.
  const bool reported = exits != nullptr && exits->WaitFor({worker}, bound).count(worker) == 1;
  if (!reported && !WaitUntil([&] { return HasEnded(worker); }, bound)) return false;
  return WaitUntil([&] { return BlockedInWait(launcher) || HasEnded(launcher); }, bound);
}

}  // namespace hestrovane::support
