#pragma once

// Finding the worker executable by its bare name, in the launcher's own
// directory, the working directory and along PATH, and whether the file found
// may be run.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace hestrovane::platform {

/// The bare name that every worker is looked up by.
inline constexpr const char* kWorkerFileName = "Hestrovane";

/// The effective user and groups that the PATH place judges a file for.
struct Identity {
  uid_t euid;
  gid_t egid;
  std::vector<gid_t> groups;
  static Identity Current();
};

/// The PATH place's rule, on the mode bits alone: whether the execute bit that
/// applies to `who` is set on `st`.
bool ExecutableFor(const struct stat& st, const Identity& who);

/// The directory of the running executable, else of the path it was executed
/// by (AT_EXECFN, resolved); nullopt when neither resolves.
std::optional<std::string> OwnDirectory();

/// The places the lookup searches, in order.
struct LookupPlaces {
  std::optional<std::string> own_directory;      // of the running executable
  std::optional<std::string> working_directory;  // getcwd, at any depth
  std::optional<std::string> path_variable;      // PATH, nullopt when unset
  /// The places now, with the own directory as the launch found it.
  static LookupPlaces Current(std::optional<std::string> own_directory);
};

/// The file that the lookup took.
struct Found {
  std::string path;   // as the start-failure report names it
  std::string name;   // as stat, access and execve are given it (see LookUpWorker)
  int execute_error;  // 0 when it may be run, else the error number of access(X_OK)
};

/// The lookup: the own directory, then the working directory (any entry that
/// is not a directory), then the first file along PATH that ExecutableFor
/// passes; the file it takes, checked with access(X_OK). A candidate in the
/// working directory whose path is too long for the kernel is named relative
/// to the process's working directory, which `places` must then hold.
std::optional<Found> LookUpWorker(const LookupPlaces& places, const Identity& who);

}  // namespace hestrovane::platform
