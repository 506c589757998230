#include "platform/worker_process.h"

#include <limits.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/failure.h"

extern char** environ;

namespace hestrovane::platform {
namespace {

std::optional<std::string> RealPath(const char* path) {
  if (path == nullptr) return std::nullopt;
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

std::string Directory(const std::string& file) {
  const size_t slash = file.rfind('/');
  return slash == 0 ? "/" : file.substr(0, slash);
}

std::string Join(const std::string& directory, const char* name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// The first two places take any entry that is not a directory; a symbolic
// link counts by its target, and a dangling link counts as an entry.
bool IsNonDirectoryEntry(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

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

// The lookup's one execute rule, also for the file that was found: 0 when
// it may be run, else the error number that running it would give.
int ExecuteError(const std::string& file, const Identity& who) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return errno;  // ENOENT for a dangling link
  return !S_ISDIR(st.st_mode) && ExecutableFor(st, who) ? 0 : EACCES;
}

struct Started {
  pid_t pid;  // -1 when no child could be made
  int error;  // why no child was made, or why the child could not run the file
};

// Resets every caught signal of this (vfork) child to its default action, so
// that no handler of the parent runs on the parent's memory once the mask is
// lifted. The vfork child has its own copy of the dispositions (no
// CLONE_SIGHAND), so the parent keeps its handlers. The C library's internal
// signals refuse the change; they are aimed at the parent's threads only.
void DefaultCaughtSignalsInChild() {
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action;
    if (sigaction(signal, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) continue;
    action.sa_handler = SIG_DFL;
    action.sa_flags = 0;
    sigaction(signal, &action, nullptr);
  }
}

// vfork and execve, not posix_spawn: the C library's posix_spawn leaves its
// own two internal signals ignored in the child, and an ignored signal
// survives execve, so the worker would not start with the launcher's signal
// state. vfork gives a plain fork's inheritance (descriptors, process group,
// working directory, affinity, signal mask) without copying the page tables,
// and the parent resumes only once the child has run execve or ended, so the
// child's errno lands in `failure` before the parent reads it: the child
// shares the parent's memory until then.
Started VforkAndExecute(const char* file, char* const argv[]) {
  // With every signal blocked, no handler can run in the child on the
  // parent's stack; the child lifts the block again just before execve,
  // and the worker inherits the launcher's own mask.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  volatile int failure = 0;
  const pid_t pid = vfork();
  if (pid == 0) {
    DefaultCaughtSignalsInChild();
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    execve(file, argv, environ);
    failure = errno;
    _exit(127);
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return {-1, fork_error};
  return {pid, failure};
}

[[noreturn]] void ThrowStartFailure(int code, const std::string& file,
                                    const std::optional<std::string>& directory) {
  throw SystemError(code, "An error occurred trying to start process '" + file +
                              "' with working directory '" + directory.value_or("") + "'. " +
                              std::strerror(code));
}

}  // namespace

Identity Identity::Current() {
  Identity who{geteuid(), getegid(), {}};
  const int count = getgroups(0, nullptr);
  if (count > 0) {
    who.groups.resize(static_cast<size_t>(count));
    const int got = getgroups(count, who.groups.data());
    who.groups.resize(static_cast<size_t>(got < 0 ? 0 : got));
  }
  return who;
}

bool ExecutableFor(const struct stat& st, const Identity& who) {
  const mode_t bits = st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH);
  if (bits == (S_IXUSR | S_IXGRP | S_IXOTH)) return true;
  if (bits == 0) return false;
  if (who.euid == 0) return true;
  if (st.st_uid == who.euid) return (st.st_mode & S_IXUSR) != 0;
  const bool in_group = st.st_gid == who.egid || std::find(who.groups.begin(), who.groups.end(),
                                                           st.st_gid) != who.groups.end();
  return (st.st_mode & (in_group ? S_IXGRP : S_IXOTH)) != 0;
}

std::optional<std::string> OwnDirectory() {
  std::optional<std::string> own = RealPath("/proc/self/exe");
  if (!own) own = RealPath(reinterpret_cast<const char*>(getauxval(AT_EXECFN)));
  if (!own) return std::nullopt;
  return Directory(*own);
}

LaunchConstants LaunchConstants::Current() { return {OwnDirectory(), Identity::Current()}; }

LookupPlaces LookupPlaces::Current() { return Current(OwnDirectory()); }

LookupPlaces LookupPlaces::Current(std::optional<std::string> own_directory) {
  LookupPlaces places;
  places.own_directory = std::move(own_directory);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) != nullptr) places.working_directory = cwd;
  if (const char* path = std::getenv("PATH")) places.path_variable = path;
  return places;
}

std::optional<std::string> FindWorkerExecutable(const LookupPlaces& places, const Identity& who) {
  for (const auto& directory : {places.own_directory, places.working_directory}) {
    if (!directory) continue;
    const std::string candidate = Join(*directory, kWorkerFileName);
    if (IsNonDirectoryEntry(candidate)) return candidate;
  }
  if (!places.path_variable) return std::nullopt;
  const std::string& path = *places.path_variable;
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find(':', start), path.size());
    const std::string directory = path.substr(start, end - start);
    start = end + 1;
    if (directory.empty()) continue;  // an empty piece is not the current directory
    const std::string candidate = Join(directory, kWorkerFileName);
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ExecutableFor(st, who)) {
      return candidate;
    }
  }
  return std::nullopt;
}

pid_t StartWorker(const std::string& command_line, const LaunchConstants& launch) {
  CallScope scope;
  const LookupPlaces places = LookupPlaces::Current(launch.own_directory);
  const Identity& who = launch.who;
  const std::optional<std::string> file = FindWorkerExecutable(places, who);
  if (!file) ThrowStartFailure(ENOENT, kWorkerFileName, places.working_directory);
  // A file found in an early place that cannot be run ends the start: the
  // search does not fall through to PATH.
  if (const int error = ExecuteError(*file, who)) {
    ThrowStartFailure(error, *file, places.working_directory);
  }

  // Everything the child needs is built here: after vfork the child may only
  // make async-signal-safe calls, and may not allocate.
  std::vector<std::string> arguments = SplitArguments(command_line);
  arguments.insert(arguments.begin(), kWorkerFileName);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const Started started = VforkAndExecute(file->c_str(), argv.data());
  if (started.pid < 0) ThrowStartFailure(started.error, *file, places.working_directory);
  if (started.error != 0) {
    // The child has ended without running the file; collect it before the
    // start fails, so that it leaves no zombie behind.
    int status = 0;
    while (waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
    }
    ThrowStartFailure(started.error, *file, places.working_directory);
  }
  return started.pid;
}

void WaitForWorker(pid_t pid) {
  CallScope scope;
  int status = 0;
  // Only an exit or a death ends the wait; a stopped worker has not ended.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) ThrowSystemError(errno, "waitpid:");
  }
}

void ResetIgnoredSigchldToDefault() {
  struct sigaction action {};
  if (sigaction(SIGCHLD, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
    std::signal(SIGCHLD, SIG_DFL);
  }
}

}  // namespace hestrovane::platform
