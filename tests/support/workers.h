#pragma once

// The workers of a launcher as /proc shows them: "Hestrovane core I",
// children of the launcher, each pinned to the CPU of its index.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/exit_watcher.h"
#include "support/patience.h"

namespace hestrovane::support {

/// A worker as the launcher started it.
struct Worker {
  pid_t pid;
  int index;  // from its argument vector "Hestrovane core {index}"
};

/// The argument vector that the launcher gives the worker for `index`:
/// "Hestrovane core {index}".
std::vector<std::string> WorkerArgv(int index);

/// Children of `parent` that already run the worker command line, in the
/// order in which they were started.
std::vector<Worker> WorkersOf(pid_t parent);

/// Waits until `parent` has `count` workers that run the worker command line
/// and (when `pinned`) have each pinned themselves to the CPU of their index.
std::vector<Worker> WaitForWorkers(pid_t parent, size_t count, bool pinned = true,
                                   Millis bound = kPatience);

/// How a process fared while it was watched, judged by what the machine gave
/// it rather than by a fixed amount of CPU time: a busy machine leaves a
/// computing process waiting for a CPU, but ready all along, and only a
/// process that sleeps, stops or ends drops out of both.
struct CpuWatch {
  uint64_t ran_ns = 0;      // time on a CPU
  uint64_t ready_ns = 0;    // time on a CPU or waiting for one
  uint64_t watched_ns = 0;  // time between the first and the last look
  bool ended = false;       // it ended before the watch was over
  bool left_cpu = false;    // some look found it allowed or running elsewhere
  /// It ran, was ready for at least half the time watched, and is still there.
  bool Computed() const;
  std::string Describe() const;
};

/// Watches `pid` until the scheduler has given it `enough` CPU time, until it
/// ends, until `bound` passes, or until `each_look` (called at every look)
/// returns false; with `cpu`, also whether it stayed pinned to that CPU.
CpuWatch WatchCpu(pid_t pid, std::optional<int> cpu = std::nullopt, Millis enough = 50ms,
                  Millis bound = kPatience, const std::function<bool()>& each_look = nullptr);

/// Waits until `pid` has run on after the moment of the call: the scheduler
/// has given it CPU time, and with it the returns to user mode at which a
/// signal sent before the call would have ended it. False if it ended.
bool RunsOn(pid_t pid, Millis bound = kPatience);

/// Whether the launcher `pid` sleeps in a wait for a child (wait4 or waitid).
bool BlockedInWait(pid_t pid);

/// Waits until `launcher` has dealt with the end of its worker `worker`:
/// once the end is seen (through `exits` when given, which the kernel
/// reports only after it has woken the worker's parent; else as a zombie or
/// gone), until the launcher sleeps in its wait again or has ended itself.
bool LauncherDealtWithEnd(pid_t launcher, pid_t worker, ExitWatcher* exits,
                          Millis bound = kPatience);

}  // namespace hestrovane::support
