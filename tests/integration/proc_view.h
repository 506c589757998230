#pragma once

// What /proc shows about the processes of the tool: their parent, group,
// state, argument vector, CPU affinity, ignored signals and CPU time.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace hestrovane::it {

struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  uint64_t cpu_ticks = 0;   // utime + stime
  uint64_t start_ticks = 0;  // since boot
};

std::optional<ProcStat> ReadStat(pid_t pid);
/// The argument vector from /proc/PID/cmdline.
std::vector<std::string> Cmdline(pid_t pid);
/// One field of /proc/PID/status, without its name and the blanks after it.
std::optional<std::string> StatusField(pid_t pid, const std::string& name);
/// The SigIgn mask of /proc/PID/status.
std::optional<uint64_t> IgnoredSignals(pid_t pid);
/// Where /proc/PID/exe points.
std::string ExecutableOf(pid_t pid);

/// Neither running nor stopped any more: gone from /proc, or a zombie.
bool HasEnded(pid_t pid);
/// Live members of process group `pgid` (zombies excluded).
std::vector<pid_t> LiveGroupMembers(pid_t pgid);

/// Every live process below `root` in the process tree, found by parent.
std::vector<pid_t> Descendants(pid_t root);

/// A worker as the launcher started it.
struct Worker {
  pid_t pid;
  int index;  // from its argument vector "Hestrovane core {index}"
};

/// Children of `parent` that already run the worker command line, in the
/// order in which they were started.
std::vector<Worker> WorkersOf(pid_t parent);

/// Waits until `parent` has `count` workers that run the worker command line
/// and (when `pinned`) have each pinned themselves to the CPU of their index.
std::vector<Worker> WaitForWorkers(pid_t parent, size_t count, bool pinned = true,
                                   Millis bound = kPatience);

/// The CPUs this process may run on, ascending.
std::vector<int> AllowedCpus();
/// "0", "3", "2-5" style list of one CPU.
std::string CpuListOf(int cpu);
/// Cpus_allowed_list of a process.
std::optional<std::string> CpusAllowed(pid_t pid);

/// Waits until `pid` has used at least `ticks` more clock ticks of CPU time.
bool ConsumesCpu(pid_t pid, uint64_t ticks = 20, Millis bound = kPatience);

}  // namespace hestrovane::it
