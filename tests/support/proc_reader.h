#pragma once

// What /proc shows about a process: its parent, group, state, CPU time,
// argument vector, status fields and allowed CPUs, and the process tree.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hestrovane::support {

/// The fields of /proc/PID/stat that the support code uses.
struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  uint64_t utime = 0;        // clock ticks in user mode
  uint64_t stime = 0;        // clock ticks in kernel mode
  uint64_t cpu_ticks = 0;    // utime + stime
  uint64_t start_ticks = 0;  // since boot
  int processor = -1;        // the CPU it last ran on
};

/// Parses the text of a /proc/PID/stat file; nullopt when it is cut short.
std::optional<ProcStat> ParseStat(const std::string& text);
std::optional<ProcStat> ReadStat(pid_t pid);
/// What the scheduler has given a process, from /proc/PID/schedstat: time on
/// a CPU, and time ready to run but waiting for one. A busy machine moves time
/// from the first to the second; only sleeping keeps it out of both.
struct SchedTimes {
  uint64_t run_ns = 0;
  uint64_t wait_ns = 0;
};
std::optional<SchedTimes> ParseSchedStat(const std::string& text);
std::optional<SchedTimes> ReadSchedTimes(pid_t pid);
/// The system call that the process is blocked in, from /proc/PID/syscall;
/// nullopt while it runs, outside a system call, or when it cannot be read.
std::optional<long> BlockedSyscall(pid_t pid);
/// The argument vector from /proc/PID/cmdline.
std::vector<std::string> Cmdline(pid_t pid);
/// One field of a /proc/PID/status text, without its name and the blanks after it.
std::optional<std::string> FindStatusField(const std::string& status, const std::string& name);
std::optional<std::string> StatusField(pid_t pid, const std::string& name);
/// The SigIgn mask of /proc/PID/status.
std::optional<uint64_t> IgnoredSignals(pid_t pid);
/// Where /proc/PID/exe points.
std::string ExecutableOf(pid_t pid);

/// Every process that /proc lists now.
std::vector<pid_t> AllPids();
/// Neither running nor stopped any more: gone from /proc, or a zombie.
bool HasEnded(pid_t pid);
/// Live members of process group `pgid` (zombies excluded).
std::vector<pid_t> LiveGroupMembers(pid_t pgid);
/// Every live process below `root` in the process tree, found by parent.
std::vector<pid_t> Descendants(pid_t root);

/// The CPUs of a list such as "0-3,8,10-11", ascending as written.
std::vector<int> ParseCpuList(const std::string& text);
/// The CPUs this process may run on, ascending.
std::vector<int> AllowedCpus();
/// The list form of one CPU, as Cpus_allowed_list shows it.
std::string CpuListOf(int cpu);
/// Cpus_allowed_list of a process.
std::optional<std::string> CpusAllowed(pid_t pid);

}  // namespace hestrovane::support
