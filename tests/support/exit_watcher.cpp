// How every process of a case ended and whom it forked.

#include "support/exit_watcher.h"

#include <iostream>

#include "support/needs_root.h"

namespace hestrovane::support {

// Turns the kernel's process events into two maps, exit status by pid and children by parent.
// Nothing reads in the background: the maps grow only while WaitFor or ForkedBy calls Read, which
// files both kinds of event, so waiting for exits keeps the forks too.
std::unique_ptr<ExitWatcher> ExitWatcher::Open(std::string* why_not) {
  if (auto root = NeedsRoot()) {
    *why_not = "the process-event connector " + *root;
    return nullptr;
  }
  std::unique_ptr<ProcessEvents> events = ProcessEvents::Open(why_not);
  if (!events) return nullptr;
  return std::unique_ptr<ExitWatcher>(new ExitWatcher(std::move(events)));
}

void ExitWatcher::Read(Millis bound) {
  std::vector<ProcessEvent> events;
  if (!events_->Drain(events, bound)) {
    // Stays set for good; the events that did arrive are still filed below.
    lost_ = true;
    std::cerr << "process events were dropped: the machine is very busy\n";
  }
  for (const ProcessEvent& event : events) {
    if (event.kind == ProcessEvent::Kind::kExit) seen_[event.pid] = event.wait_status;
    if (event.kind == ProcessEvent::Kind::kFork) forks_[event.parent].push_back(event.pid);
  }
}

std::map<pid_t, int> ExitWatcher::WaitFor(const std::vector<pid_t>& pids, Millis bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::map<pid_t, int> found;
  for (;;) {
    found.clear();
    for (pid_t pid : pids) {
      if (seen_.count(pid) != 0) found[pid] = seen_[pid];
    }
    // The sizes match only if the pids are distinct; at the deadline the caller gets the partial
    // map.
    if (found.size() == pids.size() || std::chrono::steady_clock::now() >= deadline) return found;
    Read(50ms);
  }
}

std::vector<pid_t> ExitWatcher::ForkedBy(pid_t parent, size_t count, Millis bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (forks_[parent].size() < count && std::chrono::steady_clock::now() < deadline) Read(50ms);
  // May hold fewer than `count` pids after the deadline, or more when extra forks were seen.
  return forks_[parent];
}

}  // namespace hestrovane::support
