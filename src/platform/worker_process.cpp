#include "platform/worker_process.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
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

// The kernel gives the executable's link as an absolute path of real
// directories, the path that realpath would arrive at one readlink per
// component later; it is taken as such when it still names the running file
// (an executable since deleted reads as "path (deleted)", which does not).
std::optional<std::string> OwnExecutable() {
  char link[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", link, sizeof link - 1);
  if (length > 0 && link[0] == '/') {
    link[length] = '\0';
    struct stat running;
    struct stat named;
    if (stat("/proc/self/exe", &running) == 0 && stat(link, &named) == 0 &&
        running.st_dev == named.st_dev && running.st_ino == named.st_ino) {
      return std::string(link, static_cast<size_t>(length));
    }
  }
  return RealPath("/proc/self/exe");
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
// link counts by its target, and a dangling link counts as an entry. The
// execute rule is judged on the same look at the file.
std::optional<Found> NonDirectoryEntry(const std::string& path, const Identity& who) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return Found{path, ExecutableFor(st, who) ? 0 : EACCES};
  }
  const int error = errno;  // ENOENT for a dangling link
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Found{path, error};
  return std::nullopt;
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

struct Started {
  pid_t pid;  // -1 when no child could be made
  int error;  // why no child was made, or why the child could not run the file
};

// The C library keeps its internal signals, between the classic ones and
// SIGRTMIN, to itself: it refuses even a query of them.
bool IsOpenToQuery(int signal) { return signal < 32 || signal >= SIGRTMIN; }

// The signals that have a handler, asked one by one.
std::vector<int> QueriedCaughtSignals() {
  std::vector<int> caught;
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action;
    if (!IsOpenToQuery(signal) || sigaction(signal, nullptr, &action) != 0) continue;
    if (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN) caught.push_back(signal);
  }
  return caught;
}

// The tool installs no handler of its own and changes no disposition while it
// starts workers, so one look per launch stands for every start; a child then
// has only these few to set back. The kernel lists them all in one line of
// the process's status, which costs one read instead of a query per signal.
std::vector<int> CaughtSignals() {
  std::array<char, 4096> buffer;
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  ssize_t got = -1;
  if (fd >= 0) {
    do {
      got = read(fd, buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    close(fd);
  }
  if (got > 0) {
    const std::string_view status(buffer.data(), static_cast<size_t>(got));
    if (std::optional<std::vector<int>> caught = CaughtSignalsInStatus(status)) return *caught;
  }
  return QueriedCaughtSignals();
}

// Resets every caught signal of this (vfork) child to its default action, so
// that no handler of the parent runs on the parent's memory once the mask is
// lifted. The vfork child has its own copy of the dispositions (no
// CLONE_SIGHAND), so the parent keeps its handlers.
void DefaultCaughtSignalsInChild(const std::vector<int>& caught) {
  for (const int signal : caught) {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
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
// shares the parent's memory until then. That makes a report pipe (and its
// three extra system calls) unnecessary. execve itself gives caught signals
// their default action and leaves ignored ones ignored, exactly as after a
// plain fork.
Started VforkAndExecute(const char* file, char* const argv[], const std::vector<int>& caught) {
  // With every signal blocked, no handler can run in the child on the
  // parent's stack; the child lifts the block again just before execve,
  // and the worker inherits the launcher's own mask. Without any handler
  // there is nothing to keep from running, and the mask stays as it is.
  const bool guard = !caught.empty();
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  if (guard) pthread_sigmask(SIG_SETMASK, &all, &saved);
  volatile int failure = 0;
  const pid_t pid = vfork();
  if (pid == 0) {
    if (guard) {
      DefaultCaughtSignalsInChild(caught);
      sigprocmask(SIG_SETMASK, &saved, nullptr);
    }
    execve(file, argv, environ);
    failure = errno;
    _exit(127);
  }
  const int fork_error = errno;
  if (guard) pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return {-1, fork_error};
  return {pid, failure};
}

// The directory of the running executable, else of the path it was executed
// by (AT_EXECFN, resolved); nullopt when neither resolves.
std::optional<std::string> OwnDirectory() {
  std::optional<std::string> own = OwnExecutable();
  if (!own) own = RealPath(reinterpret_cast<const char*>(getauxval(AT_EXECFN)));
  if (!own) return std::nullopt;
  return Directory(*own);
}

[[noreturn]] void ThrowStartFailure(int code, const std::string& file,
                                    const std::optional<std::string>& directory) {
  throw SystemError(code, "An error occurred trying to start process '" + file +
                              "' with working directory '" + directory.value_or("") + "'. " +
                              std::strerror(code));
}

}  // namespace

std::optional<std::vector<int>> CaughtSignalsInStatus(std::string_view status) {
  constexpr std::string_view kField = "\nSigCgt:";
  const size_t field = status.find(kField);
  if (field == std::string_view::npos) return std::nullopt;
  std::string_view value = status.substr(field + kField.size());
  value = value.substr(0, value.find('\n'));
  while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) value.remove_prefix(1);
  uint64_t bits = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bits, 16);
  if (error != std::errc() || end != value.data() + value.size() || value.empty()) {
    return std::nullopt;
  }
  std::vector<int> caught;
  for (int signal = 1; signal < NSIG && signal <= 64; ++signal) {
    if ((bits >> (signal - 1) & 1) != 0 && IsOpenToQuery(signal)) caught.push_back(signal);
  }
  return caught;
}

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

LaunchConstants LaunchConstants::Current() {
  return {OwnDirectory(), Identity::Current(), CaughtSignals()};
}

LookupPlaces LookupPlaces::Current(std::optional<std::string> own_directory) {
  LookupPlaces places;
  places.own_directory = std::move(own_directory);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) != nullptr) places.working_directory = cwd;
  if (const char* path = std::getenv("PATH")) places.path_variable = path;
  return places;
}

std::optional<Found> LookUpWorker(const LookupPlaces& places, const Identity& who) {
  for (const auto& directory : {places.own_directory, places.working_directory}) {
    if (!directory) continue;
    if (std::optional<Found> found = NonDirectoryEntry(Join(*directory, kWorkerFileName), who)) {
      return found;
    }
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
      return Found{candidate, 0};
    }
  }
  return std::nullopt;
}

pid_t StartWorker(const std::string& command_line, const LaunchConstants& launch) {
  CallScope scope;
  const LookupPlaces places = LookupPlaces::Current(launch.own_directory);
  const Identity& who = launch.who;
  const std::optional<Found> found = LookUpWorker(places, who);
  if (!found) ThrowStartFailure(ENOENT, kWorkerFileName, places.working_directory);
  const std::string* const file = &found->path;
  // A file found in an early place that cannot be run ends the start: the
  // search does not fall through to PATH.
  if (found->execute_error != 0) {
    ThrowStartFailure(found->execute_error, *file, places.working_directory);
  }

  // Everything the child needs is built here: after vfork the child may only
  // make async-signal-safe calls, and may not allocate.
  std::vector<std::string> arguments = SplitArguments(command_line);
  arguments.insert(arguments.begin(), kWorkerFileName);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const Started started = VforkAndExecute(file->c_str(), argv.data(), launch.caught_signals);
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

int WaitForWorker(pid_t pid) {
  CallScope scope;
  int status = 0;
  // Only an exit or a death ends the wait; a stopped worker has not ended.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) ThrowSystemError(errno, "waitpid:");
  }
  return status;
}

void ResetIgnoredSigchldToDefault() {
  struct sigaction action = {};
  if (sigaction(SIGCHLD, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
    std::signal(SIGCHLD, SIG_DFL);
  }
}

}  // namespace hestrovane::platform
