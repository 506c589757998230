// Finding the worker executable by its bare name, and whether the file found
// may be run.

#include "platform/worker_lookup.h"

#include <limits.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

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

// The kernel's own answer, which execve will give too: it reads the file's
// access list where there is one, which the mode bits alone do not show.
int ExecuteError(const std::string& name) { return access(name.c_str(), X_OK) == 0 ? 0 : errno; }

// The first two places take any entry that is not a directory; a symbolic
// link counts by its target, and a dangling link counts as an entry.
bool IsNonDirectoryEntry(const std::string& name) {
  struct stat st;
  if (stat(name.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
  return lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<Found> EntryIn(const std::string& directory, const std::string& name) {
  const std::string path = Join(directory, kWorkerFileName);
  const std::string& as_named = name.empty() ? path : name;
  if (!IsNonDirectoryEntry(as_named)) return std::nullopt;
  return Found{path, as_named, ExecuteError(as_named)};
}

// A path of PATH_MAX bytes or more is refused by every system call; the
// working directory's own "." reaches the file at any depth.
std::string NameInWorkingDirectory(const std::string& directory) {
  if (Join(directory, kWorkerFileName).size() < PATH_MAX) return {};
  return std::string("./") + kWorkerFileName;
}

std::optional<Found> InPath(const std::string& path, const Identity& who) {
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find(':', start), path.size());
    const std::string directory = path.substr(start, end - start);
    start = end + 1;
    if (directory.empty()) continue;  // an empty piece is not the current directory
    const std::string candidate = Join(directory, kWorkerFileName);
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ExecutableFor(st, who)) {
      return Found{candidate, candidate, ExecuteError(candidate)};
    }
  }
  return std::nullopt;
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
  std::optional<std::string> own = OwnExecutable();
  if (!own) own = RealPath(reinterpret_cast<const char*>(getauxval(AT_EXECFN)));
  if (!own) return std::nullopt;
  return Directory(*own);
}

LookupPlaces LookupPlaces::Current(std::optional<std::string> own_directory) {
  LookupPlaces places;
  places.own_directory = std::move(own_directory);
  // With no buffer of its own, the C library names a directory deeper than
  // PATH_MAX too, walking up from it when the kernel's answer is too long.
  const std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  if (cwd) places.working_directory = cwd.get();
  if (const char* path = std::getenv("PATH")) places.path_variable = path;
  return places;
}

std::optional<Found> LookUpWorker(const LookupPlaces& places, const Identity& who) {
  if (places.own_directory) {
    if (std::optional<Found> found = EntryIn(*places.own_directory, {})) return found;
  }
  if (places.working_directory) {
    const std::string& directory = *places.working_directory;
    if (std::optional<Found> found = EntryIn(directory, NameInWorkingDirectory(directory))) {
      return found;
    }
  }
  if (!places.path_variable) return std::nullopt;
  return InPath(*places.path_variable, who);
}

}  // namespace hestrovane::platform
