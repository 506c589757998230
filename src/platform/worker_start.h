#pragma once

// Starting a worker process from the file that the lookup finds, with the
// launcher's signal state as the launcher was started, and waiting for its
// end.

#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/worker_lookup.h"

namespace hestrovane::platform {

/// What every start of one launch finds the same, worked out once per launch:
/// the launcher's own directory, who it runs as, which signals it catches and
/// whether it was started with SIGCHLD ignored. The working directory, PATH
/// and the files themselves are looked at anew by every start.
struct LaunchConstants {
  std::optional<std::string> own_directory;
  Identity who;
  std::vector<int> caught_signals;  // those with a handler of their own
  bool sigchld_ignored;             // at the launcher's start (ResetIgnoredSigchldToDefault)
  static LaunchConstants Current();
};

/// Looks the worker up anew and starts it (vfork and execve) with the arguments of
/// `command_line` (split at spaces and tabs) after the bare name, returning
/// once the file runs in the child. Raises SystemError with the start-failure
/// message on any failure.
pid_t StartWorker(const std::string& command_line, const LaunchConstants& launch);

/// A worker's end: its wait status and the CPU time it used, user and
/// system together, as the kernel gives them when it is collected.
struct WorkerEnd {
  int status = 0;
  double cpu_seconds = 0;
};

/// Blocks until the worker has ended, collects it and gives its end.
WorkerEnd WaitForWorker(pid_t pid);

/// The hard limit of this process's CPU time (RLIMIT_CPU) in seconds, which
/// every worker inherits; nullopt when it is unlimited.
std::optional<double> CpuTimeHardLimit();

/// Sets SIGCHLD back to its default action when it is ignored, and keeps
/// that it was for LaunchConstants. A launcher started with SIGCHLD ignored
/// would have its workers reaped by the kernel, and their ends lost; the
/// default action keeps them for waitpid. The workers get it ignored again.
void ResetIgnoredSigchldToDefault();

/// A child made by StartChild: its pid (-1 when none could be made), and 0 or
/// why no child was made, or why the child could not run the file.
struct Started {
  pid_t pid;
  int error;
};

/// How the child runs the file: execve, or a stand-in that a test puts there
/// to look at the child just before it would run the file.
using Execute = int (*)(const char* file, char* const argv[], char* const envp[]);

/// Makes the child (vfork) and has it run `file` with `execute` after giving
/// it the launcher's signal state as the launcher was started. A child whose
/// execute failed has ended but is not collected.
Started StartChild(const char* file, char* const argv[], const LaunchConstants& launch,
                   Execute execute = execve);

}  // namespace hestrovane::platform
