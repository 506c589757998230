#pragma once

// A child control group made for one case, removed with everything in it
// when the case ends, also when it fails.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hestrovane::support {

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

}  // namespace hestrovane::support
