// Starting a program in a process group of its own, as a supervisor starts
// what it watches, and the supervisor's own place as a child subreaper.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace hestrovane::platform {

/// A child made by StartInOwnGroup: its pid, or -1 with the error number of
/// the fork or of the exec in the child.
struct ToolStart {
  pid_t pid;
  int error;
};

/// What the child gets back of the state this process started with, so
/// that it starts as it would have without a supervisor.
struct StartState {
  sigset_t mask;                     // the signal mask
  std::vector<int> ignored;          // signals ignored at the start (SIGCHLD among them)
  std::vector<int> closed;           // standard descriptors that were closed
  std::optional<rlimit> open_files;  // the descriptor limit, where it was raised since
  int stdout_fd = -1;                // the child's standard output, when not this process's
};

/// Runs `file` with `argv` in a new process group led by the child, with
/// standard error on `stderr_fd` and standard input and output inherited.
/// The child starts with SIGINT, SIGTERM, SIGHUP and SIGQUIT at their
/// default actions and unblocked, whatever this process did with them, so
/// that the load can always be ended; the other signals are as `state` and
/// a plain fork and exec leave them. The child is killed (SIGKILL) if this
/// process dies first. Returns once the file runs in the child.
ToolStart StartInOwnGroup(const std::string& file, const std::vector<std::string>& argv,
                          int stderr_fd, const StartState& state);

/// Starts the guard of a run: a child in process group `group` that
/// ignores every signal it can and, once this process has ended in any way
/// (`own_handle`, a handle on this process, becomes readable, or it is
/// orphaned), kills the whole group. -1 with errno when it cannot start.
pid_t StartGuard(pid_t group, int own_handle);

/// Ends the guard (SIGKILL) and collects it.
void EndGuard(pid_t guard);

/// Opens /dev/null on each of the descriptors 0, 1 and 2 that is not open,
/// so that no descriptor this process opens later lands on one of them by
/// accident; returns those it opened.
std::vector<int> OpenMissingStandardDescriptors();

/// Raises the soft limit of open descriptors to at least `needed` (up to
/// the hard limit); the limit as it was when raised, or nullopt when it
/// was enough already. False in `enough` when even the hard limit is lower.
std::optional<rlimit> RaiseOpenFileLimit(size_t needed, bool& enough, rlimit& current);

/// Makes this process the child subreaper of everything below it, so that
/// an orphan of a child becomes its child; false with errno when refused.
bool BecomeChildSubreaper();

/// The path of `name` in the directory of the running executable (as the
/// link /proc/self/exe names it, every link resolved); empty when that
/// cannot be read.
std::string BesideOwnExecutable(const std::string& name);

}  // namespace hestrovane::platform
