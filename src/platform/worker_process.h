#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hestrovane::platform {

/// The bare name that every worker is looked up by.
inline constexpr const char* kWorkerFileName = "Hestrovane";

/// Who asks whether a file is executable.
struct Identity {
  uid_t euid;
  gid_t egid;
  std::vector<gid_t> groups;
  static Identity Current();
};

/// Whether the execute bit that applies to `who` is set on `st`.
bool ExecutableFor(const struct stat& st, const Identity& who);

/// The places the lookup searches, in order.
struct LookupPlaces {
  std::optional<std::string> own_directory;      // of the running executable
  std::optional<std::string> working_directory;  // getcwd
  std::optional<std::string> path_variable;      // PATH, nullopt when unset
  /// The places now, with the own directory as the launch found it.
  static LookupPlaces Current(std::optional<std::string> own_directory);
};

/// What every start of one launch finds the same, worked out once per launch:
/// the launcher's own directory, who it runs as and which signals it catches.
/// The working directory, PATH and the files themselves are looked at anew by
/// every start.
struct LaunchConstants {
  std::optional<std::string> own_directory;
  Identity who;
  std::vector<int> caught_signals;  // those with a handler of their own
  static LaunchConstants Current();
};

/// A file that the lookup took, and 0 when it may be run, else the error
/// number that running it would give (EACCES, or ENOENT for a dangling link).
struct Found {
  std::string path;
  int execute_error;
};

/// The lookup: the own directory, then the working directory (any entry that
/// is not a directory), then the first executable file along PATH; the file
/// it takes, and whether that file may be run.
std::optional<Found> LookUpWorker(const LookupPlaces& places, const Identity& who);

/// The signals with a handler, from the SigCgt line of a /proc/<pid>/status
/// text; nullopt when the text holds no such line.
std::optional<std::vector<int>> CaughtSignalsInStatus(std::string_view status);

/// Looks the worker up anew and starts it (vfork and execve) with the arguments of
/// `command_line` (split at spaces and tabs) after the bare name, returning
/// once the file runs in the child. Raises SystemError with the start-failure
/// message on any failure.
pid_t StartWorker(const std::string& command_line, const LaunchConstants& launch);

/// Blocks until the worker has ended, collects it and gives its wait status.
int WaitForWorker(pid_t pid);

/// Sets SIGCHLD back to its default action when it is ignored. A launcher
/// started with SIGCHLD ignored would have its workers reaped by the kernel,
/// and their ends lost; the default action keeps them for waitpid.
void ResetIgnoredSigchldToDefault();

}  // namespace hestrovane::platform
