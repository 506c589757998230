#pragma once

// Real kernel objects that the cases set up around the tool, each removed by
// its destructor also when a case fails: temporary directories, control
// groups (v1 controllers and the v2 hierarchy), a listener for process exits,
// and a pseudo-terminal session with the tool as its foreground job.

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace hestrovane::it {

/// A fresh directory under /tmp (its real path), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Copies `from` to `to` with the permission bits `mode`.
void CopyFile(const std::string& from, const std::string& to, unsigned mode);
/// Writes `text` to an existing file (a control file); 0 or the errno value.
int WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);

/// Why cases that change control groups, namespaces or limits cannot run
/// here, or nullopt when they can.
std::optional<std::string> NeedsRoot();

/// A child group made for one case in a cgroup hierarchy, removed again by
/// the destructor: every process left in it is killed and the directory is
/// removed.
class ControlGroup {
 public:
  /// In the v1 hierarchy that carries `controller` ("cpu", "cpuset", "pids").
  static std::unique_ptr<ControlGroup> V1(const std::string& controller, std::string* why_not);
  /// In the cgroup2 hierarchy.
  static std::unique_ptr<ControlGroup> V2(std::string* why_not);
  ~ControlGroup();
  ControlGroup(const ControlGroup&) = delete;
  ControlGroup& operator=(const ControlGroup&) = delete;

  const std::string& dir() const { return dir_; }
  /// The group's path as /proc/PID/cgroup shows it.
  const std::string& relative() const { return relative_; }
  const std::string& hierarchy_root() const { return root_; }
  std::string procs() const { return dir_ + "/cgroup.procs"; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  /// Writes a control file of the group; fails the test on error.
  bool Set(const std::string& name, const std::string& value);
  std::vector<pid_t> Members() const;

 private:
  ControlGroup(std::string root, std::string relative);
  static std::unique_ptr<ControlGroup> Make(const std::optional<std::string>& mount,
                                            const std::string& kind, std::string* why_not);
  std::string root_;
  std::string relative_;
  std::string dir_;
};

/// The mount point of a mounted v1 hierarchy carrying `controller`.
std::optional<std::string> V1Mount(const std::string& controller);
/// The mount point of the cgroup2 hierarchy.
std::optional<std::string> V2Mount();

/// Exit notifications of the kernel's process-event connector: how every
/// process ended, also those that a launcher collected itself.
class ExitWatcher {
 public:
  static std::unique_ptr<ExitWatcher> Open(std::string* why_not);
  ~ExitWatcher();
  ExitWatcher(const ExitWatcher&) = delete;
  ExitWatcher& operator=(const ExitWatcher&) = delete;
  /// Waits until the ends of all `pids` have been seen; their wait statuses.
  std::map<pid_t, int> WaitFor(const std::vector<pid_t>& pids, Millis bound = kPatience);
  /// Waits until `count` processes forked by `parent` have been seen.
  std::vector<pid_t> ForkedBy(pid_t parent, size_t count, Millis bound = kPatience);
  /// Whether the kernel dropped events because this listener fell behind.
  bool lost() const { return lost_; }

 private:
  explicit ExitWatcher(int fd) : fd_(fd) {}
  void Read(Millis bound);
  int fd_;
  std::map<pid_t, int> seen_;
  std::map<pid_t, std::vector<pid_t>> forks_;
  bool lost_ = false;
};

/// A terminal session like an interactive shell's: a session leader holding
/// a pseudo-terminal as its controlling terminal, and the tool started as the
/// terminal's foreground process group, its standard streams on the terminal.
class TerminalSession {
 public:
  static std::unique_ptr<TerminalSession> Start(const std::vector<std::string>& args,
                                                std::string* why_not);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  pid_t tool() const { return tool_; }
  int master() const { return master_; }
  /// Types bytes on the terminal.
  void Type(const std::string& bytes);
  /// Closes the terminal as a terminal emulator or a dropped connection
  /// does: the session leader gets SIGHUP, and once it has ended, so does the
  /// foreground job.
  void HangUp();
  /// The tool's wait status, as its session leader saw it (or, once the
  /// leader has ended, as this process collects it).
  std::optional<int> WaitTool(Millis bound = kPatience);
  /// What the terminal has shown so far.
  std::string Screen();

 private:
  TerminalSession() = default;
  pid_t leader_ = -1;
  pid_t tool_ = -1;
  int master_ = -1;
  int report_ = -1;   // the leader writes the tool's pid and then its status
  int release_ = -1;  // closing it lets the leader end
  std::optional<int> tool_status_;
  std::string screen_;
};

/// The processor count that the tool finds when started as `spawn` describes
/// (with its arguments replaced): `count 100000` prints it in its warning
/// line. Checks the line's exact form; nullopt (with a test failure) if the
/// line does not come.
std::optional<int> ObservedProcessorCount(Spawn spawn);

/// The processor count of the tool started plainly from this process
/// (measured once per test process; 0 when it could not be observed).
int BaselineProcessorCount();

}  // namespace hestrovane::it
