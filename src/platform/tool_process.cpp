// Starting the watched program: fork, its own process group, clean signals,
// and an exec whose failure comes back to the parent through a pipe.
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

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void BecomeTool(const char* file, char* const argv[], int stderr_fd,
                             const StartState& state, pid_t parent, int report_fd) {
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
  ssize_t ignored = write(report_fd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

}  // namespace

ToolStart StartInOwnGroup(const std::string& file, const std::vector<std::string>& argv,
                          int stderr_fd, const StartState& state) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    return {-1, error};
  }
  if (pid == 0) BecomeTool(file.c_str(), args.data(), stderr_fd, state, parent, report[1]);
  // Set from both sides, so that the group exists before either goes on;
  // once the child has run the file the kernel refuses (EACCES), harmlessly.
  setpgid(pid, pid);
  close(report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {-1, error};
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
  char resolved[PATH_MAX];
  if (realpath("/proc/self/exe", resolved) == nullptr) return "";
  std::string path(resolved);
  return path.substr(0, path.rfind('/') + 1) + name;
}

}  // namespace hestrovane::platform
