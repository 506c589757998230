// Starting a program in a process group of its own, as a supervisor starts
// what it watches, and the supervisor's own place as a child subreaper.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace hestrovane::platform {

/// A child made by StartInOwnGroup: its pid, or -1 with the error number of
/// the fork or of the exec in the child.
struct ToolStart {
  pid_t pid;
  int error;
};

/// Runs `file` with `argv` in a new process group led by the child, with
/// standard error on `stderr_fd` and standard input and output inherited.
/// The child starts with SIGINT, SIGTERM, SIGHUP and SIGQUIT at their
/// default actions and unblocked, whatever this process did with them, so
/// that the load can always be ended; the other signals are as `mask` and a
/// plain fork and exec leave them. The child is killed (SIGKILL) if this
/// process dies first. Returns once the file runs in the child.
ToolStart StartInOwnGroup(const std::string& file, const std::vector<std::string>& argv,
                          int stderr_fd, const sigset_t& mask);

/// Makes this process the child subreaper of everything below it, so that
/// an orphan of a child becomes its child; false with errno when refused.
bool BecomeChildSubreaper();

/// The path of `name` in the directory of the running executable (realpath
/// of /proc/self/exe); empty when that cannot be resolved.
std::string BesideOwnExecutable(const std::string& name);

}  // namespace hestrovane::platform
