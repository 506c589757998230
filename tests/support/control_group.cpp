// A child control group made for one case and removed at its end.

#include "support/control_group.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "support/cgroup_mounts.h"
#include "support/files.h"
#include "support/needs_root.h"
#include "support/patience.h"
#include "support/run_guard.h"

namespace hestrovane::support {
namespace {

int group_counter = 0;

}  // namespace

ControlGroup::ControlGroup(std::string root, std::string relative)
    : root_(std::move(root)), relative_(std::move(relative)), dir_(root_ + relative_) {}

// A fresh group below `mount`, named after this test process, or nullptr
// with the reason in `why_not`.
std::unique_ptr<ControlGroup> ControlGroup::Make(const std::optional<std::string>& mount,
                                                 const std::string& kind, std::string* why_not) {
  if (auto root = NeedsRoot()) {
    *why_not = *root;
    return nullptr;
  }
  if (!mount) {
    *why_not = "no " + kind + " hierarchy is mounted";
    return nullptr;
  }
  // Named after this process, so that its run guard finds what a killed run left.
  const std::string relative = "/" + CaseGroupPrefix(getpid()) + std::to_string(++group_counter);
  if (mkdir((*mount + relative).c_str(), 0755) != 0) {
    *why_not = "cannot make a " + kind + " group: " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<ControlGroup>(new ControlGroup(*mount, relative));
}

// A cpu group lies below this process's own, so that a load in it weighs no
// more beside other loads than the test itself does: CI runs the suites at
// a low CPU weight beside loads whose share it judges. The others lie at
// their hierarchy's root, where nothing narrows the CPUs or tasks a case sets.
std::unique_ptr<ControlGroup> ControlGroup::V1(const std::string& controller,
                                               std::string* why_not) {
  return Make(controller == "cpu" ? OwnV1Group(controller) : V1Mount(controller),
              "v1 " + controller, why_not);
}

std::unique_ptr<ControlGroup> ControlGroup::V2(std::string* why_not) {
  return Make(V2Mount(), "cgroup2", why_not);
}

bool ControlGroup::Set(const std::string& name, const std::string& value) {
  const int error = WriteFile(File(name), value);
  EXPECT_EQ(error, 0) << "writing \"" << value << "\" to " << File(name) << ": "
                      << std::strerror(error);
  return error == 0;
}

std::vector<pid_t> ControlGroup::Members() const {
  std::vector<pid_t> members;
  std::istringstream in(ReadFile(procs()));
  long pid = 0;
  while (in >> pid) members.push_back(static_cast<pid_t>(pid));
  return members;
}

ControlGroup::~ControlGroup() {
  // Nothing may outlive the case in the group; then the group itself goes.
  const bool removed = WaitUntil(
      [&] {
        for (pid_t pid : Members()) {
          kill(pid, SIGKILL);
          int status = 0;
          waitpid(pid, &status, WNOHANG);
        }
        return rmdir(dir_.c_str()) == 0 || errno == ENOENT;
      },
      kPatience);
  if (!removed) ADD_FAILURE() << "could not remove the control group " << dir_;
}

}  // namespace hestrovane::support
