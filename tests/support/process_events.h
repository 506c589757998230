#pragma once

// The kernel's process-events connector: forks, execs and exits of every
// process on the machine, with the kernel's own timestamps, also of
// processes that another process collects.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/patience.h"

namespace hestrovane::support {

/// One event of a whole process (thread events are left out).
struct ProcessEvent {
  enum class Kind { kFork, kExec, kExit };
  Kind kind;
  int64_t ns;       // CLOCK_MONOTONIC, as the kernel stamped it
  pid_t pid;        // the process that forked (the child), exec'd or ended
  pid_t parent;     // kFork: the process that forked; otherwise 0
  int wait_status;  // kExit: how it ended, as waitpid reports it; otherwise 0
};

/// A listening connector socket. Listening needs CAP_NET_ADMIN.
class ProcessEvents {
 public:
  /// Listens to the connector, or returns nullptr with the reason in `why_not`.
  static std::unique_ptr<ProcessEvents> Open(std::string* why_not);
  ~ProcessEvents();
  ProcessEvents(const ProcessEvents&) = delete;
  ProcessEvents& operator=(const ProcessEvents&) = delete;

  /// Waits up to `bound` for the first event, then appends every event that
  /// has arrived. Returns false when the kernel dropped events because this
  /// listener fell behind.
  bool Drain(std::vector<ProcessEvent>& events, Millis bound = 0ms);

 private:
  explicit ProcessEvents(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace hestrovane::support
