// Starting a worker process and waiting for its end.

#include "platform/worker_start.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/caught_signals.h"
#include "platform/failure.h"

extern char** environ;

namespace hestrovane::platform {
namespace {

// Whether SIGCHLD was ignored when this process started; set once, before
// the first start, and only ever to true.
bool sigchld_ignored_at_start = false;

std::vector<std::string> SplitArguments(const std::string& command_line) {
  std::vector<std::string> arguments;
  size_t start = 0;
  while ((start = command_line.find_first_not_of(" \t", start)) != std::string::npos) {
    const size_t end = command_line.find_first_of(" \t", start);
    arguments.push_back(command_line.substr(start, end - start));
    start = end;
  }
  return arguments;
}

// Resets every caught signal of this (vfork) child to its default action, so
// that no handler of the parent runs on the parent's memory once the mask is
// lifted. The vfork child has its own copy of the dispositions (no
// CLONE_SIGHAND), so the parent keeps its handlers. An ignored SIGCHLD, which
// the launcher gave its default action back for its own waits, is ignored
// again, as the worker would have inherited it from the launcher's start.
void SetSignalsInChild(const LaunchConstants& launch) {
  for (const int signal : launch.caught_signals) {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
  }
  if (launch.sigchld_ignored) {
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &action, nullptr);
  }
}

[[noreturn]] void ThrowStartFailure(int code, const std::string& file,
                                    const std::optional<std::string>& directory) {
  throw SystemError(code, "An error occurred trying to start process '" + file +
                              "' with working directory '" + directory.value_or("") + "'. " +
                              std::strerror(code));
}

}  // namespace

// vfork and execve, not posix_spawn: the C library's posix_spawn leaves its
// own two internal signals ignored in the child, and an ignored signal
// survives execve, so the worker would not start with the launcher's signal
// state. vfork gives a plain fork's inheritance (descriptors, process group,
// working directory, affinity, signal mask) without copying the page tables,
// and the parent resumes only once the child has run execve or ended, so the
// child's errno lands in `failure` before the parent reads it: the child
// shares the parent's memory until then. That makes a report pipe (and its
// three extra system calls) unnecessary. execve itself gives caught signals
// their default action and leaves ignored ones ignored, exactly as after a
// plain fork.
Started StartChild(const char* file, char* const argv[], const LaunchConstants& launch,
                   Execute execute) {
  // With every signal blocked, no handler can run in the child on the
  // parent's stack; the child lifts the block again just before execve,
  // and the worker inherits the launcher's own mask. Without any handler
  // there is nothing to keep from running, and the mask stays as it is.
  // Only a runtime that installs handlers (the sanitizers') needs the guard.
  const bool guard = !launch.caught_signals.empty();
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  if (guard) pthread_sigmask(SIG_SETMASK, &all, &saved);
  volatile int failure = 0;
  const pid_t pid = vfork();
  if (pid == 0) {
    SetSignalsInChild(launch);
    if (guard) sigprocmask(SIG_SETMASK, &saved, nullptr);
    execute(file, argv, environ);
    failure = errno;
    _exit(127);
  }
  const int fork_error = errno;
  if (guard) pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return {-1, fork_error};
  return {pid, failure};
}

LaunchConstants LaunchConstants::Current() {
  return {OwnDirectory(), Identity::Current(), CaughtSignals(), sigchld_ignored_at_start};
}

pid_t StartWorker(const std::string& command_line, const LaunchConstants& launch) {
  CallScope scope(__PRETTY_FUNCTION__);
  const LookupPlaces places = LookupPlaces::Current(launch.own_directory);
  const std::optional<Found> found = LookUpWorker(places, launch.who);
  if (!found) ThrowStartFailure(ENOENT, kWorkerFileName, places.working_directory);
  const std::string& file = found->path;
  // A file found in an early place that cannot be run ends the start: the
  // search does not fall through to PATH.
  if (found->execute_error != 0) {
    ThrowStartFailure(found->execute_error, file, places.working_directory);
  }

  // Everything the child needs is built here: after vfork the child may only
  // make async-signal-safe calls, and may not allocate.
  std::vector<std::string> arguments = SplitArguments(command_line);
  arguments.insert(arguments.begin(), kWorkerFileName);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const Started started = StartChild(found->name.c_str(), argv.data(), launch);
  if (started.pid < 0) ThrowStartFailure(started.error, file, places.working_directory);
  if (started.error != 0) {
    // The child has ended without running the file; collect it before the
    // start fails, so that it leaves no zombie behind.
    int status = 0;
    while (waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
    }
    ThrowStartFailure(started.error, file, places.working_directory);
  }
  return started.pid;
}

WorkerEnd WaitForWorker(pid_t pid) {
  CallScope scope(__PRETTY_FUNCTION__);
  int status = 0;
  rusage usage = {};
  // Only an exit or a death ends the wait; a stopped worker has not ended.
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) ThrowSystemError(errno, "waitpid:");
  }
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return {status, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

std::optional<double> CpuTimeHardLimit() {
  rlimit limit = {};
  if (getrlimit(RLIMIT_CPU, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) return std::nullopt;
  return static_cast<double>(limit.rlim_max);
}

void ResetIgnoredSigchldToDefault() {
  struct sigaction action = {};
  if (sigaction(SIGCHLD, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
    sigchld_ignored_at_start = true;
    std::signal(SIGCHLD, SIG_DFL);
  }
}

}  // namespace hestrovane::platform
