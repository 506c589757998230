#pragma once

// How every process of a case ended and whom it forked, seen through the
// kernel's process events, also for processes that a launcher collected.

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/patience.h"
#include "support/process_events.h"

namespace hestrovane::support {

/// Exit and fork notifications, kept from the moment of Open.
class ExitWatcher {
 public:
  /// Needs root; nullptr with the reason in `why_not` when it cannot listen.
  static std::unique_ptr<ExitWatcher> Open(std::string* why_not);
  /// Waits until the ends of all `pids` have been seen; their wait statuses.
  std::map<pid_t, int> WaitFor(const std::vector<pid_t>& pids, Millis bound = kPatience);
  /// Waits until `count` processes forked by `parent` have been seen.
  std::vector<pid_t> ForkedBy(pid_t parent, size_t count, Millis bound = kPatience);
  /// Whether the kernel dropped events because this listener fell behind.
  bool lost() const { return lost_; }

 private:
  explicit ExitWatcher(std::unique_ptr<ProcessEvents> events) : events_(std::move(events)) {}
  void Read(Millis bound);
  std::unique_ptr<ProcessEvents> events_;
  std::map<pid_t, int> seen_;
  std::map<pid_t, std::vector<pid_t>> forks_;
  bool lost_ = false;
};

}  // namespace hestrovane::support
