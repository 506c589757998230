#include "platform/worker_process.h"

#include <limits.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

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

LookupPlaces LookupPlaces::Current() {
  LookupPlaces places;
  std::optional<std::string> own = RealPath("/proc/self/exe");
  if (!own) own = RealPath(reinterpret_cast<const char*>(getauxval(AT_EXECFN)));
  if (own) places.own_directory = Directory(*own);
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

pid_t StartWorker(const std::string& command_line) {
  CallScope scope("StartWorker");
  const LookupPlaces places = LookupPlaces::Current();
  const std::optional<std::string> file = FindWorkerExecutable(places, Identity::Current());
  if (!file) ThrowStartFailure(ENOENT, kWorkerFileName, places.working_directory);
  // A file found in an early place that cannot be run ends the start: the
  // search does not fall through to PATH.
  if (access(file->c_str(), X_OK) != 0) ThrowStartFailure(errno, *file, places.working_directory);

  std::vector<std::string> arguments = SplitArguments(command_line);
  arguments.insert(arguments.begin(), kWorkerFileName);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // No attributes and no file actions: the worker keeps the working
  // directory, descriptors, process group, signal mask and affinity; exec
  // itself returns caught signals to their default action and keeps ignored
  // ones ignored. glibc reports a failed exec here, after reaping the child.
  pid_t pid = 0;
  const int error = posix_spawn(&pid, file->c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) ThrowStartFailure(error, *file, places.working_directory);
  return pid;
}

void WaitForWorker(pid_t pid) {
  CallScope scope("WaitForWorker");
  int status = 0;
  // Only an exit or a death ends the wait; a stopped worker has not ended.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) ThrowSystemError(errno, "waitpid:");
  }
}

void KeepChildEnds() {
  struct sigaction action {};
  if (sigaction(SIGCHLD, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
    std::signal(SIGCHLD, SIG_DFL);
  }
}

}  // namespace hestrovane::platform
