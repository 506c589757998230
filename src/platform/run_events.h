// What a supervisor waits on, in one place: signals as readable events
// (signalfd, which a container's PID 1 receives too), the end of a process
// it is not the parent of (pidfd), its own children's ends, and clocks.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace hestrovane::platform {

/// Signals delivered as reads of a descriptor instead of to handlers.
class SignalChannel {
 public:
  /// Blocks `signals` (keeping the mask as it was for Original) and opens
  /// the descriptor; a signal that this process was started with ignored is
  /// left ignored and out of the channel, except SIGCHLD. A handler that does
  /// nothing is set as well, so that a signal counts as caught wherever the
  /// kernel asks, as for a namespace's PID 1.
  explicit SignalChannel(const std::vector<int>& signals);
  ~SignalChannel();
  SignalChannel(const SignalChannel&) = delete;
  SignalChannel& operator=(const SignalChannel&) = delete;

  int fd() const { return fd_; }
  /// The signal mask as it was before.
  const sigset_t& Original() const { return original_; }
  /// Those of its signals that were ignored when this process started.
  const std::vector<int>& IgnoredAtStart() const { return ignored_at_start_; }
  /// The next pending signal, or nullopt when none is pending.
  std::optional<int> Next();

 private:
  int fd_ = -1;
  sigset_t original_;
  std::vector<int> ignored_at_start_;
};

/// Ends this process by `signal` as its default action would: unblocked and
/// at SIG_DFL, then raised. Returns only where the kernel will not let it
/// end so, as for PID 1.
void EndBySignal(int signal);

/// A descriptor that becomes readable when process `pid` ends (a zombie has
/// ended), or -1 where the kernel has none (before Linux 5.3).
int OpenProcessHandle(pid_t pid);

/// How the process of `handle` ended, once it has ended, even after its
/// parent collected it (Linux 6.15 and later); nullopt where the kernel
/// cannot say.
std::optional<int> EndStatusOfHandle(int handle);

/// The CPUs that process `pid` may run on; nullopt once it is gone.
std::optional<std::vector<int>> AffinityOf(pid_t pid);

/// Waits on descriptors for input with a time limit.
class Poller {
 public:
  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  void Add(int fd);
  void Remove(int fd);
  /// The descriptors that are readable (or hung up), waiting up to `limit`
  /// for the first; empty when the time ran out or a signal came between.
  std::vector<int> Wait(std::chrono::milliseconds limit);

 private:
  int fd_;
};

/// An ended child of this process, collected: its pid and wait status.
struct Reaped {
  pid_t pid;
  int status;
};
/// Collects one ended child without waiting; nullopt when none has ended.
std::optional<Reaped> ReapOne();
/// An ended child not yet collected, left as it is so that /proc still
/// shows it; nullopt when none has ended.
std::optional<pid_t> EndedChild();
/// Collects the ended child `pid`: its wait status and CPU time.
struct Collected {
  int status = 0;
  double cpu_seconds = 0;
};
std::optional<Collected> Collect(pid_t pid);
/// Whether this process has any child left, ended or not.
bool HasChildren();

/// Sends `signal`; false when the target is gone.
bool SendToGroup(pid_t pgid, int signal);
bool SendToProcess(pid_t pid, int signal);

/// CLOCK_MONOTONIC, for deadlines.
std::chrono::nanoseconds MonotonicNow();
/// CLOCK_BOOTTIME, the clock of a process's start time in /proc.
std::chrono::nanoseconds BootTimeNow();
/// The clock ticks per second of /proc's times.
int64_t ClockTicksPerSecond();
/// This process's id.
pid_t OwnPid();

/// A pipe whose reading end is non-blocking and close-on-exec and whose
/// writing end is to be handed to a child; false with errno when refused.
bool OpenOutputPipe(int& read_end, int& write_end);
/// Reads what is there without waiting: the bytes, empty at the end of
/// the input or when nothing is there yet (`ended` tells which).
std::vector<char> ReadAvailable(int fd, bool& ended);
/// Writes all of `bytes` to `fd`, waiting while it is full; a closed reader
/// is ignored.
void WriteAll(int fd, const std::vector<char>& bytes);
void CloseDescriptor(int fd);

}  // namespace hestrovane::platform
