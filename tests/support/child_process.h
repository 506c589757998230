#pragma once

// Starting the tool under test as a child process in a process group of its
// own, capturing what it writes, waiting for it with a bound, and ending the
// whole group (launcher and workers) when a case is over, pass or fail.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/patience.h"
#include "support/tool_path.h"

namespace hestrovane::support {

/// Where a standard stream of the child goes.
enum class Stream {
  kCapture,  // a pipe that the harness reads
  kClosed,   // the descriptor is not open at all
  kDevFull,  // /dev/full: every write fails with ENOSPC
  kDevNull,
  kGiven,  // the descriptor in `stdout_fd` / `stderr_fd`
};

struct Spawn {
  std::string file = ToolPath();                // what is executed
  std::string argv0 = "Hestrovane";             // argv[0]
  std::vector<std::string> args;                // argv[1..]
  std::optional<std::vector<std::string>> env;  // replaces the environment when set
  std::optional<std::string> cwd;
  std::optional<std::vector<int>> cpus;   // affinity mask at start
  std::vector<int> ignored_signals;       // SIG_IGN at start; all others SIG_DFL
  std::vector<std::string> join_cgroups;  // cgroup.procs files joined before exec
  Stream out = Stream::kCapture;
  Stream err = Stream::kCapture;
  int stdout_fd = -1;
  int stderr_fd = -1;
  /// Runs in the child after the settings above, right before exec; returns
  /// 0 or an errno value that makes the start fail.
  std::function<int()> before_exec;
};

/// A wait status as a readable text, for failure messages.
std::string DescribeStatus(int status);
bool ExitedWith(int status, int code);
bool KilledBy(int status, int signal);

/// A started child. The destructor kills the child's whole process group with
/// SIGKILL and collects every member that is a child of this process.
class ChildProcess {
 public:
  /// Starts the child; returns only once exec has succeeded. An exec failure
  /// fails the current test and yields a process that has already ended.
  explicit ChildProcess(const Spawn& spawn);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return start_error_ == 0; }
  int start_error() const { return start_error_; }

  /// Bytes captured so far.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  /// Reads whatever the pipes hold, waiting up to `bound` for the first bytes.
  void Pump(Millis bound = 0ms);

  /// Waits up to `bound` for the child to end; its wait status, or nullopt
  /// while it still runs. Output is collected meanwhile.
  std::optional<int> WaitExit(Millis bound = kPatience);

  /// Whether the child has ended (without waiting).
  bool HasEnded();

  /// Waits up to `bound` until the captured standard output satisfies `done`.
  bool WaitForOut(const std::function<bool(const std::string&)>& done, Millis bound = kPatience);

  /// Kills the process group and collects its members now.
  void KillGroup();

 private:
  void Collect(Millis bound);

  pid_t pid_ = -1;
  int start_error_ = 0;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
  std::string out_;
  std::string err_;
  bool group_killed_ = false;
};

/// Runs the child to its end (bounded) and returns its status; fails the
/// test if it has not ended in time.
struct Finished {
  std::optional<int> status;
  std::string out;
  std::string err;
};
Finished RunToEnd(const Spawn& spawn, Millis bound = kPatience);

/// Collects, without blocking, every ended child of this process whose
/// process group is `pgid` (workers left over from a launcher end up here).
void ReapGroup(pid_t pgid, Millis bound);

}  // namespace hestrovane::support
