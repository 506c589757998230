// The supervisor's waiting: signalfd, pidfd, epoll and non-blocking pipes.
#include "platform/run_events.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/failure.h"

namespace hestrovane::platform {
namespace {

// Turns signals, process ends and pipe output into descriptors that one Poller can wait on, and
// collects what they announce. After Wait names the ready descriptors, Next, ReapOne and
// ReadAvailable fetch the data without blocking on the descriptors opened here. Pending signals of
// one kind merge, so a single SIGCHLD can stand for several ended children, and ReapOne has to be
// repeated until it gives nullopt.
void DoNothing(int) {}

std::chrono::nanoseconds Now(clockid_t clock) {
  timespec now = {};
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

SignalChannel::SignalChannel(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : signals) {
    // Set and asked in one call: a start costs one call per signal.
    struct sigaction action = {};
    action.sa_handler = DoNothing;
    sigemptyset(&action.sa_mask);
    struct sigaction before = {};
    if (sigaction(signal, &action, &before) == 0 && before.sa_handler == SIG_IGN) {
      ignored_at_start_.push_back(signal);
      // A SIGCHLD left ignored would have the kernel collect every child
      // unseen, and no end of the tool would ever be known.
      if (signal != SIGCHLD) {
        sigaction(signal, &before, nullptr);
        continue;
      }
    }
    sigaddset(&set, signal);
  }
  if (sigprocmask(SIG_BLOCK, &set, &original_) != 0) ThrowSystemError(errno, "sigprocmask:");
  fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) ThrowSystemError(errno, "signalfd:");
}

// Closes the descriptor only; the signals stay blocked and their handlers stay set.
SignalChannel::~SignalChannel() {
  if (fd_ >= 0) close(fd_);
}

std::optional<int> SignalChannel::Next() {
  signalfd_siginfo info = {};
  const ssize_t got = read(fd_, &info, sizeof info);
  if (got != static_cast<ssize_t>(sizeof info)) return std::nullopt;
  return static_cast<int>(info.ssi_signo);
}

void EndBySignal(int signal) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // The default action must be in place before the mask lifts, or a handler such as DoNothing
  // would swallow the signal.
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  // Raised while still blocked, so that it is pending when the mask lifts.
  raise(signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int OpenProcessHandle(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  // The same error as from a kernel without the call, so callers meet one kind of failure.
  errno = ENOSYS;
  return -1;
#endif
}

namespace {

// The kernel's pidfd information (linux/pidfd.h of Linux 6.15), which the C
// library's headers of older systems lack.
struct HandleInfo {
  uint64_t mask;
  uint64_t cgroupid;
  uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  int32_t exit_code;
  uint32_t coredump_mask;
  uint32_t spare;
};
static_assert(sizeof(HandleInfo) == 72);
constexpr uint64_t kInfoExit = uint64_t{1} << 3;
constexpr unsigned long kGetInfo = _IOWR(0xFF, 11, HandleInfo);

}  // namespace

std::optional<int> EndStatusOfHandle(int handle) {
  HandleInfo info = {};
  info.mask = kInfoExit;
  if (ioctl(handle, kGetInfo, &info) != 0 || (info.mask & kInfoExit) == 0) return std::nullopt;
  return info.exit_code;
}

std::optional<std::vector<int>> AffinityOf(pid_t pid) {
  // As many CPUs as the kernel may number; the set grows only if refused.
  for (size_t cpus = 1024; cpus <= 1u << 16; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int result = sched_getaffinity(pid, size, set);
    if (result != 0) {
      const int error = errno;
      CPU_FREE(set);
      if (error == EINVAL) continue;
      return std::nullopt;
    }
    std::vector<int> allowed;
    for (size_t cpu = 0; cpu < cpus; ++cpu) {
      if (CPU_ISSET_S(cpu, size, set)) allowed.push_back(static_cast<int>(cpu));
    }
    CPU_FREE(set);
    return allowed;
  }
  return std::nullopt;
}

Poller::Poller() : fd_(epoll_create1(EPOLL_CLOEXEC)) {
  if (fd_ < 0) ThrowSystemError(errno, "epoll_create1:");
}

Poller::~Poller() { close(fd_); }

void Poller::Add(int fd) {
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event) != 0) ThrowSystemError(errno, "epoll_ctl:");
}

void Poller::Remove(int fd) { epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }

std::vector<int> Poller::Wait(std::chrono::milliseconds limit) {
  // At most 16 are reported per call; the watch is level-triggered, so the rest stay ready for the
  // next Wait.
  epoll_event events[16];
  // A negative limit becomes 0, as epoll_wait takes -1 for no limit at all; 3000000000 ms becomes
  // INT_MAX, 2147483647.
  const int timeout = static_cast<int>(std::clamp<int64_t>(limit.count(), 0, INT_MAX));
  const int got = epoll_wait(fd_, events, 16, timeout);
  std::vector<int> ready;
  for (int i = 0; i < got; ++i) ready.push_back(events[i].data.fd);
  return ready;
}

std::optional<Reaped> ReapOne() {
  int status = 0;
  const pid_t pid = waitpid(-1, &status, WNOHANG);
  // 0 means children are still running and -1 that there are none; HasChildren tells the two
  // apart.
  if (pid <= 0) return std::nullopt;
  return Reaped{pid, status};
}

std::optional<pid_t> EndedChild() {
  siginfo_t info = {};
  if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
    return std::nullopt;
  }
  return info.si_pid;
}

std::optional<Collected> Collect(pid_t pid) {
  int status = 0;
  rusage usage = {};
  pid_t got;
  do {
    got = wait4(pid, &status, WNOHANG, &usage);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return std::nullopt;
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return Collected{status, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

bool HasChildren() {
  siginfo_t info = {};
  // WNOWAIT leaves an ended child to ReapOne; ECHILD means none is left.
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// A negative pid addresses a whole group, so `pgid` must be above 1: -1 would reach every process
// that may be signalled, and 0 the caller's own group.
bool SendToGroup(pid_t pgid, int signal) { return kill(-pgid, signal) == 0; }
bool SendToProcess(pid_t pid, int signal) { return kill(pid, signal) == 0; }

std::chrono::nanoseconds MonotonicNow() { return Now(CLOCK_MONOTONIC); }
std::chrono::nanoseconds BootTimeNow() { return Now(CLOCK_BOOTTIME); }
int64_t ClockTicksPerSecond() { return sysconf(_SC_CLK_TCK); }
pid_t OwnPid() { return getpid(); }

bool OpenOutputPipe(int& read_end, int& write_end) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  // Only the reading end stays close-on-exec; the child gets the other by dup2.
  fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  read_end = ends[0];
  write_end = ends[1];
  return true;
}

std::vector<char> ReadAvailable(int fd, bool& ended) {
  std::vector<char> bytes(65536);
  ssize_t got;
  do {
    got = read(fd, bytes.data(), bytes.size());
  } while (got < 0 && errno == EINTR);
  // EAGAIN alone means that more may come; other errors count as the end, so that a caller does
  // not wait on a broken descriptor.
  ended = got == 0 || (got < 0 && errno != EAGAIN);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

void WriteAll(int fd, const std::vector<char>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put > 0) {
      done += static_cast<size_t>(put);
    } else if (put < 0 && errno == EAGAIN) {
      // Reached only on a non-blocking `fd`. The poll has no time limit, and its result is not
      // needed because the next write decides.
      pollfd wait = {fd, POLLOUT, 0};
      poll(&wait, 1, -1);
    } else if (!(put < 0 && errno == EINTR)) {
      return;  // the reader has gone, or the descriptor is not writable at all
    }
  }
}

// Takes the -1 of a descriptor that was never opened, as from OpenProcessHandle.
void CloseDescriptor(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace hestrovane::platform
