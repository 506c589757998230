#pragma once

// A contender's process tree as the helper follows it: started in a process
// group of its own, every process it forks followed by fork, exec and exit
// events (from the connector, or a scan of /proc without it), and the whole
// group killed at the end.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "support/process_events.h"

namespace hestrovane::bench {

/// Starts argv (looked up in PATH) with SIGINT, SIGTERM, SIGHUP and SIGQUIT
/// at their default actions; `new_group` puts it in a group of its own,
/// `quiet` sends its output to /dev/null.
pid_t Spawn(char** argv, bool new_group, bool quiet);

/// Collects every child that has ended.
void ReapAll();

/// Ends the group for good and collects what is left; bounded.
void KillGroup(pid_t group);

using support::ProcessEvent;

class ContenderTree {
 public:
  /// Subscribes to the events before anything is started. The workers are
  /// the processes `worker_depth` forks below the launcher: 1 for a launcher
  /// that starts them itself, 2 for one that runs such a launcher.
  explicit ContenderTree(int worker_depth = 1);

  /// Starts the contender; the helper's own stop signals kill its group.
  void Start(char** argv);

  /// Takes in the events that have arrived since the last call.
  void Absorb();

  pid_t launcher() const { return launcher_; }
  int64_t spawn_ns() const { return spawn_ns_; }
  int64_t spawned_ns() const { return spawned_ns_; }
  /// When the kernel saw the launcher's exec, or -1 when no event came.
  int64_t exec_ns() const { return exec_ns_; }
  /// The processes at the workers' depth in fork order, with the fork times.
  const std::vector<ProcessEvent>& forks() const { return forks_; }
  const std::set<pid_t>& followed() const { return followed_; }
  const std::map<pid_t, int64_t>& exited() const { return exited_; }
  bool HasExited(pid_t pid) const { return exited_.count(pid) != 0; }
  bool lost_events() const { return lost_events_; }
  const char* Source() const { return events_ ? "connector" : "proc-scan"; }

 private:
  void Scan(std::vector<ProcessEvent>& events) const;

  // Null without the connector (no CAP_NET_ADMIN, say, in a container).
  std::unique_ptr<support::ProcessEvents> events_;
  int worker_depth_ = 1;
  std::map<pid_t, int> depth_;  // of each followed process below the launcher
  pid_t launcher_ = 0;
  int64_t spawn_ns_ = 0, spawned_ns_ = 0, exec_ns_ = -1;
  std::set<pid_t> followed_;
  std::vector<ProcessEvent> forks_;
  std::map<pid_t, int64_t> exited_;
  bool lost_events_ = false;
};

/// Kills each followed process that has not ended: the ones that left the
/// launcher's group (a runner puts its tool in a group of its own).
void KillLeftovers(const ContenderTree& tree);

}  // namespace hestrovane::bench
