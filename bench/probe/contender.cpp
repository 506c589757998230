// Starting a contender, following its process tree and ending its group.
#include "contender.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "control.h"
#include "support/proc_reader.h"

// Launches a command in its own process group, records its descendants and kills them at the end.
// Start seeds the followed set with the launcher at depth 0, and repeated Absorb calls grow it
// from connector events, or from Scan when there is no connector. Ended processes stay in that set
// and also get an exit time. KillLeftovers relies on those exit times but does not update them, so
// Absorb should run shortly before it.
extern char** environ;

namespace hestrovane::bench {

pid_t Spawn(char** argv, bool new_group, bool quiet) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The helper catches these to clean up; the contender must see them as a
  // user's shell would leave them.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, signal_number);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (new_group) flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setflags(&attributes, flags);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Group 0 makes the child lead a new group whose id is its own pid; without
  // POSIX_SPAWN_SETPGROUP the value is ignored.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  // The error is the return value, not errno, so the destroy calls below cannot disturb it.
  const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) Fail(std::string("posix_spawnp: ") + argv[0] + ": " + std::strerror(error));
  return pid;
}

// waitpid gives 0 while children still run and -1 when there are none; either ends the loop
// without blocking. Exit statuses are discarded, so code that needs one must wait for that child
// first.
void ReapAll() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

void KillGroup(pid_t group) {
  // A group of 0 would make kill signal the helper's own group.
  if (group <= 0) return;
  kill(-group, SIGCONT);
  kill(-group, SIGKILL);
  const int64_t deadline = NowNs() + 5'000'000'000;
  while (NowNs() < deadline) {
    ReapAll();
    // Signal 0 only probes. Uncollected zombies keep a group in existence, hence the reaping
    // before each probe.
    if (kill(-group, 0) != 0 && errno == ESRCH) return;
    SleepNs(1'000'000);
  }
}

void KillLeftovers(const ContenderTree& tree) {
  for (pid_t pid : tree.followed()) {
    if (!tree.HasExited(pid)) kill(pid, SIGKILL);
  }
  // One deadline covers the whole loop: five seconds in total, not per process.
  const int64_t deadline = NowNs() + 5'000'000'000;
  for (pid_t pid : tree.followed()) {
    while (!tree.HasExited(pid) && kill(pid, 0) == 0 && NowNs() < deadline) {
      ReapAll();
      // A zombie whose parent is gone is this helper's (a subreaper) to collect.
      const auto stat = support::ReadStat(pid);
      if (!stat || stat->state == 'Z') break;
      SleepNs(1'000'000);
    }
  }
  ReapAll();
}

ContenderTree::ContenderTree(int worker_depth) : worker_depth_(worker_depth) {
  std::string why_not;
  events_ = support::ProcessEvents::Open(&why_not);
  std::vector<ProcessEvent> stale;
  if (events_) events_->Drain(stale);
}

void ContenderTree::Start(char** argv) {
  spawn_ns_ = NowNs();
  launcher_ = Spawn(argv, true, true);
  // Spawn made the launcher a group leader, so its pid is also the group id.
  SetContenderGroup(launcher_);
  spawned_ns_ = NowNs();
  followed_ = {launcher_};
  depth_ = {{launcher_, 0}};
}

void ContenderTree::Absorb() {
  std::vector<ProcessEvent> events;
  if (events_ && !events_->Drain(events)) lost_events_ = true;
  if (!events_) Scan(events);
  // Every process forked by a followed one is followed.
  using Kind = ProcessEvent::Kind;
  for (const ProcessEvent& event : events) {
    if (event.kind == Kind::kFork && followed_.count(event.parent) != 0) {
      followed_.insert(event.pid);
      // With a worker depth of 2, the launcher's child gets depth 1 and is only followed, while
      // that child's own child gets 2 and lands in forks_.
      const int depth = depth_[event.parent] + 1;
      depth_[event.pid] = depth;
      if (depth == worker_depth_) forks_.push_back(event);
    } else if (event.kind == Kind::kExec && event.pid == launcher_ && exec_ns_ < 0) {
      exec_ns_ = event.ns;
    } else if (event.kind == Kind::kExit && followed_.count(event.pid) != 0) {
      exited_.emplace(event.pid, event.ns);
    }
  }
}

// Without the connector: the followed processes' new children and the ones
// that have ended (zombies included), as events timed now.
void ContenderTree::Scan(std::vector<ProcessEvent>& events) const {
  const int64_t now = NowNs();
  std::map<pid_t, pid_t> living;
  for (pid_t pid : support::AllPids()) {
    const auto stat = support::ReadStat(pid);
    if (stat && stat->state != 'Z' && stat->state != 'X') living[pid] = stat->ppid;
  }
  for (const auto& [pid, parent] : living) {
    // Only children of already followed processes match, so a new grandchild is picked up by a
    // later scan, once its parent is followed.
    if (followed_.count(pid) == 0 && followed_.count(parent) != 0) {
      events.push_back({ProcessEvent::Kind::kFork, now, pid, parent, 0});
    }
  }
  for (pid_t pid : followed_) {
    if (living.count(pid) == 0 && exited_.count(pid) == 0) {
      events.push_back({ProcessEvent::Kind::kExit, now, pid, 0, 0});
    }
  }
}

}  // namespace hestrovane::bench
