// Starting the watched program: vfork, its own process group, clean signals,
// and an exec whose failure the child leaves in the parent's memory.
#include "platform/tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace hestrovane::platform {
namespace {

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Runs in the child between vfork and exec, on the parent's memory while the
// parent waits: only system calls, and nothing written but `failure`. The
// handlers it inherits do nothing, so a signal let through before the exec
// changes nothing of the parent's.
[[noreturn]] void BecomeTool(const char* file, char* const argv[], int stderr_fd,
                             const StartState& state, pid_t parent, volatile int& failure) {
  int error = 0;
  if (setpgid(0, 0) != 0) error = errno;
  // Bound to the supervisor's life: a supervisor that is killed must not
  // leave a launcher behind, which nobody would end.
  if (error == 0 && prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) error = errno;
  if (error == 0 && getppid() != parent) _exit(127);  // the parent is gone already
  sigset_t child_mask = state.mask;
  for (const int signal : state.ignored) {
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
  for (const int signal : kEndSignals) {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigdelset(&child_mask, signal);
  }
  sigprocmask(SIG_SETMASK, &child_mask, nullptr);
  if (error == 0 && stderr_fd != STDERR_FILENO && dup2(stderr_fd, STDERR_FILENO) < 0) {
    error = errno;
  }
  if (error == 0 && state.stdout_fd >= 0 && dup2(state.stdout_fd, STDOUT_FILENO) < 0) {
    error = errno;
  }
  // Closed at the start stays closed for the tool, as without a supervisor.
  for (const int fd : state.closed) {
    if (fd != STDERR_FILENO && !(fd == STDOUT_FILENO && state.stdout_fd >= 0)) close(fd);
  }
  if (error == 0 && state.open_files) setrlimit(RLIMIT_NOFILE, &*state.open_files);
  if (error == 0) {
    execv(file, argv);
    error = errno;
  }
  failure = error;
  _exit(127);
}

}  // namespace

ToolStart StartInOwnGroup(const std::string& file, const std::vector<std::string>& argv,
                          int stderr_fd, const StartState& state) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  volatile int failure = 0;
  // vfork: the parent goes on only once the child has run the file or
  // failed, and nothing of the parent's memory is copied, so the start costs
  // the tool no more than an exec of its own.
  const pid_t pid = vfork();
  if (pid < 0) return {-1, errno};
  if (pid == 0) BecomeTool(file.c_str(), args.data(), stderr_fd, state, parent, failure);
  if (failure != 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {-1, failure};
  }
  return {pid, 0};
}

namespace {

// Runs in the guard after fork: only async-signal-safe calls.
[[noreturn]] void Guard(pid_t group, int own_handle, pid_t parent) {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (;;) {
    pollfd watched = {own_handle, POLLIN, 0};
    const int ready = own_handle >= 0 ? poll(&watched, 1, 1000) : poll(nullptr, 0, 1000);
    // Readable once the supervisor has ended; without a handle, an orphan
    // learns it from its new parent.
    if ((ready > 0 && (watched.revents & (POLLIN | POLLHUP)) != 0) || getppid() != parent) {
      kill(-group, SIGKILL);
      _exit(0);
    }
  }
}

}  // namespace

pid_t StartGuard(pid_t group, int own_handle) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (setpgid(0, group) != 0) _exit(127);
    Guard(group, own_handle, parent);
  }
  setpgid(pid, group);  // from both sides, so that the group holds it before either goes on
  return pid;
}

void EndGuard(pid_t guard) {
  if (guard <= 0) return;
  kill(guard, SIGKILL);
  int status = 0;
  while (waitpid(guard, &status, 0) < 0 && errno == EINTR) {
  }
}

std::vector<int> OpenMissingStandardDescriptors() {
  std::vector<int> opened;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) continue;
    if (null != fd) {
      dup2(null, fd);
      close(null);
    }
    opened.push_back(fd);
  }
  return opened;
}

std::optional<rlimit> RaiseOpenFileLimit(size_t needed, bool& enough, rlimit& current) {
  enough = true;
  rlimit limit = {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  current = limit;
  const rlim_t wanted = static_cast<rlim_t>(needed);
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return std::nullopt;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
    enough = false;
    return std::nullopt;
  }
  rlimit raised = limit;
  raised.rlim_cur = wanted;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    enough = false;
    return std::nullopt;
  }
  return limit;
}

bool BecomeChildSubreaper() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

std::string BesideOwnExecutable(const std::string& name) {
  // The kernel's own name of the file, every link already resolved: one
  // call where realpath(3) would read each component of it again.
  char resolved[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", resolved, sizeof resolved);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof resolved || resolved[0] != '/') {
    return "";
  }
  std::string path(resolved, static_cast<size_t>(length));
  return path.substr(0, path.rfind('/') + 1) + name;
}

}  // namespace hestrovane::platform
