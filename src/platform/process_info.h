// What /proc shows about other processes: their state, group, CPU time and
// start from /proc/PID/stat, their argument vector, the CPUs their main
// thread may run on, and which processes make up a process group. Each
// reader takes the /proc directory, so that tests can hand it a fixture.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hestrovane::platform {

/// The fields of /proc/PID/stat that a supervisor needs.
struct ProcessStat {
  char state = '?';             // R, S, D, Z, T, ...
  pid_t ppid = 0;               // the parent
  pid_t pgrp = 0;               // the process group
  uint64_t utime = 0;           // clock ticks spent in user mode
  uint64_t stime = 0;           // clock ticks spent in kernel mode
  uint64_t start_ticks = 0;     // clock ticks after boot at which it started
  int exit_code = 0;            // a zombie's wait status, as waitpid gives it
  int processor = -1;           // the CPU it last ran on
  uint64_t children_ticks = 0;  // cutime + cstime: the ticks of the children it has collected
};

/// Parses a /proc/PID/stat text; the name in parentheses may hold any byte,
/// blanks and parentheses included. nullopt when the text is cut short.
std::optional<ProcessStat> ParseProcessStat(std::string_view text);

/// The arguments of a /proc/PID/cmdline text (each ended by a NUL byte).
std::vector<std::string> ParseCmdline(std::string_view text);

/// The CPUs of the Cpus_allowed_list line of a /proc/PID/status text.
std::optional<std::vector<int>> CpusAllowedInStatus(std::string_view status);

/// The readers of one process under `proc` ("/proc"); nullopt or empty once
/// the process is gone.
std::optional<ProcessStat> ReadProcessStat(const std::string& proc, pid_t pid);
std::vector<std::string> ReadCmdline(const std::string& proc, pid_t pid);
std::optional<std::vector<int>> ReadCpusAllowed(const std::string& proc, pid_t pid);

/// Every process of process group `pgid` that /proc lists, zombies included,
/// ascending by pid.
std::vector<pid_t> ProcessGroupMembers(const std::string& proc, pid_t pgid);

/// Every process whose parent is `parent`, ascending by pid.
std::vector<pid_t> ChildrenOf(const std::string& proc, pid_t parent);

/// The children of `pid` as its tasks' children files list them (every
/// thread's), or nullopt where the kernel keeps no such file.
std::optional<std::vector<pid_t>> ChildrenFromTaskFiles(const std::string& proc, pid_t pid);

/// The pid that `proc` gives this process (the target of its "self" link);
/// it differs from getpid() where /proc belongs to another PID namespace.
/// nullopt when there is no such link (no /proc mounted).
std::optional<pid_t> ProcSelfPid(const std::string& proc);

/// The name of a process as /proc/PID/stat gives it ("Hestrovane"), or "?".
std::string ProcessName(const std::string& proc, pid_t pid);

}  // namespace hestrovane::platform
