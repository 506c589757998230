#pragma once

// The kernel's process events connector: fork, exec and exit of every
// process on the machine, each with the kernel's own time stamp.

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace hestrovane::bench {

struct Event {
  enum Kind { kFork, kExec, kExit } kind;
  int64_t ns;  // CLOCK_MONOTONIC
  pid_t pid;
  pid_t parent;  // for kFork
};

class ProcessEvents {
 public:
  /// Without the connector (no CAP_NET_ADMIN, say, in a container)
  /// Connected() is false and the caller scans /proc instead.
  ProcessEvents();
  ~ProcessEvents();
  ProcessEvents(const ProcessEvents&) = delete;
  ProcessEvents& operator=(const ProcessEvents&) = delete;

  bool Connected() const { return fd_ >= 0; }
  /// Appends the events that have arrived; returns false when some were lost.
  bool Drain(std::vector<Event>& events);

 private:
  int fd_ = -1;
};

}  // namespace hestrovane::bench
