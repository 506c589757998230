// Starting a child in a process group of its own and ending that group.

#include "support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "support/proc_reader.h"
#include "support/run_guard.h"

extern char** environ;

namespace hestrovane::support {
namespace {

using Clock = std::chrono::steady_clock;

void SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reads what `fd` holds right now; closes it and returns -1 at end of file.
int ReadAvailable(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got == 0) {
      close(fd);
      return -1;
    }
    if (errno == EINTR) continue;
    return fd;  // EAGAIN: nothing more for now
  }
}

// Puts the stream that `kind` names in place as descriptor `number` of the
// child (the pipe's write end, a device or the `given` descriptor), or
// closes it.
int PlaceStream(int number, Stream kind, int pipe_write_end, int given) {
  int fd = -1;
  switch (kind) {
    case Stream::kCapture:
      fd = pipe_write_end;
      break;
    case Stream::kClosed:
      close(number);
      return 0;
    case Stream::kDevFull:
      fd = open("/dev/full", O_WRONLY);
      break;
    case Stream::kDevNull:
      fd = open("/dev/null", O_WRONLY);
      break;
    case Stream::kGiven:
      fd = given;
      break;
  }
  if (fd < 0) return errno;
  if (fd == number) {
    // Already in place; make sure it survives exec.
    const int flags = fcntl(fd, F_GETFD);
    return fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0 ? 0 : errno;
  }
  return dup2(fd, number) < 0 ? errno : 0;
}

[[noreturn]] void FailInChild(int report_fd, int error) {
  ssize_t ignored = write(report_fd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

}  // namespace

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  }
  return "wait status " + std::to_string(status);
}

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

bool KilledBy(int status, int signal) { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }

ChildProcess::ChildProcess(const Spawn& spawn) {
  GuardThisRun();
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int report[2] = {-1, -1};
  if (spawn.out == Stream::kCapture && pipe2(out_pipe, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
  if (spawn.err == Stream::kCapture && pipe2(err_pipe, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
  if (pipe2(report, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";

  // Everything the child needs is prepared here; after fork it only makes
  // system calls (this process runs no other threads).
  std::vector<std::string> argv_storage{spawn.argv0};
  argv_storage.insert(argv_storage.end(), spawn.args.begin(), spawn.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = spawn.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (std::string& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (spawn.cpus) {
    for (int cpu : *spawn.cpus) CPU_SET(static_cast<size_t>(cpu), &cpus);
  }

  pid_ = fork();
  if (pid_ < 0) {
    start_error_ = errno;  // before the report, whose output may change errno
    ADD_FAILURE() << "fork: " << std::strerror(start_error_);
    return;
  }
  if (pid_ == 0) {
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    for (int sig : spawn.ignored_signals) signal(sig, SIG_IGN);
    if (spawn.cpus && sched_setaffinity(0, sizeof cpus, &cpus) != 0) FailInChild(report[1], errno);
    for (const std::string& procs : spawn.join_cgroups) {
      const int fd = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) FailInChild(report[1], errno);
      if (write(fd, "0", 1) != 1) FailInChild(report[1], errno);
      close(fd);
    }
    if (spawn.cwd && chdir(spawn.cwd->c_str()) != 0) FailInChild(report[1], errno);
    if (int e = PlaceStream(1, spawn.out, out_pipe[1], spawn.stdout_fd)) FailInChild(report[1], e);
    if (int e = PlaceStream(2, spawn.err, err_pipe[1], spawn.stderr_fd)) FailInChild(report[1], e);
    if (spawn.before_exec) {
      if (int e = spawn.before_exec()) FailInChild(report[1], e);
    }
    execve(spawn.file.c_str(), argv.data(), spawn.env ? envp.data() : environ);
    FailInChild(report[1], errno);
  }
  setpgid(pid_, pid_);  // also here, so that the group exists whoever runs first
  GuardGroup(pid_);
  close(report[1]);
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  if (err_pipe[1] >= 0) close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (out_fd_ >= 0) SetNonBlocking(out_fd_);
  if (err_fd_ >= 0) SetNonBlocking(err_fd_);

  // End of file on the report pipe means exec succeeded (it is close-on-exec).
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    start_error_ = error;
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = status;
    return;
  }
  StopHereIfAsked();
}

ChildProcess::~ChildProcess() {
  KillGroup();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void ChildProcess::KillGroup() {
  if (pid_ <= 0 || group_killed_) return;
  group_killed_ = true;
  // Workers that left the group are still found as descendants.
  const std::vector<pid_t> family = Descendants(pid_);
  kill(-pid_, SIGKILL);
  for (pid_t pid : family) kill(pid, SIGKILL);
  if (!status_) {
    int status = 0;
    if (WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, kPatience)) {
      status_ = status;
    } else {
      ADD_FAILURE() << "process " << pid_ << " did not end after SIGKILL";
    }
  }
  // A killed process still has to be given a CPU to end, which on a busy
  // machine takes its time: the bounds are generous, not measurements.
  ReapGroup(pid_, kPatience);
  // With the launcher gone they are children of this process.
  for (pid_t pid : family) {
    int status = 0;
    WaitUntil([&] { return waitpid(pid, &status, WNOHANG) != 0; }, kPatience);
  }
  ReleaseGroup(pid_);
}

void ReapGroup(pid_t pgid, Millis bound) {
  // Members that were children of a launcher come to this process (a child
  // subreaper) once the launcher has gone; collect them until none is left.
  kill(-pgid, SIGKILL);
  WaitUntil(
      [&] {
        for (;;) {
          int status = 0;
          const pid_t got = waitpid(-pgid, &status, WNOHANG);
          if (got > 0) continue;
          if (got < 0 && errno == EINTR) continue;
          return got < 0;  // ECHILD: none of ours is left in the group
        }
      },
      bound);
}

void ChildProcess::Pump(Millis bound) {
  std::vector<pollfd> fds;
  if (out_fd_ >= 0) fds.push_back({out_fd_, POLLIN, 0});
  if (err_fd_ >= 0) fds.push_back({err_fd_, POLLIN, 0});
  if (fds.empty()) return;
  if (bound > 0ms) poll(fds.data(), fds.size(), static_cast<int>(bound.count()));
  if (out_fd_ >= 0) out_fd_ = ReadAvailable(out_fd_, out_);
  if (err_fd_ >= 0) err_fd_ = ReadAvailable(err_fd_, err_);
}

bool ChildProcess::HasEnded() {
  if (status_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    Pump();
    return true;
  }
  return false;
}

std::optional<int> ChildProcess::WaitExit(Millis bound) {
  const auto deadline = Clock::now() + bound;
  while (!HasEnded()) {
    if (Clock::now() >= deadline) return std::nullopt;
    Pump(5ms);
    if (out_fd_ < 0 && err_fd_ < 0) std::this_thread::sleep_for(5ms);
  }
  Pump();
  return status_;
}

bool ChildProcess::WaitForOut(const std::function<bool(const std::string&)>& done, Millis bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    Pump();
    if (done(out_)) return true;
    if (Clock::now() >= deadline) return false;
    Pump(10ms);
    if (out_fd_ < 0) std::this_thread::sleep_for(10ms);
  }
}

Finished RunToEnd(const Spawn& spawn, Millis bound) {
  ChildProcess child(spawn);
  Finished finished;
  finished.status = child.WaitExit(bound);
  if (!finished.status) ADD_FAILURE() << "the process did not end within the bound";
  finished.out = child.out();
  finished.err = child.err();
  return finished;
}

}  // namespace hestrovane::support
