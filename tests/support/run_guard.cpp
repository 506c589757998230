// The guard that ends a test process's tools once the test process has gone.

#include "support/run_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/cgroup_locator.h"
#include "support/cgroup_mounts.h"

namespace hestrovane::support {
namespace {

pid_t guard_pid = 0;
int registry = -1;  // write end of the pipe on which the guard learns of process groups
std::string run_group;
int starts = 0;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Put(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// The mount points of the roots of every control-group hierarchy.
std::vector<std::string> HierarchyRoots(const std::string& kind) {
  std::vector<std::string> roots;
  for (const platform::MountInfo& mount : platform::ParseMountInfo(Slurp("/proc/self/mountinfo"))) {
    if (mount.root != "/") continue;
    if (mount.fs_type == kind || (kind.empty() && mount.fs_type.rfind("cgroup", 0) == 0)) {
      roots.push_back(mount.mount_point);
    }
  }
  return roots;
}

// This process's group in the cgroup2 hierarchy, as a directory.
std::string OwnV2Group() {
  const std::vector<std::string> roots = HierarchyRoots("cgroup2");
  if (roots.empty()) return "";
  std::istringstream lines(Slurp("/proc/self/cgroup"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("0::", 0) == 0) return roots.front() + (line.size() > 4 ? line.substr(3) : "");
  }
  return "";
}

// A group below `parent` keeps the CPU limit that the tool would find in
// `parent`: the tool reads the limit of its own group only.
bool KeepsCpuLimit(const std::string& parent, const std::string& child) {
  const std::string limit = Slurp(parent + "/cpu.max");
  if (limit.empty() || limit.rfind("max", 0) == 0) return true;
  return Put(child + "/cpu.max", limit);
}

// A group of its own for this process, or "" when there can be none.
std::string MakeRunGroup() {
  if (geteuid() != 0) return "";
  const std::string parent = OwnV2Group();
  if (parent.empty()) return "";
  const std::string dir = parent + "/" + RunGroupName(getpid());
  if (mkdir(dir.c_str(), 0755) != 0) return "";
  if (!KeepsCpuLimit(parent, dir)) {
    rmdir(dir.c_str());
    return "";
  }
  return dir;
}

std::vector<pid_t> Members(const std::string& group) {
  std::vector<pid_t> members;
  std::istringstream in(Slurp(group + "/cgroup.procs"));
  long pid = 0;
  while (in >> pid) members.push_back(static_cast<pid_t>(pid));
  return members;
}

// Kills everything in a group and removes it, within a bound.
void EmptyAndRemove(const std::string& group) {
  Put(group + "/cgroup.kill", "1");  // where the kernel offers it: forks in flight included
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rmdir(group.c_str()) != 0 && errno != ENOENT &&
         std::chrono::steady_clock::now() < deadline) {
    for (pid_t pid : Members(group)) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// What the guard does once the test process has gone.
void Sweep(pid_t test, const std::set<pid_t>& groups, const std::string& group) {
  if (!group.empty()) Put(group + "/cgroup.kill", "1");
  for (pid_t pgid : groups) kill(-pgid, SIGKILL);
  const std::string prefix = CaseGroupPrefix(test);
  std::vector<std::string> parents = HierarchyRoots("");
  // Where the cases make their cpu groups (control_group.cpp).
  if (const std::optional<std::string> own = OwnV1Group("cpu")) parents.push_back(*own);
  for (const std::string& root : parents) {
    DIR* dir = opendir(root.c_str());
    if (dir == nullptr) continue;
    std::vector<std::string> found;
    while (const dirent* entry = readdir(dir)) {
      if (std::string(entry->d_name).rfind(prefix, 0) == 0)
        found.push_back(root + "/" + entry->d_name);
    }
    closedir(dir);
    for (const std::string& left : found) EmptyAndRemove(left);
  }
  if (!group.empty()) EmptyAndRemove(group);
}

// Reads the reports of process groups that have come: a pgid when made, its
// negation when ended. False at end of file.
bool ReadReports(int fd, std::set<pid_t>& groups) {
  int32_t report = 0;
  for (;;) {
    const ssize_t got = read(fd, &report, sizeof report);
    if (got == 0) return false;
    if (got != static_cast<ssize_t>(sizeof report)) return true;  // nothing more for now
    if (report > 0) groups.insert(report);
    if (report < 0) groups.erase(-report);
  }
}

// The guard: in a session of its own, so that a signal to the test's process
// group or session leaves it, it waits until the test process has ended.
[[noreturn]] void Guard(pid_t test, int reports, const std::string& group) {
  setsid();
  // It holds nothing of the test's: no pipe of a case stays open through it.
  if (reports > 3) syscall(SYS_close_range, 3, reports - 1, 0);
  syscall(SYS_close_range, reports + 1, ~0U, 0);
  const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3; ++fd) dup2(devnull, fd);
  if (devnull > 2) close(devnull);
  const int ended = static_cast<int>(syscall(SYS_pidfd_open, test, 0));
  fcntl(reports, F_SETFL, O_NONBLOCK);
  std::set<pid_t> groups;
  bool open_reports = true;
  while (getppid() == test) {
    pollfd ready[2] = {{ended, POLLIN, 0}, {open_reports ? reports : -1, POLLIN, 0}};
    // Without a pidfd the parent is looked at every tenth of a second.
    poll(ready, 2, ended < 0 ? 100 : -1);
    if (open_reports && (ready[1].revents & (POLLIN | POLLHUP)) != 0) {
      open_reports = ReadReports(reports, groups);
    }
    if ((ready[0].revents & POLLIN) != 0) break;
  }
  if (open_reports) ReadReports(reports, groups);
  Sweep(test, groups, group);
  _exit(0);
}

void Report(int32_t value) {
  if (registry < 0) return;
  ssize_t ignored = write(registry, &value, sizeof value);
  (void)ignored;
}

}  // namespace

std::string RunGroupName(pid_t test) { return "hestrovane-run-" + std::to_string(test); }

std::string CaseGroupPrefix(pid_t test) { return "hestrovane-it-" + std::to_string(test) + "-"; }

void GuardThisRun() {
  if (guard_pid > 0) return;
  int pipe_ends[2] = {-1, -1};
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return;
  const std::string group = MakeRunGroup();
  const pid_t test = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_ends[1]);
    Guard(test, pipe_ends[0], group);
  }
  close(pipe_ends[0]);
  if (pid < 0) {
    close(pipe_ends[1]);
    if (!group.empty()) rmdir(group.c_str());
    return;
  }
  guard_pid = pid;
  registry = pipe_ends[1];
  // The guard stays outside the group that it empties.
  if (!group.empty()) {
    if (Put(group + "/cgroup.procs", "0")) {
      run_group = group;
    } else {
      rmdir(group.c_str());
    }
  }
}

pid_t RunGuardPid() { return guard_pid; }

const std::string& RunGroupDir() { return run_group; }

void GuardGroup(pid_t pgid) { Report(static_cast<int32_t>(pgid)); }

void ReleaseGroup(pid_t pgid) { Report(-static_cast<int32_t>(pgid)); }

void StopHereIfAsked() {
  ++starts;
  const char* at = std::getenv("HESTROVANE_IT_STOP_AFTER_START");
  if (at != nullptr && std::atoi(at) == starts) raise(SIGSTOP);
}

}  // namespace hestrovane::support
